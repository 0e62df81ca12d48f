// The function lists, C_GetInfo, and how every entry point answers before initialisation,
// after it with an unknown session, and when it is not supported.
#include "tests/pkcs11/module_under_test.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

// The 68 functions of CK_FUNCTION_LIST in the order of the PKCS#11 standard.
const std::array<const char*, 68> standard_order = {"C_Initialize",
                                                    "C_Finalize",
                                                    "C_GetInfo",
                                                    "C_GetFunctionList",
                                                    "C_GetSlotList",
                                                    "C_GetSlotInfo",
                                                    "C_GetTokenInfo",
                                                    "C_GetMechanismList",
                                                    "C_GetMechanismInfo",
                                                    "C_InitToken",
                                                    "C_InitPIN",
                                                    "C_SetPIN",
                                                    "C_OpenSession",
                                                    "C_CloseSession",
                                                    "C_CloseAllSessions",
                                                    "C_GetSessionInfo",
                                                    "C_GetOperationState",
                                                    "C_SetOperationState",
                                                    "C_Login",
                                                    "C_Logout",
                                                    "C_CreateObject",
                                                    "C_CopyObject",
                                                    "C_DestroyObject",
                                                    "C_GetObjectSize",
                                                    "C_GetAttributeValue",
                                                    "C_SetAttributeValue",
                                                    "C_FindObjectsInit",
                                                    "C_FindObjects",
                                                    "C_FindObjectsFinal",
                                                    "C_EncryptInit",
                                                    "C_Encrypt",
                                                    "C_EncryptUpdate",
                                                    "C_EncryptFinal",
                                                    "C_DecryptInit",
                                                    "C_Decrypt",
                                                    "C_DecryptUpdate",
                                                    "C_DecryptFinal",
                                                    "C_DigestInit",
                                                    "C_Digest",
                                                    "C_DigestUpdate",
                                                    "C_DigestKey",
                                                    "C_DigestFinal",
                                                    "C_SignInit",
                                                    "C_Sign",
                                                    "C_SignUpdate",
                                                    "C_SignFinal",
                                                    "C_SignRecoverInit",
                                                    "C_SignRecover",
                                                    "C_VerifyInit",
                                                    "C_Verify",
                                                    "C_VerifyUpdate",
                                                    "C_VerifyFinal",
                                                    "C_VerifyRecoverInit",
                                                    "C_VerifyRecover",
                                                    "C_DigestEncryptUpdate",
                                                    "C_DecryptDigestUpdate",
                                                    "C_SignEncryptUpdate",
                                                    "C_DecryptVerifyUpdate",
                                                    "C_GenerateKey",
                                                    "C_GenerateKeyPair",
                                                    "C_WrapKey",
                                                    "C_UnwrapKey",
                                                    "C_DeriveKey",
                                                    "C_SeedRandom",
                                                    "C_GenerateRandom",
                                                    "C_GetFunctionStatus",
                                                    "C_CancelFunction",
                                                    "C_WaitForSlotEvent"};

// The 15 pointers of the vendor list, in table order after its 8-byte header; entry i must equal
// the export named vendor_order[i]. M_CheckUserLogin and M_UpdateSessionState are exported as
// well, but they belong in neither this table nor the list.
const std::array<const char*, 15> vendor_order = {
    "M_GetUserInfo",      "M_GetExtFunctionList", "M_UnblockUserPin",   "M_SetTokenLabel",
    "M_FormatToken",      "M_CreateContainer",    "M_DeleteContainer",  "M_EnumContainer",
    "M_GetContainerInfo", "M_ReloadObjects",      "M_RemoteUnblockPin", "M_GetTokenExtInfo",
    "M_GetCDInfo",        "M_WriteCDSectors",     "M_ReadCDSectors"};

// The address stored in entry `index` of a list that starts with `header` bytes.
template <class List>
void* entry_at(const List& list, std::size_t header, std::size_t index) {
    // The pointer is copied out of the raw bytes of the list rather than read through a named
    // member, so the check follows the real byte layout and not the struct declaration. For
    // example, with 8-byte pointers, header 8 and index 2 copy bytes 24 to 31.
    void* p = nullptr;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(&list) + header + index * sizeof p,
                sizeof p);
    return p;
}

