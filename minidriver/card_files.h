// Token procedures of the file and container entry points, over card_io.h: selecting a
// minidriver directory, the file list, the access bytes of a "SelectFile" answer, and the
// container records of "cmapfile" and "contInfo" (record codecs from cardfs/). Results are
// the device API's; results.h maps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cardfs/container_record.h"
#include "cardfs/minidriver_records.h"
#include "device/device_base.h"
#include "minidriver/container_edit.h"
#include "minidriver/file_names.h"
#include "vexaapi/types.h"

namespace halvesta::minidriver {

using device::device_base;
using vexaapi::vexaapi_file_info;

inline constexpr uint32_t key_containers = 8;

// The root, then, for a named directory, the directory of that name (as given).
uint32_t select_dir(device_base& d, const char* dir);
// The named file of the current directory; a directory of that name is not found.
uint32_t select_file(device_base& d, const char* name, vexaapi_file_info& info);

// The identifiers of the current directory's files.
uint32_t read_file_ids(device_base& d, std::vector<uint16_t>& ids);

// The (read, write) access bytes of a selected file by its structure; nothing for a structure
// without them.
struct file_access_bytes_of {
    uint8_t read = 0;
    uint8_t write = 0;
};
std::optional<file_access_bytes_of> access_bytes_of(const vexaapi_file_info& info) noexcept;
// A selected directory's second access byte (the condition for deleting it).
uint8_t dir_delete_byte(const vexaapi_file_info& info) noexcept;

// ---- Containers ("mscp" current)

uint32_t read_container_map(device_base& d, cardfs::container_map& map);
uint32_t write_container_map(device_base& d, const cardfs::container_map& map);
// Record n of "contInfo"; a missing "contInfo" is first created with eight default records.
uint32_t read_container_record(device_base& d, uint32_t n, cardfs::container_record& r);
uint32_t write_container_record(device_base& d, uint32_t n, const cardfs::container_record& r);

// "mscp" selected, then what container n's two records say.
uint32_t read_container(device_base& d, uint32_t n, container_view& view);
// For the private-key operations: the key sizes from the map record; the key type follows from
// the size (256 and 521 bits are elliptic-curve keys, 1024 and 2048 RSA), so "contInfo" is
// read only for a key of another size.
uint32_t read_container_keys(device_base& d, uint32_t n, container_view& view);

// The certificate-present byte of the container a certificate file names, set or cleared
// ("mscp" current); a record already right is not written.
uint32_t update_cert_flag(device_base& d, const cert_file_ref& ref, bool present);

}  // namespace halvesta::minidriver
