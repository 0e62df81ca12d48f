#include "pkcs11/objects/data_objects.h"

#include "cardfs/file_io.h"
#include "cardfs/objects.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/object_mgr.h"
#include "pkcs11/objects/record_fields.h"
#include "pkcs11/objects/store_device.h"
#include "vexaapi/results.h"

#include <algorithm>
#include <string>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

namespace D = cardfs::data_layout;
using cardfs::data_object_entry;
using cardfs::data_object_record;

constexpr std::size_t label_max = D::label_size;
constexpr std::size_t application_max = D::application_size;
constexpr std::size_t object_id_max = D::object_id_size;

// The value file of a stored record: the name it keeps, or the one its index and privacy give.
std::string value_file_of(const data_object_record& r) {
    std::string name = r.value_file();
    return name.empty() ? cardfs::data_value_name(r.index, r.is_private()) : name;
}

// The object's fields over `r` (which keeps its index, size, name and the flag bits the
// object does not carry). CKR_ATTRIBUTE_VALUE_INVALID when a value does not fit its field.
CK_RV fill_record(const pkcs11_object& o, data_object_record& r) {
    const pkcs11_attribute_mgr& a = o.attributes();
    if (!put_field(r.label, r.label_length, a.bytes(CKA_LABEL), label_max) ||
        !put_field(r.application, r.application_length, a.bytes(CKA_APPLICATION),
                   application_max) ||
        !put_field(r.object_id, r.object_id_length, a.bytes(CKA_OBJECT_ID), object_id_max))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    r.flags = flags_of(a, cardfs::data_object_bits, r.flags);
    return CKR_OK;
}

// Whether a listed object still stands for the stored record: every field it is written from
// is the same. The value file's name is not one of them: a value change switches the record
// between its two names (see load).
bool stands_for(const pkcs11_object& o, const data_object_record& stored) {
    const pkcs11_attribute_mgr& a = o.attributes();
    const auto same = [](std::span<const uint8_t> x, std::span<const uint8_t> y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    };
    return stored.in_use == cardfs::record_in_use &&
           a.ulong_value(CKA_VALUE_LEN) == CK_ULONG{stored.value_size} &&
           same(a.bytes(CKA_LABEL), stored.label_bytes()) &&
           same(a.bytes(CKA_APPLICATION), stored.application_bytes()) &&
           same(a.bytes(CKA_OBJECT_ID), stored.object_id_bytes()) &&
           table_bits(cardfs::data_object_bits, flags_of(a, cardfs::data_object_bits, 0)) ==
               table_bits(cardfs::data_object_bits, stored.flags);
}

std::unique_ptr<pkcs11_object> object_of(const data_object_entry& e) {
    std::unique_ptr<pkcs11_object> o = pkcs11_object::create(CKO_DATA, {}, 0);
    if (o == nullptr) return nullptr;
    const data_object_record& r = e.record;
    pkcs11_attribute_mgr& a = o->attributes();
    a.set(CKA_LABEL, at_most(r.label_bytes(), label_max));
    set_flags(a, cardfs::data_object_bits, r.flags);
    a.set_bool(CKA_TOKEN, true);
    a.set(CKA_APPLICATION, at_most(r.application_bytes(), application_max));
    a.set(CKA_OBJECT_ID, at_most(r.object_id_bytes(), object_id_max));
    a.set_ulong(CKA_VALUE_LEN, r.value_size);
    a.set_ulong(CKA_DATA_OBJECT_INDEX, e.index);
    a.set(CKA_OBJECT_FILE_NAME, value_file_of(r));
    // The value is read when first needed; until then the object has none.
    if (r.value_size != 0) a.remove(CKA_VALUE);
    return o;
}

std::optional<uint32_t> index_of(const pkcs11_object& o) {
    const std::optional<CK_ULONG> index = o.attributes().ulong_value(CKA_DATA_OBJECT_INDEX);
    if (!index || *index >= D::record_count) return std::nullopt;
    return static_cast<uint32_t>(*index);
}

constexpr record_file<data_object_entry> data_file{
    cardfs::data_object_file.name, D::header_size,           D::record_size,
    D::record_count,              cardfs::decode_data_object_record, cardfs::enumerate_data_objects};

// A kept object's value file follows its record; its value is read again when next needed, as
// another process may have rewritten it.
void keep_current(pkcs11_object& o, const data_object_record& r) {
    o.attributes().set(CKA_OBJECT_FILE_NAME, value_file_of(r));
    if (r.value_size != 0) o.attributes().remove(CKA_VALUE);
}

}  // namespace

void pkcs11_data_object_manager::load(pkcs11_object_mgr& list) {
    load_in_line(list, data_file,
                 record_rules<data_object_entry>{CKO_DATA, index_of, stands_for, keep_current,
                                                 object_of});
}

