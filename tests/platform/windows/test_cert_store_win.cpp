// The user's certificate store on Windows ("MY" through Crypt32): end-entity certificates kept
// under the same nicknames as on Linux, read back byte for byte; taking a provider's out
// removes exactly those, never another provider's; CAs go to the CA stores, not to "MY".
#include "platform/cert_store.h"
#include "tests/platform/test_certificate.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace halvesta::platform {
namespace {

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(cert_store_win, provider_certificates_come_and_go_by_provider) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->dir(), "MY");
    const std::string ours = "Halvesta Test Provider " + std::to_string(GetCurrentProcessId()) +
                             "." + std::to_string(GetTickCount64());
    const std::string other = ours + " Other";
    const auto sign_cert = halvesta::testing::make_certificate("sign user", false);
    const auto exch_cert = halvesta::testing::make_certificate("exchange user", false);
    const auto other_cert = halvesta::testing::make_certificate("other user", false);
    ASSERT_TRUE(store->add_user_certificate(ours, "container-1", 2, sign_cert));
    ASSERT_TRUE(store->add_user_certificate(ours, "container-1", 1, exch_cert));
    ASSERT_TRUE(store->add_user_certificate(other, "container-9", 2, other_cert));

    const auto names = store->nicknames();
    const std::string sign_name = cert_store::user_nickname(ours, "container-1", 2);
    EXPECT_EQ(sign_name, ours + " - container-1 - 2");
    EXPECT_TRUE(has(names, sign_name));
    EXPECT_TRUE(has(names, cert_store::user_nickname(ours, "container-1", 1)));
    EXPECT_EQ(store->certificate(sign_name), sign_cert);
    EXPECT_EQ(store->certificate(ours + " - missing - 2"), std::nullopt);

    // Taking our provider out removes our two and leaves the other provider's.
    EXPECT_EQ(store->remove_provider(ours), 2u);
    const auto after = store->nicknames();
    EXPECT_FALSE(has(after, sign_name));
    EXPECT_TRUE(has(after, cert_store::user_nickname(other, "container-9", 2)));
    EXPECT_EQ(store->remove_provider(ours), 0u);
    EXPECT_EQ(store->remove_provider(other), 1u);
}

TEST(cert_store_win, a_ca_does_not_land_among_the_users_certificates) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    const std::string subject = "Halvesta Test Root " + std::to_string(GetTickCount64());
    const auto root = halvesta::testing::make_certificate(subject, true);
    ASSERT_TRUE(store->add_ca_certificate(root));
    for (const auto& name : store->nicknames()) EXPECT_EQ(name.find("Halvesta CA"), std::string::npos);
    auto roots = cert_store::open("Root", false);
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->certificate("Halvesta CA - " + subject), root);
    EXPECT_EQ(roots->remove_provider("Halvesta CA - " + subject), 0u);  // a prefix, not a name
    EXPECT_GE(roots->remove_provider("Halvesta CA"), 1u);
    EXPECT_EQ(roots->certificate("Halvesta CA - " + subject), std::nullopt);
}

TEST(cert_store_win, a_garbled_certificate_is_refused) {
    auto store = cert_store::open_user(true);
    ASSERT_TRUE(store);
    const std::vector<uint8_t> junk{0x30, 0x03, 0x01, 0x02};
    EXPECT_FALSE(store->add_user_certificate("Halvesta Junk", "c", 2, junk));
    EXPECT_FALSE(store->add_ca_certificate(junk));
}

}  // namespace
}  // namespace halvesta::platform
