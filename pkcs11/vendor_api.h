#pragma once
// Our vendor extension of the PKCS#11 interface: the M_* functions, the list that
// M_GetExtFunctionList hands out, and the records they exchange. They follow the platform's
// PKCS#11 ABI (platform/p11_abi.h): natural alignment on Linux, 1-byte packing on Windows.

#include "pkcs11/cryptoki.h"
#include "platform/p11_abi.h"

#include <cstddef>
#include <cstdint>

// Vendor results.
inline constexpr CK_RV CKR_M_NO_SUCH_CONTAINER = 0x800003E8UL;
inline constexpr CK_RV CKR_M_CONTAINER_EXISTS = 0x800003E9UL;
// Sectors outside the token's CD area (nothing was written or read).
inline constexpr CK_RV CKR_M_SECTOR_RANGE = 0x800003EAUL;

extern "C" {

HALVESTA_P11_PACK_BEGIN

// PIN state filled by M_GetUserInfo. Bytes 8 to 10 are only ever set, so pass a zeroed record.
struct M_USER_INFO {
    uint32_t triesLeft;
    uint32_t maxTries;
    uint8_t countLow;
    uint8_t finalTry;
    uint8_t locked;
    uint8_t mustChange;
};
static_assert(sizeof(M_USER_INFO) == 12);

// Token formatting parameters (C_InitToken fills one from a template; M_FormatToken takes one).
struct M_FORMAT_PARAMS {
    char label[32];  // NUL-terminated
    char manufacturer[32];
    char product[32];
    char soPin[32];    // NUL-terminated, 8 to 32 characters
    char userPin[32];  // NUL-terminated, 8 to 32 characters
    uint8_t userPinRetries;
    uint8_t soPinRetries;
    uint8_t restrictedAlgorithms;  // 0 or 1; 2 or more keeps the token's mode
    uint8_t cdOption;
};
static_assert(sizeof(M_FORMAT_PARAMS) == 164);

struct M_FUNCTION_LIST;
typedef M_FUNCTION_LIST* M_FUNCTION_LIST_PTR;
typedef M_FUNCTION_LIST_PTR* M_FUNCTION_LIST_PTR_PTR;

CK_RV M_GetExtFunctionList(M_FUNCTION_LIST_PTR_PTR ppList);
CK_RV M_GetUserInfo(CK_SLOT_ID slotID, CK_USER_TYPE userType, M_USER_INFO* pInfo);
CK_RV M_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pSOPin, CK_ULONG ulSOPinLen,
                       CK_UTF8CHAR_PTR pNewUserPin, CK_ULONG ulNewUserPinLen);
CK_RV M_SetTokenLabel(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pLabel);
CK_RV M_FormatToken(CK_SESSION_HANDLE hSession, M_FORMAT_PARAMS* pFormatRecord);
CK_RV M_CreateContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pszName);
CK_RV M_DeleteContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pszName);
CK_RV M_EnumContainer(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLen);
CK_RV M_GetContainerInfo(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pszName, CK_VOID_PTR reserved,
                         CK_ULONG_PTR pulSigKeyBits, CK_ULONG_PTR pulExchKeyBits,
                         CK_BYTE_PTR pSigCertPresent, CK_BYTE_PTR pExchCertPresent);
CK_RV M_ReloadObjects(CK_SESSION_HANDLE hSession);
CK_RV M_RemoteUnblockPin(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pUnblockCode, CK_ULONG ulCodeLen,
                         CK_UTF8CHAR_PTR pNewUserPin, CK_ULONG ulNewUserPinLen);
CK_RV M_GetTokenExtInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pOut);
// The CD area (list version 1.1): 2048-byte sectors, numbered from 0. M_GetCDInfo gives the
// sector size and the area's size in sectors. M_WriteCDSectors writes ulSectorCount whole
// sectors from pData (ulSectorCount x 2048 bytes) from sector ulFirstSector on; it needs this
// application's user login (CKR_USER_NOT_LOGGED_IN) on a read-write session
// (CKR_SESSION_READ_ONLY). M_ReadCDSectors reads them into pOut (sectors never written read as
// zeros); no login needed. A range that does not lie whole in the area: CKR_M_SECTOR_RANGE,
// nothing sent. A count of 0 or a NULL buffer: CKR_ARGUMENTS_BAD.
CK_RV M_GetCDInfo(CK_SESSION_HANDLE hSession, CK_ULONG_PTR pulSectorSize,
                  CK_ULONG_PTR pulSectorCount);
CK_RV M_WriteCDSectors(CK_SESSION_HANDLE hSession, CK_ULONG ulFirstSector, CK_ULONG ulSectorCount,
                       CK_BYTE_PTR pData);
