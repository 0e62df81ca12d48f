// The module in a process that forks and in one with many threads (tools/vtoken, one token).
//
// Fork: the parent initialises with CKF_OS_LOCKING_OK, logs in and signs, and keeps a second
// thread signing on a session of its own while the main thread forks (so a child may start while
// a call is inside the module). Each child: every call before C_Initialize answers
// CKR_CRYPTOKI_NOT_INITIALIZED, C_Initialize gives CKR_OK, and with PC/SC connections of its own
// it opens a session, logs in, finds the key, signs, verifies and exits. The parent signs on
// after every child, and its signing thread never sees an error. The token has one security
// state for every process: a last child that calls C_Finalize logs the card out, and the
// parent's login survives it (the module proves the parent's PIN again): it signs, logs out,
// logs in again and signs.
//
// Threads: 8 threads at once, 6 with a session each (opened and closed in the thread) finding
// the key, signing and verifying, 2 sharing one session reading attributes, session information
// and random bytes. No call may fail.
#include "tests/pkcs11/p11_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace halvesta::pkcs11::client;

namespace {

std::string so_pin = "so-secret-1";
std::string user_pin = "user-pin-1234";
const std::vector<uint8_t> key_id = {0xF0, 0x4B};
std::atomic<int> failures{0};

void fail(const std::string& what, CK_RV rv) {
    std::fprintf(stderr, "FAIL [pid %d]: %s: rv 0x%lx\n", static_cast<int>(getpid()), what.c_str(),
                 rv);
    ++failures;
}

bool ok(CK_RV rv, const std::string& what) {
    if (rv != CKR_OK) fail(what, rv);
    return rv == CKR_OK;
}

void expect_rv(CK_RV got, CK_RV want, const std::string& what) {
    if (got != want) fail(what + " (expected 0x" + module::hex(want) + ")", got);
}

CK_C_INITIALIZE_ARGS os_locking() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return args;
}

CK_SESSION_HANDLE open_session(const module& m, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ok(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
       "C_OpenSession");
    return h;
}

CK_OBJECT_HANDLE find_key(const module& m, CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
    std::vector<uint8_t> id = key_id;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    if (!ok(m->C_FindObjectsInit(h, t, 2), "C_FindObjectsInit")) return CK_INVALID_HANDLE;
    ok(m->C_FindObjects(h, &found, 1, &n), "C_FindObjects");
    ok(m->C_FindObjectsFinal(h), "C_FindObjectsFinal");
    if (n != 1) fail("key with the test CKA_ID not found", n);
    return n == 1 ? found : CK_INVALID_HANDLE;
}

// Signs `data` and checks the signature with the public key: true when both succeed.
bool sign_and_verify(const module& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv,
                     CK_OBJECT_HANDLE pub, const std::string& who) {
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    std::vector<uint8_t> data(100, static_cast<uint8_t>(who.size())), sig(64);
    CK_ULONG len = sig.size();
    if (!ok(m->C_SignInit(h, &mech, priv), who + ": C_SignInit")) return false;
    if (!ok(m->C_Sign(h, data.data(), data.size(), sig.data(), &len), who + ": C_Sign"))
        return false;
    if (!ok(m->C_VerifyInit(h, &mech, pub), who + ": C_VerifyInit")) return false;
    return ok(m->C_Verify(h, data.data(), data.size(), sig.data(), len), who + ": C_Verify");
}

// The child's whole life; its exit status is 0 when all went well. It ends with exit() (the
// module's static state is destroyed, as in pkcs11-tool's fork test), or after C_Finalize.
[[noreturn]] void child(const module& m, bool finalize) {
    failures = 0;  // the parent's count came along
    CK_INFO info{};
    expect_rv(m->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED,
              "child: C_GetInfo before C_Initialize");
    CK_ULONG count = 0;
    expect_rv(m->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED,
              "child: C_GetSlotList before C_Initialize");
    CK_C_INITIALIZE_ARGS args = os_locking();
    if (ok(m->C_Initialize(&args), "child: C_Initialize")) {
        const std::vector<CK_SLOT_ID> slots = m.slots();
        if (slots.size() != 1) fail("child: one token expected", slots.size());
        if (!slots.empty()) {
            CK_SESSION_HANDLE h = open_session(m, slots[0]);
            ok(m->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size()), "child: C_Login");
            CK_OBJECT_HANDLE priv = find_key(m, h, CKO_PRIVATE_KEY);
            CK_OBJECT_HANDLE pub = find_key(m, h, CKO_PUBLIC_KEY);
            sign_and_verify(m, h, priv, pub, "child");
        }
        if (finalize) ok(m->C_Finalize(nullptr), "child: C_Finalize");
    }
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // In a child of a process with other threads, what those threads held on their stacks looks
    // leaked to the exit-time leak check: skip it (the module's own exit path runs without ASan).
    _exit(failures == 0 ? 0 : 1);
#else
    std::exit(failures == 0 ? 0 : 1);
#endif
}

