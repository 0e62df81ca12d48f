// The smart card minidriver interface as this library and its hosts see it: CARD_DATA with its
// callbacks and function table, the structures the Card* functions fill, their flag values and
// the result codes. Written from the published interface description with fixed-width types:
// DWORD is 32 bits, WCHAR is a UTF-16 code unit, pointers and card handles are native width.
//
// The names live in halvesta::minidriver so that they never meet pcsc-lite's own DWORD (8 bytes
// here) or its SCARD_* macros; result codes are therefore spelt in lower case (sc::...).
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvesta::minidriver {

using DWORD = uint32_t;
using BYTE = uint8_t;
using WCHAR = char16_t;
using BOOL = int32_t;
using ALG_ID = uint32_t;
using PIN_ID = DWORD;
using PIN_SET = DWORD;
using CARD_HANDLE = intptr_t;  // SCARDCONTEXT / SCARDHANDLE: native width, as pcsc-lite has them
using HWND = void*;

// Declared ahead so that the callback and function-pointer types below can name these structures
// before their definitions.
struct CARD_DATA;
struct CARD_SIGNING_INFO;
struct CARD_RSA_DECRYPT_INFO;
struct CARD_DH_AGREEMENT_INFO;  // never read: the DH entry points are not supported
struct CARD_DERIVE_KEY;         // never read
struct CARD_CAPABILITIES;
struct CARD_FREE_SPACE_INFO;
struct CARD_KEY_SIZES;
struct CARD_FILE_INFO;
struct CONTAINER_INFO;

// ---- Result codes (smart card codes and the few Win32 codes the interface uses)
namespace sc {
// Every result is a DWORD. The smart card codes share the 0x8010 prefix and are told apart from
// the small Win32 codes below by value alone.
inline constexpr DWORD success = 0;
inline constexpr DWORD f_internal_error = 0x80100001;
inline constexpr DWORD e_invalid_handle = 0x80100003;
inline constexpr DWORD e_invalid_parameter = 0x80100004;
inline constexpr DWORD e_no_memory = 0x80100006;
inline constexpr DWORD e_insufficient_buffer = 0x80100008;
inline constexpr DWORD e_unknown_card = 0x8010000D;
inline constexpr DWORD f_comm_error = 0x80100013;
// These codes report an operation the card cannot do, or a directory, file or key container that
// is not there.
inline constexpr DWORD e_unsupported_feature = 0x80100022;
inline constexpr DWORD e_dir_not_found = 0x80100023;
inline constexpr DWORD e_file_not_found = 0x80100024;
inline constexpr DWORD e_write_too_many = 0x80100028;
inline constexpr DWORD e_certificate_unavailable = 0x8010002D;
inline constexpr DWORD e_no_key_container = 0x80100030;
// The w_ codes report conditions of the card or PIN: removal, missing rights, a wrong PIN, or a
// blocked PIN.
inline constexpr DWORD w_removed_card = 0x80100069;
inline constexpr DWORD w_security_violation = 0x8010006A;
inline constexpr DWORD w_wrong_chv = 0x8010006B;
inline constexpr DWORD w_chv_blocked = 0x8010006C;
// Win32
inline constexpr DWORD error_not_enough_memory = 8;
// Win32 codes are plain decimal values, far below any 0x8010xxxx smart card code.
inline constexpr DWORD error_file_exists = 80;
inline constexpr DWORD error_insufficient_buffer = 122;
inline constexpr DWORD error_invalid_name = 123;
inline constexpr DWORD error_dir_not_empty = 145;
inline constexpr DWORD error_revision_mismatch = 1306;
}  // namespace sc

// ---- Flags and values
inline constexpr DWORD card_secure_key_injection_no_card_mode = 0x1;  // CardAcquireContext
// The session-PIN flags are high bits of the authentication dwFlags, well clear of
// card_pin_silent_context (0x40).
inline constexpr DWORD card_authenticate_generate_session_pin = 0x10000000;
inline constexpr DWORD card_authenticate_session_pin = 0x20000000;
inline constexpr DWORD card_pin_silent_context = 0x40;
inline constexpr DWORD card_authenticate_pin_pin = 1;
inline constexpr DWORD card_authenticate_pin_challenge_response = 2;
inline constexpr DWORD pin_change_flag_unblock = 1;
inline constexpr DWORD pin_change_flag_changepin = 2;
// These are CardCreateContainer's dwFlags: generate the key on the token, or import the
// PRIVATEKEYBLOB at pbKeyData, which parse_private_key_blob in capi_keys.h turns into the token's
// blobs.
inline constexpr DWORD card_create_container_key_gen = 1;
inline constexpr DWORD card_create_container_key_import = 2;
inline constexpr DWORD card_buffer_size_only = 0x20000000;
inline constexpr DWORD card_padding_info_present = DWORD{1} << 30;  // a flag bit, no algorithm id
// Padding types are single bits (1, 2, 4, 8), so a set of them can be tested with one mask.
inline constexpr DWORD card_padding_none = 1;
inline constexpr DWORD card_padding_pkcs1 = 2;
inline constexpr DWORD card_padding_pss = 4;
inline constexpr DWORD card_padding_oaep = 8;
inline constexpr DWORD crypt_nohashoid = 0x1;
// dwKeySpec values for the container, key-size and private-key functions.
inline constexpr DWORD at_keyexchange = 1;
inline constexpr DWORD at_signature = 2;
// A PIN_ID numbers one role, while a PIN_SET is a set of roles: pin_set_all_roles (0xFF) names
// every role and pin_set_none names none.
inline constexpr PIN_ID role_everyone = 0;
inline constexpr PIN_ID role_user = 1;
inline constexpr PIN_ID role_admin = 2;
inline constexpr PIN_SET pin_set_all_roles = 0xFF;
inline constexpr PIN_SET pin_set_none = 0;
// A PinCachePolicyType value for PIN_CACHE_POLICY.
inline constexpr DWORD cp_cache_mode_session_only = 2;
inline constexpr DWORD card_pin_strength_plaintext = 1;
// Bits of a container map record's flags byte: one marks the record as in use, the other marks the
// default container.
inline constexpr BYTE container_map_valid = 0x01;
inline constexpr BYTE container_map_default = 0x02;

// ---- Callbacks of the host (the base provider)
using PFN_CSP_ALLOC = void* (*)(size_t size);
using PFN_CSP_REALLOC = void* (*)(void* address, size_t size);
using PFN_CSP_FREE = void (*)(void* address);
using PFN_CSP_CACHE_ADD_FILE = DWORD (*)(void* cache, WCHAR* tag, DWORD flags, BYTE* data,
                                         DWORD length);
using PFN_CSP_CACHE_LOOKUP_FILE = DWORD (*)(void* cache, WCHAR* tag, DWORD flags, BYTE** data,
                                            DWORD* length);
using PFN_CSP_CACHE_DELETE_FILE = DWORD (*)(void* cache, WCHAR* tag, DWORD flags);
using PFN_CSP_PAD_DATA = DWORD (*)(CARD_SIGNING_INFO* info, DWORD max_width, DWORD* padded_length,
                                   BYTE** padded);
using PFN_CSP_GET_DH_AGREEMENT = DWORD (*)(CARD_DATA* card, void* agreement, BYTE* index,
                                           DWORD flags);

// ---- The Card* functions, in the order of the function table
using PFN_CARD_DELETE_CONTEXT = DWORD (*)(CARD_DATA*);
using PFN_CARD_QUERY_CAPABILITIES = DWORD (*)(CARD_DATA*, CARD_CAPABILITIES*);
using PFN_CARD_DELETE_CONTAINER = DWORD (*)(CARD_DATA*, BYTE container, DWORD reserved);
using PFN_CARD_CREATE_CONTAINER = DWORD (*)(CARD_DATA*, BYTE container, DWORD flags,
                                            DWORD key_spec, DWORD key_size, BYTE* key_data);
using PFN_CARD_GET_CONTAINER_INFO = DWORD (*)(CARD_DATA*, BYTE container, DWORD flags,
                                              CONTAINER_INFO*);
using PFN_CARD_AUTHENTICATE_PIN = DWORD (*)(CARD_DATA*, WCHAR* user_id, BYTE* pin, DWORD pin_length,
                                            DWORD* attempts_remaining);
using PFN_CARD_GET_CHALLENGE = DWORD (*)(CARD_DATA*, BYTE** challenge, DWORD* challenge_length);
using PFN_CARD_AUTHENTICATE_CHALLENGE = DWORD (*)(CARD_DATA*, BYTE* response,
                                                  DWORD response_length,
                                                  DWORD* attempts_remaining);
using PFN_CARD_UNBLOCK_PIN = DWORD (*)(CARD_DATA*, WCHAR* user_id, BYTE* auth_data,
                                       DWORD auth_length, BYTE* new_pin, DWORD new_length,
                                       DWORD retry_count, DWORD flags);
using PFN_CARD_CHANGE_AUTHENTICATOR = DWORD (*)(CARD_DATA*, WCHAR* user_id, BYTE* current,
                                                DWORD current_length, BYTE* replacement,
                                                DWORD replacement_length, DWORD retry_count,
                                                DWORD flags, DWORD* attempts_remaining);
using PFN_CARD_DEAUTHENTICATE = DWORD (*)(CARD_DATA*, WCHAR* user_id, DWORD flags);
using PFN_CARD_CREATE_DIRECTORY = DWORD (*)(CARD_DATA*, char* directory, DWORD access_condition);
using PFN_CARD_DELETE_DIRECTORY = DWORD (*)(CARD_DATA*, char* directory);
using PFN_CARD_CREATE_FILE = DWORD (*)(CARD_DATA*, char* directory, char* file,
                                       DWORD initial_size, DWORD access_condition);
using PFN_CARD_READ_FILE = DWORD (*)(CARD_DATA*, char* directory, char* file, DWORD flags,
                                     BYTE** data, DWORD* length);
using PFN_CARD_WRITE_FILE = DWORD (*)(CARD_DATA*, char* directory, char* file, DWORD flags,
                                      BYTE* data, DWORD length);
using PFN_CARD_DELETE_FILE = DWORD (*)(CARD_DATA*, char* directory, char* file, DWORD flags);
using PFN_CARD_ENUM_FILES = DWORD (*)(CARD_DATA*, char* directory, char** names, DWORD* length,
                                      DWORD flags);
using PFN_CARD_GET_FILE_INFO = DWORD (*)(CARD_DATA*, char* directory, char* file, CARD_FILE_INFO*);
using PFN_CARD_QUERY_FREE_SPACE = DWORD (*)(CARD_DATA*, DWORD flags, CARD_FREE_SPACE_INFO*);
using PFN_CARD_QUERY_KEY_SIZES = DWORD (*)(CARD_DATA*, DWORD key_spec, DWORD flags,
                                           CARD_KEY_SIZES*);
using PFN_CARD_SIGN_DATA = DWORD (*)(CARD_DATA*, CARD_SIGNING_INFO*);
using PFN_CARD_RSA_DECRYPT = DWORD (*)(CARD_DATA*, CARD_RSA_DECRYPT_INFO*);
using PFN_CARD_CONSTRUCT_DH_AGREEMENT = DWORD (*)(CARD_DATA*, CARD_DH_AGREEMENT_INFO*);
using PFN_CARD_DERIVE_KEY = DWORD (*)(CARD_DATA*, CARD_DERIVE_KEY*);
using PFN_CARD_DESTROY_DH_AGREEMENT = DWORD (*)(CARD_DATA*, BYTE agreement, DWORD flags);
using PFN_CARD_GET_CHALLENGE_EX = DWORD (*)(CARD_DATA*, PIN_ID, BYTE** challenge,
                                            DWORD* challenge_length, DWORD flags);
using PFN_CARD_AUTHENTICATE_EX = DWORD (*)(CARD_DATA*, PIN_ID, DWORD flags, BYTE* pin_data,
                                           DWORD pin_length, BYTE** session_pin,
                                           DWORD* session_pin_length, DWORD* attempts_remaining);
using PFN_CARD_CHANGE_AUTHENTICATOR_EX = DWORD (*)(CARD_DATA*, DWORD flags, PIN_ID authenticating,
                                                   BYTE* auth_data, DWORD auth_length,
                                                   PIN_ID target, BYTE* target_data,
                                                   DWORD target_length, DWORD retry_count,
                                                   DWORD* attempts_remaining);
using PFN_CARD_DEAUTHENTICATE_EX = DWORD (*)(CARD_DATA*, PIN_SET, DWORD flags);
using PFN_CARD_GET_CONTAINER_PROPERTY = DWORD (*)(CARD_DATA*, BYTE container,
                                                  const WCHAR* property, BYTE* data, DWORD size,
                                                  DWORD* length, DWORD flags);
using PFN_CARD_SET_CONTAINER_PROPERTY = DWORD (*)(CARD_DATA*, BYTE container,
                                                  const WCHAR* property, BYTE* data,
                                                  DWORD length, DWORD flags);
using PFN_CARD_GET_PROPERTY = DWORD (*)(CARD_DATA*, const WCHAR* property, BYTE* data, DWORD size,
                                        DWORD* length, DWORD flags);
using PFN_CARD_SET_PROPERTY = DWORD (*)(CARD_DATA*, const WCHAR* property, BYTE* data,
                                        DWORD length, DWORD flags);

// ---- CARD_DATA: the host fills the head, the library the function table.
struct CARD_DATA {
    // The interface version. negotiate_version in card_table.cpp compares the host's request with
    // min_version and caps it by OS.
    DWORD dwVersion;
    // The ATR bytes and their count, in the form match_atr takes as a span.
    BYTE* pbAtr;
    DWORD cbAtr;
    WCHAR* pwszCardName;
    // The host's allocator callbacks, used for the buffers the library hands back through BYTE**
    // outputs.
    PFN_CSP_ALLOC pfnCspAlloc;
    PFN_CSP_REALLOC pfnCspReAlloc;
    PFN_CSP_FREE pfnCspFree;
    // The host's file cache, keyed by a WCHAR tag. pvCacheContext is passed as each cache
    // callback's first argument.
    PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
    PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
    PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
    void* pvCacheContext;
    // The host's padding helper: given the signing info and a width, it returns a padded buffer
    // and that buffer's length.
    PFN_CSP_PAD_DATA pfnCspPadData;
    // The PC/SC context and card handle, kept at native width so they can carry pcsc-lite's own
    // values.
    CARD_HANDLE hSCardCtx;
    CARD_HANDLE hScard;
    void* pvVendorSpecific;
    // The host reads each table entry by its position, so this order and every pointer's width
    // must stay as they are.
    PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
    PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
    PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
    PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
    PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
    PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
    PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
    PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
    PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
    PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
    PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
    PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
    PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
    // The unused slots hold the positions of the later entries; dropping them would shift every
    // pointer after them.
    void* pvUnused3;
    void* pvUnused4;
    PFN_CARD_CREATE_FILE pfnCardCreateFile;
    PFN_CARD_READ_FILE pfnCardReadFile;
    PFN_CARD_WRITE_FILE pfnCardWriteFile;
    PFN_CARD_DELETE_FILE pfnCardDeleteFile;
    PFN_CARD_ENUM_FILES pfnCardEnumFiles;
    PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
    PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
    PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
    PFN_CARD_SIGN_DATA pfnCardSignData;
    PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
    PFN_CARD_CONSTRUCT_DH_AGREEMENT pfnCardConstructDHAgreement;
    // version 5
    PFN_CARD_DERIVE_KEY pfnCardDeriveKey;
    // Version-5 and version-6 entries are in play only when the negotiated version reaches them.
    // negotiate_version settles on 4 for hosts whose OS major version is below 6.
    PFN_CARD_DESTROY_DH_AGREEMENT pfnCardDestroyDHAgreement;
    // This is a host callback, not a Card* function, even though it sits among the table entries.
    PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;
    // version 6
    PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
    // These entries are filled from the Ex functions of card_functions.h, in the same order as the
    // declarations there.
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
    PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
    PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
    PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
    PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
    PFN_CARD_GET_PROPERTY pfnCardGetProperty;
    PFN_CARD_SET_PROPERTY pfnCardSetProperty;
    // version 7 (this library negotiates 6 at most and leaves them alone)
    void* pfnCspUnpadData;
    // A plain void* serves here, since only these pointers' width and position matter to the
    // layout.
    void* pfnMDImportSessionKey;
    void* pfnMDEncryptData;
    void* pfnCardImportSessionKey;
    void* pfnCardGetSharedKeyHandle;
    void* pfnCardGetAlgorithmProperty;
    void* pfnCardGetKeyProperty;
    void* pfnCardSetKeyProperty;
    void* pfnCardDestroyKey;
    void* pfnCardProcessEncryptedData;
    void* pfnCardCreateContainerEx;
};

// ---- Structures the functions fill or read
struct CARD_CAPABILITIES {
    DWORD dwVersion;
    BOOL fCertificateCompression;
    BOOL fKeyGen;
};
// Three 4-byte fields with no padding make 12 bytes, the size the host passes.
static_assert(sizeof(CARD_CAPABILITIES) == 12);

struct CARD_FREE_SPACE_INFO {
    DWORD dwVersion;
    DWORD dwBytesAvailable;
    DWORD dwKeyContainersAvailable;
    DWORD dwMaxKeyContainers;
};
// Four DWORDs, 16 bytes.
static_assert(sizeof(CARD_FREE_SPACE_INFO) == 16);

struct CARD_KEY_SIZES {
    DWORD dwVersion;
    DWORD dwMinimumBitlen;
    DWORD dwDefaultBitlen;
    DWORD dwMaximumBitlen;
    DWORD dwIncrementalBitlen;
};
// Five DWORDs, 20 bytes, and every size is in bits.
static_assert(sizeof(CARD_KEY_SIZES) == 20);

struct CARD_FILE_INFO {
    DWORD dwVersion;
    DWORD cbFileSize;
    DWORD AccessCondition;
};

// On a 64-bit build, padding after cbSigPublicKey and after cbKeyExPublicKey puts the two pointers
// at offsets 16 and 32.
struct CONTAINER_INFO {
    DWORD dwVersion;
    DWORD dwReserved;
    DWORD cbSigPublicKey;
    BYTE* pbSigPublicKey;
    DWORD cbKeyExPublicKey;
    BYTE* pbKeyExPublicKey;
};
// The 64-bit check: 4 + 4 + 4 + 4 padding + 8 + 4 + 4 padding + 8 = 40. On a 32-bit build the
// condition holds through its second part.
static_assert(sizeof(CONTAINER_INFO) == 40 || sizeof(void*) != 8);

// On a 64-bit build the BYTE container index is padded out to offset 8, and each pointer starts on
// an 8-byte boundary. That places pbData at 24 and pPaddingInfo at 56, so the field order must
// match the host's exactly.
struct CARD_SIGNING_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    DWORD dwSigningFlags;
    ALG_ID aiHashAlg;
    BYTE* pbData;
    DWORD cbData;
    BYTE* pbSignedData;
    DWORD cbSignedData;
    void* pPaddingInfo;  // version 2
    // One of the card_padding_* values, telling which padding structure pPaddingInfo points to.
    DWORD dwPaddingType;
};

