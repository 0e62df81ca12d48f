/*
 * Checks caller templates against one table of known attribute types and the value form each type
 * carries. form_of finds a type's form by scanning that table, and value_has_form tests an entry's
 * pointer and length against the form. check_template walks the entries in order and stops at the
 * first one at fault. entry_flag and entry_number read a single value only after checking its
 * width. value_has_form uses entry_flag for flags, so the check and the later read agree on what a
 * flag is.
 */
#include "pkcs11/objects/template_check.h"

#include "pkcs11/objects/attributes.h"

#include <cstring>
#include <unordered_set>

namespace halvesta::pkcs11 {

namespace {

using F = value_form;

// One row of the table: form_of returns the form of the first row whose type matches.
struct known_type {
    CK_ATTRIBUTE_TYPE type;
    value_form form;
};

// The standard attribute types and the module's own, with the form of their values.
constexpr known_type known_types[] = {
    {CKA_CLASS, F::number},
    {CKA_TOKEN, F::flag},
    {CKA_PRIVATE, F::flag},
    {CKA_LABEL, F::bytes},
    {CKA_APPLICATION, F::bytes},
    {CKA_VALUE, F::bytes},
    {CKA_OBJECT_ID, F::bytes},
    {CKA_CERTIFICATE_TYPE, F::number},
    {CKA_ISSUER, F::bytes},
    {CKA_SERIAL_NUMBER, F::bytes},
    {CKA_AC_ISSUER, F::bytes},
    {CKA_OWNER, F::bytes},
    {CKA_ATTR_TYPES, F::bytes},
    {CKA_TRUSTED, F::flag},
    {CKA_CERTIFICATE_CATEGORY, F::number},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, F::number},
    {CKA_URL, F::bytes},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, F::bytes},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, F::bytes},
    {CKA_NAME_HASH_ALGORITHM, F::number},
    {CKA_CHECK_VALUE, F::bytes},
    {CKA_KEY_TYPE, F::number},
    {CKA_SUBJECT, F::bytes},
    {CKA_ID, F::bytes},
    {CKA_SENSITIVE, F::flag},
    {CKA_ENCRYPT, F::flag},
    {CKA_DECRYPT, F::flag},
    {CKA_WRAP, F::flag},
    {CKA_UNWRAP, F::flag},
    {CKA_SIGN, F::flag},
    {CKA_SIGN_RECOVER, F::flag},
    {CKA_VERIFY, F::flag},
    {CKA_VERIFY_RECOVER, F::flag},
    {CKA_DERIVE, F::flag},
    {CKA_START_DATE, F::date},
    {CKA_END_DATE, F::date},
    {CKA_MODULUS, F::bytes},
    {CKA_MODULUS_BITS, F::number},
    {CKA_PUBLIC_EXPONENT, F::bytes},
    {CKA_PRIVATE_EXPONENT, F::bytes},
    {CKA_PRIME_1, F::bytes},
    {CKA_PRIME_2, F::bytes},
    {CKA_EXPONENT_1, F::bytes},
    {CKA_EXPONENT_2, F::bytes},
    {CKA_COEFFICIENT, F::bytes},
    {CKA_PUBLIC_KEY_INFO, F::bytes},
    {CKA_PRIME, F::bytes},
    {CKA_SUBPRIME, F::bytes},
    {CKA_BASE, F::bytes},
    {CKA_PRIME_BITS, F::number},
    {CKA_SUB_PRIME_BITS, F::number},
    {CKA_VALUE_BITS, F::number},
    {CKA_VALUE_LEN, F::number},
    {CKA_EXTRACTABLE, F::flag},
    {CKA_LOCAL, F::flag},
    {CKA_NEVER_EXTRACTABLE, F::flag},
    {CKA_ALWAYS_SENSITIVE, F::flag},
    {CKA_KEY_GEN_MECHANISM, F::number},
    {CKA_MODIFIABLE, F::flag},
    {CKA_COPYABLE, F::flag},
    {CKA_DESTROYABLE, F::flag},
    {CKA_EC_PARAMS, F::bytes},
    {CKA_EC_POINT, F::bytes},
    {CKA_SECONDARY_AUTH, F::flag},
    {CKA_AUTH_PIN_FLAGS, F::number},
    {CKA_ALWAYS_AUTHENTICATE, F::flag},
    {CKA_WRAP_WITH_TRUSTED, F::flag},
    {CKA_WRAP_TEMPLATE, F::attribute_array},
    {CKA_UNWRAP_TEMPLATE, F::attribute_array},
    {CKA_DERIVE_TEMPLATE, F::attribute_array},
    {CKA_OTP_FORMAT, F::number},
    {CKA_OTP_LENGTH, F::number},
    {CKA_OTP_TIME_INTERVAL, F::number},
    {CKA_OTP_USER_FRIENDLY_MODE, F::flag},
    {CKA_OTP_CHALLENGE_REQUIREMENT, F::number},
    {CKA_OTP_TIME_REQUIREMENT, F::number},
    {CKA_OTP_COUNTER_REQUIREMENT, F::number},
    {CKA_OTP_PIN_REQUIREMENT, F::number},
    {CKA_OTP_COUNTER, F::bytes},
    {CKA_OTP_TIME, F::bytes},
    {CKA_OTP_USER_IDENTIFIER, F::bytes},
    {CKA_OTP_SERVICE_IDENTIFIER, F::bytes},
    {CKA_OTP_SERVICE_LOGO, F::bytes},
    {CKA_OTP_SERVICE_LOGO_TYPE, F::bytes},
    {CKA_GOSTR3410_PARAMS, F::bytes},
    {CKA_GOSTR3411_PARAMS, F::bytes},
    {CKA_GOST28147_PARAMS, F::bytes},
    {CKA_HW_FEATURE_TYPE, F::number},
    {CKA_RESET_ON_INIT, F::flag},
    {CKA_HAS_RESET, F::flag},
    {CKA_PIXEL_X, F::number},
    {CKA_PIXEL_Y, F::number},
    {CKA_RESOLUTION, F::number},
    {CKA_CHAR_ROWS, F::number},
    {CKA_CHAR_COLUMNS, F::number},
    {CKA_COLOR, F::flag},
    {CKA_BITS_PER_PIXEL, F::number},
    {CKA_CHAR_SETS, F::bytes},
    {CKA_ENCODING_METHODS, F::bytes},
    {CKA_MIME_TYPES, F::bytes},
    {CKA_MECHANISM_TYPE, F::number},
    {CKA_REQUIRED_CMS_ATTRIBUTES, F::bytes},
    {CKA_DEFAULT_CMS_ATTRIBUTES, F::bytes},
    {CKA_SUPPORTED_CMS_ATTRIBUTES, F::bytes},
    {CKA_ALLOWED_MECHANISMS, F::mechanism_array},
    // The module's own.
    {CKA_CONTAINER_NAME, F::bytes},
    {CKA_KEY_SPEC, F::number},
    {CKA_DATA_OBJECT_INDEX, F::number},
    {CKA_OBJECT_FILE_NAME, F::bytes},
    {CKA_SESSION_KEY_SLOT, F::number},
};

