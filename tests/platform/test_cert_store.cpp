// The user's certificate store over NSS: a database made on first use, end-entity certificates
// under the provider's nickname prefix, CAs trusted (as certutil reads them), and removal that
// takes out exactly one provider's certificates.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/cert_store.h"
#include "tests/platform/test_certificate.h"

namespace halvesta::platform {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::make_certificate;

// certutil -L of the database: "nickname trust" lines.
std::string certutil_list(const std::string& dir) {
    // Runs certutil on the database in its sql: form and folds stderr into the output, so an error
    // message ends up in the listing that the failing assertions print.
    const std::string command = "certutil -d sql:" + dir + " -L 2>&1";
    // If popen fails, pipe stays null: the loop and pclose are skipped and an empty string comes
    // back, which makes every lists() check fail.
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) pclose(pipe);
    return out;
}

// True when some line that starts at an occurrence of nickname ends, once trailing spaces are
// dropped, in the word trust. Example: "Provider A - cont-1 - 1      ,,  " trims to end in ",,",
// so lists(listing, "Provider A - cont-1 - 1", ",,") holds.
bool lists(const std::string& listing, const std::string& nickname, const std::string& trust) {
    // Every occurrence is tried, because the nickname can also turn up inside an earlier line that
    // does not carry the wanted trust.
    for (size_t at = listing.find(nickname); at != std::string::npos;
         at = listing.find(nickname, at + 1)) {
        // On a last line with no newline, end is npos and substr takes the rest of the listing.
        const size_t end = listing.find('\n', at);
        std::string line = listing.substr(at, end - at);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // The trust column is taken as the last space-separated word; a line with no space at all
        // never matches.
        const size_t last = line.find_last_of(' ');
        if (last != std::string::npos && line.substr(last + 1) == trust &&
            line.substr(0, nickname.size()) == nickname)
            return true;
    }
    return false;
}

class cert_store_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep parallel runs and separate tests off one database;
        // removing it first means each test starts with no database at all.
        dir_ = fs::temp_directory_path() /
               ("halvesta-nssdb-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // HALVESTA_NSSDB points the store at this directory, as the first test checks through
        // user_db_dir.
        setenv("HALVESTA_NSSDB", dir_.c_str(), 1);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        unsetenv("HALVESTA_NSSDB");
    }
    fs::path dir_;
};

TEST_F(cert_store_test, the_database_is_made_on_first_use_only_when_asked) {
    EXPECT_EQ(cert_store::user_db_dir(), dir_.string());
    // Without the variable, user_db_dir falls back to HOME/.pki/nssdb; the variable is set again
    // before any open, so that home path is only computed, never touched.
    unsetenv("HALVESTA_NSSDB");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(cert_store::user_db_dir(), "/home/someone/.pki/nssdb");
    setenv("HALVESTA_NSSDB", dir_.c_str(), 1);

    // open_user(false) must fail and create nothing while the directory is absent; only
    // open_user(true) makes it.
    EXPECT_FALSE(cert_store::open_user(false));
    EXPECT_FALSE(fs::exists(dir_));
    const auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::exists(dir_ / "cert9.db"));
    // Masking with perms::all drops the sticky and set-id bits, so only mode 0700 is compared.
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(store->nicknames().empty());
    EXPECT_TRUE(cert_store::open_user(false));
}

TEST_F(cert_store_test, user_certificates_and_cas_as_certutil_lists_them) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    const auto user = make_certificate("Alice", false);
    const auto root = make_certificate("Halvesta Test Root", true);
    ASSERT_TRUE(store->add_user_certificate("Provider A", "cont-1", 1, user));
    ASSERT_TRUE(store->add_ca_certificate(root));
    const std::string nickname = cert_store::user_nickname("Provider A", "cont-1", 1);
    // User nicknames follow "provider - container - number".
    EXPECT_EQ(nickname, "Provider A - cont-1 - 1");
    EXPECT_EQ(store->certificate(nickname), user);

    const std::string listing = certutil_list(dir_.string());
    EXPECT_TRUE(lists(listing, nickname, ",,")) << listing;
    // The CA nickname is matched only up to " (" since the rest is not fixed by this test; CAs get
    // trust CT,C,C while the user certificate has none (",,").
    EXPECT_TRUE(lists(listing, "Halvesta CA - Halvesta Test Root (", "CT,C,C")) << listing;
    // Adding the same certificates again changes nothing.
    ASSERT_TRUE(store->add_user_certificate("Provider A", "cont-1", 1, user));
    ASSERT_TRUE(store->add_ca_certificate(root));
    // Re-adding both certificates must leave exactly two entries, not four.
    EXPECT_EQ(store->nicknames().size(), 2u);
}

