// Reading the containers into objects, and the values that loading leaves out: a key's public
// value and a certificate's DER.
#include "cardfs/attribute_bits.h"
#include "cardfs/certificates.h"
#include "cardfs/containers.h"
#include "cardfs/keys.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/certificate_attributes.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/key_import.h"
#include "pkcs11/objects/object_mgr.h"
#include "protocol/key_blob.h"

#include <algorithm>
#include <string>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

using cardfs::container_record;
using fresh_objects = std::vector<std::unique_ptr<pkcs11_object>>;

constexpr std::size_t standalone_name_max = 64;

// The name of a map record: the low byte of each of its first 39 characters, up to a zero.
std::string name_of(const cardfs::container_map_record& map) {
    std::string name;
    for (const char16_t unit : map.name_units()) {
        if (name.size() == cardfs::cmap_layout::max_name_chars) break;
        const auto low = static_cast<char>(unit & 0xFF);
        if (low == '\0') break;
        name.push_back(low);
    }
    return name;
}

// The stored identifier of the usage, or the container name ("S" added for signature keys).
std::vector<uint8_t> identifier(const pkcs11_container& container, const container_record& r,
                                uint32_t usage) {
    const auto stored =
        usage == cardfs::usage_signature ? r.signature_key_id() : r.exchange_key_id();
    if (!stored.empty()) return {stored.begin(), stored.end()};
    std::vector<uint8_t> id(container.name().begin(), container.name().end());
    if (usage == cardfs::usage_signature) id.push_back('S');
    return id;
}

void set_flags(pkcs11_attribute_mgr& a, uint32_t flags, std::span<const cardfs::flag_bit> table) {
    for (const cardfs::flag_bit& f : table) a.set_bool(f.attribute, cardfs::has_bit(flags, f.bit));
}

void set_size_attributes(pkcs11_attribute_mgr& a, uint32_t bits) {
    if (const auto params = ec_params_of_bits(bits); !params.empty())
        a.set(CKA_EC_PARAMS, params);
    else if (bits == 1024 || bits == 2048)
        a.set_ulong(CKA_MODULUS_BITS, bits);
}

// The key type of the public-key block, unless the key size names the other family (a block
// that was never filled, e.g. by a program that only generated the key, reads as RSA).
CK_KEY_TYPE key_type_of(const cardfs::key_block& block, uint32_t bits) {
    if (!ec_params_of_bits(bits).empty()) return CKK_EC;
    if (bits == 1024 || bits == 2048) return CKK_RSA;
    return block.key_type;
}

void add_key_objects(fresh_objects& list, const pkcs11_container& c, container_record& r,
                     uint32_t usage, uint32_t bits) {
    const cardfs::container_half& half = r.half(usage);
    const std::vector<uint8_t> id = identifier(c, r, usage);
    for (const CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        auto object = pkcs11_object::make_empty(cls, 0);
        if (object == nullptr) continue;
        const cardfs::key_block& block = cls == CKO_PUBLIC_KEY ? half.public_key : half.private_key;
        pkcs11_attribute_mgr& a = object->attributes();
        a.set_ulong(CKA_CLASS, cls);
        a.set(CKA_ID, id);
        a.set_ulong(CKA_KEY_TYPE, key_type_of(half.public_key, bits));
        a.set_bool(CKA_LOCAL, true);
        a.set_bool(CKA_TOKEN, true);
        a.set_ulong(CKA_KEY_SPEC, usage);
        a.set(CKA_CONTAINER_NAME, std::string_view(c.name()));
        a.set(CKA_LABEL, cardfs::label_of(block));
        if (cls == CKO_PUBLIC_KEY)
            set_flags(a, block.flags, cardfs::public_block_bits);
        else
            set_flags(a, block.flags, cardfs::private_block_bits);
        set_size_attributes(a, bits);
        list.push_back(std::move(object));
    }
}

