// The per-user certificate store: files, names, provider information, and the watcher's
// clean-up, which deletes only the base smart card provider's certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "minidriver/notifier.h"
#include "platform/cert_store.h"

namespace halvesta::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data directory, named from the random seed and the test name, and
// XDG_DATA_HOME points the store there.
class cert_store_test : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("halvesta-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything an earlier run left behind.
        fs::remove_all(home_);
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        fs::remove_all(home_);
        // Unset so tests that follow do not see this test's directory.
        unsetenv("XDG_DATA_HOME");
    }
    fs::path home_;
    const std::vector<uint8_t> der_{0x30, 0x03, 0x02, 0x01, 0x07};
};

TEST_F(cert_store_test, path_and_opening) {
    EXPECT_EQ(cert_store::user_my_path(), home_ / "halvesta" / "certstore" / "MY");
    // Passing false opens only an existing store and never creates it.
    EXPECT_FALSE(cert_store::open_user_my(false));  // not there yet: cannot be opened
    const auto store = cert_store::open_user_my(true);
    ASSERT_TRUE(store);
    // The created directory must grant every permission to the owner and none to group or others.
    EXPECT_EQ(fs::status(store->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(store->names().empty());
}

TEST_F(cert_store_test, add_read_remove) {
    auto store = cert_store::open_user_my(true);
    ASSERT_TRUE(store);
    const key_prov_info info{"le-42", "Microsoft Base Smart Card Crypto Provider", 1, 2, 0};
    ASSERT_TRUE(store->add("b-cert", der_, info));
    ASSERT_TRUE(store->add("a-cert", der_, std::nullopt));
    // Names come back sorted, even though "b-cert" was added first.
    EXPECT_EQ(store->names(), (std::vector<std::string>{"a-cert", "b-cert"}));
    EXPECT_EQ(store->certificate("b-cert"), der_);
    EXPECT_EQ(store->provider_info("b-cert"), info);
    EXPECT_FALSE(store->provider_info("a-cert"));
    // Replacing without provider information drops the old one.
    ASSERT_TRUE(store->add("b-cert", der_, std::nullopt));
    EXPECT_FALSE(store->provider_info("b-cert"));
    EXPECT_TRUE(store->remove("b-cert"));
    // A second remove of the same name reports false.
    EXPECT_FALSE(store->remove("b-cert"));
    EXPECT_EQ(store->names(), (std::vector<std::string>{"a-cert"}));
}

TEST_F(cert_store_test, names_that_could_leave_the_directory_are_refused) {
    auto store = cert_store::open_user_my(true);
    ASSERT_TRUE(store);
    // Empty, hidden, path-like, spaced and control-character names are each refused.
    for (const char* name : {"", ".hidden", "../escape", "a/b", "with space", "x\n"})
        EXPECT_FALSE(store->add(name, der_, std::nullopt)) << name;
    // 65 characters is refused and 64 is accepted, so 64 is the longest name allowed.
    EXPECT_FALSE(store->add(std::string(65, 'a'), der_, std::nullopt));
    EXPECT_TRUE(store->add(std::string(64, 'a'), der_, std::nullopt));
    // No file was created outside the store directory.
    EXPECT_FALSE(fs::exists(home_ / "halvesta" / "certstore" / "escape.der"));
}

TEST_F(cert_store_test, provider_text_round_trip) {
    const key_prov_info info{"c", "Some Provider", 24, 1, 0x20};
    EXPECT_EQ(decode_key_prov_info(encode_key_prov_info(info)), info);
    // Text without a provider entry decodes to nothing.
    EXPECT_FALSE(decode_key_prov_info("[KeyProvInfo]\nContainer=\"x\"\n"));  // no provider
}

TEST_F(cert_store_test, clean_up_deletes_only_the_base_provider) {
    auto store = cert_store::open_user_my(true);
    ASSERT_TRUE(store);
    const std::string base = minidriver::base_provider_name;
    ASSERT_TRUE(store->add("token-a", der_, key_prov_info{"a", base, 1, 1, 0}));
    ASSERT_TRUE(store->add("token-b", der_, key_prov_info{"b", base, 1, 2, 0}));
    // The lowercase provider name is kept, so the match on the provider name is case-sensitive.
    ASSERT_TRUE(store->add("case", der_, key_prov_info{"c", "microsoft base smart card crypto provider", 1, 1, 0}));
    ASSERT_TRUE(store->add("other", der_, key_prov_info{"d", "Other Provider", 1, 1, 0}));
    ASSERT_TRUE(store->add("none", der_, std::nullopt));
    // Only "token-a" and "token-b" carry the exact base provider name, which gives a count of 2.
    EXPECT_EQ(minidriver::remove_base_provider_certificates(), 2u);
    EXPECT_EQ(store->names(), (std::vector<std::string>{"case", "none", "other"}));
}

TEST_F(cert_store_test, clean_up_without_a_store_does_nothing) {
    EXPECT_EQ(minidriver::remove_base_provider_certificates(), 0u);
    // The clean-up must not create the store when it finds none.
    EXPECT_FALSE(fs::exists(cert_store::user_my_path()));
}

}  // namespace
}  // namespace halvesta::platform
