// Secret-key records ("keyObjects") and data-object records ("ObjFileIdx") with their value
// files, in "mscp". A record belongs to an object while its allocation bit is set: the bit is
// set only after the record (and a data object's value file) has been written, and cleared
// last when the object is deleted. Freed slots are reused lowest-first. The enumerations
// select "mscp" first; the others expect it current.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cardfs/object_records.h"
#include "device/device_base.h"

namespace halvesta::cardfs {

using device::device_base;

// Both index files with their headers and no records (after formatting).
uint32_t create_object_files(device_base& device);

struct secret_key_entry {
    uint32_t index = 0;
    secret_key_record record;
    bool operator==(const secret_key_entry&) const = default;
};

// The records whose bits are set. "keyObjects" is created (empty) when it is missing.
uint32_t enumerate_secret_keys(device_base& device, std::vector<secret_key_entry>& out);
// Stores the record (in-use word 1) in the lowest free slot; 1, with nothing written, when all
// sixteen are used.
uint32_t allocate_secret_key(device_base& device, secret_key_record record, uint32_t& index);
// Rewrites the record at its index (below 16, else 1).
uint32_t update_secret_key(device_base& device, uint32_t index, const secret_key_record& record);
uint32_t delete_secret_key(device_base& device, uint32_t index);

struct data_object_entry {
    uint32_t index = 0;
    data_object_record record;
    bool operator==(const data_object_entry&) const = default;
};

uint32_t enumerate_data_objects(device_base& device, std::vector<data_object_entry>& out);
// Stores the record in the lowest free slot (in-use 1, its index, the value's size, the value
// file's name "pri%02d" or "pub%02d" by the private flag), creates the value file and writes
// the value, then sets the bit. 1, with nothing written, when all 64 are used or the value is
// larger than a file can be.
uint32_t allocate_data_object(device_base& device, data_object_record record,
                              std::span<const uint8_t> value, uint32_t& index);
// Rewrites the record at its index field (below 64, else 1).
uint32_t update_data_object(device_base& device, const data_object_record& record);
// Zeroes the record, deletes the value file (a file already gone counts as deleted) and
// clears the bit.
uint32_t delete_data_object(device_base& device, const data_object_record& record);

uint32_t read_data_object_value(device_base& device, const data_object_record& record,
                                std::vector<uint8_t>& value);
// Writes a new value, together with the record's other fields as `record` holds them: the value
// goes into a fresh file under the record's other value name ("pri05" <-> "pri05n"), then the
// record is rewritten in one command to name it (and its size), then the old file is deleted.
// Until the switch the old value stays readable; on failure the new file is deleted again and
// the stored record is unchanged. `record` becomes the stored record.
uint32_t write_data_object_value(device_base& device, data_object_record& record,
                                 std::span<const uint8_t> value);

}  // namespace halvesta::cardfs
