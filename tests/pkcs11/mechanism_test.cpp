// The advertised mechanism list and the answers of C_GetMechanismList and
// C_GetMechanismInfo.
#include "pkcs11/slots/mechanism.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <set>

namespace halvesta::pkcs11::test {
namespace {

// Pins the table at 48 rows with spot checks at both ends and at indices 9 and 10. Putting all 48
// types into a set and still counting 48 shows that no type appears twice.
TEST(MechanismTable, FortyEightDistinctRowsInAdvertisingOrder) {
    const auto table = mechanism_table();
    ASSERT_EQ(table.size(), 48u);
    EXPECT_EQ(table.front().type, CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(table[9].type, CKM_SHA512_RSA_PKCS);
    EXPECT_EQ(table[10].type, CKM_MD5_RSA_PKCS);
    EXPECT_EQ(table.back().type, CKM_ECDSA_SHA512);
    std::set<CK_MECHANISM_TYPE> types;
    for (const mechanism_row& row : table) types.insert(row.type);
    EXPECT_EQ(types.size(), 48u);
}

// Rows as the flag bits of the standard add up, one per kind of row.
TEST(MechanismTable, InfoOfEachKindOfRow) {
    // Expected answer for one mechanism; each field is compared whole against CK_MECHANISM_INFO.
    struct row {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
    // One representative for each kind of row. Flags are compared as whole words, so any extra or
    // missing bit fails the row.
    const std::vector<row> rows = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
        {CKM_RSA_PKCS, 1024, 2048, 0x62B01},
        {CKM_RSA_X_509, 1024, 2048, 0x2B01},
        {CKM_MD5_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_SHA512, 512, 512, 0x401},
        {CKM_DES3_KEY_GEN, 192, 192, 0x8001},
        {CKM_AES_CBC, 16, 32, 0x60301},
        {CKM_RC2_KEY_GEN, 8, 1024, 0x8000},
        {CKM_RC2_ECB, 1, 1024, 0x300},
        {CKM_RC4, 8, 2048, 0x300},
        {CKM_SHA256_KEY_DERIVATION, 256, 256, 0x80001},
        {CKM_SHA256_HMAC, 0, 0, 0x2801},
        {CKM_GENERIC_SECRET_KEY_GEN, 256, 256, 0x8001},
        {CKM_EC_KEY_PAIR_GEN, 256, 521, 0x10001},
        {CKM_ECDSA_SHA384, 256, 521, 0x2801},
    };
    // The manager is built standalone, with no slot or token behind it.
    const pkcs11_mechanism_mgr mgr;
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(mgr.get_info(r.type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, r.min);
        EXPECT_EQ(info.ulMaxKeySize, r.max);
        EXPECT_EQ(info.flags, r.flags);
    }
    CK_MECHANISM_INFO info{};
    // Types that are in neither the table nor the extras give CKR_MECHANISM_INVALID.
    EXPECT_EQ(mgr.get_info(CKM_SHA384_KEY_DERIVATION, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(mgr.get_info(CKM_ECDH1_DERIVE, &info), CKR_MECHANISM_INVALID);
}

// Mechanisms served beyond the table are advertised after it, each once, with their flags.
// (That every advertised flag is served, and no other kind, is run through the real stack for
// every mechanism: tests/pkcs11/codes_probe.cpp.)
TEST(MechanismTable, ServedMechanismsFollowTheTable) {
    // Each extra must be new against the table and against the extras before it: insert reports
    // false for a repeat.
    const auto beyond = mechanisms_beyond_table();
    std::set<CK_MECHANISM_TYPE> types;
    for (const mechanism_row& row : mechanism_table()) types.insert(row.type);
    for (const mechanism_row& row : beyond) {
        SCOPED_TRACE(row.type);
        EXPECT_TRUE(types.insert(row.type).second) << "listed twice";
        EXPECT_NE(row.flags, 0u);
    }
    const pkcs11_mechanism_mgr mgr;
    // The total equals table plus extras, so nothing is counted twice or left out.
    EXPECT_EQ(mgr.count(), 48u + beyond.size());
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(mgr.get_info(CKM_RSA_PKCS_OAEP, &info), CKR_OK);
    // Flags of the extras are checked as combinations of the standard flag names.
    EXPECT_EQ(info.flags, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP);
    ASSERT_EQ(mgr.get_info(CKM_SHA256_RSA_PKCS_PSS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
    ASSERT_EQ(mgr.get_info(CKM_SHA384, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_DIGEST);
}

using MechanismFunctions = card_bench;

TEST_F(MechanismFunctions, ListAndInfoOfASlot) {
    // A card in reader0 makes slot 0 hold a token; hot_plug must return 0 before the queries are
    // made.
    plug(reader0);
    ASSERT_EQ(hot_plug(), 0u);
    const CK_ULONG all = 48 + static_cast<CK_ULONG>(mechanisms_beyond_table().size());
    CK_ULONG count = 0;
    // A null list pointer is a size query: count is set to the full total.
    ASSERT_EQ(get_mechanism_list(core.token_mgr(), 0, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, all);
    std::vector<CK_MECHANISM_TYPE> list(all + 4, 0);
    // One entry short: CKR_BUFFER_TOO_SMALL, and count still reports the size needed.
    count = all - 1;
    EXPECT_EQ(get_mechanism_list(core.token_mgr(), 0, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, all);
    // A larger buffer is accepted, and count comes back as the number actually written.
    count = all + 4;
    ASSERT_EQ(get_mechanism_list(core.token_mgr(), 0, list.data(), &count), CKR_OK);
    EXPECT_EQ(count, all);
    // The 48 rows in their order, then the rows beyond them in theirs.
    for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(list[i], mechanism_table()[i].type);
    for (std::size_t i = 48; i < all; ++i)
        EXPECT_EQ(list[i], mechanisms_beyond_table()[i - 48].type);
    // A null count pointer is refused even when a list is given.
    EXPECT_EQ(get_mechanism_list(core.token_mgr(), 0, list.data(), nullptr), CKR_ARGUMENTS_BAD);

    CK_MECHANISM_INFO info{};
    EXPECT_EQ(get_mechanism_info(core.token_mgr(), 0, CKM_AES_CBC, nullptr), CKR_ARGUMENTS_BAD);
    // RC4 is advertised without CKF_HW.
    ASSERT_EQ(get_mechanism_info(core.token_mgr(), 0, CKM_RC4, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_HW, 0u);
    // A fixed slot with no token in it, and an id that is no slot.
    EXPECT_EQ(get_mechanism_list(core.token_mgr(), 2, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(get_mechanism_info(core.token_mgr(), 2, CKM_AES_CBC, &info), CKR_TOKEN_NOT_PRESENT);
    // For each kind of bad slot, both functions give the same answer.
    EXPECT_EQ(get_mechanism_list(core.token_mgr(), 7, nullptr, &count), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(get_mechanism_info(core.token_mgr(), 7, CKM_AES_CBC, &info), CKR_SLOT_ID_INVALID);
}

}  // namespace
}  // namespace halvesta::pkcs11::test