void add_certificate_object(fresh_objects& list, const pkcs11_container& c, container_record& r,
                            uint32_t usage) {
    const cardfs::cert_block& block = r.half(usage).certificate;
    auto object = pkcs11_object::make_empty(CKO_CERTIFICATE, 0);
    if (object == nullptr) return;
    pkcs11_attribute_mgr& a = object->attributes();
    a.set(CKA_ID, identifier(c, r, usage));
    a.set_ulong(CKA_CLASS, CKO_CERTIFICATE);
    a.set_bool(CKA_TOKEN, true);
    a.set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.set_ulong(CKA_KEY_SPEC, usage);
    a.set(CKA_CONTAINER_NAME, std::string_view(c.name()));
    // Without a stored label: the container name and its terminating zero. A container made
    // without a name (the minidriver's way) gets none here; the certificate's common name
    // becomes the label once the value is read.
    if (block.label_length != 0) {
        a.set(CKA_LABEL, cardfs::label_of(block));
    } else if (!c.name().empty()) {
        std::string label = c.name();
        label.push_back('\0');
        a.set(CKA_LABEL, std::string_view(label));
    }
    set_flags(a, block.flags, cardfs::cert_block_bits);
    list.push_back(std::move(object));
}

void add_standalone_object(fresh_objects& list, const std::string& name) {
    auto object = pkcs11_object::make_empty(CKO_CERTIFICATE, 0);
    if (object == nullptr) return;
    pkcs11_attribute_mgr& a = object->attributes();
    a.set(CKA_ID, std::span<const uint8_t>{});
    a.set_ulong(CKA_CLASS, CKO_CERTIFICATE);
    a.set_bool(CKA_TOKEN, true);
    a.set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.set(CKA_OBJECT_FILE_NAME, std::string_view(name));
    a.set_ulong(CKA_KEY_SPEC, 0);
    list.push_back(std::move(object));
}

// The certificate value and the attributes every read certificate gets. The label stays when
// the object has one, else it is the subject's common name, else `fallback_label`.
void set_certificate_value(pkcs11_attribute_mgr& a, const std::vector<uint8_t>& der,
                           std::string_view fallback_label) {
    a.set_ulong(CKA_CLASS, CKO_CERTIFICATE);
    a.set_bool(CKA_TOKEN, true);
    a.set(CKA_VALUE, der);
    a.set_ulong(CKA_VALUE_LEN, ck_ulong(der.size()));
    a.set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    derive_certificate_attributes(a, der);
    if (a.bytes(CKA_LABEL).empty() && !fallback_label.empty()) a.set(CKA_LABEL, fallback_label);
}

uint32_t usage_of(const pkcs11_object& object) {
    return static_cast<uint32_t>(
        object.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature));
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A text as a record field keeps it: at most `max` bytes, without trailing zeros.
std::span<const uint8_t> as_stored(std::span<const uint8_t> text, std::size_t max) {
    text = text.first(std::min(text.size(), max));
    while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
    return text;
}

std::span<const cardfs::flag_bit> flag_table(CK_OBJECT_CLASS cls) {
    switch (cls) {
        case CKO_PUBLIC_KEY: return cardfs::public_block_bits;
        case CKO_PRIVATE_KEY: return cardfs::private_block_bits;
        default: return cardfs::cert_block_bits;
    }
}

