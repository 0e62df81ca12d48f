// The attributes each class receives where a new object lacks them.
#include "pkcs11/objects/object.h"

#include <array>
#include <string_view>

namespace halvesta::pkcs11 {

namespace {

// How a row's value is built; zeros uses the row's number as the length.
enum class kind { false_, true_, text, ulong_, date, zeros };

// text is read only for kind::text, and number only for kind::ulong_ (the value) and kind::zeros
// (the byte count); the other kinds ignore both.
struct default_row {
    CK_ATTRIBUTE_TYPE type;
    kind what;
    std::string_view text = {};  // kind::text
    CK_ULONG number = 0;         // kind::ulong_; kind::zeros: the length
};

// All bits set. For CKA_DATA_OBJECT_INDEX it is at least record_count, so index_of gives no index:
// update returns CKR_OBJECT_HANDLE_INVALID and remove does nothing until store sets a real index.
constexpr CK_ULONG minus_one = static_cast<CK_ULONG>(-1);

// A new data object starts with an empty value and CKA_VALUE_LEN 0.
constexpr default_row data_rows[] = {
    {CKA_TOKEN, kind::false_},
    {CKA_LABEL, kind::text, "A data object"},
    {CKA_PRIVATE, kind::false_},
    {CKA_MODIFIABLE, kind::true_},
    {CKA_APPLICATION, kind::text, ""},
    {CKA_OBJECT_ID, kind::text, ""},
    {CKA_VALUE, kind::text, ""},
    {CKA_VALUE_LEN, kind::ulong_, {}, 0},
    {CKA_DATA_OBJECT_INDEX, kind::ulong_, {}, minus_one},
};

// Unlike the key tables, this one has no CKA_CLASS row. The empty label default makes
// write_certificate_block fall back to the container name.
constexpr default_row certificate_rows[] = {
    {CKA_TOKEN, kind::false_},     {CKA_LABEL, kind::text, ""}, {CKA_PRIVATE, kind::false_},
    {CKA_MODIFIABLE, kind::true_}, {CKA_TRUSTED, kind::true_},
};

// The date rows become zero-filled CK_DATE values.
constexpr default_row public_key_rows[] = {
    {CKA_CLASS, kind::ulong_, {}, CKO_PUBLIC_KEY},
    {CKA_TOKEN, kind::false_},
    {CKA_LABEL, kind::text, "A public obj"},
    {CKA_PRIVATE, kind::false_},
    {CKA_MODIFIABLE, kind::true_},
    {CKA_KEY_TYPE, kind::ulong_, {}, CKK_RSA},
    {CKA_SUBJECT, kind::text, ""},
    {CKA_START_DATE, kind::date},
    {CKA_END_DATE, kind::date},
    {CKA_DERIVE, kind::false_},
    {CKA_ENCRYPT, kind::true_},
    {CKA_VERIFY, kind::true_},
    {CKA_VERIFY_RECOVER, kind::true_},
    {CKA_WRAP, kind::true_},
    {CKA_TRUSTED, kind::true_},
    {CKA_LOCAL, kind::false_},
    {CKA_KEY_GEN_MECHANISM, kind::ulong_, {}, minus_one},
};

// Private keys default to sensitive and not extractable.
constexpr default_row private_key_rows[] = {
    {CKA_CLASS, kind::ulong_, {}, CKO_PRIVATE_KEY},
    {CKA_TOKEN, kind::false_},
    {CKA_LABEL, kind::text, "A private obj"},
    {CKA_PRIVATE, kind::true_},
    {CKA_MODIFIABLE, kind::true_},
    {CKA_KEY_TYPE, kind::ulong_, {}, CKK_RSA},
    {CKA_START_DATE, kind::date},
    {CKA_END_DATE, kind::date},
    {CKA_DERIVE, kind::false_},
    {CKA_SUBJECT, kind::text, ""},
    {CKA_SENSITIVE, kind::true_},
    {CKA_DECRYPT, kind::true_},
    {CKA_SIGN, kind::true_},
    {CKA_SIGN_RECOVER, kind::true_},
    {CKA_UNWRAP, kind::true_},
    {CKA_EXTRACTABLE, kind::false_},
    {CKA_WRAP_WITH_TRUSTED, kind::false_},
    {CKA_ALWAYS_AUTHENTICATE, kind::false_},
    {CKA_ALWAYS_SENSITIVE, kind::false_},
    {CKA_NEVER_EXTRACTABLE, kind::false_},
    {CKA_LOCAL, kind::false_},
    {CKA_KEY_GEN_MECHANISM, kind::ulong_, {}, minus_one},
};

// CKA_ID defaults to 64 zero bytes.
constexpr default_row secret_key_rows[] = {
    {CKA_TOKEN, kind::false_},
    {CKA_LABEL, kind::text, "A secret object"},
    {CKA_PRIVATE, kind::true_},
    {CKA_MODIFIABLE, kind::true_},
    {CKA_ID, kind::zeros, {}, 64},
    {CKA_START_DATE, kind::date},
    {CKA_END_DATE, kind::date},
    {CKA_DERIVE, kind::false_},
    {CKA_SENSITIVE, kind::false_},
    {CKA_SIGN, kind::false_},
    {CKA_VERIFY, kind::false_},
    {CKA_EXTRACTABLE, kind::false_},
    {CKA_ENCRYPT, kind::true_},
    {CKA_DECRYPT, kind::true_},
    {CKA_WRAP, kind::true_},
    {CKA_UNWRAP, kind::true_},
    {CKA_TRUSTED, kind::true_},
    {CKA_WRAP_WITH_TRUSTED, kind::false_},
    {CKA_ALWAYS_AUTHENTICATE, kind::false_},
    {CKA_ALWAYS_SENSITIVE, kind::false_},
    {CKA_NEVER_EXTRACTABLE, kind::false_},
    {CKA_LOCAL, kind::false_},
    {CKA_KEY_GEN_MECHANISM, kind::ulong_, {}, minus_one},
    {CKA_DATA_OBJECT_INDEX, kind::ulong_, {}, minus_one},
    {CKA_SESSION_KEY_SLOT, kind::ulong_, {}, minus_one},
};

// Any class without a table gives an empty span.
std::span<const default_row> rows_of(CK_OBJECT_CLASS cls) {
    switch (cls) {
        case CKO_DATA: return data_rows;
        case CKO_CERTIFICATE: return certificate_rows;
        case CKO_PUBLIC_KEY: return public_key_rows;
        case CKO_PRIVATE_KEY: return private_key_rows;
        case CKO_SECRET_KEY: return secret_key_rows;
        default: return {};
    }
}

void add(pkcs11_attribute_mgr& attrs, const default_row& row) {
    switch (row.what) {
        case kind::false_: attrs.set_bool(row.type, false); break;
        case kind::true_: attrs.set_bool(row.type, true); break;
        case kind::text: attrs.set(row.type, row.text); break;
        case kind::ulong_: attrs.set_ulong(row.type, row.number); break;
        // sizeof(CK_DATE) is 8 (four year characters, two month, two day), so a default date is 8
        // zero bytes.
        case kind::date: attrs.set(row.type, std::vector<uint8_t>(sizeof(CK_DATE), 0)); break;
        // For example, the secret key's CKA_ID row gives a vector of 64 zero bytes.
        case kind::zeros: attrs.set(row.type, std::vector<uint8_t>(row.number, 0)); break;
    }
}

}  // namespace

// The class passed in picks the table, not the object's own CKA_CLASS. It returns false and leaves
// the object unchanged for a class without a table.
bool add_defaults(pkcs11_object& object, CK_OBJECT_CLASS cls) {
    const std::span<const default_row> rows = rows_of(cls);
    if (rows.empty()) return false;
    pkcs11_attribute_mgr& attrs = object.attributes();
    for (const default_row& row : rows) {
        // Attributes the object already has keep their values; only missing ones are added.
        if (!attrs.has(row.type)) add(attrs, row);
    }
    return true;
}

}  // namespace halvesta::pkcs11
