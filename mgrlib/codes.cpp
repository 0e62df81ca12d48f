// The two mappings of the library: module results to reasons, reasons to interface codes.
#include "mgrlib/errors.h"

#include "mgrlib/halvesta_mgrlib.h"
#include "pkcs11/vendor_api.h"

#include <utility>

namespace halvesta::mgrlib {
namespace {

// Reasons map to interface codes by linear search, first match first. A reason not listed here
// becomes HMGR_E_FAILED through code_of.
constexpr std::pair<errc, int> codes[] = {
    {errc::default_pin, HMGR_DEFAULT_PIN},
    {errc::no_space, HMGR_NO_SPACE},
    {errc::containers_full, HMGR_CONTAINERS_FULL},
    {errc::rsa1024_refused, HMGR_RSA1024_REFUSED},
    {errc::not_permitted, HMGR_NOT_PERMITTED},
    {errc::failed, HMGR_E_FAILED},
    {errc::arguments, HMGR_E_ARGUMENTS},
    {errc::not_initialised, HMGR_E_NOT_INITIALISED},
    {errc::module_load, HMGR_E_MODULE_LOAD},
    {errc::no_vendor_list, HMGR_E_NO_VENDOR_LIST},
    {errc::no_token, HMGR_E_NO_TOKEN},
    {errc::token_removed, HMGR_E_TOKEN_REMOVED},
    {errc::pin_incorrect, HMGR_E_PIN_INCORRECT},
    {errc::pin_locked, HMGR_E_PIN_LOCKED},
    {errc::pin_len, HMGR_E_PIN_LEN},
    {errc::label_len, HMGR_E_LABEL_LEN},
    {errc::no_container, HMGR_E_NO_CONTAINER},
    {errc::container_exists, HMGR_E_CONTAINER_EXISTS},
    {errc::no_certificate, HMGR_E_NO_CERTIFICATE},
    {errc::no_key, HMGR_E_NO_KEY},
    {errc::file, HMGR_E_FILE},
    {errc::file_format, HMGR_E_FILE_FORMAT},
    {errc::password, HMGR_E_PASSWORD},
    {errc::not_parsed, HMGR_E_NOT_PARSED},
    {errc::unsupported_key, HMGR_E_UNSUPPORTED_KEY},
    {errc::store, HMGR_E_STORE},
    {errc::not_supported, HMGR_E_NOT_SUPPORTED},
    {errc::not_formatted, HMGR_E_NOT_FORMATTED},
    {errc::cd_range, HMGR_E_CD_RANGE},
    {errc::key_exists, HMGR_E_KEY_EXISTS},
};

// Several module results share one reason. For example, a removed device, a missing token, an
// invalid handle and a closed session all become token_removed. An unlisted result, CKR_OK
// included, becomes errc::failed through reason_of.
constexpr std::pair<CK_RV, errc> reasons[] = {
    {CKR_DEVICE_MEMORY, errc::no_space},
    {CKR_DEVICE_REMOVED, errc::token_removed},
    {CKR_TOKEN_NOT_PRESENT, errc::token_removed},
    {CKR_SESSION_HANDLE_INVALID, errc::token_removed},
    {CKR_SESSION_CLOSED, errc::token_removed},
    {CKR_PIN_INCORRECT, errc::pin_incorrect},
    {CKR_PIN_INVALID, errc::pin_incorrect},
    {CKR_PIN_LOCKED, errc::pin_locked},
    {CKR_PIN_LEN_RANGE, errc::pin_len},
    {CKR_USER_NOT_LOGGED_IN, errc::not_permitted},
    {CKR_SESSION_READ_ONLY, errc::not_permitted},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, errc::not_permitted},
    {CKR_ARGUMENTS_BAD, errc::arguments},
    {CKR_CRYPTOKI_NOT_INITIALIZED, errc::not_initialised},
    {CKR_M_NO_SUCH_CONTAINER, errc::no_container},
    {CKR_M_CONTAINER_EXISTS, errc::container_exists},
    {CKR_M_SECTOR_RANGE, errc::cd_range},
    {CKR_ATTRIBUTE_VALUE_INVALID, errc::unsupported_key},
    {CKR_KEY_SIZE_RANGE, errc::unsupported_key},
};

}  // namespace

// For example, errc::pin_locked yields HMGR_E_PIN_LOCKED.
int code_of(errc reason) noexcept {
    for (const auto& [r, code] : codes)
        if (r == reason) return code;
    return HMGR_E_FAILED;
}

// For example, CKR_PIN_INVALID yields pin_incorrect, which code_of then turns into
// HMGR_E_PIN_INCORRECT.
errc reason_of(CK_RV rv) noexcept {
    for (const auto& [value, reason] : reasons)
        if (value == rv) return reason;
    return errc::failed;
}

}  // namespace halvesta::mgrlib
