// Every Card* function the library exports, declared once with C linkage. The function table
// of CARD_DATA is filled from these, and tools/md-host resolves the same names with dlsym.
#pragma once

#include "minidriver/card_types.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with hidden visibility. Together these let the host's loader and dlsym find each
// function by its plain name.
#define HALVESTA_MD_EXPORT extern "C" __attribute__((visibility("default")))

namespace halvesta::minidriver {

// Context, capabilities and properties
HALVESTA_MD_EXPORT DWORD CardAcquireContext(CARD_DATA* pCardData, DWORD dwFlags);
// The counterpart of CardAcquireContext, reached by the host through pfnCardDeleteContext once it
// is done with the CARD_DATA.
HALVESTA_MD_EXPORT DWORD CardDeleteContext(CARD_DATA* pCardData);
// Fills the CARD_CAPABILITIES the host passes. The structure is 12 bytes, as card_types.h asserts.
HALVESTA_MD_EXPORT DWORD CardQueryCapabilities(CARD_DATA* pCardData, CARD_CAPABILITIES* caps);
HALVESTA_MD_EXPORT DWORD CardQueryFreeSpace(CARD_DATA* pCardData, DWORD dwFlags,
                                            CARD_FREE_SPACE_INFO* info);
// dwKeySpec takes the at_keyexchange and at_signature values from card_types.h.
HALVESTA_MD_EXPORT DWORD CardQueryKeySizes(CARD_DATA* pCardData, DWORD dwKeySpec, DWORD dwFlags,
                                           CARD_KEY_SIZES* sizes);
// cbData is the caller's buffer size and *pdwDataLen receives the property's length. The container
// property getter below follows the same pattern.
HALVESTA_MD_EXPORT DWORD CardGetProperty(CARD_DATA* pCardData, const WCHAR* wszProperty,
                                         BYTE* pbData, DWORD cbData, DWORD* pdwDataLen,
                                         DWORD dwFlags);
HALVESTA_MD_EXPORT DWORD CardSetProperty(CARD_DATA* pCardData, const WCHAR* wszProperty,
                                         BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);

// Authentication and PINs
HALVESTA_MD_EXPORT DWORD CardAuthenticatePin(CARD_DATA* pCardData, WCHAR* pwszUserId, BYTE* pbPin,
                                             DWORD cbPin, DWORD* pcAttemptsRemaining);
// The challenge is handed back through a pointer-to-pointer, with its length in *pcbChallengeData,
// rather than written into a caller buffer.
HALVESTA_MD_EXPORT DWORD CardGetChallenge(CARD_DATA* pCardData, BYTE** ppbChallengeData,
                                          DWORD* pcbChallengeData);
HALVESTA_MD_EXPORT DWORD CardAuthenticateChallenge(CARD_DATA* pCardData, BYTE* pbResponseData,
                                                   DWORD cbResponseData,
                                                   DWORD* pcAttemptsRemaining);
// The user is named by a WCHAR string here, while the Ex functions below identify the PIN by a
// PIN_ID number.
HALVESTA_MD_EXPORT DWORD CardUnblockPin(CARD_DATA* pCardData, WCHAR* pwszUserId,
                                        BYTE* pbAuthenticationData, DWORD cbAuthenticationData,
                                        BYTE* pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                                        DWORD dwFlags);
HALVESTA_MD_EXPORT DWORD CardChangeAuthenticator(CARD_DATA* pCardData, WCHAR* pwszUserId,
                                                 BYTE* pbCurrentAuthenticator,
                                                 DWORD cbCurrentAuthenticator,
                                                 BYTE* pbNewAuthenticator,
                                                 DWORD cbNewAuthenticator, DWORD cRetryCount,
                                                 DWORD dwFlags, DWORD* pcAttemptsRemaining);
// dwFlags qualifies the sign-out of the named user.
HALVESTA_MD_EXPORT DWORD CardDeauthenticate(CARD_DATA* pCardData, WCHAR* pwszUserId,
                                            DWORD dwFlags);
// The Ex forms take a PIN_ID role such as role_user or role_admin, and they occupy CARD_DATA's
// version-6 entries.
HALVESTA_MD_EXPORT DWORD CardGetChallengeEx(CARD_DATA* pCardData, PIN_ID PinId,
                                            BYTE** ppbChallengeData, DWORD* pcbChallengeData,
                                            DWORD dwFlags);
// card_authenticate_generate_session_pin and card_authenticate_session_pin in dwFlags select the
// session-PIN forms. A session PIN comes back through ppbSessionPin and pcbSessionPin.
HALVESTA_MD_EXPORT DWORD CardAuthenticateEx(CARD_DATA* pCardData, PIN_ID PinId, DWORD dwFlags,
                                            BYTE* pbPinData, DWORD cbPinData,
                                            BYTE** ppbSessionPin, DWORD* pcbSessionPin,
                                            DWORD* pcAttemptsRemaining);
// Two PIN_IDs are involved: the authenticating role proves itself with its data, and the target
// role receives the new data.
HALVESTA_MD_EXPORT DWORD CardChangeAuthenticatorEx(
    CARD_DATA* pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
    BYTE* pbAuthenticatingPinData, DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
    BYTE* pbTargetData, DWORD cbTargetData, DWORD cRetryCount, DWORD* pcAttemptsRemaining);
// PinId here is a PIN_SET, a set of roles rather than a single PIN_ID, so pin_set_all_roles signs
// out every role in one call.
HALVESTA_MD_EXPORT DWORD CardDeauthenticateEx(CARD_DATA* pCardData, PIN_SET PinId, DWORD dwFlags);

// Directories and files
HALVESTA_MD_EXPORT DWORD CardCreateDirectory(CARD_DATA* pCardData, char* pszDirectoryName,
                                             DWORD AccessCondition);
// Directory and file names are narrow char strings, unlike the WCHAR user and property names of
// the other entry points.
HALVESTA_MD_EXPORT DWORD CardDeleteDirectory(CARD_DATA* pCardData, char* pszDirectoryName);
HALVESTA_MD_EXPORT DWORD CardCreateFile(CARD_DATA* pCardData, char* pszDirectoryName,
                                        char* pszFileName, DWORD cbInitialCreationSize,
                                        DWORD AccessCondition);
// The contents come back through ppbData and pcbData, so the caller supplies no buffer of its own.
HALVESTA_MD_EXPORT DWORD CardReadFile(CARD_DATA* pCardData, char* pszDirectoryName,
                                      char* pszFileName, DWORD dwFlags, BYTE** ppbData,
                                      DWORD* pcbData);
// cbData is the number of bytes at pbData to write.
HALVESTA_MD_EXPORT DWORD CardWriteFile(CARD_DATA* pCardData, char* pszDirectoryName,
                                       char* pszFileName, DWORD dwFlags, BYTE* pbData,
                                       DWORD cbData);
HALVESTA_MD_EXPORT DWORD CardDeleteFile(CARD_DATA* pCardData, char* pszDirectoryName,
                                        char* pszFileName, DWORD dwFlags);
// The names are returned through pmszFileNames, with their total byte length in *pdwcbFileName.
HALVESTA_MD_EXPORT DWORD CardEnumFiles(CARD_DATA* pCardData, char* pszDirectoryName,
                                       char** pmszFileNames, DWORD* pdwcbFileName, DWORD dwFlags);
// The file's size and access condition go into the caller's CARD_FILE_INFO.
HALVESTA_MD_EXPORT DWORD CardGetFileInfo(CARD_DATA* pCardData, char* pszDirectoryName,
                                         char* pszFileName, CARD_FILE_INFO* pCardFileInfo);

// Containers
HALVESTA_MD_EXPORT DWORD CardCreateContainer(CARD_DATA* pCardData, BYTE bContainerIndex,
                                             DWORD dwFlags, DWORD dwKeySpec, DWORD dwKeySize,
                                             BYTE* pbKeyData);
// bContainerIndex is a BYTE, but the container helpers in card_files.cpp reject any index of
// key_containers (8) or more.
HALVESTA_MD_EXPORT DWORD CardDeleteContainer(CARD_DATA* pCardData, BYTE bContainerIndex,
                                             DWORD dwReserved);
// The public-key blobs go out in CONTAINER_INFO as pointer and length pairs, one pair for the
// signature key and one for the exchange key.
HALVESTA_MD_EXPORT DWORD CardGetContainerInfo(CARD_DATA* pCardData, BYTE bContainerIndex,
                                              DWORD dwFlags, CONTAINER_INFO* pContainerInfo);
// wszProperty names the property as a UTF-16 string, and the buffer and length follow the
// CardGetProperty pattern.
HALVESTA_MD_EXPORT DWORD CardGetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex,
                                                  const WCHAR* wszProperty, BYTE* pbData,
                                                  DWORD cbData, DWORD* pdwDataLen,
                                                  DWORD dwFlags);
