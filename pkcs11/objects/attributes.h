#pragma once
// The attributes of one object, in insertion order, and their blob form (type and length as
// 4-byte little-endian words, then the value; nothing before or after).
//
// Number-valued attributes (the class, key type, bit counts, ...) are stored with the width of
// CK_ULONG: a shorter value is zero-padded, a longer one cut to that width. Values are wiped
// when they are replaced or dropped.

#include "pkcs11/cryptoki.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvesta::pkcs11 {

// Vendor attributes of the module.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = 0x80000066;     // text
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_SPEC = 0x80000067;           // 1 exchange, 2 signature
inline constexpr CK_ATTRIBUTE_TYPE CKA_DATA_OBJECT_INDEX = 0x8000006E;  // entry, -1 not stored
inline constexpr CK_ATTRIBUTE_TYPE CKA_OBJECT_FILE_NAME = 0x8000006F;   // text
inline constexpr CK_ATTRIBUTE_TYPE CKA_SESSION_KEY_SLOT = 0x80000079;   // record, -1 not stored

inline constexpr CK_ULONG key_spec_exchange = 1;
inline constexpr CK_ULONG key_spec_signature = 2;
inline constexpr CK_ULONG not_stored = static_cast<CK_ULONG>(-1);

// True for the types stored with the width of CK_ULONG.
bool is_number_attribute(CK_ATTRIBUTE_TYPE type);
// True for the key components that a sensitive object never gives out.
bool is_sensitive_attribute(CK_ATTRIBUTE_TYPE type);

struct pkcs11_attribute {
    CK_ATTRIBUTE_TYPE type = 0;
    std::vector<uint8_t> value;
};

class pkcs11_attribute_mgr {
public:
    pkcs11_attribute_mgr() = default;
    pkcs11_attribute_mgr(const pkcs11_attribute_mgr& other) = default;
    pkcs11_attribute_mgr& operator=(const pkcs11_attribute_mgr& other);
    ~pkcs11_attribute_mgr();

    // Replaces the value of the first attribute of the type, or appends a new one.
    void set(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value);
    void set(CK_ATTRIBUTE_TYPE type, std::string_view text);
    void set_bool(CK_ATTRIBUTE_TYPE type, bool value);
    void set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    // Every entry of a PKCS#11 template, in order (pValue NULL counts as an empty value).
    void set_all(std::span<const CK_ATTRIBUTE> entries);
    // Removes the first attribute of the type (wiping its value); false when there is none.
    bool remove(CK_ATTRIBUTE_TYPE type);

    // The first attribute of the type; nullptr when there is none.
    const pkcs11_attribute* find(CK_ATTRIBUTE_TYPE type) const;
    bool has(CK_ATTRIBUTE_TYPE type) const { return find(type) != nullptr; }
    // The value of a one-byte flag: nullopt unless present and exactly one byte long.
    std::optional<bool> flag(CK_ATTRIBUTE_TYPE type) const;
    // True when the flag is present, one byte and not 0.
    bool is_true(CK_ATTRIBUTE_TYPE type) const { return flag(type).value_or(false); }
    // A number attribute: nullopt when missing or longer than CK_ULONG.
    std::optional<CK_ULONG> ulong_value(CK_ATTRIBUTE_TYPE type) const;
    // The value bytes; empty when missing.
    std::span<const uint8_t> bytes(CK_ATTRIBUTE_TYPE type) const;

    const std::vector<pkcs11_attribute>& list() const { return list_; }
    std::size_t count() const { return list_.size(); }

    // Size of the blob form: the value lengths plus 8 per attribute.
    std::size_t blob_size() const;
    std::vector<uint8_t> to_blob() const;
    // Appends the attributes of a blob as they stand (duplicates are not merged).
    // CKR_DATA_LEN_RANGE when a record header or value runs past the end; nothing is appended then.
    CK_RV append_blob(std::span<const uint8_t> blob);

    void clear();

private:
    std::vector<pkcs11_attribute> list_;
};

}  // namespace halvesta::pkcs11