CK_RV pkcs11_data_object_manager::store(pkcs11_object& object, bool) {
    pkcs11_attribute_mgr& a = object.attributes();
    // A copy of a stored object whose value was never read takes it from the original's file.
    if (!a.has(CKA_VALUE) && a.ulong_value(CKA_VALUE_LEN).value_or(0) != 0) {
        if (CK_RV rv = read_value(object); rv != CKR_OK) return rv;
    }
    const std::span<const uint8_t> value = a.bytes(CKA_VALUE);
    if (value.size() > cardfs::max_file_size) return CKR_ATTRIBUTE_VALUE_INVALID;
    data_object_record record;
    if (CK_RV rv = fill_record(object, record); rv != CKR_OK) return rv;

    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    uint32_t index = 0;
    const uint32_t rc = cardfs::allocate_data_object(*device, record, value, index);
    token_.invalidate_info();
    if (rc != 0) return allocation_rv(*device, rc, data_file);

    a.set_ulong(CKA_VALUE_LEN, ck_ulong(value.size()));
    a.set(CKA_OBJECT_FILE_NAME, cardfs::data_value_name(index, object.is_private()));
    a.set_ulong(CKA_DATA_OBJECT_INDEX, index);
    return CKR_OK;
}

CK_RV pkcs11_data_object_manager::update(pkcs11_object& object) {
    const std::optional<uint32_t> index = index_of(object);
    if (!index) return CKR_OBJECT_HANDLE_INVALID;
    pkcs11_attribute_mgr& a = object.attributes();
    // No value: it was never read, so it did not change.
    const bool new_value = a.has(CKA_VALUE);
    const std::span<const uint8_t> value = a.bytes(CKA_VALUE);
    if (value.size() > cardfs::max_file_size) return CKR_ATTRIBUTE_VALUE_INVALID;

    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    data_object_record stored;
    if (const uint32_t rc = read_record(*device, data_file, *index, stored); rc != 0) return device_rv(rc);
    if (stored.in_use != cardfs::record_in_use || stored.index != *index)
        return CKR_OBJECT_HANDLE_INVALID;

    // The index entry is written again too, so that a changed label or application is kept.
    // A new value (or a change of privacy, which the value file's name and access follow) goes
    // into a fresh file that the entry is switched to, with the other fields, in one write.
    data_object_record record = stored;
    if (CK_RV rv = fill_record(object, record); rv != CKR_OK) return rv;
    token_.invalidate_info();
    if (new_value || record.is_private() != stored.is_private()) {
        std::vector<uint8_t> kept;
        if (!new_value) {
            if (const uint32_t rc = cardfs::read_data_object_value(*device, stored, kept); rc != 0)
                return device_rv(rc);
        }
        const std::span<const uint8_t> written = new_value ? value : std::span<const uint8_t>(kept);
        if (const uint32_t rc = cardfs::write_data_object_value(*device, record, written); rc != 0)
            return device_rv(rc);
        a.set_ulong(CKA_VALUE_LEN, ck_ulong(written.size()));
        a.set(CKA_OBJECT_FILE_NAME, value_file_of(record));
    } else if (!(record == stored)) {
        if (const uint32_t rc = cardfs::update_data_object(*device, record); rc != 0)
            return device_rv(rc);
    }
    return CKR_OK;
}

CK_RV pkcs11_data_object_manager::remove(pkcs11_object& object) {
    const std::optional<uint32_t> index = index_of(object);
    if (!index) return CKR_OK;
    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    // A record that no longer stands for the object (deleted, or reused by another process)
    // is left alone: the object is gone already.
    data_object_record stored;
    if (const uint32_t rc = read_record(*device, data_file, *index, stored); rc != 0) return device_rv(rc);
    if (stored.index != *index || !stands_for(object, stored)) return CKR_OK;
    const uint32_t rc = cardfs::delete_data_object(*device, stored);
    token_.invalidate_info();
    return device_rv(rc);
}

CK_RV pkcs11_data_object_manager::read_value(pkcs11_object& object) {
    pkcs11_attribute_mgr& a = object.attributes();
    if (!a.bytes(CKA_VALUE).empty()) return CKR_OK;
    const std::optional<uint32_t> index = index_of(object);
    const CK_ULONG length = a.ulong_value(CKA_VALUE_LEN).value_or(0);
    if (!index || length == 0) return CKR_OK;
    if (length > cardfs::max_file_size) return CKR_DEVICE_ERROR;

    device::device_base* device = nullptr;
    if (CK_RV rv = open_key_dir(device); rv != CKR_OK) return rv;
    // Another process may have deleted the object since it was listed, and its entry may hold
    // another object now: a value is only ever read for the record the object stands for.
    data_object_record record;
    if (const uint32_t rc = read_record(*device, data_file, *index, record); rc != 0) return device_rv(rc);
    if (record.index != *index || !stands_for(object, record)) return CKR_OBJECT_HANDLE_INVALID;
    std::vector<uint8_t> value;
    if (const uint32_t rc = cardfs::read_data_object_value(*device, record, value); rc != 0)
        return device_rv(rc);
    a.set(CKA_VALUE, value);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
