// The PKCS#11 ABI the module speaks on each platform: on Linux natural alignment with an
// 8-byte CK_ULONG, on Windows 1-byte packing with a 4-byte CK_ULONG. Both the standard's
// structures (p11-kit's header) and our vendor records must follow it, or a caller built
// against the platform's usual header reads the wrong bytes. The same table is checked by the
// compiler (static_asserts) and at run time in each build.
#include "pkcs11/cryptoki.h"
#include "pkcs11/vendor_api.h"
#include "platform/p11_abi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

struct layout_row {
    std::string_view what;
    size_t actual;
    size_t linux_value;    // natural alignment, 8-byte CK_ULONG
    size_t windows_value;  // 1-byte packing, 4-byte CK_ULONG
};

constexpr size_t expected(const layout_row& r) {
    return halvesta::platform::p11_packed ? r.windows_value : r.linux_value;
}

#define ROW(what, linux_value, windows_value) layout_row{#what, what, linux_value, windows_value}

constexpr layout_row rows[] = {
    ROW(sizeof(CK_ULONG), 8, 4),
    ROW(sizeof(CK_VERSION), 2, 2),
    ROW(sizeof(CK_ATTRIBUTE), 24, 16),
    ROW(offsetof(CK_ATTRIBUTE, pValue), 8, 4),
    ROW(offsetof(CK_ATTRIBUTE, ulValueLen), 16, 12),
    ROW(sizeof(CK_MECHANISM), 24, 16),
    ROW(offsetof(CK_MECHANISM, ulParameterLen), 16, 12),
    ROW(sizeof(CK_INFO), 88, 72),
    ROW(offsetof(CK_INFO, flags), 40, 34),
    ROW(offsetof(CK_INFO, libraryVersion), 80, 70),
    ROW(sizeof(CK_SLOT_INFO), 112, 104),
    ROW(offsetof(CK_SLOT_INFO, hardwareVersion), 104, 100),
    ROW(sizeof(CK_TOKEN_INFO), 208, 160),
    ROW(offsetof(CK_TOKEN_INFO, flags), 96, 96),
    ROW(offsetof(CK_TOKEN_INFO, hardwareVersion), 184, 140),
    ROW(offsetof(CK_TOKEN_INFO, utcTime), 188, 144),
    ROW(sizeof(CK_SESSION_INFO), 32, 16),
    ROW(sizeof(CK_MECHANISM_INFO), 24, 12),
    ROW(sizeof(CK_RSA_PKCS_PSS_PARAMS), 24, 12),
    ROW(sizeof(CK_RSA_PKCS_OAEP_PARAMS), 40, 24),
    ROW(offsetof(CK_RSA_PKCS_OAEP_PARAMS, pSourceData), 24, 12),
    ROW(sizeof(CK_ECDH1_DERIVE_PARAMS), 40, 28),
    ROW(sizeof(CK_C_INITIALIZE_ARGS), 48, 44),
    ROW(offsetof(CK_C_INITIALIZE_ARGS, pReserved), 40, 36),
    ROW(offsetof(CK_FUNCTION_LIST, C_Initialize), 8, 2),
    ROW(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent), 8 + 67 * 8, 2 + 67 * 8),
    ROW(sizeof(CK_FUNCTION_LIST), 8 + 68 * 8, 2 + 68 * 8),
    ROW(offsetof(M_FUNCTION_LIST, M_GetUserInfo), 8, 2),
    ROW(offsetof(M_FUNCTION_LIST, M_ReadCDSectors), 120, 114),
    ROW(sizeof(M_FUNCTION_LIST), 128, 122),
    ROW(sizeof(M_USER_INFO), 12, 12),
    ROW(sizeof(M_FORMAT_PARAMS), 164, 164),
};

#undef ROW

constexpr bool all_rows_hold() {
    for (const auto& r : rows) {
        if (r.actual != expected(r)) return false;
    }
    return true;
}
static_assert(all_rows_hold(), "a PKCS#11 record does not follow the platform's ABI");

TEST(pkcs11_layout, every_record_follows_the_platform_abi) {
    for (const auto& r : rows) {
        EXPECT_EQ(r.actual, expected(r)) << r.what;
    }
}

// A record written by a caller of the platform's ABI reads back field by field: the bytes of a
// CK_ATTRIBUTE as such a caller lays them out (type, pointer, length; packed on Windows).
TEST(pkcs11_layout, attribute_bytes_from_a_caller_read_back) {
    constexpr size_t ulong_size = sizeof(CK_ULONG);
    unsigned char raw[sizeof(CK_ATTRIBUTE)] = {};
    const CK_ULONG type = CKA_LABEL;
    void* value = raw;
    const CK_ULONG length = 0x0102;
    const size_t pointer_at = ulong_size;
    const size_t length_at = pointer_at + sizeof(void*);
    std::memcpy(raw, &type, ulong_size);
    std::memcpy(raw + pointer_at, &value, sizeof value);
    std::memcpy(raw + length_at, &length, ulong_size);
    CK_ATTRIBUTE a;
    std::memcpy(&a, raw, sizeof a);
    EXPECT_EQ(a.type, CKA_LABEL);
    EXPECT_EQ(a.pValue, value);
    EXPECT_EQ(a.ulValueLen, length);
}

}  // namespace
