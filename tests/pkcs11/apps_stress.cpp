// Two signing applications and a writer on one token, through the real stack (inside
// tools/vtoken, one token). Each signer logs in once and runs four threads, one session each,
// signing with the token's RSA-2048 and P-256 keys (single-part and multi-part by turns) and
// looking their keys up again now and then; the writer meanwhile logs in and out and writes and
// deletes public data objects, in a loop. Every signature must verify with OpenSSL, every key
// lookup must give the handle first found, and no call of any application may fail. The signers
// keep signing until the writer has ended (their input closes then): a signer's C_Finalize logs
// the token out, which the writer's C_Logout would report.
//
//   apps_stress MODULE [SECONDS]           the whole run (30 s by default)
//   apps_stress MODULE ROLE SECONDS        one application: init, keys, signer or writer
#include "tests/pkcs11/apps_client.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace halvesta::pkcs11::apps;
using clock_type = std::chrono::steady_clock;

constexpr int signer_threads = 4;

struct tally {
    std::atomic<long> signatures{0};
    std::atomic<long> failures{0};
    std::mutex print;

    void fail(const std::string& what) {
        if (failures.fetch_add(1) < 20) {
            std::lock_guard lock(print);
            std::fprintf(stderr, "FAIL [%d]: %s\n", static_cast<int>(getpid()), what.c_str());
        }
    }
    bool ok(CK_RV rv, const std::string& what) {
        if (rv == CKR_OK) return true;
        fail(what + ": rv 0x" + module::hex(rv));
        return false;
    }
};

void initialize_threaded(module& p11) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    check(p11->C_Initialize(&args), "C_Initialize");
}

CK_SLOT_ID first_slot(module& p11) {
    const std::vector<CK_SLOT_ID> slots = p11.slots();
    if (slots.empty()) throw std::runtime_error("no token");
    return slots[0];
}

CK_SESSION_HANDLE open_session(module& p11, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
          "C_OpenSession");
    return h;
}

void login(module& p11, CK_SESSION_HANDLE h) {
    std::string pin = user_pin;
    check(p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), "C_Login");
}

// ---- Signer

struct signing_key {
    const char* label;
    key_pair pair;
    pkey public_key;
};

signing_key find_key(module& p11, CK_SESSION_HANDLE h, const char* label, bool rsa) {
    signing_key k{label, {}, nullptr};
    const auto pub = find_labelled(p11, h, CKO_PUBLIC_KEY, label);
    const auto priv = find_labelled(p11, h, CKO_PRIVATE_KEY, label);
    if (pub.size() != 1 || priv.size() != 1)
        throw std::runtime_error(std::string("no key ") + label);
    k.pair = {pub[0], priv[0], rsa};
    k.public_key = public_key_of(p11, h, k.pair);
    if (!k.public_key) throw std::runtime_error(std::string("public key of ") + label);
    return k;
}

// One signature, single-part or in two parts, checked by OpenSSL.
void sign_once(module& p11, CK_SESSION_HANDLE h, const signing_key& k, long n, tally& t) {
    const std::string text = "signature " + std::to_string(n) + " of " + std::to_string(getpid());
    bytes data(text.begin(), text.end());
    CK_MECHANISM mechanism{sign_mechanism(k.pair.rsa), nullptr, 0};
    const std::string what = std::string(k.label) + " signature " + std::to_string(n);
    if (!t.ok(p11->C_SignInit(h, &mechanism, k.pair.private_key), what + ": C_SignInit")) return;
    bytes signature(256);
    CK_ULONG length = signature.size();
    CK_RV rv = CKR_OK;
    if (n % 2 == 0) {
        rv = p11->C_Sign(h, data.data(), data.size(), signature.data(), &length);
        if (!t.ok(rv, what + ": C_Sign")) return;
    } else {
        const CK_ULONG half = data.size() / 2;
        if (!t.ok(p11->C_SignUpdate(h, data.data(), half), what + ": C_SignUpdate") ||
            !t.ok(p11->C_SignUpdate(h, data.data() + half, data.size() - half),
                  what + ": C_SignUpdate")) {
            p11->C_SignFinal(h, signature.data(), &length);  // ends the operation
            return;
        }
        if (!t.ok(p11->C_SignFinal(h, signature.data(), &length), what + ": C_SignFinal")) return;
    }
    signature.resize(length);
    if (!verifies(k.public_key.get(), k.pair.rsa, data, signature)) {
        t.fail(what + ": does not verify");
        return;
    }
    ++t.signatures;
}

// Set once the signer's input has closed (the writer has ended), or at once when the signer runs
// on its own.
std::atomic<bool> writer_done{false};

// Time is up once `end` has passed and the writer has ended, or a minute later in any case.
bool time_left(clock_type::time_point end) {
    const auto now = clock_type::now();
    return now < end || (!writer_done && now < end + std::chrono::minutes(1));
}

void signer_thread(module& p11, CK_SLOT_ID slot, clock_type::time_point end, int index, tally& t) {
    try {
        const CK_SESSION_HANDLE h = open_session(p11, slot);
        const signing_key keys[] = {find_key(p11, h, "stress-rsa", true),
                                    find_key(p11, h, "stress-ec", false)};
        for (long n = 0; time_left(end); ++n) {
            const signing_key& k = keys[(n + index) % 2];
            sign_once(p11, h, k, n, t);
            if (n % 8 == 0) {
                // The handles first found still name the keys.
                const auto priv = find_labelled(p11, h, CKO_PRIVATE_KEY, k.label);
                if (priv.size() != 1 || priv[0] != k.pair.private_key)
                    t.fail(std::string("the handle of ") + k.label + " changed");
            }
        }
        t.ok(p11->C_CloseSession(h), "C_CloseSession");
    } catch (const std::exception& e) {
        t.fail(std::string("signer thread: ") + e.what());
    }
}

