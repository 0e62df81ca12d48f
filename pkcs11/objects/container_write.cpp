// Writing keys and certificates into their containers (or standalone certificate files) and
// deleting them again.
#include "cardfs/attribute_bits.h"
#include "cardfs/certificates.h"
#include "cardfs/containers.h"
#include "cardfs/keys.h"
#include "cardfs/layout.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/certificate_attributes.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/object.h"

#include <algorithm>
#include <string>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

using cardfs::container_record;
namespace layout = cardfs::container_layout;

// Labels longer than this are cut to it, not rejected, in both the key and the certificate blocks.
constexpr std::size_t label_max = layout::label_size - 1;  // the field keeps a NUL
// Caps the container name that write_certificate_block copies as a certificate label when
// CKA_LABEL is empty; with the +1 it writes into label_length, the stored length is at most 39.
constexpr std::size_t name_as_label_max = 38;
// delete_certificate returns CKR_BUFFER_TOO_SMALL for a CKA_OBJECT_FILE_NAME longer than this,
// before any string is built from it.
constexpr std::size_t standalone_name_max = 256;

// Gives the object's half: CKA_KEY_SPEC narrowed to 32 bits, or key_spec_signature when the
// attribute is absent.
uint32_t usage_of(const pkcs11_object& object) {
    return static_cast<uint32_t>(
        object.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature));
}

// The bits of the table whose attribute the object has; the other bits keep their value.
uint32_t flags_from(const pkcs11_attribute_mgr& a, uint32_t flags,
                    std::span<const cardfs::flag_bit> table) {
    // a.flag gives a value only for an attribute the object carries; with_bit then sets or clears
    // that entry's bit. For example, flags 0b0101 and an object whose attribute for bit 0 is false
    // give 0b0100, while an entry whose attribute is absent leaves its bit as it was.
    for (const cardfs::flag_bit& f : table) {
        if (const auto value = a.flag(f.attribute)) flags = cardfs::with_bit(flags, f.bit, *value);
    }
    return flags;
}

// Zero-fills the whole field before copying, so a shorter label leaves no bytes of an older one.
// The length is passed in separately, so it may differ from the number of bytes copied (the
// certificate fallback stores size + 1).
template <class Block>
void set_label(Block& block, std::span<const uint8_t> label, uint8_t length) {
    block.label.fill(0);
    std::copy_n(label.begin(), std::min(label.size(), block.label.size()), block.label.begin());
    block.label_length = length;
}

void set_label(cardfs::key_block& block, std::span<const uint8_t> label) {
    // Cutting to label_max keeps at least the field's last byte zero, and the stored length equals
    // the bytes kept.
    label = label.first(std::min(label.size(), label_max));
    set_label(block, label, static_cast<uint8_t>(label.size()));
}

// The usage's identifier field: at most 64 bytes of CKA_ID.
void set_identifier(container_record& r, uint32_t usage, std::span<const uint8_t> id) {
    id = id.first(std::min(id.size(), layout::id_size));
    // Only usage_signature selects the signature fields; any other value, exchange included,
    // writes the exchange fields. Key and certificate of one half share this identifier, so the
    // last record written sets it.
    auto& field = usage == cardfs::usage_signature ? r.signature_id : r.exchange_id;
    auto& length = usage == cardfs::usage_signature ? r.signature_id_length : r.exchange_id_length;
    // Cleared first so that a shorter identifier leaves no tail of an earlier, longer one.
    field.fill(0);
    std::copy(id.begin(), id.end(), field.begin());
    length = static_cast<uint8_t>(id.size());
}

// Record n as a write wants it: a default record when the magic is missing.
uint32_t read_record(device::device_base& device, uint32_t n, container_record& r) {
    // A read failure passes on the raw cardfs status; callers turn it into a CK_RV.
    if (const uint32_t rc = cardfs::read_container_record(device, n, r); rc != 0) return rc;
    // A record without the magic is replaced whole by the default, so the caller edits a
    // well-formed record rather than whatever bytes the slot held.
    if (!r.has_magic()) r = cardfs::default_container_record();
    return 0;
}

}  // namespace

