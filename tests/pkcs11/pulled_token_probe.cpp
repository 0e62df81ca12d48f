// Tokens pulled mid-call through the real stack (tools/vtoken, one token): the token process
// is killed at several moments of C_InitToken, C_Login, C_SetPIN and C_InitPIN, then inserted
// again. A call that lost its token answers CKR_DEVICE_REMOVED (C_InitToken also
// CKR_TOKEN_NOT_PRESENT once the slot is seen empty), never a PIN result or a bare device
// error; a token whose formatting was cut short comes back listed, not initialised, and
// C_InitToken makes it a working token again.
#include "tests/pkcs11/token_pull.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

using namespace halvesta::pkcs11::client;
using namespace halvesta::pkcs11::probe;

namespace {

std::string so_pin = "so-secret-1";
std::string user_pin = "user-pin-1";
void fail(const std::string& what) {
    expect(false, what);
}

CK_RV init_token(const module& m, CK_SLOT_ID slot) {
    std::string label = "pulled";
    label.resize(32, ' ');
    return m->C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label));
}

// C_InitToken with the SO PIN, then the user PIN; both log in afterwards.
void make_working(const module& m, CK_SLOT_ID slot, const std::string& what) {
    if (CK_RV rv = init_token(m, slot); rv != CKR_OK)
        return fail(what + ": C_InitToken 0x" + module::hex(rv));
    CK_SESSION_HANDLE h = 0;
    module::check(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  "C_OpenSession");
    CK_RV rv = m->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size());
    if (rv == CKR_OK) rv = m->C_InitPIN(h, utf8(user_pin), user_pin.size());
    if (rv == CKR_OK) rv = m->C_Logout(h);
    if (rv == CKR_OK) rv = m->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size());
    if (rv != CKR_OK) fail(what + ": the new PINs do not work, 0x" + module::hex(rv));
    m->C_CloseSession(h);
}

using clock = std::chrono::steady_clock;
using micros = std::chrono::microseconds;

micros since(clock::time_point t0) {
    return std::chrono::duration_cast<micros>(clock::now() - t0);
}

CK_RV pulled(const std::function<CK_RV()>& call, micros at) {
    return with_token_pulled(call, at);
}

// Formatting cut short at several moments: the card is a token again, and C_InitToken (which
// asks a half-formatted token for no SO PIN) finishes it. The moments are spread over one
// measured formatting, so they land inside it however fast the token writes its image; a round
// whose kills all missed the writes (a loaded machine stretches single runs) is followed by one
// with the moments shifted, up to four rounds.
void interrupted_formatting(const module& m) {
    constexpr int moments = 10;
    constexpr int rounds = 4;
    int half_done = 0;
    for (int round = 0; round < rounds && half_done == 0; ++round) {
        CK_SLOT_ID slot = wait_for_token(m);
        clock::time_point t0 = clock::now();
        module::check(init_token(m, slot), "C_InitToken (measured)");
        const micros format_time = since(t0);
        std::printf("formatting takes %lld us\n", static_cast<long long>(format_time.count()));

        for (int k = 0; k < moments; ++k) {
            const micros at = format_time * (k * rounds + round) / (moments * rounds);
            const std::string what =
                "C_InitToken killed after " + std::to_string(at.count()) + " us";
            slot = wait_for_token(m);
            const CK_RV rv = pulled([&] { return init_token(m, slot); }, at);
            if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED && rv != CKR_TOKEN_NOT_PRESENT)
                fail(what + ": 0x" + module::hex(rv));
            const CK_SLOT_ID back = wait_for_token(m);
            CK_TOKEN_INFO info{};
            if (CK_RV r = m->C_GetTokenInfo(back, &info); r != CKR_OK) {
                fail(what + ": C_GetTokenInfo 0x" + module::hex(r));
                continue;
            }
            const bool initialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
            if (!initialised) ++half_done;
            std::printf("%s: 0x%lx, back %s\n", what.c_str(), rv,
                        initialised ? "initialised" : "not initialised");
            make_working(m, back, what);
        }
    }
    if (half_done == 0) fail("no kill left formatting half-done");
}

struct pin_call {
    std::string name;
    bool so;  // the SO logs in first
    // The i-th call of a round (calls repeat until one meets the killed token).
    std::function<CK_RV(const module&, CK_SLOT_ID, CK_SESSION_HANDLE, int)> call;
};

// Each PIN function is called again and again while the token is killed, so that one call
// meets the kill wherever it falls; that call, and only a call that lost its token, fails.
void pulled_pin_functions(const module& m) {
    const std::vector<pin_call> calls = {
        {"C_Login", false,
         [](const module& mm, CK_SLOT_ID, CK_SESSION_HANDLE h, int) {
             const CK_RV rv = mm->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size());
             if (rv == CKR_OK) mm->C_Logout(h);
             return rv;
         }},
        {"C_SetPIN", false,
         [](const module& mm, CK_SLOT_ID, CK_SESSION_HANDLE h, int i) {
             std::string a = user_pin, b = "user-pin-2";
             if (i % 2 == 1) std::swap(a, b);
             return mm->C_SetPIN(h, utf8(a), a.size(), utf8(b), b.size());
         }},
        {"C_InitPIN", true,
         [](const module& mm, CK_SLOT_ID, CK_SESSION_HANDLE h, int) {
             return mm->C_InitPIN(h, utf8(user_pin), user_pin.size());
         }},
        {"C_InitToken", false,
         [](const module& mm, CK_SLOT_ID slot, CK_SESSION_HANDLE h, int i) {
             if (i == 0) mm->C_CloseSession(h);
             return init_token(mm, slot);
         }},
    };
    for (const pin_call& c : calls) {
        for (int delay : {0, 7, 25}) {
            const std::string what = c.name + " with a kill after " + std::to_string(delay) + " ms";
            const CK_SLOT_ID slot = wait_for_token(m);
            make_working(m, slot, what + " (set-up)");
            CK_SESSION_HANDLE h = 0;
            module::check(
                m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                "C_OpenSession");
            if (c.so)
                module::check(m->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login SO");
            std::atomic<bool> killed{false};
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                vtoken("kill-token", "1");
                killed = true;
            });
            CK_RV rv = CKR_OK;
            int calls_made = 0, after_kill = 0;
            while (rv == CKR_OK && after_kill < 3) {
                if (killed) ++after_kill;
                rv = c.call(m, slot, h, calls_made++);
            }
            killer.join();
            vtoken("insert", "1");
            std::printf("%s: call %d gave 0x%lx\n", what.c_str(), calls_made, rv);
            const bool removed = rv == CKR_DEVICE_REMOVED ||
                                 (c.name == "C_InitToken" && rv == CKR_TOKEN_NOT_PRESENT);
            if (!removed)
                fail(what + ": call " + std::to_string(calls_made) + " gave 0x" + module::hex(rv));
            m->C_CloseAllSessions(slot);
        }
    }
    make_working(m, wait_for_token(m), "last");
}

}  // namespace

int main(int argc, char** argv) {
    probe_name = "FAIL";
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    try {
        module m(argv[1]);
        module::check(m->C_Initialize(nullptr), "C_Initialize");
        interrupted_formatting(m);
        pulled_pin_functions(m);
        m->C_Finalize(nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
