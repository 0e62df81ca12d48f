// The container list, tying objects to containers, and what the token's object list asks of
// the containers: store, update, remove, read a value.
#include "pkcs11/objects/container_manager.h"

#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/keys.h"
#include "crypto/random.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/certificate_attributes.h"
#include "pkcs11/objects/key_import.h"
#include "pkcs11/objects/object_mgr.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/vendor_api.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace halvesta::pkcs11 {

namespace {

constexpr std::size_t tie_matches_max = 64;
constexpr std::size_t container_name_random_bytes = 10;

std::string_view text_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Names compare as zero-terminated strings.
std::string_view up_to_zero(std::string_view name) {
    return name.substr(0, name.find('\0'));
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool is_container_class(CK_OBJECT_CLASS cls) {
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// Whether the label and CKA_ID fit the record's fields (63 and 64 bytes): a longer value would
// be cut, and a load would give back another one.
bool fits_record(const pkcs11_object& object) {
    return object.attributes().bytes(CKA_LABEL).size() < cardfs::container_layout::label_size &&
           object.attributes().bytes(CKA_ID).size() <= cardfs::container_layout::id_size;
}

// Whether a PIN is verified on the token (the token's own state: other processes share it).
bool pin_verified(pkcs11_token& token) {
    protocol::security_state_block state;
    return read_block(token.device(), state) == 0 && state.pin_state != 0;
}

}  // namespace

CK_RV pkcs11_container_manager::key_dir(device::device_base*& device) {
    if (const uint32_t rc = token_.connect(); rc != 0) return device_rv(rc);
    device = token_.device();
    if (device == nullptr) return CKR_DEVICE_ERROR;
    return device_rv(cardfs::select_key_dir(*device));
}

// ---- The list

pkcs11_container* pkcs11_container_manager::find_by_name(std::string_view name) const {
    const std::string_view wanted = up_to_zero(name);
    return list_.find_if([&](const pkcs11_container& c) { return up_to_zero(c.name()) == wanted; });
}

pkcs11_container* pkcs11_container_manager::find(const pkcs11_object& object) const {
    const pkcs11_attribute* name = object.attributes().find(CKA_CONTAINER_NAME);
    if (name == nullptr || name->value.size() > pkcs11_container::name_max) return nullptr;
    return find_by_name(text_of(name->value));
}

CK_RV pkcs11_container_manager::find_existing(const pkcs11_object& object,
                                              pkcs11_container*& out) const {
    out = nullptr;
    const pkcs11_attribute* name = object.attributes().find(CKA_CONTAINER_NAME);
    if (name == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (name->value.size() > pkcs11_container::name_max) return CKR_BUFFER_TOO_SMALL;
    out = find_by_name(text_of(name->value));
    return out != nullptr ? CKR_OK : CKR_M_NO_SUCH_CONTAINER;
}

CK_RV pkcs11_container_manager::find_or_create(const pkcs11_object& object,
                                               pkcs11_container*& out) {
    const CK_RV rv = find_existing(object, out);
    if (rv != CKR_M_NO_SUCH_CONTAINER) return rv;
    return make(text_of(object.attributes().bytes(CKA_CONTAINER_NAME)), true, out);
}

CK_RV pkcs11_container_manager::create(std::string_view name, pkcs11_container*& out) {
    return make(name, false, out);
}

CK_RV pkcs11_container_manager::free_index(device::device_base& device, uint32_t& index) const {
    cardfs::container_map map;
    if (const uint32_t rc = cardfs::read_container_map(device, map); rc != 0) return device_rv(rc);
    // A container reserved by this process is not valid on the token yet, but it is taken.
    for (uint32_t i = 0; i < map.size(); ++i) {
        const bool held =
            list_.find_if([&](const pkcs11_container& c) { return c.index() == i; }) != nullptr;
        if (map[i].is_free() && !held) {
            index = i;
            return CKR_OK;
        }
    }
    return CKR_DEVICE_MEMORY;
}

CK_RV pkcs11_container_manager::make(std::string_view name, bool reserve, pkcs11_container*& out) {
    out = nullptr;
    // The map record holds at most this many characters; a longer name is the caller's error.
    if (up_to_zero(name).size() > cardfs::cmap_layout::max_name_chars)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (find_by_name(name) != nullptr) return CKR_M_CONTAINER_EXISTS;
    // Announced as this process's own change: other processes (and the minidriver) see the
    // counters move, this one does not read its own list again.
    return objects_of(token_).write_announced([&]() -> CK_RV {
        device::device_base* device = nullptr;
        if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
        uint32_t index = 0;
        if (const CK_RV rv = free_index(*device, index); rv != CKR_OK) return rv;
        auto container = std::make_unique<pkcs11_container>(name, index);
        const auto write = reserve ? cardfs::reserve_container : cardfs::create_container;
        if (const uint32_t rc = write(*device, index, up_to_zero(container->name())); rc != 0)
            return device_rv(rc);
        out = &list_.append(std::move(container));
        return CKR_OK;
    });
}

CK_RV pkcs11_container_manager::delete_container(std::string_view name) {
    pkcs11_container* container = find_by_name(name);
    if (container == nullptr) return CKR_M_NO_SUCH_CONTAINER;
    return objects_of(token_).write_announced([&]() -> CK_RV {
        device::device_base* device = nullptr;
        if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
        const uint32_t n = container->index();
        // The records first: a container pulled part-way is gone or whole, never one whose
        // keys are missing. Key files left behind are reused by the next key of the index.
        if (const uint32_t rc = cardfs::delete_container(*device, n); rc != 0) return device_rv(rc);
        if (cursor_ == container) cursor_ = nullptr;
        list_.remove(container);
        for (const uint32_t usage : {cardfs::usage_exchange, cardfs::usage_signature}) {
            if (const uint32_t rc = cardfs::delete_key_files(*device, n, usage); rc != 0)
                return device_rv(rc);
        }
        return CKR_OK;
    });
}

const pkcs11_container* pkcs11_container_manager::enumerate(bool restart) {
    if (restart || cursor_ == nullptr) {
        cursor_ = restart ? list_.front() : nullptr;
        return cursor_;
    }
    bool after = false;
    const pkcs11_container* next = list_.find_if([&](const pkcs11_container& c) {
        if (after) return true;
        after = &c == cursor_;
        return false;
    });
    cursor_ = next;
    return next;
}

// ---- Tying

std::string pkcs11_container_manager::new_container_name() const {
    for (;;) {
        std::array<uint8_t, container_name_random_bytes> random{};
        if (!crypto::random_bytes(random)) continue;
        std::string name = "cont_";
        for (const uint8_t b : random) {
            std::array<char, 3> digits{};
            std::snprintf(digits.data(), digits.size(), "%02x", b);
            name.append(digits.data(), 2);
        }
        if (find_by_name(name) == nullptr) return name;
    }
}

CK_RV pkcs11_container_manager::tie(pkcs11_object& object) {
    pkcs11_attribute_mgr& attributes = object.attributes();
    if (attributes.has(CKA_CONTAINER_NAME)) return CKR_OK;
    if (!attributes.has(CKA_ID)) {
        const pkcs11_attribute* label = attributes.find(CKA_LABEL);
        if (label == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
        const std::vector<uint8_t> id = label->value;
        attributes.set(CKA_ID, id);
    }
    const std::vector<uint8_t> id(attributes.bytes(CKA_ID).begin(), attributes.bytes(CKA_ID).end());
    if (id.empty()) return CKR_OK;

    std::string name;
    std::size_t matches = 0;
    objects_of(token_).list().for_each([&](const pkcs11_object& other) {
        if (matches == tie_matches_max || &other == &object) return;
        if (!other.attributes().has(CKA_ID) || !same_bytes(other.attributes().bytes(CKA_ID), id))
            return;
        ++matches;
        // Only the halves of containers count: a standalone certificate has none.
        const CK_ULONG spec =
            other.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature);
        if (is_container_class(other.object_class()) &&
            (spec == key_spec_exchange || spec == key_spec_signature))
            attributes.set_ulong(CKA_KEY_SPEC, spec);
        const pkcs11_attribute* other_name = other.attributes().find(CKA_CONTAINER_NAME);
        if (name.empty() && other_name != nullptr && !other_name->value.empty())
            name.assign(text_of(other_name->value));
    });
    if (name.empty()) name = new_container_name();
    if (!attributes.has(CKA_KEY_SPEC)) attributes.set_ulong(CKA_KEY_SPEC, key_spec_signature);
    attributes.set(CKA_CONTAINER_NAME, std::string_view(name));
    return CKR_OK;
}

// ---- Store, update, remove, read

CK_RV pkcs11_container_manager::store(pkcs11_object& object, bool generated) {
    // (A generated key is on the token already: refusing now would leave it there unlisted.)
    if (!generated && is_container_class(object.object_class()) && !fits_record(object))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (object.object_class() == CKO_CERTIFICATE) {
        // Nothing reaches the token for a value that is no certificate.
        const pkcs11_attribute* value = object.attributes().find(CKA_VALUE);
        if (value == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (!is_x509_certificate(value->value)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (const CK_RV rv = tie(object); rv != CKR_OK) return rv;
        const CK_RV rv = store_certificate(object);
        token_.invalidate_info();
        return rv;
    }
    if (object.object_class() == CKO_PUBLIC_KEY || object.object_class() == CKO_PRIVATE_KEY)
        return store_key(object, generated);
    return CKR_OK;
}

CK_RV pkcs11_container_manager::store_key(pkcs11_object& object, bool generated) {
    const bool is_private = object.object_class() == CKO_PRIVATE_KEY;
    key_blobs blobs;
    if (!generated) {
        CK_RV rv = CKR_OK;
        if (is_private)
            rv = prepare_private_import(object.attributes(), blobs);
        else if (object.attributes().ulong_value(CKA_KEY_TYPE) == CKK_EC)
            rv = prepare_public_import(object.attributes(), blobs);
        if (is_private) drop_private_components(object.attributes());
        if (rv != CKR_OK) return rv;
    }
    if (const CK_RV rv = tie(object); rv != CKR_OK) return rv;
    // The token keeps an RSA public key only as the half of its private key: one made alone
    // would be lost at the next load.
    if (!generated && !is_private && blobs.kind == key_import_kind::none && !half_has_key(object))
        return CKR_TEMPLATE_INCONSISTENT;

    const bool had_container = find(object) != nullptr;
    pkcs11_container* container = nullptr;
    CK_RV rv = find_or_create(object, container);
    if (rv == CKR_OK && blobs.kind != key_import_kind::none) {
        device::device_base* device = nullptr;
        rv = key_dir(device);
        if (rv == CKR_OK) {
            const CK_ULONG usage =
                object.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature);
            rv = device_rv(
                import_prepared(*device, container->index(), static_cast<uint32_t>(usage), blobs));
        }
        if (rv == CKR_OK && blobs.kind == key_import_kind::ec_public) {
            object.attributes().set(
                CKA_EC_POINT, der_ec_point(*raw_ec_point(object.attributes().bytes(CKA_EC_POINT),
                                                         ec_coordinate_size(blobs.bits))));
        }
    }
    if (rv == CKR_OK) rv = record_key(object);
    // The container is taken once the key is whole: for a generated pair, with its private key
    // (stored after the public one), so a token pulled in between keeps neither.
    if (rv == CKR_OK && (is_private || !generated)) {
        device::device_base* device = nullptr;
        rv = key_dir(device);
        if (rv == CKR_OK) rv = device_rv(cardfs::mark_container_valid(*device, container->index()));
    }
    if (rv != CKR_OK && container != nullptr && !had_container) {
        // Leave the token as it was: the container made for this key goes again.
        delete_container(container->name());
    }
    if (is_private) token_.invalidate_info();
    return rv;
}

bool pkcs11_container_manager::half_has_key(const pkcs11_object& key) {
    const pkcs11_container* container = find(key);
    device::device_base* device = nullptr;
    cardfs::container_map_record map;
    if (container == nullptr || key_dir(device) != CKR_OK ||
        cardfs::read_map_record(*device, container->index(), map) != 0 || !map.is_valid())
        return false;
    const CK_ULONG usage = key.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature);
    return (usage == key_spec_exchange ? map.exchange_bits : map.signature_bits) != 0;
}

CK_RV pkcs11_container_manager::update(pkcs11_object& object) {
    if (is_container_class(object.object_class()) && !fits_record(object))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (object.object_class() == CKO_CERTIFICATE) return update_certificate(object);
    if (object.object_class() == CKO_PUBLIC_KEY || object.object_class() == CKO_PRIVATE_KEY)
        return store_key(object, true);
    return CKR_OK;
}

CK_RV pkcs11_container_manager::remove(pkcs11_object& object) {
    const CK_OBJECT_CLASS cls = object.object_class();
    if (!is_container_class(cls)) return CKR_OK;
    if (const uint32_t rc = token_.connect(); rc != 0) return device_rv(rc);
    if (!pin_verified(token_)) return CKR_SESSION_READ_ONLY;
    if (cls == CKO_PUBLIC_KEY) return CKR_OK;  // its container keeps it
    const CK_RV rv =
        cls == CKO_CERTIFICATE ? delete_certificate(object) : delete_private_key(object);
    if (rv != CKR_OK) return rv;
    return find(object) != nullptr ? delete_if_empty(object) : CKR_OK;
}

CK_RV pkcs11_container_manager::read_value(pkcs11_object& object) {
    const pkcs11_attribute_mgr& attributes = object.attributes();
    switch (object.object_class()) {
        case CKO_CERTIFICATE:
            if (attributes.has(CKA_VALUE)) return CKR_OK;
            return attributes.has(CKA_OBJECT_FILE_NAME) ? read_standalone_certificate_value(object)
                                                        : read_certificate_value(object);
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
            if (attributes.has(CKA_MODULUS) || attributes.has(CKA_EC_POINT)) return CKR_OK;
            return read_key_value(object);
        default: return CKR_OK;
    }
}

}  // namespace halvesta::pkcs11