// cbDataLen is the length of the value at pbData.
HALVESTA_MD_EXPORT DWORD CardSetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex,
                                                  const WCHAR* wszProperty, BYTE* pbData,
                                                  DWORD cbDataLen, DWORD dwFlags);

// Private-key operations and the key agreement functions the library does not support
HALVESTA_MD_EXPORT DWORD CardSignData(CARD_DATA* pCardData, CARD_SIGNING_INFO* pInfo);
// CARD_RSA_DECRYPT_INFO carries one data pointer and length, so the same buffer serves as input
// and output.
HALVESTA_MD_EXPORT DWORD CardRSADecrypt(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo);
// Exported like the rest, so every function-table slot through version 5 has a function to point
// at.
HALVESTA_MD_EXPORT DWORD CardConstructDHAgreement(CARD_DATA* pCardData,
                                                  CARD_DH_AGREEMENT_INFO* pAgreementInfo);
// The parameter is a CARD_DERIVE_KEY despite its name, a type card_types.h only declares.
HALVESTA_MD_EXPORT DWORD CardDeriveKey(CARD_DATA* pCardData, CARD_DERIVE_KEY* pAgreementInfo);
// bSecretAgreementIndex is a BYTE index, matching the PFN_CARD_DESTROY_DH_AGREEMENT type.
HALVESTA_MD_EXPORT DWORD CardDestroyDHAgreement(CARD_DATA* pCardData,
                                                BYTE bSecretAgreementIndex, DWORD dwFlags);

}  // namespace halvesta::minidriver
