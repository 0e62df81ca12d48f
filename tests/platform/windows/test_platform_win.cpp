// The Windows platform layer under Wine: the named mutex across processes (serialised, and a
// holder killed while holding it leaves it abandoned, never locked for ever) and registry
// values read through the registry API.
#include "platform/named_mutex.h"
#include "platform/registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvesta::platform {
namespace {

// Adds the process id and the tick count so that names differ between test processes running at
// the same time.
std::string unique(const char* what) {
    return std::string(what) + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(GetTickCount64());
}

// A running helper process, killed at the end of the test if still alive.
class helper {
public:
    // Quotes the helper path so that a path with spaces stays one argument; `CreateProcessA` may
    // write to the command line, hence a local, writable copy.
    explicit helper(const std::string& args) {
        std::string line = std::string("\"") + HOLDER_PATH + "\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &si, &pi_) != 0;
    }
    // Handles stay open until here, so `kill` or `wait_exit` may already have run; a helper still
    // sleeping in `hold` is ended with code 9.
    ~helper() {
        if (!started_) return;
        TerminateProcess(pi_.hProcess, 9);
        WaitForSingleObject(pi_.hProcess, INFINITE);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    helper(const helper&) = delete;
    helper& operator=(const helper&) = delete;
    bool started() const { return started_; }
    // Waits for the process to end, so the mutex it held is abandoned before the caller waits on
    // it again.
    void kill() {
        TerminateProcess(pi_.hProcess, 9);
        WaitForSingleObject(pi_.hProcess, INFINITE);
    }
    // Blocks until the helper ends and returns its exit code; the count test expects 0.
    DWORD wait_exit() {
        WaitForSingleObject(pi_.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
};

// Runs twice, so that each way of treating an abandoned mutex, releasing it or not, gets a fresh
// mutex and event.
TEST(named_mutex_win, a_holder_killed_while_holding_leaves_it_abandoned_not_locked) {
    for (const bool release_abandoned : {true, false}) {
        const std::string name = "Global\\" + unique("halvesta_test_mutex_");
        const std::string event_name = unique("halvesta_test_held_");
        // Manual-reset event that starts unsignalled; the helper sets it once it owns the lock, so
        // the probe below never runs before the helper holds it.
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
        ASSERT_NE(held, nullptr);
        helper h("hold " + name + " " + event_name);
        ASSERT_TRUE(h.started());
        ASSERT_EQ(WaitForSingleObject(held, 60000), WAIT_OBJECT_0);

        named_mutex_record rec;
        ASSERT_EQ(create_named_mutex(&rec, name), 0);
        // Held by the other process: not ours.
        EXPECT_EQ(wait_named_mutex(&rec, 0, release_abandoned), -1);
        // Ending the owner while it holds the lock leaves the mutex abandoned rather than
        // released.
        h.kill();
        // Abandoned: the next waiter gets it, whichever way it treats the abandonment.
        EXPECT_EQ(wait_named_mutex(&rec, 60000, release_abandoned), 1) << release_abandoned;
        release_named_mutex(&rec);
        close_named_mutex(&rec);
        CloseHandle(held);
    }
}

// Each helper adds 1 to the number in a shared file 200 times under the lock; the file ends at 400
// only if no read-then-write pair interleaved.
TEST(named_mutex_win, two_processes_are_serialised) {
    const std::string name = "Global\\" + unique("halvesta_test_count_");
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    const std::string file = std::string(dir) + unique("halvesta_count_") + ".txt";
    constexpr int rounds = 200;
    {
        // Both start at once so their rounds contend; the enclosing block closes their handles
        // before the file is read.
        helper a("count " + name + " " + file + " " + std::to_string(rounds));
        helper b("count " + name + " " + file + " " + std::to_string(rounds));
        ASSERT_TRUE(a.started() && b.started());
        EXPECT_EQ(a.wait_exit(), 0u);
        EXPECT_EQ(b.wait_exit(), 0u);
    }
    // Stays 0 if the file was never written, which fails the final check.
    long n = 0;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
        EXPECT_EQ(std::fscanf(f, "%ld", &n), 1);
        std::fclose(f);
    }
    std::remove(file.c_str());
    EXPECT_EQ(n, 2 * rounds);
}

// Ownership is per thread: a nested wait by the owner returns hold count 2, and a zero time-out
// wait from another thread gets -1 until the last hold is released.
TEST(named_mutex_win, holds_nest_in_a_thread_and_keep_other_threads_out) {
    named_mutex_record rec;
    ASSERT_EQ(create_named_mutex(&rec, "Global\\" + unique("halvesta_test_nest_")), 0);
    EXPECT_EQ(wait_named_mutex(&rec, 0), 1);
    EXPECT_EQ(wait_named_mutex(&rec, 0), 2);
    release_named_mutex(&rec);
    int other = 0;
    // A new thread is not the owner, so its zero time-out wait must fail while one hold remains.
    std::thread([&] { other = wait_named_mutex(&rec, 0); }).join();
    EXPECT_EQ(other, -1);  // still held once by this thread
    release_named_mutex(&rec);
    std::thread([&] {
        other = wait_named_mutex(&rec, 0);
        release_named_mutex(&rec);
    }).join();
    EXPECT_EQ(other, 1);
    close_named_mutex(&rec);
}

// Values written with the registry API read back as the INI layer gives them on Linux.
TEST(registry_win, values_read_through_the_registry_api) {
    // Writes a DWORD, a string and a binary value under a fresh key in `HKEY_CURRENT_USER`, then
    // checks that `registry_value` returns their raw bytes.
    const std::string sub = "Software\\" + unique("HalvestaTest");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Stored little-endian, so 16 reads back as 10 00 00 00.
    const DWORD size = 16;
    RegSetValueExA(key, "ChallengeSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size),
                   sizeof size);
    // The size 4 counts the terminating NUL, yet the expected value below has only the three
    // letters, so `registry_value` must drop the terminator.
    RegSetValueExA(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4);
    const BYTE bytes[] = {0x10, 0x00, 0xff};
    RegSetValueExA(key, "Bytes", 0, REG_BINARY, bytes, sizeof bytes);
    RegCloseKey(key);

    struct row {
        std::string key;
        const char* name;
        std::optional<std::vector<uint8_t>> want;
    };
    const std::string path = "HKEY_CURRENT_USER\\" + sub;
    // Root and value names match regardless of case; an unknown value, subkey or root, or an empty
    // key path, must give `nullopt`.
    const std::vector<row> rows = {
        {path, "ChallengeSize", std::vector<uint8_t>{0x10, 0, 0, 0}},
        {"hkey_current_user\\" + sub, "challengesize", std::vector<uint8_t>{0x10, 0, 0, 0}},
        {path, "Text", std::vector<uint8_t>{'a', 'b', 'c'}},
        {path, "Bytes", std::vector<uint8_t>{0x10, 0x00, 0xff}},
        {path, "Missing", std::nullopt},
        {path + "\\NoSuchKey", "ChallengeSize", std::nullopt},
        {"HKEY_NOWHERE\\" + sub, "ChallengeSize", std::nullopt},
        {"", "ChallengeSize", std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(registry_value(r.key, r.name), r.want) << r.key << " / " << r.name;
    }
    // Deletes the key and everything under it, so repeated runs leave no keys behind.
    RegDeleteTreeA(HKEY_CURRENT_USER, sub.c_str());
}

}  // namespace
}  // namespace halvesta::platform
