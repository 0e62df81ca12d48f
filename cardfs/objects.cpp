/*
 * Keeps two index files in the key directory, one for secret keys and one for data objects, each a
 * header with an allocation bitmap followed by fixed-size records at header_size + i ×
 * record_size. Allocation reads the header, takes the lowest clear bit, writes the record (and for
 * a data object creates and fills its value file) and only then sets the bit and rewrites the
 * header. Deletion zeroes the record first and clears the bit last. Enumeration decodes only
 * records whose bits are set. A data object's value is replaced by filling a file under the
 * record's other value name and then rewriting the record to name it.
 */
#include "cardfs/objects.h"

#include <algorithm>
#include <string>

#include "cardfs/file_io.h"
#include "cardfs/layout.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/results.h"

namespace halvesta::cardfs {

using vexaapi::result_bad_length;
using vexaapi::result_failed;
namespace S = secret_layout;
namespace D = data_layout;

namespace {

constexpr uint8_t delete_by_name_p2 = 0x01;

// Records follow the header back to back, so slot 3 starts at S::header_size + 3 × S::record_size.
constexpr size_t secret_offset(size_t i) noexcept {
    return S::header_size + i * S::record_size;
}
constexpr size_t data_offset(size_t i) noexcept {
    return D::header_size + i * D::record_size;
}

// ---- "keyObjects"

uint32_t create_secret_file(device_base& device) {
    // A creation failure returns before anything is written; otherwise the new file gets an
    // encoded default header, so the next header read finds something to decode.
    if (const uint32_t rc = create_named_file(device, secret_key_file); rc != 0) return rc;
    return write_range(device, secret_key_file.name, 0, encode_secret_key_header({}));
}

uint32_t read_secret_header(device_base& device, secret_key_header& h) {
    std::array<uint8_t, S::header_size> raw{};
    uint32_t rc = read_exact(device, secret_key_file.name, 0, raw);
    // A missing file is created and read once more; any error from that second read is returned.
    if (rc == status_not_found) {
        if (rc = create_secret_file(device); rc != 0) return rc;
        rc = read_exact(device, secret_key_file.name, 0, raw);
    }
    if (rc != 0) return rc;
    // Bytes that fail to decode give a default-constructed header rather than an error, so 0 is
    // returned whenever the read itself succeeded.
    h = decode_secret_key_header(raw).value_or(secret_key_header{});
    return 0;
}

uint32_t write_secret_header(device_base& device, const secret_key_header& h) {
    return write_range(device, secret_key_file.name, 0, encode_secret_key_header(h));
}

// ---- "ObjFileIdx"

uint32_t read_data_header(device_base& device, data_object_header& h) {
    std::array<uint8_t, D::header_size> raw{};
    // Unlike the secret header, a missing data file is not created here; the read error is
    // returned as is.
    if (const uint32_t rc = read_exact(device, data_object_file.name, 0, raw); rc != 0) return rc;
    h = decode_data_object_header(raw).value_or(data_object_header{});
    return 0;
}

uint32_t write_data_header(device_base& device, const data_object_header& h) {
    return write_range(device, data_object_file.name, 0, encode_data_object_header(h));
}

std::string value_file_of(const data_object_record& r) {
    return current_value_file(r);
}

void set_value_file(data_object_record& r, const std::string& name) {
    r.file_name = {};
    // The field is cleared first and at most size − 1 characters are copied, so a trailing zero
    // always remains and a longer name is cut short.
    std::copy_n(name.begin(), std::min(name.size(), r.file_name.size() - 1), r.file_name.begin());
}

uint32_t delete_named(device_base& device, const std::string& name) {
    const uint32_t rc = vexaapi::vexaapi_filemgr(device).delete_by_name(delete_by_name_p2, name);
    // A file already gone counts as deleted, so callers can delete names that may never have been
    // created.
    return rc == status_not_found ? 0 : rc;
}

// A fresh value file. A file left under the name by an interrupted allocation belongs to no
// object (its bit is clear): it is replaced, or the slot could never be used again.
uint32_t create_value_file(device_base& device, const data_object_record& r) {
    const std::string name = value_file_of(r);
    // When is_data_value_name_of rejects the name for the record's own index, result_failed is
    // returned and nothing is created.
    if (!is_data_value_name_of(name, r.index)) return result_failed;
    const uint8_t a1 = r.is_private() ? private_value_access1 : public_value_access1;
    const uint8_t a2 = r.is_private() ? private_value_access2 : public_value_access2;
    uint32_t rc = create_named_file(device, name, r.value_size, a1, a2);
    if (rc == status_exists) {
        if (rc = delete_named(device, name); rc != 0) return rc;
        rc = create_named_file(device, name, r.value_size, a1, a2);
    }
    return rc;
}

// Records 0..highest of a file, decoded for the slots whose bits are set.
template <class Entry, class Map, class Decode>
uint32_t read_entries(device_base& device, std::string_view file, const Map& map,
                      size_t header_size, size_t record_size, Decode decode,
                      std::vector<Entry>& out) {
    // With no bit set nothing is read and out is left as the caller passed it.
    const auto highest = map.highest_set();
    if (!highest) return 0;
    std::vector<uint8_t> bytes;
    // One read covers every slot up to the highest used one, free ones included: with bits 0 and 5
    // set, count is 6, 6 × record_size bytes are read from header_size, and only records 0 and 5
    // are decoded.
    const size_t count = *highest + 1;
    if (const uint32_t rc = read_range(device, file, header_size, count * record_size, bytes);
        rc != 0)
        return rc;
    // A short read, such as a file ending before the highest used record, is a length error rather
    // than a partial list.
    if (bytes.size() != count * record_size) return result_bad_length;
    for (size_t i = 0; i < count; ++i) {
        if (!map.test(i)) continue;
        auto record = decode(std::span<const uint8_t>(bytes).subspan(i * record_size, record_size));
        // A set bit over an undecodable record stops the enumeration; entries already pushed stay
        // in out.
        if (!record) return result_bad_length;
        out.push_back({static_cast<uint32_t>(i), *record});
    }
    return 0;
}

}  // namespace

uint32_t create_object_files(device_base& device) {
    if (const uint32_t rc = create_named_file(device, data_object_file); rc != 0) return rc;
    if (const uint32_t rc = write_data_header(device, {}); rc != 0) return rc;
    return create_secret_file(device);
}

uint32_t enumerate_secret_keys(device_base& device, std::vector<secret_key_entry>& out) {
    out.clear();
    // The enumerations select the key directory themselves; the other operations here rely on it
    // already being current.
    if (const uint32_t rc = select_key_dir(device); rc != 0) return rc;
    size_t size = 0;
    if (file_size(device, secret_key_file.name, size) == status_not_found) {
        if (const uint32_t rc = create_secret_file(device); rc != 0) return rc;
    }
    secret_key_header h;
    if (const uint32_t rc = read_secret_header(device, h); rc != 0) return rc;
    return read_entries(device, secret_key_file.name, h.map, S::header_size, S::record_size,
                        decode_secret_key_record, out);
}

uint32_t allocate_secret_key(device_base& device, secret_key_record record, uint32_t& index) {
    secret_key_header h;
    if (const uint32_t rc = read_secret_header(device, h); rc != 0) return rc;
    // lowest_clear makes freed slots reusable before higher ones; an empty result means every slot
    // is taken.
    const auto slot = h.map.lowest_clear();
    if (!slot) return result_failed;
    record.in_use = record_in_use;
    if (const uint32_t rc = write_range(device, secret_key_file.name, secret_offset(*slot),
                                        encode_secret_key_record(record));
        rc != 0)
        return rc;
    // The bit is set only after the record write succeeded; a failure before the header write
    // leaves the slot free.
    h.map.set(*slot);
    if (const uint32_t rc = write_secret_header(device, h); rc != 0) return rc;
    index = static_cast<uint32_t>(*slot);
    return 0;
}

uint32_t update_secret_key(device_base& device, uint32_t index, const secret_key_record& record) {
    // Only the index range is checked; the header is neither read nor changed.
    if (index >= S::record_count) return result_failed;
    return write_range(device, secret_key_file.name, secret_offset(index),
                       encode_secret_key_record(record));
}

uint32_t delete_secret_key(device_base& device, uint32_t index) {
    if (index >= S::record_count) return result_failed;
    secret_key_header h;
    if (const uint32_t rc = read_secret_header(device, h); rc != 0) return rc;
    // The record is zeroed first and the bit cleared last; if zeroing fails, the header is not
    // rewritten.
    const std::array<uint8_t, S::record_size> zero{};
    if (const uint32_t rc = write_range(device, secret_key_file.name, secret_offset(index), zero);
        rc != 0)
        return rc;
    h.map.reset(index);
    return write_secret_header(device, h);
}

uint32_t enumerate_data_objects(device_base& device, std::vector<data_object_entry>& out) {
    out.clear();
    if (const uint32_t rc = select_key_dir(device); rc != 0) return rc;
    size_t size = 0;
    file_size(device, data_object_file.name, size);
    data_object_header h;
    if (const uint32_t rc = read_data_header(device, h); rc != 0) return rc;
    return read_entries(device, data_object_file.name, h.map, D::header_size, D::record_size,
                        decode_data_object_record, out);
}

uint32_t allocate_data_object(device_base& device, data_object_record record,
                              std::span<const uint8_t> value, uint32_t& index) {
    // Checked before the header is read, so an oversized value writes nothing.
    if (value.size() > max_file_size) return result_failed;
    data_object_header h;
    if (const uint32_t rc = read_data_header(device, h); rc != 0) return rc;
    const auto slot = h.map.lowest_clear();
    if (!slot) return result_failed;
    record.in_use = record_in_use;
    // Index, size and value-file name are set here, overriding what the caller passed, and the
    // record is written before its value file exists.
    record.index = static_cast<uint32_t>(*slot);
    record.value_size = static_cast<uint32_t>(value.size());
    const std::string name = data_value_name(record.index, record.is_private());
    set_value_file(record, name);
    if (const uint32_t rc = write_range(device, data_object_file.name, data_offset(*slot),
                                        encode_data_object_record(record));
        rc != 0)
        return rc;
    // A second value file an interrupted change left behind belongs to no object any more.
    delete_named(device, data_value_alternate_name(record.index, record.is_private()));
    // If creating or filling the value file fails, the bit stays clear and a later allocation
    // reuses the slot, replacing the leftover file through create_value_file.
    if (const uint32_t rc = create_value_file(device, record); rc != 0) return rc;
    if (const uint32_t rc = write_file(device, name, value); rc != 0) return rc;
    h.map.set(*slot);
    if (const uint32_t rc = write_data_header(device, h); rc != 0) return rc;
    index = record.index;
    return 0;
}

uint32_t update_data_object(device_base& device, const data_object_record& record) {
    if (record.index >= D::record_count) return result_failed;
    return write_range(device, data_object_file.name, data_offset(record.index),
                       encode_data_object_record(record));
}

uint32_t delete_data_object(device_base& device, const data_object_record& record) {
    if (record.index >= D::record_count) return result_failed;
    data_object_header h;
    if (const uint32_t rc = read_data_header(device, h); rc != 0) return rc;
    const std::array<uint8_t, D::record_size> zero{};
    if (const uint32_t rc =
            write_range(device, data_object_file.name, data_offset(record.index), zero);
        rc != 0)
        return rc;
    // The value file, and the other name's file an interrupted change may have left; never a
    // file a record names outside its own names.
    const std::string current = value_file_of(record);
    if (is_data_value_name_of(current, record.index)) {
        // A failed deletion of the current file returns before the bit is cleared.
        if (const uint32_t rc = delete_named(device, current); rc != 0) return rc;
    }
    const std::string other = next_value_file(record);
    // Its result is ignored; a leftover under that name is deleted again when the slot is next
    // allocated.
    if (other != current) delete_named(device, other);
    h.map.reset(record.index);
    return write_data_header(device, h);
}

uint32_t read_data_object_value(device_base& device, const data_object_record& record,
                                std::vector<uint8_t>& value) {
    if (record.value_size > max_file_size) return result_bad_length;
    // On any read error the buffer is emptied, so no partial value is handed back.
    value.assign(record.value_size, 0);
    const uint32_t rc = read_exact(device, value_file_of(record), 0, value);
    if (rc != 0) value.clear();
    return rc;
}

uint32_t write_data_object_value(device_base& device, data_object_record& record,
                                 std::span<const uint8_t> value) {
    if (value.size() > max_file_size || record.index >= D::record_count) return result_failed;
    // The new value goes into a file of its own; the record still names the old one until the
    // new file is whole, and that switch is one write of the record. A token pulled (or full)
    // before it keeps the old value.
    data_object_record next = record;
    next.value_size = static_cast<uint32_t>(value.size());
    set_value_file(next, next_value_file(record));
    const std::string name = value_file_of(next);
    uint32_t rc = create_value_file(device, next);
    if (rc == 0) rc = write_file(device, name, value);
    // Each step runs only when the previous one returned 0, and the record rewrite is the switch,
    // so any failure leaves the stored record naming the old file.
    if (rc == 0) rc = update_data_object(device, next);
    if (rc != 0) {
        delete_named(device, name);
        return rc;
    }
    // The old file belongs to no record now; a failed deletion leaves it for the next change.
    const std::string old = value_file_of(record);
    if (old != name && is_data_value_name_of(old, record.index)) delete_named(device, old);
    // The caller's record changes only on success, so after a failure it still matches what is
    // stored.
    record = next;
    return 0;
}

}  // namespace halvesta::cardfs
