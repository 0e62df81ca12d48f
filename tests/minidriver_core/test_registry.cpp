// The registry INI file: value forms, case rules, comments and bad lines, and the file in force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"

namespace halvesta::platform {
namespace {

using bytes = std::vector<uint8_t>;

// The key both the parsed text and the written file file their values under; lookups must give it
// in full, though ASCII case does not matter.
constexpr const char* card_key =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvex PylcorTessivar";

TEST(registry, value_forms) {
    const auto r = registry_data::parse(
        "; a registry file\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvex "
        "PylcorTessivar]\n"
        "ChallengeSize=dword:00000010\n"
        "Short = dword:a\n"
        "Bytes = hex:10,00,FF\n"
        "NoBytes = hex:\n"
        "Quoted = \"with spaces\"\n"
        "Plain = as it stands\n"
        "\"Quoted Name\" = 1\n"
        "# another comment\n");
    struct row {
        const char* name;
        std::optional<bytes> expected;
    };
    const row rows[] = {
        {"ChallengeSize", bytes{0x10, 0, 0, 0}},
        {"challengesize", bytes{0x10, 0, 0, 0}},  // names ignore ASCII case
        {"Short", bytes{0x0A, 0, 0, 0}},
        {"Bytes", bytes{0x10, 0x00, 0xFF}},
        {"NoBytes", bytes{}},
        {"Quoted", bytes{'w', 'i', 't', 'h', ' ', 's', 'p', 'a', 'c', 'e', 's'}},
        {"Plain", bytes{'a', 's', ' ', 'i', 't', ' ', 's', 't', 'a', 'n', 'd', 's'}},
        {"Quoted Name", bytes{'1'}},
        {"Missing", std::nullopt},
    };
    // A dword gives four little-endian bytes, so 00000010 yields 10 00 00 00 and the short a
    // yields 0A 00 00 00; hex gives one byte per pair; quoted and bare strings give their
    // characters without quotes or surrounding spaces.
    for (const auto& c : rows) EXPECT_EQ(r.value(card_key, c.name), c.expected) << c.name;
    EXPECT_TRUE(r.value("hkey_local_machine\\software\\microsoft\\cryptography\\calais\\"
                        "smartcards\\quorvex pylcortessivar",
                        "ChallengeSize"));
    // A leading part of the key is a different key, so the value is not found.
    EXPECT_FALSE(r.value("HKEY_LOCAL_MACHINE\\SOFTWARE", "ChallengeSize"));
}

TEST(registry, bad_lines_are_skipped) {
    const auto r = registry_data::parse(
        "Orphan=dword:1\n"       // before any section
        "[Key]\n"
        "NoEquals\n"
        "Bad1=dword:123456789\n"  // nine digits
        "Bad2=dword:xyz\n"
        "Bad3=hex:1,2\n"
        "Bad4=hex:zz\n"
        "=dword:1\n"
        "Good=dword:2\r\n"
        "[Unclosed\n"
        "AfterUnclosed=dword:3\n"
        "[]\n"
        "AfterEmpty=dword:4\n");
    // Only [Key] is kept: [Unclosed and [] add no key, and the lines after them are not filed
    // under Key.
    EXPECT_EQ(r.key_count(), 1u);
    for (const char* name : {"Orphan", "NoEquals", "Bad1", "Bad2", "Bad3", "Bad4", "", "AfterUnclosed",
                             "AfterEmpty"})
        EXPECT_FALSE(r.value("Key", name)) << name;
    // The trailing CR is dropped before parsing, so dword:2 still reads as 02 00 00 00.
    EXPECT_EQ(r.value("Key", "Good"), (bytes{2, 0, 0, 0}));
}

TEST(registry, file_in_force) {
    const auto dir = std::filesystem::temp_directory_path() / "halvesta-registry-test";
    std::filesystem::create_directories(dir);
    const auto file = dir / "registry.ini";
    {
        std::ofstream out(file);
        out << "[" << card_key << "]\nChallengeSize=dword:00000020\n";
    }
    // registry_env names the file in force, and the final 1 replaces any value already set.
    setenv(registry_env, file.c_str(), 1);
    EXPECT_EQ(registry_path(), file.string());
    EXPECT_EQ(registry_value(card_key, "ChallengeSize"), (bytes{0x20, 0, 0, 0}));
    EXPECT_FALSE(registry_value(card_key, "Other"));
    // A path to a file that does not exist makes lookups find nothing rather than fail.
    setenv(registry_env, (dir / "missing.ini").c_str(), 1);
    EXPECT_FALSE(registry_value(card_key, "ChallengeSize"));  // a missing file is "not found"
    unsetenv(registry_env);
    // Once the variable is unset, the path falls back to the default.
    EXPECT_EQ(registry_path(), registry_default_path);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvesta::platform
