// The advertised mechanism list and the answers of C_GetMechanismList and
// C_GetMechanismInfo.
#include "pkcs11/slots/mechanism.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <set>

namespace halvesta::pkcs11::test {
namespace {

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
    struct row {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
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
        {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, 0x8001},
        {CKM_EC_KEY_PAIR_GEN, 256, 521, 0x10001},
        {CKM_ECDSA_SHA384, 256, 521, 0x2801},
    };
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
    EXPECT_EQ(mgr.get_info(CKM_RSA_PKCS_OAEP, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(mgr.get_info(CKM_SHA384, &info), CKR_MECHANISM_INVALID);
}

using MechanismFunctions = card_bench;

TEST_F(MechanismFunctions, ListAndInfoOfASlot) {
    plug(reader0);
    ASSERT_EQ(hot_plug(), 0u);
    CK_ULONG count = 0;
    ASSERT_EQ(get_mechanism_list(core, 0, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 48u);
    std::vector<CK_MECHANISM_TYPE> list(48, 0);
    count = 47;
    EXPECT_EQ(get_mechanism_list(core, 0, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 48u);
    count = 60;
    ASSERT_EQ(get_mechanism_list(core, 0, list.data(), &count), CKR_OK);
    EXPECT_EQ(count, 48u);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], mechanism_table()[i].type);
    EXPECT_EQ(get_mechanism_list(core, 0, list.data(), nullptr), CKR_ARGUMENTS_BAD);

    CK_MECHANISM_INFO info{};
    EXPECT_EQ(get_mechanism_info(core, 0, CKM_AES_CBC, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(get_mechanism_info(core, 0, CKM_RC4, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_HW, 0u);
    // A fixed slot with no token in it, and an id that is no slot.
    EXPECT_EQ(get_mechanism_list(core, 2, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(get_mechanism_info(core, 2, CKM_AES_CBC, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(get_mechanism_list(core, 7, nullptr, &count), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(get_mechanism_info(core, 7, CKM_AES_CBC, &info), CKR_SLOT_ID_INVALID);
}

}  // namespace
}  // namespace halvesta::pkcs11::test
