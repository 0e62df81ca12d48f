// One of two processes working on the same token at once (run by two_processes.sh): each
// round opens a session, logs the user in, changes the user PIN to itself (device
// authentication, a secure channel and a protected command), draws random bytes both ways and
// logs out. Every call must succeed: with the machine-wide module lock no command sequence of
// one process runs into the other's. Logging out may find the token's security state already
// cleared by the other process (CKR_USER_NOT_LOGGED_IN); that is counted, not failed.
#include "tests/pkcs11/p11_client.h"

#include <unistd.h>

#include <cstdio>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

struct tally {
    int calls = 0;
    int failures = 0;
    int logged_out_by_other = 0;
};

void call(tally& t, CK_RV rv, const char* what, int round) {
    ++t.calls;
    if (rv == CKR_OK) return;
    ++t.failures;
    std::fprintf(stderr, "round %d: %s: rv 0x%lx\n", round, what, rv);
}

}  // namespace

// Formats the token and sets the user PIN.
int initialise(const char* path, std::string user_pin) {
    try {
        module p11(path);
        module::check(p11->C_Initialize(nullptr), "C_Initialize");
        const std::vector<CK_SLOT_ID> slots = p11.slots();
        if (slots.empty()) throw std::runtime_error("no token");
        std::string so_pin = "so-secret-1";
        std::string label = "shared";
        label.resize(32, ' ');
        module::check(p11->C_InitToken(slots[0], utf8(so_pin), so_pin.size(), utf8(label)),
                      "C_InitToken");
        CK_SESSION_HANDLE h = 0;
        module::check(
            p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
            "C_OpenSession");
        module::check(p11->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login(SO)");
        module::check(p11->C_InitPIN(h, utf8(user_pin), user_pin.size()), "C_InitPIN");
        module::check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "login worker: %s\n", e.what());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    // Line by line into the pipe: a summary already printed survives a crash at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::string(argv[3]) == "init") return initialise(argv[1], argv[2]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: login_worker MODULE USER_PIN ROUNDS|init\n");
        return 2;
    }
    std::string pin = argv[2];
    const int rounds = std::atoi(argv[3]);
    tally t;
    try {
        module p11(argv[1]);
        module::check(p11->C_Initialize(nullptr), "C_Initialize");
        const std::vector<CK_SLOT_ID> slots = p11.slots();
        if (slots.empty()) throw std::runtime_error("no token");
        std::vector<CK_BYTE> random(2000);
        for (int round = 0; round < rounds; ++round) {
            CK_SESSION_HANDLE h = 0;
            call(t,
                 p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &h),
                 "C_OpenSession", round);
            call(t, p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), "C_Login", round);
            call(t, p11->C_SetPIN(h, utf8(pin), pin.size(), utf8(pin), pin.size()), "C_SetPIN",
                 round);
            call(t, p11->C_GenerateRandom(h, random.data(), 16), "C_GenerateRandom(16)", round);
            call(t, p11->C_GenerateRandom(h, random.data(), random.size()),
                 "C_GenerateRandom(2000)", round);
            const CK_RV out = p11->C_Logout(h);
            if (out == CKR_USER_NOT_LOGGED_IN) {
                ++t.logged_out_by_other;
                ++t.calls;
            } else {
                call(t, out, "C_Logout", round);
            }
            call(t, p11->C_CloseSession(h), "C_CloseSession", round);
        }
        module::check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "login worker: %s\n", e.what());
        return 1;
    }
    std::printf("login worker %d: %d calls, %d failed, %d logouts found the other's\n",
                static_cast<int>(getpid()), t.calls, t.failures, t.logged_out_by_other);
    return t.failures == 0 ? 0 : 1;
}
