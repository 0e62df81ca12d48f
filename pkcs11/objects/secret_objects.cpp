#include "pkcs11/objects/secret_objects.h"

#include "cardfs/file_io.h"
#include "cardfs/objects.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/object_mgr.h"
#include "pkcs11/objects/record_fields.h"
#include "pkcs11/objects/store_device.h"
#include "vexaapi/results.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

namespace S = cardfs::secret_layout;
using cardfs::secret_key_entry;
using cardfs::secret_key_record;

constexpr std::size_t label_max = S::label_size - 1;  // room for a terminating zero
constexpr std::size_t id_max = S::id_size;
constexpr std::size_t value_max = S::value_size;

// Bit 4 of the record flags, which the record layout leaves to its writer, keeps
// CKA_SENSITIVE: without it a sensitive key would come back readable after a re-insertion.
constexpr cardfs::flag_bit sensitive_bit{CKA_SENSITIVE, 4, false};

// The object's fields over `r` (which keeps its slot, its mechanism word and the flag bits the
// object does not carry). A record attribute the object lacks gives CKR_ATTRIBUTE_TYPE_INVALID;
// a value longer than its field CKR_ATTRIBUTE_VALUE_INVALID (a key is never stored without
// the value it was given).
CK_RV fill_record(const pkcs11_object& o, secret_key_record& r) {
    const pkcs11_attribute_mgr& a = o.attributes();
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID, CKA_KEY_TYPE})
        if (!a.has(type)) return CKR_ATTRIBUTE_TYPE_INVALID;
    for (const cardfs::flag_bit& f : cardfs::secret_key_bits)
        if (!a.has(f.attribute)) return CKR_ATTRIBUTE_TYPE_INVALID;
    const std::optional<CK_ULONG> key_type = a.ulong_value(CKA_KEY_TYPE);
    if (!key_type || *key_type > 0xFFFFFFFFu) return CKR_ATTRIBUTE_VALUE_INVALID;

    const std::span<const uint8_t> value = a.bytes(CKA_VALUE);
    if (!put_field(r.label, r.label_length, a.bytes(CKA_LABEL), label_max) ||
        !put_field(r.id, r.id_length, a.bytes(CKA_ID), id_max) || value.size() > value_max)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    put_field(r.value, r.value_length, value, value_max);
    r.reserved = {};
    r.key_type = static_cast<uint32_t>(*key_type);
    r.flags = flags_of(a, cardfs::secret_key_bits, r.flags);
    r.flags = cardfs::with_bit(r.flags, sensitive_bit.bit, a.is_true(CKA_SENSITIVE));
    return CKR_OK;
}

// Whether a listed object still stands for the stored record.
bool stands_for(const pkcs11_object& o, const secret_key_record& stored) {
    if (stored.in_use != cardfs::record_in_use) return false;
    secret_key_record rebuilt = stored;
    return fill_record(o, rebuilt) == CKR_OK && rebuilt == stored;
}

std::unique_ptr<pkcs11_object> object_of(const secret_key_entry& e) {
    std::unique_ptr<pkcs11_object> o = pkcs11_object::create(CKO_SECRET_KEY, {}, 0);
    if (o == nullptr) return nullptr;
    const secret_key_record& r = e.record;
    pkcs11_attribute_mgr& a = o->attributes();
    a.set(CKA_LABEL, at_most(r.label_bytes(), label_max));
    a.set(CKA_ID, at_most(r.id_bytes(), id_max));
    a.set_bool(CKA_TOKEN, true);
    a.set_ulong(CKA_KEY_TYPE, r.key_type);
    a.set_ulong(CKA_HW_FEATURE_TYPE, r.mechanism);
    set_flags(a, cardfs::secret_key_bits, r.flags);
    a.set_bool(CKA_SENSITIVE, cardfs::has_bit(r.flags, sensitive_bit.bit));
    // The record number, which also names the saved session-key slot of a generated key.
    a.set_ulong(CKA_SESSION_KEY_SLOT, e.index);
    if (r.value_length != 0) {
        a.set(CKA_VALUE, r.value_bytes());
        a.set_ulong(CKA_VALUE_LEN, r.value_len_word());
    }
    return o;
}

std::optional<uint32_t> index_of(const pkcs11_object& o) {
    const std::optional<CK_ULONG> index = o.attributes().ulong_value(CKA_SESSION_KEY_SLOT);
    if (!index || *index >= S::record_count) return std::nullopt;
    return static_cast<uint32_t>(*index);
}

constexpr record_file<secret_key_entry> secret_file{
    cardfs::secret_key_file.name, S::header_size,           S::record_size,
    S::record_count,             cardfs::decode_secret_key_record, cardfs::enumerate_secret_keys};

}  // namespace

void pkcs11_secret_object_manager::load(pkcs11_object_mgr& list) {
    load_in_line(list, secret_file,
                 record_rules<secret_key_entry>{CKO_SECRET_KEY, index_of, stands_for, nullptr,
                                                object_of});
}

CK_RV pkcs11_secret_object_manager::store(pkcs11_object& object, bool) {
    secret_key_record record;
    if (CK_RV rv = fill_record(object, record); rv != CKR_OK) return rv;

    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    uint32_t index = 0;
    if (const uint32_t rc = cardfs::allocate_secret_key(*device, record, index); rc != 0)
        return allocation_rv(*device, rc, secret_file);
    token_.invalidate_info();
    // The record keeps its own number, which loading gives back as CKA_SESSION_KEY_SLOT.
    if (index != 0) {
        record.in_use = cardfs::record_in_use;
        record.slot = index;
        if (const uint32_t rc = cardfs::update_secret_key(*device, index, record); rc != 0) {
            cardfs::delete_secret_key(*device, index);
            return device_rv(rc);
        }
    }
    object.attributes().set_ulong(CKA_SESSION_KEY_SLOT, index);
    if (record.value_length != 0) object.attributes().set_ulong(CKA_VALUE_LEN, record.value_length);
    return CKR_OK;
}

CK_RV pkcs11_secret_object_manager::update(pkcs11_object& object) {
    const std::optional<uint32_t> index = index_of(object);
    if (!index) return CKR_OBJECT_HANDLE_INVALID;
    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    secret_key_record record;
    if (const uint32_t rc = read_record(*device, secret_file, *index, record); rc != 0) return device_rv(rc);
    if (record.in_use != cardfs::record_in_use) return CKR_OBJECT_HANDLE_INVALID;
    if (CK_RV rv = fill_record(object, record); rv != CKR_OK) return rv;
    return device_rv(cardfs::update_secret_key(*device, *index, record));
}

CK_RV pkcs11_secret_object_manager::remove(pkcs11_object& object) {
    const std::optional<uint32_t> index = index_of(object);
    if (!index) return CKR_OK;
    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    // A record that no longer stands for the object (deleted, or reused by another process)
    // is left alone: the object is gone already.
    secret_key_record stored;
    if (const uint32_t rc = read_record(*device, secret_file, *index, stored); rc != 0) return device_rv(rc);
    if (!stands_for(object, stored)) return CKR_OK;
    return device_rv(cardfs::delete_secret_key(*device, *index));
}

CK_RV pkcs11_secret_object_manager::read_value(pkcs11_object&) {
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
