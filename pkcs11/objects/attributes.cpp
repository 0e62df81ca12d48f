/*
 * Keeps an object's attributes as type and byte-vector pairs: set replaces the first match or
 * appends, and every lookup walks from the front and takes the first match. Number types are
 * reshaped to the width of CK_ULONG on every set, values are wiped on replace, remove, clear,
 * assignment and destruction, and the blob form is a plain run of header-plus-value records.
 */
#include "pkcs11/objects/attributes.h"

#include "crypto/secure.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvesta::pkcs11 {

namespace {

constexpr std::array number_types{
    CKA_CLASS,      CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY, CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_KEY_TYPE,   CKA_MODULUS_BITS,     CKA_PRIME_BITS,           CKA_SUB_PRIME_BITS,
    CKA_VALUE_BITS, CKA_VALUE_LEN,        CKA_KEY_GEN_MECHANISM,    CKA_HW_FEATURE_TYPE,
    CKA_KEY_SPEC,
};

constexpr std::array sensitive_types{
    CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
    CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT,
};

// A value is copied to the front of a zeroed buffer: with an 8-byte CK_ULONG, a 4-byte value gains
// four zero bytes at the end and a 16-byte one keeps its first 8; an empty value becomes all
// zeros.
std::vector<uint8_t> stored_form(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
    if (!is_number_attribute(type)) return {value.begin(), value.end()};
    std::vector<uint8_t> out(sizeof(CK_ULONG), 0);
    std::copy_n(value.begin(), std::min(value.size(), out.size()), out.begin());
    return out;
}

void wipe(pkcs11_attribute& a) {
    crypto::wipe(a.value.data(), a.value.size());
}

uint32_t read_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool is_number_attribute(CK_ATTRIBUTE_TYPE type) {
    return std::find(number_types.begin(), number_types.end(), type) != number_types.end();
}

bool is_sensitive_attribute(CK_ATTRIBUTE_TYPE type) {
    return std::find(sensitive_types.begin(), sensitive_types.end(), type) != sensitive_types.end();
}

// Old values are wiped before the copy overwrites them; the defaulted copy constructor has nothing
// old to wipe.
pkcs11_attribute_mgr& pkcs11_attribute_mgr::operator=(const pkcs11_attribute_mgr& other) {
    if (this != &other) {
        clear();
        list_ = other.list_;
    }
    return *this;
}

pkcs11_attribute_mgr::~pkcs11_attribute_mgr() {
    clear();
}

// Only the first attribute of the type is replaced; later duplicates added by append_blob stay as
// they were.
void pkcs11_attribute_mgr::set(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
    std::vector<uint8_t> stored = stored_form(type, value);
    for (pkcs11_attribute& a : list_) {
        if (a.type == type) {
            wipe(a);
            a.value = std::move(stored);
            return;
        }
    }
    list_.push_back({type, std::move(stored)});
}

void pkcs11_attribute_mgr::set(CK_ATTRIBUTE_TYPE type, std::string_view text) {
    set(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void pkcs11_attribute_mgr::set_bool(CK_ATTRIBUTE_TYPE type, bool value) {
    const uint8_t byte = value ? CK_TRUE : CK_FALSE;
    set(type, std::span(&byte, 1));
}

// The raw bytes of the number in host order, the same layout ulong_value copies back.
void pkcs11_attribute_mgr::set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    set(type, std::span(reinterpret_cast<const uint8_t*>(&value), sizeof value));
}

// A NULL pValue ignores ulValueLen and stores an empty value, which stored_form turns into zero
// for a number type.
void pkcs11_attribute_mgr::set_all(std::span<const CK_ATTRIBUTE> entries) {
    for (const CK_ATTRIBUTE& e : entries) {
        const auto* p = static_cast<const uint8_t*>(e.pValue);
        set(e.type, p == nullptr ? std::span<const uint8_t>{} : std::span(p, e.ulValueLen));
    }
}

bool pkcs11_attribute_mgr::remove(CK_ATTRIBUTE_TYPE type) {
    auto it = std::find_if(list_.begin(), list_.end(),
                           [type](const pkcs11_attribute& a) { return a.type == type; });
    if (it == list_.end()) return false;
    wipe(*it);
    list_.erase(it);
    return true;
}

const pkcs11_attribute* pkcs11_attribute_mgr::find(CK_ATTRIBUTE_TYPE type) const {
    for (const pkcs11_attribute& a : list_) {
        if (a.type == type) return &a;
    }
    return nullptr;
}

std::optional<bool> pkcs11_attribute_mgr::flag(CK_ATTRIBUTE_TYPE type) const {
    const pkcs11_attribute* a = find(type);
    // A number attribute, stored sizeof(CK_ULONG) bytes long, therefore never reads as a flag.
    if (a == nullptr || a->value.size() != 1) return std::nullopt;
    return a->value[0] != 0;
}

std::optional<CK_ULONG> pkcs11_attribute_mgr::ulong_value(CK_ATTRIBUTE_TYPE type) const {
    const pkcs11_attribute* a = find(type);
    // A shorter value fills the low-addressed bytes of a zeroed v, so an empty value reads as 0.
    if (a == nullptr || a->value.size() > sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG v = 0;
    if (!a->value.empty()) std::memcpy(&v, a->value.data(), a->value.size());
    return v;
}

std::span<const uint8_t> pkcs11_attribute_mgr::bytes(CK_ATTRIBUTE_TYPE type) const {
    const pkcs11_attribute* a = find(type);
    // The span points into the stored vector, not a copy; a later set of that type, remove or
    // clear leaves it dangling.
    return a == nullptr ? std::span<const uint8_t>{} : std::span<const uint8_t>(a->value);
}

std::size_t pkcs11_attribute_mgr::blob_size() const {
    std::size_t n = 0;
    // 8 covers the two 4-byte words of each header: one attribute with a 3-byte value gives 11.
    for (const pkcs11_attribute& a : list_) n += a.value.size() + 8;
    return n;
}

std::vector<uint8_t> pkcs11_attribute_mgr::to_blob() const {
    std::vector<uint8_t> out;
    out.reserve(blob_size());
    for (const pkcs11_attribute& a : list_) {
        put_le32(out, static_cast<uint32_t>(a.type));
        put_le32(out, static_cast<uint32_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    return out;
}

CK_RV pkcs11_attribute_mgr::append_blob(std::span<const uint8_t> blob) {
    std::vector<pkcs11_attribute> parsed;
    std::size_t at = 0;
    // Records are parsed into a separate list first, so a malformed blob leaves list_ untouched;
    // an empty blob appends nothing and succeeds.
    while (at < blob.size()) {
        if (blob.size() - at < 8) return CKR_DATA_LEN_RANGE;
        const uint32_t type = read_le32(blob.data() + at);
        const uint32_t length = read_le32(blob.data() + at + 4);
        at += 8;
        // Compared against the remaining bytes rather than adding to at, so a huge length cannot
        // wrap; an 8-byte header declaring 5 bytes followed by 3 fails.
        if (length > blob.size() - at) return CKR_DATA_LEN_RANGE;
        const std::span<const uint8_t> value = blob.subspan(at, length);
        // stored_form is not applied here, so a number attribute keeps the width it had in the
        // blob.
        parsed.push_back({type, {value.begin(), value.end()}});
        at += length;
    }
    for (pkcs11_attribute& a : parsed) list_.push_back(std::move(a));
    return CKR_OK;
}

void pkcs11_attribute_mgr::clear() {
    for (pkcs11_attribute& a : list_) wipe(a);
    list_.clear();
}

}  // namespace halvesta::pkcs11