bool is_container_class(CK_OBJECT_CLASS cls) {
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// Whether a listed token object still stands for an object just read from the records: the
// same class and place (container and half, or standalone file), and every attribute the record
// gives that the listed object has as well is the same (texts as far as the record keeps them).
// What the listed object has beyond the record (values read later, template attributes the
// record does not keep, CKA_LOCAL of an imported key) is no reason to replace it.
bool stands_for(const pkcs11_object& listed, const pkcs11_object& fresh) {
    if (listed.object_class() != fresh.object_class()) return false;
    const pkcs11_attribute_mgr& l = listed.attributes();
    const pkcs11_attribute_mgr& f = fresh.attributes();
    if (f.has(CKA_OBJECT_FILE_NAME)) {
        if (!same(l.bytes(CKA_OBJECT_FILE_NAME), f.bytes(CKA_OBJECT_FILE_NAME))) return false;
    } else if (!same(l.bytes(CKA_CONTAINER_NAME), f.bytes(CKA_CONTAINER_NAME)) ||
               l.ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature) !=
                   f.ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature)) {
        return false;
    }
    constexpr std::size_t label_max = cardfs::container_layout::label_size - 1;
    if (const auto id = l.bytes(CKA_ID);
        !id.empty() && !f.bytes(CKA_ID).empty() &&
        !same(id.first(std::min(id.size(), cardfs::container_layout::id_size)), f.bytes(CKA_ID)))
        return false;
    if (const auto label = l.bytes(CKA_LABEL);
        !label.empty() &&
        !same(as_stored(label, label_max), as_stored(f.bytes(CKA_LABEL), label_max)))
        return false;
    for (const CK_ATTRIBUTE_TYPE t : {CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_CERTIFICATE_TYPE}) {
        const auto mine = l.ulong_value(t);
        const auto stored = f.ulong_value(t);
        if (mine && stored && *mine != *stored) return false;
    }
    if (l.has(CKA_EC_PARAMS) && f.has(CKA_EC_PARAMS) &&
        !same(l.bytes(CKA_EC_PARAMS), f.bytes(CKA_EC_PARAMS)))
        return false;
    for (const cardfs::flag_bit& bit : flag_table(listed.object_class())) {
        const auto mine = l.flag(bit.attribute);
        const auto stored = f.flag(bit.attribute);
        if (mine && stored && *mine != *stored) return false;
    }
    return true;
}

// Brings the list's stored keys and certificates in line with the objects just read: a listed
// one that still stands for a record keeps its handle (a certificate's value is read again when
// next needed: another process may have put a new one in its place), one whose record went or
// changed leaves the list, records nobody stands for are added. Each record is listed once.
// Standalone certificates stay as they are when their files could not be listed.
void bring_in_line(pkcs11_object_mgr& list, fresh_objects& fresh, bool standalone_known) {
    std::vector<bool> claimed(fresh.size(), false);
    std::vector<const pkcs11_object*> gone;
    list.for_each([&](pkcs11_object& o) {
        if (!o.is_token() || !is_container_class(o.object_class())) return;
        if (!standalone_known && o.attributes().has(CKA_OBJECT_FILE_NAME)) return;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            if (claimed[i] || !stands_for(o, *fresh[i])) continue;
            claimed[i] = true;
            if (o.object_class() == CKO_CERTIFICATE) o.attributes().remove(CKA_VALUE);
            return;
        }
        gone.push_back(&o);
    });
    for (const pkcs11_object* o : gone) list.remove(o);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (!claimed[i]) list.add(std::move(fresh[i]));
    }
}

}  // namespace

void pkcs11_container_manager::load(pkcs11_object_mgr& list) {
    cursor_ = nullptr;
    device::device_base* device = nullptr;
    if (key_dir(device) != CKR_OK) return;
    cardfs::loaded_containers loaded;
    if (cardfs::load_containers(*device, loaded) != 0) return;
    list_.clear();
    fresh_objects fresh;
    for (uint32_t i = 0; i < cardfs::container_count; ++i) {
        const cardfs::container_map_record& map = loaded.map[i];
        if (!map.is_valid()) continue;
        const pkcs11_container& c =
            list_.append(std::make_unique<pkcs11_container>(name_of(map), i));
        container_record& r = loaded.records[i];
        if (map.signature_bits != 0)
            add_key_objects(fresh, c, r, cardfs::usage_signature, map.signature_bits);
        if (r.signature_cert_present != 0)
            add_certificate_object(fresh, c, r, cardfs::usage_signature);
        if (map.exchange_bits != 0)
            add_key_objects(fresh, c, r, cardfs::usage_exchange, map.exchange_bits);
        if (r.exchange_cert_present != 0)
            add_certificate_object(fresh, c, r, cardfs::usage_exchange);
    }
    std::vector<std::string> names;
    const bool standalone_known =
        key_dir(device) == CKR_OK && cardfs::list_standalone_certificates(*device, names) == 0;
    for (const std::string& name : names) add_standalone_object(fresh, name);
    bring_in_line(list, fresh, standalone_known);
}