TEST_F(cert_store_test, removal_takes_exactly_one_providers_certificates) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    struct row {
        const char* provider;
        const char* container;
        bool removed;
    };
    // The rows check that remove_provider matches the provider name exactly and by case, not as a
    // prefix of the nickname.
    const row rows[] = {
        {"Provider A", "c1", true},   {"Provider A", "c2", true},
        {"provider a", "c3", false},   // another provider by case
        {"Provider AB", "c4", false},  // a longer name with the same beginning
        {"Provider", "c5", false},     // a shorter one
    };
    int n = 0;
    for (const row& r : rows)
        ASSERT_TRUE(store->add_user_certificate(
            r.provider, r.container, 2, make_certificate("user " + std::to_string(n++), false)));
    ASSERT_TRUE(store->add_ca_certificate(make_certificate("A CA", true)));
    // The first call takes c1 and c2; the second finds nothing left to remove.
    EXPECT_EQ(store->remove_provider("Provider A"), 2u);
    EXPECT_EQ(store->remove_provider("Provider A"), 0u);
    const auto left = store->nicknames();
    for (const row& r : rows) {
        const std::string nickname = cert_store::user_nickname(r.provider, r.container, 2);
        // A nickname must be missing from left exactly when its row is marked removed.
        EXPECT_EQ(std::find(left.begin(), left.end(), nickname) == left.end(), r.removed)
            << nickname;
    }
    EXPECT_EQ(left.size(), 4u);  // three other providers' and the CA
}

// The module list is written without loading the module (this process never loads it).
TEST_F(cert_store_test, a_module_is_registered_once_and_replaced_when_it_moves) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->registered_module("Halvesta token"));
    ASSERT_TRUE(store->register_module("Halvesta token", "/opt/a/libhalvesta_pkcs11.so"));
    ASSERT_TRUE(store->register_module("Halvesta token", "/opt/a/libhalvesta_pkcs11.so"));
    EXPECT_EQ(store->registered_module("Halvesta token"), "/opt/a/libhalvesta_pkcs11.so");
    ASSERT_TRUE(store->register_module("Halvesta token", "/opt/b/libhalvesta_pkcs11.so"));
    EXPECT_EQ(store->registered_module("Halvesta token"), "/opt/b/libhalvesta_pkcs11.so");
    std::ifstream list(dir_ / "pkcs11.txt");
    const std::string text((std::istreambuf_iterator<char>(list)),
                           std::istreambuf_iterator<char>());
    size_t entries = 0;
    // Counts mentions of the library file in pkcs11.txt: one after three registrations means the
    // same path adds nothing and a new path replaces the old entry, whose /opt/a/ must then be
    // gone.
    for (size_t at = text.find("libhalvesta_pkcs11.so"); at != std::string::npos;
         at = text.find("libhalvesta_pkcs11.so", at + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << text;
    EXPECT_EQ(text.find("/opt/a/"), std::string::npos) << text;
    // Certificates still work beside the module list.
    EXPECT_TRUE(store->add_user_certificate("P", "c", 1, make_certificate("after", false)));
}

TEST_F(cert_store_test, input_that_is_no_certificate_is_refused) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    // Five bytes that are not a certificate.
    const std::vector<uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x07};
    EXPECT_FALSE(store->add_user_certificate("P", "c", 1, junk));
    // An empty provider name is refused even with a valid certificate.
    EXPECT_FALSE(store->add_user_certificate("", "c", 1, make_certificate("x", false)));
    EXPECT_FALSE(store->add_ca_certificate(junk));
    // None of the refused calls may leave a certificate behind.
    EXPECT_TRUE(store->nicknames().empty());
}

}  // namespace
}  // namespace halvesta::platform
