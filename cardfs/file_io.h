// File procedures of the on-token layout: reading and writing files in 1024-byte pieces,
// creating named files, the directory selections the layout relies on, the cache-freshness
// bump and the card identifier.
//
// Every procedure takes a device the caller has checked and serialises, and returns 0, a
// result of the command layer (1-4, 0x8005) or the token's status word. Files are read and
// written by name, so the current directory decides which file a name means: the layout works
// with "mscp" current, and whatever selects elsewhere selects "mscp" again before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "device/device_base.h"

namespace halvesta::cardfs {

using device::device_base;

uint32_t select_path(device_base& device, std::span<const uint8_t> path);
inline uint32_t select_root(device_base& device) {
    return select_path(device, root_path);
}
inline uint32_t select_key_dir(device_base& device) {
    return select_path(device, key_dir_path);
}

// Reads `length` bytes from `offset` with "ReadBinary" pieces of at most 1024 bytes, stopping
// early at a piece shorter than asked (then `out` holds fewer bytes). The first failing piece
// ends the loop with its result. A range beyond 65535 gives 1 before anything is sent.
uint32_t read_range(device_base& device, std::string_view name, size_t offset, size_t length,
                    std::vector<uint8_t>& out);
// As read_range, but anything short of `out.size()` bytes is 3 (wrong length): for records.
uint32_t read_exact(device_base& device, std::string_view name, size_t offset,
                    std::span<uint8_t> out);
// The whole file of known length from offset 0.
inline uint32_t read_file(device_base& device, std::string_view name, size_t length,
                          std::vector<uint8_t>& out) {
    return read_range(device, name, 0, length, out);
}

// Writes `bytes` from `offset` with "UpdateBinary" pieces of at most 1024 bytes and the flag
// byte; the first failure ends the loop with its result.
uint32_t write_range(device_base& device, std::string_view name, size_t offset,
                     std::span<const uint8_t> bytes, uint8_t flag = 0);
inline uint32_t write_file(device_base& device, std::string_view name,
                           std::span<const uint8_t> bytes, uint8_t flag = 0) {
    return write_range(device, name, 0, bytes, flag);
}

// "CreateFile" of a binary file by name: identifier CRC-16 of the name, access bytes 1 and 2,
// third byte 0. A size above 65535 gives 1.
uint32_t create_named_file(device_base& device, std::string_view name, size_t size, uint8_t access1,
                           uint8_t access2);
inline uint32_t create_named_file(device_base& device, const tree_entry& f) {
    return create_named_file(device, f.name, f.size, f.access1, f.access2);
}

// The size of a file of the current directory ("SelectFile" by name).
uint32_t file_size(device_base& device, std::string_view name, size_t& size);

// "GetData" of the current directory's file list: the identifiers of its files.
uint32_t list_file_ids(device_base& device, std::vector<uint16_t>& ids);

// Bumps the "cardcf" counters (version 1; PIN, container and file counters one up) with "root"
// selected for it and "mscp" selected again afterwards. A failed read writes nothing.
uint32_t bump_cache_freshness(device_base& device);

// The fields of "cardid": the card identifier (the first 16 bytes) and the maker text (12 bytes
// at 18), each up to its first NUL. "root" is selected first (its failure is returned), the
// field read with one "ReadBinary" (a shorter answer gives a shorter text) and "mscp" selected
// again (its failure ignored: a factory token has none).
uint32_t read_card_id(device_base& device, std::string& id);
uint32_t read_maker(device_base& device, std::string& maker);
// Both fields with one "ReadBinary" (same selections as above).
uint32_t read_card_id_record(device_base& device, card_id_record& record);
// Whether a maker text read from "cardid" marks one of this system's tokens.
bool has_maker_mark(std::string_view maker) noexcept;

}  // namespace halvesta::cardfs
