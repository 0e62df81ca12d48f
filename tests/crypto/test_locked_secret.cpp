// The held secret's page: the bytes kept, wiped on clear, locked into RAM, left out of core
// dumps (VmFlags "dd"), and zero in a forked child while the parent keeps them.
#include "crypto/locked_secret.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using halvesta::crypto::locked_secret;

// The "VmFlags" line of the mapping that holds `address` (/proc/self/smaps).
std::string vm_flags_of(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-') inside = at >= from && at < to;
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

TEST(LockedSecret, KeepsTheBytesAndClearsThem) {
    const std::array<uint8_t, 10> pin = {'u', 's', 'e', 'r', '-', 'p', 'i', 'n', '-', '1'};
    locked_secret s;
    EXPECT_TRUE(s.empty());
    ASSERT_TRUE(s.set(pin));
    EXPECT_TRUE(std::equal(pin.begin(), pin.end(), s.bytes().begin(), s.bytes().end()));
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.bytes().empty());
}

TEST(LockedSecret, RefusesMoreThanItsCapacity) {
    const std::array<uint8_t, locked_secret::capacity + 1> long_secret{};
    locked_secret s;
    EXPECT_FALSE(s.set(long_secret));
    EXPECT_TRUE(s.empty());
}

TEST(LockedSecret, PageIsLockedAndLeftOutOfCoreDumps) {
    const std::array<uint8_t, 4> secret = {1, 2, 3, 4};
    locked_secret s;
    ASSERT_TRUE(s.set(secret));
    const std::string flags = vm_flags_of(s.bytes().data());
    ASSERT_FALSE(flags.empty());
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer replaces mlock with a no-op: the lock shows only without it.
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;  // locked
#endif
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // do not dump
}

TEST(LockedSecret, ForkedChildSeesZeros) {
    const std::array<uint8_t, 4> secret = {9, 8, 7, 6};
    locked_secret s;
    ASSERT_TRUE(s.set(secret));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const auto b = s.bytes();
        _exit(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw the secret";
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), s.bytes().begin(), s.bytes().end()));
}

}  // namespace