// Writes only the container record, not key material: find_or_create reserves the container if
// needed, the half's public or private key block is rewritten with label, key type, flags and
// identifier, and the record goes back in one write.
CK_RV pkcs11_container_manager::record_key(pkcs11_object& key) {
    pkcs11_container* container = nullptr;
    if (const CK_RV rv = find_or_create(key, container); rv != CKR_OK) return rv;
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    const uint32_t usage = usage_of(key);
    container_record r;
    if (const uint32_t rc = read_record(*device, container->index(), r); rc != 0)
        return device_rv(rc);

    const pkcs11_attribute_mgr& a = key.attributes();
    const bool is_public = key.object_class() == CKO_PUBLIC_KEY;
    cardfs::key_block& block = is_public ? r.half(usage).public_key : r.half(usage).private_key;
    set_label(block, a.bytes(CKA_LABEL));
    // An object without CKA_KEY_TYPE is recorded as CKK_RSA.
    block.key_type = static_cast<uint32_t>(a.ulong_value(CKA_KEY_TYPE).value_or(CKK_RSA));
    if (is_public) {
        // The fixed bits are set on every public block whatever the attributes say; the private
        // block has only attribute-driven bits.
        block.flags =
            flags_from(a, block.flags, cardfs::public_block_bits) | cardfs::public_block_fixed_bits;
    } else {
        block.flags = flags_from(a, block.flags, cardfs::private_block_bits);
    }
    set_identifier(r, usage, a.bytes(CKA_ID));
    return device_rv(cardfs::write_container_record(*device, container->index(), r));
}