// C_GetFunctionList is called before any C_Initialize, so it must work on an uninitialised
// library. The same call with a null output pointer must be refused with CKR_ARGUMENTS_BAD.
TEST_F(ModuleTest, StandardListWorksUninitialisedAndFollowsTheStandardOrder) {
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(sym<CK_C_GetFunctionList>("C_GetFunctionList")(&list), CKR_OK);
    EXPECT_EQ(sym<CK_C_GetFunctionList>("C_GetFunctionList")(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 2);
    // The version (two bytes) plus its padding fills exactly one pointer's width, and exactly 68
    // pointers follow it. That is why entry_at is given sizeof(void*) as the header; a different
    // size would shift every computed offset.
    static_assert(sizeof(CK_FUNCTION_LIST) == sizeof(void*) * (1 + standard_order.size()));
    for (std::size_t i = 0; i < standard_order.size(); ++i) {
        // Each slot of the list must hold the very address the module exports under the standard
        // name at that position, so a swapped or missing entry is reported by index and name.
        EXPECT_EQ(entry_at(*list, sizeof(void*), i),
                  module_under_test::get().symbol(standard_order[i]))
            << "entry " << i << " is not " << standard_order[i];
    }
}

// The vendor list has a header of 8 bytes followed by the 15 function pointers of vendor_order.
// Two further exports must exist but must not appear among those pointers.
TEST_F(ModuleTest, VendorListHasItsLayoutAndTwoFunctionsOutsideIt) {
    M_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(sym<M_GetExtFunctionList_t>("M_GetExtFunctionList")(&list), CKR_OK);
    EXPECT_EQ(sym<M_GetExtFunctionList_t>("M_GetExtFunctionList")(nullptr), CKR_ARGUMENTS_BAD);
    // The first 8 bytes are copied raw so the comparison also covers the padding after the two
    // version bytes, not only the version fields.
    unsigned char head[8];
    std::memcpy(head, list, sizeof head);
    const unsigned char expected_head[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(head, expected_head, sizeof head), 0) << "version 1.1, zero padding";
    std::vector<void*> entries;
    for (std::size_t i = 0; i < vendor_order.size(); ++i) {
        entries.push_back(entry_at(*list, 8, i));
        EXPECT_EQ(entries.back(), module_under_test::get().symbol(vendor_order[i]))
            << "entry " << i << " is not " << vendor_order[i];
    }
    // Each of these must be a non-null export and must not match any of the 15 addresses collected
    // from the list above.
    for (const char* name : {"M_CheckUserLogin", "M_UpdateSessionState"}) {
        void* f = module_under_test::get().symbol(name);
        EXPECT_NE(f, nullptr) << name << " is not exported";
        EXPECT_EQ(std::find(entries.begin(), entries.end(), f), entries.end()) << name;
    }
}

// Before C_Initialize the call is refused even with a valid buffer. After initialisation, a null
// output pointer gives CKR_ARGUMENTS_BAD, checked before the real call.
TEST_F(ModuleTest, GetInfoGivesEveryByte) {
    CK_INFO info;
    EXPECT_EQ(p11().C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11().C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    // The struct is filled with 0xA5 first, so any byte the call leaves unwritten survives as
    // filler and breaks one of the field checks below.
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(p11().C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(info.libraryVersion.major, 2);
    EXPECT_EQ(info.libraryVersion.minor, 0);
    EXPECT_EQ(info.flags, 0u);
    // Blank-padded like every PKCS#11 text field (p11-kit and URI matching compare them).
    const std::string manufacturer = std::string("Quorvex Technology").append(14, ' ');
    // Each text field is exactly 32 bytes. The description text is 23 characters, so 9 blanks
    // complete it; the manufacturer text is 18 characters plus 14 blanks.
    const std::string description = std::string("Quorvex PKCS11# Library").append(9, ' ');
    // The fields carry no terminator, so the string is built from an explicit length of 32 rather
    // than read up to a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.manufacturerID), 32), manufacturer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.libraryDescription), 32), description);
}

// Every exported entry point with harmless arguments and a session handle never issued.
enum class kind {
    session,       // resolves a session handle
    other,         // works on slots or the library
    unsupported,   // CKR_FUNCTION_NOT_SUPPORTED for good
    // The InitialisedAnswers test expects this code from C_GetFunctionStatus and C_CancelFunction
    // even with an unknown handle.
    not_parallel,  // CKR_FUNCTION_NOT_PARALLEL
};

// One row of the entry-point table. The name labels failures, the kind chooses the expected return
// code after initialisation, and the call reaches the function through the standard list, the
// vendor list or a direct symbol lookup.
struct entry_case {
    const char* name;
    kind what;
    std::function<CK_RV(CK_FUNCTION_LIST&, M_FUNCTION_LIST&, const ModuleTest&)> call;
};

// No session is opened in these tests, so any resolution of this handle ends in
// CKR_SESSION_HANDLE_INVALID. It is also passed straight to the raw-offset call at the end of the
// file.
constexpr CK_SESSION_HANDLE never_issued = 4242;

// Expands to an entry_case whose captureless lambda calls the named member of the standard list
// with the given arguments. The #name turns the member name into the row's label.
#define STD(name, what, ...)                                      \
    entry_case {                                                  \
#name, kind::what,                                        \
            [](CK_FUNCTION_LIST & f, M_FUNCTION_LIST&,            \
               const ModuleTest&) { return f.name(__VA_ARGS__); } \
    }
// The same as STD, but the member is called through the vendor list.
#define VEN(name, what, ...)                                      \
    entry_case {                                                  \
#name, kind::what,                                        \
            [](CK_FUNCTION_LIST&, M_FUNCTION_LIST & v,            \
               const ModuleTest&) { return v.name(__VA_ARGS__); } \
    }

// For exports that sit in neither list: the lambda looks the function up by its name through the
// fixture and casts it to the given pointer type before calling it.
#define EXP(name, type, what, ...)                                              \
    entry_case {                                                                \
#name, kind::what,                                                      \
            [](CK_FUNCTION_LIST&, M_FUNCTION_LIST&,                             \
               const ModuleTest& t) { return t.sym<type>(#name)(__VA_ARGS__); } \
    }

using EntryPoints = ModuleTest;

// The argument objects live at namespace scope because the macro lambdas capture nothing and can
// only name objects with static storage.
const CK_SESSION_HANDLE h = never_issued;
CK_BYTE buf[64];
CK_ULONG len = sizeof buf;
// A complete mechanism structure with no parameter, shared by every Init-style call in the table.
CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
CK_SESSION_INFO session_info;

// All entry points but C_Initialize, C_GetFunctionList and M_GetExtFunctionList.
const std::vector<entry_case>& all_entries() {
    // The vector is built once, on the first call, and every test in this file shares the same
    // rows.
    static const std::vector<entry_case> cases = {
        STD(C_Finalize, other, nullptr),
        STD(C_GetInfo, other, nullptr),
        STD(C_GetSlotList, other, CK_FALSE, nullptr, &len),
        STD(C_GetSlotInfo, other, 0, nullptr),
        STD(C_GetTokenInfo, other, 0, nullptr),
        STD(C_GetMechanismList, other, 0, nullptr, &len),
        STD(C_GetMechanismInfo, other, 0, CKM_SHA256, nullptr),
        STD(C_InitToken, other, 0, buf, 8, buf),
        STD(C_InitPIN, session, h, buf, 8),
        STD(C_SetPIN, session, h, buf, 8, buf, 8),
        STD(C_OpenSession, other, 0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
        STD(C_CloseSession, session, h),
        STD(C_CloseAllSessions, other, 0),
        STD(C_GetSessionInfo, session, h, &session_info),
        STD(C_GetOperationState, unsupported, h, buf, &len),
        STD(C_SetOperationState, unsupported, h, buf, len, 0, 0),
        STD(C_Login, session, h, CKU_USER, buf, 8),
        STD(C_Logout, session, h),
        STD(C_CreateObject, session, h, nullptr, 0, nullptr),
        STD(C_CopyObject, session, h, 1, nullptr, 0, nullptr),
        STD(C_DestroyObject, session, h, 1),
        STD(C_GetObjectSize, session, h, 1, &len),
        STD(C_GetAttributeValue, session, h, 1, nullptr, 0),
        STD(C_SetAttributeValue, session, h, 1, nullptr, 0),
        STD(C_FindObjectsInit, session, h, nullptr, 0),
        STD(C_FindObjects, session, h, nullptr, 0, &len),
        STD(C_FindObjectsFinal, session, h),
        STD(C_EncryptInit, session, h, &mech, 1),
        STD(C_Encrypt, session, h, buf, 8, buf, &len),
        STD(C_EncryptUpdate, session, h, buf, 8, buf, &len),
        STD(C_EncryptFinal, session, h, buf, &len),
        STD(C_DecryptInit, session, h, &mech, 1),
        STD(C_Decrypt, session, h, buf, 8, buf, &len),
        STD(C_DecryptUpdate, session, h, buf, 8, buf, &len),
        STD(C_DecryptFinal, session, h, buf, &len),
        STD(C_DigestInit, session, h, &mech),
        STD(C_Digest, session, h, buf, 8, buf, &len),
        STD(C_DigestUpdate, session, h, buf, 8),
        STD(C_DigestKey, session, h, 1),
        STD(C_DigestFinal, session, h, buf, &len),
        STD(C_SignInit, session, h, &mech, 1),
        STD(C_Sign, session, h, buf, 8, buf, &len),
        STD(C_SignUpdate, session, h, buf, 8),
        STD(C_SignFinal, session, h, buf, &len),
        STD(C_SignRecoverInit, unsupported, h, &mech, 1),
        STD(C_SignRecover, unsupported, h, buf, 8, buf, &len),
        STD(C_VerifyInit, session, h, &mech, 1),
        STD(C_Verify, session, h, buf, 8, buf, 8),
        STD(C_VerifyUpdate, session, h, buf, 8),
        STD(C_VerifyFinal, session, h, buf, 8),
        STD(C_VerifyRecoverInit, unsupported, h, &mech, 1),
        STD(C_VerifyRecover, unsupported, h, buf, 8, buf, &len),
        STD(C_DigestEncryptUpdate, session, h, buf, 8, buf, &len),
        STD(C_DecryptDigestUpdate, session, h, buf, 8, buf, &len),
        STD(C_SignEncryptUpdate, session, h, buf, 8, buf, &len),
        STD(C_DecryptVerifyUpdate, session, h, buf, 8, buf, &len),
        STD(C_GenerateKey, session, h, &mech, nullptr, 0, nullptr),
        STD(C_GenerateKeyPair, session, h, &mech, nullptr, 0, nullptr, 0, nullptr, nullptr),
        STD(C_WrapKey, session, h, &mech, 1, 2, buf, &len),
        STD(C_UnwrapKey, session, h, &mech, 1, buf, 8, nullptr, 0, nullptr),
        STD(C_DeriveKey, session, h, &mech, 1, nullptr, 0, nullptr),
        STD(C_SeedRandom, session, h, buf, 8),
        STD(C_GenerateRandom, session, h, buf, 8),
        STD(C_GetFunctionStatus, not_parallel, h),
        STD(C_CancelFunction, not_parallel, h),
        STD(C_WaitForSlotEvent, other, CKF_DONT_BLOCK, nullptr, nullptr),
        VEN(M_GetUserInfo, other, 0, CKU_USER, nullptr),
        VEN(M_UnblockUserPin, session, h, buf, 8, buf, 8),
        VEN(M_SetTokenLabel, session, h, buf),
        VEN(M_FormatToken, session, h, nullptr),
        VEN(M_CreateContainer, session, h, buf),
        VEN(M_DeleteContainer, session, h, buf),
        VEN(M_EnumContainer, session, h, buf, &len),
        VEN(M_GetContainerInfo, session, h, buf, nullptr, &len, &len, buf, buf),
        VEN(M_ReloadObjects, session, h),
        VEN(M_RemoteUnblockPin, session, h, buf, 8, buf, 8),
        VEN(M_GetTokenExtInfo, other, 0, buf),
        VEN(M_GetCDInfo, session, h, &len, &len),
        VEN(M_WriteCDSectors, session, h, 0, 1, buf),
        VEN(M_ReadCDSectors, session, h, 0, 1, buf),
        EXP(M_CheckUserLogin, M_CheckUserLogin_t, session, h),
        EXP(M_UpdateSessionState, M_UpdateSessionState_t, session, h),
    };
    return cases;
}

TEST_F(EntryPoints, TableCoversEveryExportButTheThreeLifecycleOnes) {
    // 68 standard functions minus C_Initialize and C_GetFunctionList gives 66. The 15 vendor
    // functions minus M_GetExtFunctionList give 14. Adding the 2 exports outside both lists gives
    // 82 rows.
    EXPECT_EQ(all_entries().size(), standard_order.size() - 2 + vendor_order.size() - 1 + 2);
}

// No C_Initialize is called here, so every row, C_Finalize included, must answer
// CKR_CRYPTOKI_NOT_INITIALIZED. The three functions in the test name are the lifecycle ones left
// out of the table.
TEST_F(EntryPoints, EveryFunctionButThreeRefusesBeforeInitialisation) {
    for (const entry_case& c : all_entries()) {
        EXPECT_EQ(c.call(p11(), vendor(), *this), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    }
}

TEST_F(EntryPoints, InitialisedAnswersFollowTheFunctionKind) {
    ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    for (const entry_case& c : all_entries()) {
        // C_Finalize is skipped because running it would uninitialise the library, and every row
        // after it would then answer CKR_CRYPTOKI_NOT_INITIALIZED.
        if (std::string(c.name) == "C_Finalize") continue;
        const CK_RV rv = c.call(p11(), vendor(), *this);
        switch (c.what) {
            case kind::session: EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID) << c.name; break;
            case kind::unsupported: EXPECT_EQ(rv, CKR_FUNCTION_NOT_SUPPORTED) << c.name; break;
            case kind::not_parallel: EXPECT_EQ(rv, CKR_FUNCTION_NOT_PARALLEL) << c.name; break;
            // For slot and library functions the result depends on slots and null arguments, so
            // the test only requires that the call got past the initialisation check.
            case kind::other: EXPECT_NE(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << c.name; break;
        }
    }
}

TEST_F(EntryPoints, OperationStateEntryOfTheListIsNotSupported) {
    ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    // Index 16 of standard_order is C_GetOperationState. Calling it through its slot in the list,
    // with an unknown handle and a null buffer, shows the not-supported answer comes before any
    // session or argument check.
    auto get_state = reinterpret_cast<CK_C_GetOperationState>(entry_at(p11(), sizeof(void*), 16));
    EXPECT_EQ(get_state(never_issued, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
}  // namespace halvesta::pkcs11::test