// Leaves the key handles as found after the parent's new login.
void fork_part(const module& m, CK_SLOT_ID slot, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE& priv,
               CK_OBJECT_HANDLE& pub) {
    // A second parent thread signs on its own session all through the forks.
    std::atomic<bool> stop{false};
    std::atomic<int> background_signatures{0};
    std::thread background([&] {
        CK_SESSION_HANDLE own = open_session(m, slot);
        while (!stop && sign_and_verify(m, own, priv, pub, "parent thread"))
            ++background_signatures;
        ok(m->C_CloseSession(own), "parent thread: C_CloseSession");
    });
    // The last child finalizes (and so logs the token out).
    auto run_child = [&](int i, bool finalize) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            fail("fork", static_cast<CK_RV>(errno));
            return;
        }
        if (pid == 0) {
            alarm(20);  // a child that hangs fails instead of holding the test up
            child(m, finalize);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail("child " + std::to_string(i) + " status", static_cast<CK_RV>(status));
        }
    };
    constexpr int children = 3;
    for (int i = 0; i < children; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run_child(i, false);
        sign_and_verify(m, h, priv, pub, "parent after child " + std::to_string(i));
    }
    stop = true;
    background.join();
    if (background_signatures == 0) fail("the parent thread signed nothing", 0);

    run_child(children, true);
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    std::vector<uint8_t> data(10, 1), sig(64);
    CK_ULONG len = sig.size();
    ok(m->C_SignInit(h, &mech, priv), "parent: C_SignInit after the finalizing child");
    expect_rv(m->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_OK,
              "parent: C_Sign after the child's C_Finalize logged the card out");
    // The signature proved the parent's PIN again, so the card has a user to log out.
    expect_rv(m->C_Logout(h), CKR_OK, "parent: C_Logout after the child's");
    ok(m->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size()), "parent: C_Login again");
    // Object handles need not outlive a logout: the keys are looked up again.
    priv = find_key(m, h, CKO_PRIVATE_KEY);
    pub = find_key(m, h, CKO_PUBLIC_KEY);
    sign_and_verify(m, h, priv, pub, "parent after logging in again");
    std::printf("fork: %d children, parent thread signed %d times meanwhile\n", children + 1,
                background_signatures.load());
}

void threads_part(const module& m, CK_SLOT_ID slot, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub) {
    constexpr int own_session_threads = 6;
    constexpr int shared_session_threads = 2;
    constexpr int rounds = 12;
    CK_SESSION_HANDLE shared = open_session(m, slot);
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < own_session_threads; ++t) {
        threads.emplace_back([&, t] {
            const std::string who = "thread " + std::to_string(t);
            CK_SESSION_HANDLE h = open_session(m, slot);
            for (int r = 0; r < rounds; ++r) {
                // Each round looks the keys up again: searches run beside other threads' signing.
                CK_OBJECT_HANDLE found_priv = find_key(m, h, CKO_PRIVATE_KEY);
                CK_OBJECT_HANDLE found_pub = find_key(m, h, CKO_PUBLIC_KEY);
                if (found_priv != priv || found_pub != pub) fail(who + ": other key handles", 0);
                if (!sign_and_verify(m, h, found_priv, found_pub, who)) break;
                calls += 10;
            }
            ok(m->C_CloseSession(h), who + ": C_CloseSession");
        });
    }
    for (int t = 0; t < shared_session_threads; ++t) {
        threads.emplace_back([&, t] {
            const std::string who = "shared " + std::to_string(t);
            for (int r = 0; r < rounds * 4; ++r) {
                CK_SESSION_INFO info{};
                ok(m->C_GetSessionInfo(shared, &info), who + ": C_GetSessionInfo");
                if (info.state != CKS_RW_USER_FUNCTIONS) fail(who + ": session state", info.state);
                std::vector<uint8_t> point(100);
                CK_ATTRIBUTE a{CKA_EC_POINT, point.data(), point.size()};
                ok(m->C_GetAttributeValue(shared, pub, &a, 1), who + ": C_GetAttributeValue");
                std::vector<uint8_t> random(32);
                ok(m->C_GenerateRandom(shared, random.data(), random.size()),
                   who + ": C_GenerateRandom");
                calls += 3;
            }
        });
    }
    for (auto& t : threads) t.join();
    ok(m->C_CloseSession(shared), "C_CloseSession(shared)");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("threads: %d threads, %d calls in %lld ms\n",
                own_session_threads + shared_session_threads, calls.load(),
                static_cast<long long>(ms));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    alarm(90);  // a hang (a deadlock after a fork, say) ends the run with SIGALRM
    try {
        module m(argv[1]);
        CK_C_INITIALIZE_ARGS args = os_locking();
        module::check(m->C_Initialize(&args), "C_Initialize");
        const std::vector<CK_SLOT_ID> slots = m.slots();
        if (slots.empty()) throw std::runtime_error("no token");
        const CK_SLOT_ID slot = slots[0];
        std::string label = "forks";
        label.resize(32, ' ');
        module::check(m->C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label)),
                      "C_InitToken");
        CK_SESSION_HANDLE h = open_session(m, slot);
        module::check(m->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login(SO)");
        module::check(m->C_InitPIN(h, utf8(user_pin), user_pin.size()), "C_InitPIN");
        module::check(m->C_Logout(h), "C_Logout");
        module::check(m->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size()), "C_Login");

        std::vector<uint8_t> params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        std::vector<uint8_t> id = key_id;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub_t[] = {{CKA_EC_PARAMS, params.data(), params.size()},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_ID, id.data(), id.size()}};
        CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_ID, id.data(), id.size()}};
        CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        module::check(m->C_GenerateKeyPair(h, &gen, pub_t, 4, priv_t, 4, &pub, &priv),
                      "C_GenerateKeyPair");
        sign_and_verify(m, h, priv, pub, "parent before the forks");

        fork_part(m, slot, h, priv, pub);
        threads_part(m, slot, priv, pub);
        module::check(m->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        return 1;
    }
    if (failures == 0) std::printf("fork and threads probe: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
