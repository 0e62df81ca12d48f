// Token access shared by the entry points, over the minidriver build of the device API: the
// two directories every call starts from, whole-file reads and writes in pieces of at most
// 1024 bytes, and the data objects ("GetData") the entry points read. Results are the device
// API's (0, local codes, PC/SC codes, status words); results.h maps them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/device_base.h"
#include "protocol/getdata.h"

namespace halvesta::minidriver {

using device::device_base;

inline constexpr size_t io_piece = 1024;

// The minidriver root (3F00 2000) and "mscp" (3F00 2000 4000), selected by path.
uint32_t select_root(device_base& device);
uint32_t select_key_dir(device_base& device);

// Up to `length` bytes of the named file of the current directory from `offset`; a short
// piece ends the read (out then holds fewer bytes).
uint32_t read_file(device_base& device, const char* name, size_t offset, size_t length,
                   std::vector<uint8_t>& out);
// Exactly out.size() bytes, else 3.
uint32_t read_exact(device_base& device, const char* name, size_t offset, std::span<uint8_t> out);
uint32_t write_file(device_base& device, const char* name, size_t offset,
                    std::span<const uint8_t> bytes);

// A data object into `out` (capacity out.size()); *got the bytes the token sent.
uint32_t get_data(device_base& device, protocol::data_tag tag, std::span<uint8_t> out,
                  size_t& got);
// Free bytes of the token's memory ("GetData" memory block).
uint32_t read_free_memory(device_base& device, uint32_t& free_bytes);
// Byte 1 of the security state: bit 0 the user verified, bit 4 the administrator.
uint32_t read_pin_state(device_base& device, uint8_t& pin_state);

}  // namespace halvesta::minidriver