// This has the leading fields of CARD_SIGNING_INFO without the signing flags and hash algorithm.
// On a 64-bit build, pbData likewise starts at offset 16 after padding.
struct CARD_RSA_DECRYPT_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    BYTE* pbData;
    DWORD cbData;
    void* pPaddingInfo;  // version 2
    DWORD dwPaddingType;
};

// Padding information that pPaddingInfo points to.
struct PKCS1_PADDING_INFO {
    // The hash algorithm's name as a UTF-16 string.
    const WCHAR* pszAlgId;
};
struct PSS_PADDING_INFO {
    const WCHAR* pszAlgId;
    // The salt length in bytes, as a fixed 32-bit field.
    uint32_t cbSalt;
};

// Three DWORDs, 12 bytes. PinCachePolicyType takes values such as cp_cache_mode_session_only.
struct PIN_CACHE_POLICY {
    DWORD dwVersion;
    DWORD PinCachePolicyType;
    DWORD dwPinCachePolicyInfo;
};

struct PIN_INFO {
    DWORD dwVersion;
    DWORD PinType;
    DWORD PinPurpose;
    // These PIN_SET fields say which roles may change or unblock this PIN.
    PIN_SET dwChangePermission;
    PIN_SET dwUnblockPermission;
    PIN_CACHE_POLICY PinCachePolicy;
    DWORD dwFlags;
};
// Five DWORDs, the 12-byte PIN_CACHE_POLICY and dwFlags: 20 + 12 + 4 = 36 bytes, with no padding.
static_assert(sizeof(PIN_INFO) == 36);

}  // namespace halvesta::minidriver