int signer(const char* path, int seconds) {
    tally t;
    try {
        module p11(path);
        initialize_threaded(p11);
        const CK_SLOT_ID slot = first_slot(p11);
        const CK_SESSION_HANDLE h = open_session(p11, slot);
        login(p11, h);
        const auto end = clock_type::now() + std::chrono::seconds(seconds);
        std::thread([] {
            char byte = 0;
            while (::read(0, &byte, 1) > 0) {}
            writer_done = true;
        }).detach();
        std::vector<std::thread> threads;
        for (int i = 0; i < signer_threads; ++i)
            threads.emplace_back([&, i] { signer_thread(p11, slot, end, i, t); });
        for (std::thread& thread : threads) thread.join();
        CK_SESSION_INFO info{};
        if (t.ok(p11->C_GetSessionInfo(h, &info), "C_GetSessionInfo") &&
            info.state != CKS_RW_USER_FUNCTIONS)
            t.fail("the signer is no longer logged in");
        check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        t.fail(std::string("signer: ") + e.what());
    }
    std::printf("signer %d: %ld signatures verified, %ld failures\n", static_cast<int>(getpid()),
                t.signatures.load(), t.failures.load());
    return t.failures == 0 && t.signatures > 0 ? 0 : 1;
}

// ---- Writer

int writer(const char* path, int seconds) {
    tally t;
    long rounds = 0;
    try {
        module p11(path);
        initialize_threaded(p11);
        const CK_SLOT_ID slot = first_slot(p11);
        const auto end = clock_type::now() + std::chrono::seconds(seconds);
        for (; clock_type::now() < end; ++rounds) {
            const CK_SESSION_HANDLE h = open_session(p11, slot);
            const std::string label = "stress-data-" + std::to_string(rounds);
            std::string pin = user_pin;
            if (t.ok(p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), "writer C_Login")) {
                const CK_OBJECT_HANDLE o = create_data(p11, h, label);
                t.ok(p11->C_DestroyObject(h, o), "writer C_DestroyObject (logged in)");
                create_data(p11, h, label);
                t.ok(p11->C_Logout(h), "writer C_Logout");
            }
            for (CK_OBJECT_HANDLE o : find_labelled(p11, h, CKO_DATA, label))
                t.ok(p11->C_DestroyObject(h, o), "writer C_DestroyObject");
            t.ok(p11->C_CloseSession(h), "writer C_CloseSession");
        }
        check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        t.fail(std::string("writer: ") + e.what());
    }
    std::printf("writer: %ld rounds, %ld failures\n", rounds, t.failures.load());
    return t.failures == 0 && rounds > 0 ? 0 : 1;
}

// ---- Set-up and the run

int setup(const char* path, const std::string& role) {
    try {
        module p11(path);
        check(p11->C_Initialize(nullptr), "C_Initialize");
        const CK_SLOT_ID slot = first_slot(p11);
        if (role == "init") {
            initialise_token(p11, slot);
        } else {
            const CK_SESSION_HANDLE h = open_session(p11, slot);
            login(p11, h);
            generate(p11, h, true, "stress-rsa");
            generate(p11, h, false, "stress-ec");
        }
        check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}

// Starts this program again with `args`; its input is `input` when given.
pid_t start_other(const std::vector<std::string>& args, int input = -1) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (input >= 0) ::dup2(input, 0);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int run(const char* path, int seconds) {
    if (run_other({path, "init", "0"}) != 0 || run_other({path, "keys", "0"}) != 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const std::string s = std::to_string(seconds);
    int writer_running[2];  // close-on-exec: only the signers' inputs stay open
    if (::pipe2(writer_running, O_CLOEXEC) != 0) return 1;
    const pid_t writer_pid = start_other({path, "writer", s});
    const pid_t signers[] = {start_other({path, "signer", s}, writer_running[0]),
                             start_other({path, "signer", s}, writer_running[0])};
    ::close(writer_running[0]);
    int failed = 0;
    int writer_status = 0;
    if (writer_pid <= 0 || waitpid(writer_pid, &writer_status, 0) != writer_pid ||
        !WIFEXITED(writer_status) || WEXITSTATUS(writer_status) != 0)
        ++failed;
    ::close(writer_running[1]);  // the signers may end now
    for (const pid_t pid : signers) {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            ++failed;
    }
    std::printf("%s: %d of 3 applications failed\n", failed == 0 ? "ok" : "FAILED", failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4) {
        const std::string role = argv[2];
        const int seconds = std::atoi(argv[3]);
        if (role == "signer") return signer(argv[1], seconds);
        if (role == "writer") return writer(argv[1], seconds);
        if (role == "init" || role == "keys") return setup(argv[1], role);
    } else if (argc == 2 || argc == 3) {
        const int seconds = argc == 3 ? std::atoi(argv[2]) : 30;
        if (seconds > 0) return run(argv[1], seconds);
    }
    std::fprintf(stderr, "usage: apps_stress MODULE [SECONDS] | MODULE ROLE SECONDS\n");
    return 2;
}