CK_RV pkcs11_container_manager::read_key_value(pkcs11_object& key) {
    pkcs11_attribute_mgr& a = key.attributes();
    const uint32_t usage = usage_of(key);
    CK_KEY_TYPE type = CKK_EC;
    if (const auto stored = a.ulong_value(CKA_KEY_TYPE))
        type = *stored;
    else if (!a.has(CKA_EC_PARAMS))
        return CKR_KEY_TYPE_INCONSISTENT;

    pkcs11_container* container = nullptr;
    if (const CK_RV rv = find_existing(key, container); rv != CKR_OK) return rv;
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    uint32_t algorithm = 0;
    std::vector<uint8_t> blob;
    if (const uint32_t rc =
            cardfs::read_public_key(*device, container->index(), usage, algorithm, blob);
        rc != 0)
        return device_rv(rc);

    if (type == CKK_RSA) {
        const auto pub = protocol::decode_rsa_public_blob(blob, protocol::key_size_order::host);
        if (!pub || pub->key_bits % 8 != 0 || pub->key_bits / 8 > pub->modulus.size())
            return CKR_KEY_TYPE_INCONSISTENT;
        const std::size_t length = pub->key_bits / 8;
        a.set(CKA_MODULUS, std::span(pub->modulus).last(length));
        a.set(CKA_PUBLIC_EXPONENT, protocol::strip_leading_zeros(pub->exponent));
    } else {
        const auto pub = protocol::decode_ec_public_blob(blob, protocol::key_size_order::host);
        const std::size_t w = pub ? ec_coordinate_size(pub->key_bits) : 0;
        if (!pub || w == 0 || w > pub->x.size()) return CKR_KEY_TYPE_INCONSISTENT;
        std::vector<uint8_t> point{0x04};
        point.insert(point.end(), pub->x.end() - static_cast<std::ptrdiff_t>(w), pub->x.end());
        point.insert(point.end(), pub->y.end() - static_cast<std::ptrdiff_t>(w), pub->y.end());
        a.set(CKA_EC_POINT, der_ec_point(point));
    }

    if (a.bytes(CKA_SUBJECT).empty()) {
        std::vector<uint8_t> der;
        if (key_dir(device) == CKR_OK &&
            cardfs::read_container_certificate(*device, container->index(), usage, der) == 0)
            derive_certificate_attributes(a, der);
    }
    return CKR_OK;
}

CK_RV pkcs11_container_manager::read_certificate_value(pkcs11_object& certificate) {
    pkcs11_container* container = nullptr;
    if (const CK_RV rv = find_existing(certificate, container); rv != CKR_OK) return rv;
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    const uint32_t usage = usage_of(certificate);
    std::vector<uint8_t> der;
    if (const uint32_t rc =
            cardfs::read_container_certificate(*device, container->index(), usage, der);
        rc != 0)
        return device_rv(rc);
    set_certificate_value(certificate.attributes(), der, container->name());
    certificate.attributes().set_ulong(CKA_KEY_SPEC, usage);
    return CKR_OK;
}

CK_RV pkcs11_container_manager::read_standalone_certificate_value(pkcs11_object& certificate) {
    const pkcs11_attribute* name = certificate.attributes().find(CKA_OBJECT_FILE_NAME);
    if (name == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (name->value.size() > standalone_name_max) return CKR_BUFFER_TOO_SMALL;
    const std::string file(name->value.begin(), name->value.end());
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    std::vector<uint8_t> der;
    if (const uint32_t rc = cardfs::read_whole_file(*device, file, der); rc != 0)
        return device_rv(rc);
    set_certificate_value(certificate.attributes(), der, {});
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
