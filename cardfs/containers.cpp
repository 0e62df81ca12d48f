/*
 * Manages the eight key containers on the card through two files: the container map file, whose
 * records hold the name, the valid flag and the key sizes, and "contInfo", which holds the
 * 566-byte container records. Single records are read and written at offset n times their size. A
 * missing contInfo is recreated from default records the first time any read or write needs it.
 * When a step changes both files, one is written before the other so that an interrupted run still
 * leaves a consistent meaning. load_containers reads the map and the records up to the highest
 * valid container, and repairs records that lack the magic.
 */
#include "cardfs/containers.h"

#include <algorithm>
#include <vector>

#include "cardfs/file_io.h"
#include "cardfs/layout.h"
#include "vexaapi/results.h"

namespace halvesta::cardfs {

using vexaapi::result_bad_length;
using vexaapi::result_failed;

namespace {

constexpr size_t record_offset(uint32_t n) noexcept {
    // Computed in size_t; for example, record 3 starts at 3 × 566 = 1698.
    return size_t{n} * container_layout::size;
}
constexpr size_t map_offset(uint32_t n) noexcept {
    return size_t{n} * cmap_layout::size;
}

bool valid_index(uint32_t n) noexcept {
    return n < container_count;
}

// Creates "contInfo" holding the given eight records.
uint32_t create_container_file(device_base& device,
                               std::span<const container_record, container_count> records) {
    // The file is created first and then filled in one write_file call with 8 × 566 = 4528 bytes.
    if (const uint32_t rc = create_named_file(device, container_file); rc != 0) return rc;
    std::vector<uint8_t> bytes;
    bytes.reserve(container_layout::file_size);
    for (const auto& r : records) {
        const auto raw = encode_container_record(r);
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    return write_file(device, container_file.name, bytes);
}

uint32_t create_default_container_file(device_base& device) {
    std::array<container_record, container_count> records;
    records.fill(default_container_record());
    return create_container_file(device, records);
}

uint32_t decode_records(std::span<const uint8_t> bytes, std::span<container_record> out) {
    // The byte count must be exactly the number of records times 566, or result_bad_length is
    // returned and no record is decoded.
    if (bytes.size() != out.size() * container_layout::size) return result_bad_length;
    for (size_t i = 0; i < out.size(); ++i) {
        auto r = decode_container_record(
            bytes.subspan(i * container_layout::size, container_layout::size));
        if (!r) return result_bad_length;
        out[i] = *r;
    }
    return 0;
}

uint32_t write_records(device_base& device, std::span<const container_record> records) {
    std::vector<uint8_t> bytes;
    for (const auto& r : records) {
        const auto raw = encode_container_record(r);
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    // Writes the given records from offset 0, so the span must start at record 0.
    return write_file(device, container_file.name, bytes);
}

// Record n as the first use of a key or certificate wants it: a default record when the
// magic is missing.
uint32_t read_record_for_use(device_base& device, uint32_t n, container_record& r) {
    if (const uint32_t rc = read_container_record(device, n, r); rc != 0) return rc;
    // A record whose magic is missing, including an all-zero deleted one, is replaced by the
    // default record.
    if (!r.has_magic()) r = default_container_record();
    return 0;
}

}  // namespace

uint32_t read_container_map(device_base& device, container_map& map) {
    std::array<uint8_t, cmap_layout::file_size> raw{};
    if (const uint32_t rc = read_exact(device, cmap_file.name, 0, raw); rc != 0) return rc;
    // Map contents that do not decode become an empty map, and the call still returns 0.
    map = decode_container_map(raw).value_or(container_map{});
    return 0;
}

uint32_t read_map_record(device_base& device, uint32_t n, container_map_record& r) {
    if (!valid_index(n)) return result_no_key_container;
    std::array<uint8_t, cmap_layout::size> raw{};
    if (const uint32_t rc = read_exact(device, cmap_file.name, map_offset(n), raw); rc != 0)
        return rc;
    r = decode_container_map_record(raw).value_or(container_map_record{});
    return 0;
}

uint32_t write_map_record(device_base& device, uint32_t n, const container_map_record& r) {
    if (!valid_index(n)) return result_no_key_container;
    return write_range(device, cmap_file.name, map_offset(n), encode_container_map_record(r));
}

uint32_t read_container_record(device_base& device, uint32_t n, container_record& r) {
    if (!valid_index(n)) return result_no_key_container;
    std::array<uint8_t, container_layout::size> raw{};
    uint32_t rc = read_exact(device, container_file.name, record_offset(n), raw);
    if (rc == status_not_found) {
        // A missing contInfo is created from eight default records and the read is retried once,
        // so a record of a missing file reads as the default record.
        if (rc = create_default_container_file(device); rc != 0) return rc;
        rc = read_exact(device, container_file.name, record_offset(n), raw);
    }
    if (rc != 0) return rc;
    r = decode_container_record(raw).value_or(container_record{});
    return 0;
}

uint32_t write_container_record(device_base& device, uint32_t n, const container_record& r) {
    if (!valid_index(n)) return result_no_key_container;
    const auto raw = encode_container_record(r);
    uint32_t rc = write_range(device, container_file.name, record_offset(n), raw);
    if (rc == status_not_found) {
        // Likewise, a missing file is first created with defaults and then the range is written,
        // so the other seven records become default records.
        if (rc = create_default_container_file(device); rc != 0) return rc;
        rc = write_range(device, container_file.name, record_offset(n), raw);
    }
    return rc;
}

uint32_t find_free_container(device_base& device, uint32_t& n) {
    container_map map;
    if (const uint32_t rc = read_container_map(device, map); rc != 0) return rc;
    const auto free =
        std::find_if(map.begin(), map.end(), [](const auto& r) { return r.is_free(); });
    // Returns 0 even when no entry is free; callers must compare n with no_free_container.
    n = free == map.end() ? no_free_container : static_cast<uint32_t>(free - map.begin());
    return 0;
}

uint32_t create_container(device_base& device, uint32_t n, std::string_view name) {
    if (!valid_index(n)) return result_no_key_container;
    container_map_record map;
    // The name is checked before anything is written, so a name set_name rejects leaves both files
    // unchanged.
    if (!map.set_name(name)) return result_failed;
    map.flags = cmap_flag_valid;
    if (const uint32_t rc = write_container_record(device, n, default_container_record()); rc != 0)
        return rc;
    return write_map_record(device, n, map);
}

uint32_t reserve_container(device_base& device, uint32_t n, std::string_view name) {
    if (!valid_index(n)) return result_no_key_container;
    container_map_record map;
    if (!map.set_name(name)) return result_failed;
    // A named map record with flags 0 is what record_key treats as reserved; mark_container_valid
    // completes it later.
    map.flags = 0;
    if (const uint32_t rc = write_container_record(device, n, default_container_record()); rc != 0)
        return rc;
    return write_map_record(device, n, map);
}

uint32_t mark_container_valid(device_base& device, uint32_t n) {
    container_map_record map;
    if (const uint32_t rc = read_map_record(device, n, map); rc != 0) return rc;
    if (map.is_valid()) return 0;
    // The valid bit is ORed in, so other flag bits stay; an already valid record causes no write.
    map.flags = static_cast<uint8_t>(map.flags | cmap_flag_valid);
    return write_map_record(device, n, map);
}

uint32_t delete_container(device_base& device, uint32_t n) {
    if (!valid_index(n)) return result_no_key_container;
    // The map record first: once it is free the container is gone, whatever follows.
    if (const uint32_t rc = write_map_record(device, n, container_map_record{}); rc != 0)
        return rc;
    // An all-zero record has no magic, so the next use of this slot replaces it with defaults.
    return write_container_record(device, n, container_record{});
}

uint32_t record_key(device_base& device, uint32_t n, uint32_t usage, uint32_t bits) {
    // key_files_of checks both the index and the usage, so an unknown container or usage is
    // rejected before any read.
    if (!key_files_of(n, usage)) return result_no_key_container;
    // Key sizes are stored as 16-bit values in the map; for example, 2048 fits, but 70000 returns
    // result_failed.
    if (bits > 0xFFFF) return result_failed;
    container_map_record map;
    if (const uint32_t rc = read_map_record(device, n, map); rc != 0) return rc;
    container_record record;
    if (const uint32_t rc = read_record_for_use(device, n, record); rc != 0) return rc;
    // A reserved container (a name, flags 0) stays reserved: its owner makes it valid once the
    // key's blocks are written too (mark_container_valid).
    const bool reserved = map.is_free() && !map.name_units().empty();
    if (!reserved) map.flags = static_cast<uint8_t>(map.flags | cmap_flag_valid);
    (usage == usage_signature ? map.signature_bits : map.exchange_bits) =
        static_cast<uint16_t>(bits);
    // The record is written back only to give a record without magic its default contents; the map
    // record follows it.
    if (const uint32_t rc = write_container_record(device, n, record); rc != 0) return rc;
    return write_map_record(device, n, map);
}

uint32_t remove_keys(device_base& device, uint32_t n, uint8_t mask) {
    if (!valid_index(n)) return result_no_key_container;
    container_map_record map;
    if (const uint32_t rc = read_map_record(device, n, map); rc != 0) return rc;
    container_record record;
    if (const uint32_t rc = read_container_record(device, n, record); rc != 0) return rc;
    // Only the public and private blocks of a selected half are cleared; its certificate block and
    // present byte stay as they were.
    if ((mask & remove_exchange_keys) != 0) {
        record.exchange.public_key = {};
        record.exchange.private_key = {};
        map.exchange_bits = 0;
    }
    if ((mask & remove_signature_keys) != 0) {
        record.signature.public_key = {};
        record.signature.private_key = {};
        map.signature_bits = 0;
    }
    // The map record first: a key whose size is gone is no key, whatever its blocks still say.
    if (const uint32_t rc = write_map_record(device, n, map); rc != 0) return rc;
    return write_container_record(device, n, record);
}

// Only ever sets present bytes to 1 for certificate files that exist and never clears one. The
// loop covers at most container_count records.
uint32_t mark_present_certificates(device_base& device, std::span<container_record> records) {
    std::vector<uint16_t> ids;
    if (const uint32_t rc = list_file_ids(device, ids); rc != 0) return rc;
    const auto& names = container_cert_file_ids();
    const auto present = [&](uint16_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    for (size_t n = 0; n < records.size() && n < container_count; ++n) {
        if (present(names.exchange[n])) records[n].exchange_cert_present = 1;
        if (present(names.signature[n])) records[n].signature_cert_present = 1;
    }
    return 0;
}

uint32_t load_containers(device_base& device, loaded_containers& out) {
    out = {};
    if (const uint32_t rc = select_key_dir(device); rc != 0) return rc;
    if (const uint32_t rc = read_container_map(device, out.map); rc != 0) return rc;
    // in_use counts the valid map entries; highest ends at the last valid index, for example 5
    // when entries 0 and 5 are valid.
    for (size_t i = 0; i < out.map.size(); ++i) {
        if (!out.map[i].is_valid()) continue;
        ++out.in_use;
        out.highest = i;
    }

    // At least one record is read; with highest 5, six records (3396 bytes) are read from offset
    // 0.
    const size_t count = out.highest + 1;
    const auto loaded = std::span(out.records).first(count);
    std::vector<uint8_t> bytes;
    uint32_t rc = read_range(device, container_file.name, 0, count * container_layout::size, bytes);
    if (rc == status_not_found) {
        // A missing contInfo is rebuilt in full: eight defaults, present bytes taken from the
        // certificate files found, then the file is created. The result of creating it is
        // returned.
        out.records.fill(default_container_record());
        if (rc = mark_present_certificates(device, out.records); rc != 0) return rc;
        return create_container_file(device, out.records);
    }
    if (rc != 0) return rc;
    if (rc = decode_records(bytes, loaded); rc != 0) return rc;

    // With no valid container, the decoded records are kept as they are and nothing is repaired.
    if (out.in_use == 0) return 0;
    bool replaced = false;
    for (auto& r : loaded) {
        // Any loaded record without the magic becomes a default record; the present bytes are then
        // marked again and all loaded records are written back, but only when at least one was
        // replaced.
        if (r.has_magic()) continue;
        r = default_container_record();
        replaced = true;
    }
    if (!replaced) return 0;
    if (rc = mark_present_certificates(device, loaded); rc != 0) return rc;
    return write_records(device, loaded);
}

}  // namespace halvesta::cardfs