// A zero length counts as whole, so an empty array passes. With an element size of 8, a length of
// 16 passes and 12 fails.
bool whole_elements(CK_ULONG length, std::size_t element) {
    return length % element == 0;
}

// The first test refuses a length without a value for every form. A null pointer with a zero
// length then falls through to each form: bytes, date and both arrays accept it as empty, while
// flag and number refuse it because they need a value.
bool value_has_form(const CK_ATTRIBUTE& e, value_form form) {
    if (e.pValue == nullptr && e.ulValueLen != 0) return false;
    switch (form) {
        case F::bytes: return true;
        // Delegates to entry_flag: exactly one byte, and that byte must be CK_FALSE or CK_TRUE.
        case F::flag: return entry_flag(e).has_value();
        case F::number: return e.ulValueLen == sizeof(CK_ULONG) && e.pValue != nullptr;
        // CK_DATE is four year, two month and two day characters, so a date is either empty or
        // exactly that size.
        case F::date: return e.ulValueLen == 0 || e.ulValueLen == sizeof(CK_DATE);
        case F::attribute_array: return whole_elements(e.ulValueLen, sizeof(CK_ATTRIBUTE));
        case F::mechanism_array: return whole_elements(e.ulValueLen, sizeof(CK_MECHANISM_TYPE));
    }
    // Reached only for a form outside the enumeration; such an entry is refused.
    return false;
}

}  // namespace

// A linear scan of the table. check_template calls it once per entry.
std::optional<value_form> form_of(CK_ATTRIBUTE_TYPE type) {
    for (const known_type& k : known_types) {
        if (k.type == type) return k.form;
    }
    return std::nullopt;
}

// An unknown type yields no form, so the value is never examined.
bool entry_well_formed(const CK_ATTRIBUTE& entry) {
    const std::optional<value_form> form = form_of(entry.type);
    return form && value_has_form(entry, *form);
}

CK_RV check_template(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    // NULL with a zero count is an empty template and passes. NULL with entries is refused before
    // a span is built over it.
    if (tmpl == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    return check_template(std::span<const CK_ATTRIBUTE>(tmpl, count));
}

CK_RV check_template(std::span<const CK_ATTRIBUTE> tmpl) {
    // Holds the types seen so far; insert reports false for a repeat. The order of checks decides
    // which code is returned: known type, then repeat, then form. Two CKA_TOKEN entries where the
    // second has length 4 give CKR_TEMPLATE_INCONSISTENT, not CKR_ATTRIBUTE_VALUE_INVALID.
    std::unordered_set<CK_ATTRIBUTE_TYPE> seen;
    for (const CK_ATTRIBUTE& e : tmpl) {
        const std::optional<value_form> form = form_of(e.type);
        if (!form) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (!seen.insert(e.type).second) return CKR_TEMPLATE_INCONSISTENT;
        if (!value_has_form(e, *form)) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// A byte of 2 yields nullopt rather than true, so the flag form refuses it instead of reading it
// as set.
std::optional<bool> entry_flag(const CK_ATTRIBUTE& entry) {
    if (entry.pValue == nullptr || entry.ulValueLen != 1) return std::nullopt;
    const uint8_t byte = *static_cast<const uint8_t*>(entry.pValue);
    if (byte != CK_FALSE && byte != CK_TRUE) return std::nullopt;
    return byte == CK_TRUE;
}

// memcpy reads the value without needing pValue to be aligned for CK_ULONG.
std::optional<CK_ULONG> entry_number(const CK_ATTRIBUTE& entry) {
    if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG n = 0;
    std::memcpy(&n, entry.pValue, sizeof n);
    return n;
}

}  // namespace halvesta::pkcs11