CK_RV pkcs11_container_manager::store_certificate(pkcs11_object& certificate) {
    pkcs11_attribute_mgr& a = certificate.attributes();
    const pkcs11_attribute* value = a.find(CKA_VALUE);
    if (value == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    // The DER is copied so that it stays usable while attributes of the same object are set and
    // derived below.
    const std::vector<uint8_t> der = value->value;
    derive_certificate_attributes(a, der);

    // Taken before find_or_create, so the failure paths below delete only a container this call
    // brought in, never one that already holds other objects.
    const bool had_container = find(certificate) != nullptr;
    pkcs11_container* container = nullptr;
    // Any failure to get a container (no CKA_CONTAINER_NAME, a name too long, no free container)
    // falls back to a standalone file instead of returning an error.
    if (find_or_create(certificate, container) != CKR_OK) container = nullptr;
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;

    if (container == nullptr) {
        std::string name;
        const uint32_t rc = cardfs::create_standalone_certificate(*device, der, name);
        // After a failed create that still produced a name, the file is deleted and the name
        // cleared, so CKA_OBJECT_FILE_NAME ends up empty.
        if (rc != 0 && !name.empty()) {
            cardfs::delete_standalone_certificate(*device, name);  // no half-written file
            name.clear();
        }
        a.set(CKA_OBJECT_FILE_NAME, std::string_view(name));
        // A standalone certificate carries CKA_KEY_SPEC 0, so usage_of gives 0 for it rather than
        // the signature default.
        a.set_ulong(CKA_KEY_SPEC, 0);
        // The file holds the DER alone: the object shows what loading it gives (no CKA_ID, the
        // subject's common name as label).
        a.set(CKA_ID, std::span<const uint8_t>{});
        a.set(CKA_LABEL, std::span<const uint8_t>{});
        derive_certificate_attributes(a, der);
        if (rc == cardfs::status_exists) return CKR_DEVICE_MEMORY;  // all ten files taken
        return device_rv(rc);
    }

    const uint32_t n = container->index();
    const uint32_t usage = usage_of(certificate);
    // A half holds one certificate: a second one with the same CKA_ID would replace it.
    container_record r;
    uint32_t rc = read_record(*device, n, r);
    // The existing certificate is kept; a container this call reserved is dropped again so no
    // empty container remains.
    if (rc == 0 && r.cert_present(usage) != 0) {
        if (!had_container) delete_container(container->name());
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Each step runs only after the one before it succeeded: the DER file first, then the record
    // block, and last the valid mark.
    if (rc == 0) rc = cardfs::write_container_certificate(*device, n, usage, der);
    if (rc == 0) rc = write_certificate_block(*device, *container, certificate);
    // The container is taken only now, with its certificate whole.
    if (rc == 0) rc = cardfs::mark_container_valid(*device, n);
    // On any failure only a freshly reserved container is deleted; a container that existed before
    // is left as it is.
    if (rc != 0 && !had_container) delete_container(container->name());
    return device_rv(rc);
}

// Reads the record again instead of using a caller's copy, so the write is based on the token's
// current contents. Returns a raw cardfs status, which callers wrap with device_rv.
uint32_t pkcs11_container_manager::write_certificate_block(device::device_base& device,
                                                           const pkcs11_container& container,
                                                           const pkcs11_object& certificate) {
    const pkcs11_attribute_mgr& a = certificate.attributes();
    const uint32_t n = container.index();
    const uint32_t usage = usage_of(certificate);
    container_record r;
    if (const uint32_t rc = read_record(device, n, r); rc != 0) return rc;
    cardfs::cert_block& block = r.half(usage).certificate;
    const auto label = a.bytes(CKA_LABEL);
    if (!label.empty()) {
        const auto kept = label.first(std::min(label.size(), label_max));
        set_label(block, kept, static_cast<uint8_t>(kept.size()));
    } else {
        // With no label, the container name is used: a 25-byte name such as "cont_" plus 20 hex
        // digits copies 25 bytes and stores label_length 26.
        const std::string_view name = std::string_view(container.name()).substr(0, name_as_label_max);
        set_label(block, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
                  static_cast<uint8_t>(name.size() + 1));
    }
    block.flags = flags_from(a, block.flags, cardfs::cert_block_bits);
    set_identifier(r, usage, a.bytes(CKA_ID));
    return cardfs::write_container_record(device, n, r);
}

CK_RV pkcs11_container_manager::update_certificate(pkcs11_object& certificate) {
    pkcs11_attribute_mgr& a = certificate.attributes();
    // What the DER says cannot change: a reload would give it back.
    pkcs11_attribute_mgr derived;
    // A non-empty label is set first so that deriving leaves the label alone; only the five DER
    // fields below are compared.
    derived.set(CKA_LABEL, std::string_view("-"));
    // A value that does not derive, such as one that is not a certificate, makes the whole update
    // read-only.
    if (!derive_certificate_attributes(derived, a.bytes(CKA_VALUE)))
        return CKR_ATTRIBUTE_READ_ONLY;
    for (const CK_ATTRIBUTE_TYPE t : {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_START_DATE,
                                      CKA_END_DATE}) {
        const auto want = derived.bytes(t);
        const auto got = a.bytes(t);
        // Attributes the object does not carry are not compared.
        if (!a.has(t)) continue;
        // Lengths must match too, so a prefix of the derived value is still refused.
        if (!std::equal(want.begin(), want.end(), got.begin(), got.end()))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    // A standalone certificate is its DER alone: nothing else of it is stored.
    const pkcs11_container* container = find(certificate);
    if (container == nullptr) return CKR_ATTRIBUTE_READ_ONLY;
    // The file stays; label, flags and identifier are the record's, rewritten in one write.
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    return device_rv(write_certificate_block(*device, *container, certificate));
}

// Only the certificate goes; a container left empty is removed separately by delete_if_empty.
CK_RV pkcs11_container_manager::delete_certificate(pkcs11_object& certificate) {
    const uint32_t usage = usage_of(certificate);
    device::device_base* device = nullptr;
    // A certificate with a container is deleted by container index and half; otherwise it is taken
    // as a standalone file named by CKA_OBJECT_FILE_NAME.
    if (const pkcs11_container* container = find(certificate); container != nullptr) {
        if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
        return device_rv(cardfs::delete_container_certificate(*device, container->index(), usage));
    }
    const pkcs11_attribute* name = certificate.attributes().find(CKA_OBJECT_FILE_NAME);
    if (name == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (name->value.size() > standalone_name_max) return CKR_BUFFER_TOO_SMALL;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    return device_rv(cardfs::delete_standalone_certificate(
        *device, std::string(name->value.begin(), name->value.end())));
}

// find_existing fails when the container is gone, rather than reserving a new one. Any usage other
// than exchange clears the signature half's keys.
CK_RV pkcs11_container_manager::delete_private_key(pkcs11_object& key) {
    pkcs11_container* container = nullptr;
    if (const CK_RV rv = find_existing(key, container); rv != CKR_OK) return rv;
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    const uint32_t usage = usage_of(key);
    // The records first, then the files: a pulled token never keeps a key whose files are gone.
    const uint8_t mask = usage == cardfs::usage_exchange ? cardfs::remove_exchange_keys
                                                         : cardfs::remove_signature_keys;
    if (const uint32_t rc = cardfs::remove_keys(*device, container->index(), mask); rc != 0)
        return device_rv(rc);
    return device_rv(cardfs::delete_key_files(*device, container->index(), usage));
}

// Returns CKR_OK, deleting nothing, when the object has no container or either record cannot be
// read; an unreadable container is never treated as empty. A container is removed only when both
// halves show no key bits in the map and no certificate in the record.
CK_RV pkcs11_container_manager::delete_if_empty(const pkcs11_object& object) {
    const pkcs11_container* container = find(object);
    if (container == nullptr) return CKR_OK;
    device::device_base* device = nullptr;
    if (const CK_RV rv = key_dir(device); rv != CKR_OK) return rv;
    cardfs::container_map_record map;
    container_record r;
    if (cardfs::read_map_record(*device, container->index(), map) != 0 ||
        cardfs::read_container_record(*device, container->index(), r) != 0)
        return CKR_OK;
    if (map.signature_bits != 0 || map.exchange_bits != 0 || r.signature_cert_present != 0 ||
        r.exchange_cert_present != 0)
        return CKR_OK;
    return delete_container(container->name());
}

}  // namespace halvesta::pkcs11