CK_RV M_ReadCDSectors(CK_SESSION_HANDLE hSession, CK_ULONG ulFirstSector, CK_ULONG ulSectorCount,
                      CK_BYTE_PTR pOut);
// Exported, but not members of the vendor list.
CK_RV M_CheckUserLogin(CK_SESSION_HANDLE hSession);
CK_RV M_UpdateSessionState(CK_SESSION_HANDLE hSession);

typedef CK_RV (*M_GetExtFunctionList_t)(M_FUNCTION_LIST_PTR_PTR);
typedef CK_RV (*M_GetUserInfo_t)(CK_SLOT_ID, CK_USER_TYPE, M_USER_INFO*);
typedef CK_RV (*M_UnblockUserPin_t)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR,
                                    CK_ULONG);
typedef CK_RV (*M_SetTokenLabel_t)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR);
typedef CK_RV (*M_FormatToken_t)(CK_SESSION_HANDLE, M_FORMAT_PARAMS*);
typedef CK_RV (*M_CreateContainer_t)(CK_SESSION_HANDLE, CK_CHAR_PTR);
typedef CK_RV (*M_DeleteContainer_t)(CK_SESSION_HANDLE, CK_CHAR_PTR);
typedef CK_RV (*M_EnumContainer_t)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
typedef CK_RV (*M_GetContainerInfo_t)(CK_SESSION_HANDLE, CK_CHAR_PTR, CK_VOID_PTR, CK_ULONG_PTR,
                                      CK_ULONG_PTR, CK_BYTE_PTR, CK_BYTE_PTR);
typedef CK_RV (*M_ReloadObjects_t)(CK_SESSION_HANDLE);
typedef CK_RV (*M_RemoteUnblockPin_t)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_UTF8CHAR_PTR,
                                      CK_ULONG);
typedef CK_RV (*M_GetTokenExtInfo_t)(CK_SLOT_ID, CK_BYTE_PTR);
typedef CK_RV (*M_GetCDInfo_t)(CK_SESSION_HANDLE, CK_ULONG_PTR, CK_ULONG_PTR);
typedef CK_RV (*M_WriteCDSectors_t)(CK_SESSION_HANDLE, CK_ULONG, CK_ULONG, CK_BYTE_PTR);
typedef CK_RV (*M_ReadCDSectors_t)(CK_SESSION_HANDLE, CK_ULONG, CK_ULONG, CK_BYTE_PTR);
typedef CK_RV (*M_CheckUserLogin_t)(CK_SESSION_HANDLE);
typedef CK_RV (*M_UpdateSessionState_t)(CK_SESSION_HANDLE);

// The list M_GetExtFunctionList returns: version 1.1, then fifteen function pointers. Version
// 1.0 ended after M_GetTokenExtInfo; the three CD functions were appended in 1.1, so a caller
// checks the version before it reaches them.
struct M_FUNCTION_LIST {
    CK_VERSION version;
    M_GetUserInfo_t M_GetUserInfo;
    M_GetExtFunctionList_t M_GetExtFunctionList;
    M_UnblockUserPin_t M_UnblockUserPin;
    M_SetTokenLabel_t M_SetTokenLabel;
    M_FormatToken_t M_FormatToken;
    M_CreateContainer_t M_CreateContainer;
    M_DeleteContainer_t M_DeleteContainer;
    M_EnumContainer_t M_EnumContainer;
    M_GetContainerInfo_t M_GetContainerInfo;
    M_ReloadObjects_t M_ReloadObjects;
    M_RemoteUnblockPin_t M_RemoteUnblockPin;
    M_GetTokenExtInfo_t M_GetTokenExtInfo;
    M_GetCDInfo_t M_GetCDInfo;
    M_WriteCDSectors_t M_WriteCDSectors;
    M_ReadCDSectors_t M_ReadCDSectors;
};

HALVESTA_P11_PACK_END

}  // extern "C"

// The byte offset of the vendor list's i-th function pointer.
constexpr size_t m_list_slot(size_t i) {
    return halvesta::platform::p11_list_head + 8 * i;
}
static_assert(offsetof(M_FUNCTION_LIST, M_GetUserInfo) == m_list_slot(0));
static_assert(offsetof(M_FUNCTION_LIST, M_GetExtFunctionList) == m_list_slot(1));
static_assert(offsetof(M_FUNCTION_LIST, M_RemoteUnblockPin) == m_list_slot(10));
static_assert(offsetof(M_FUNCTION_LIST, M_GetTokenExtInfo) == m_list_slot(11));
static_assert(offsetof(M_FUNCTION_LIST, M_GetCDInfo) == m_list_slot(12));
static_assert(offsetof(M_FUNCTION_LIST, M_ReadCDSectors) == m_list_slot(14));
static_assert(sizeof(M_FUNCTION_LIST) == m_list_slot(15));
