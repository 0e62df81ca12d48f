// Container procedures: "cmapfile" and "contInfo" kept in step for the eight key containers.
// A container is in use while its map record has the valid bit; it is free while the map
// record's flags byte is 0, whatever its "contInfo" record holds. All work in "mscp", which
// must be current, except load_containers, which selects it first.
//
// Container indexes above 7, and usages other than 1 (exchange) and 2 (signature), give
// result_no_key_container before anything is sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cardfs/container_record.h"
#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "device/device_base.h"

namespace halvesta::cardfs {

using device::device_base;

uint32_t read_container_map(device_base& device, container_map& map);
uint32_t read_map_record(device_base& device, uint32_t n, container_map_record& r);
uint32_t write_map_record(device_base& device, uint32_t n, const container_map_record& r);

// Reads record n; a missing "contInfo" is created first with eight default records.
uint32_t read_container_record(device_base& device, uint32_t n, container_record& r);
// Writes record n; a missing "contInfo" is created first as for reading.
uint32_t write_container_record(device_base& device, uint32_t n, const container_record& r);

// The first map record whose flags byte is 0; no_free_container when there is none.
uint32_t find_free_container(device_base& device, uint32_t& n);

// A default "contInfo" record, and a map record with the valid bit and the name (at most 39
// characters, else 1 before anything is written).
uint32_t create_container(device_base& device, uint32_t n, std::string_view name);
// As create_container, but the map record keeps the flags byte 0: the container is taken only
// once the first key or certificate is recorded in it (record_key, mark_container_valid), so
// a piece of work cut short leaves no empty container behind.
uint32_t reserve_container(device_base& device, uint32_t n, std::string_view name);
// Sets the valid bit of map record n (one write; nothing when it is set).
uint32_t mark_container_valid(device_base& device, uint32_t n);
// Zeroes both records of container n.
uint32_t delete_container(device_base& device, uint32_t n);
// Marks container n valid with a key of `bits` for the usage; a record without the magic is
// replaced by a default record first. A reserved container (map record with a name and flags
// 0) gets the key size but stays reserved.
uint32_t record_key(device_base& device, uint32_t n, uint32_t usage, uint32_t bits);

inline constexpr uint8_t remove_exchange_keys = 0x01;
inline constexpr uint8_t remove_signature_keys = 0x02;
// Clears the public and private blocks and the key size of each half the mask names; the
// identifiers, certificate bytes and certificate blocks stay.
uint32_t remove_keys(device_base& device, uint32_t n, uint8_t mask);

struct loaded_containers {
    container_map map{};
    std::array<container_record, container_count> records{};  // records 0..highest as read
    size_t in_use = 0;                                        // map records with the valid bit
    size_t highest = 0;                                       // highest index in use (0 when none)
    bool operator==(const loaded_containers&) const = default;
};

// Reads "cmapfile" and the "contInfo" records 0..highest. A missing "contInfo" is created
// with default records whose certificate bytes follow the certificate files present; when a
// container is in use, records without the magic are replaced by default records (certificate
// bytes set again) and written back.
uint32_t load_containers(device_base& device, loaded_containers& out);

// Sets the certificate-present bytes of records[0..] from the container certificate files
// among the current directory's files ("GetData" file list).
uint32_t mark_present_certificates(device_base& device, std::span<container_record> records);

}  // namespace halvesta::cardfs
