// Records the device API fills from token answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/credentials.h"
#include "protocol/files.h"

namespace halvesta::vexaapi {

// "GetPINInfo" answer (protocol/credentials.h: 11 bytes).
struct vexaapi_pin_info {
    uint32_t id = 0;                    // credential identifier
    uint8_t counter = 0;                // byte 4
    uint8_t tries = 0;                  // byte 5: remaining tries
    std::array<uint8_t, 4> bytes6_9{};  // bytes 6 to 9, as the token sent them
    uint8_t must_change = 0;            // byte 10: non-zero while the PIN is still to be changed
};

inline constexpr size_t pin_info_size = protocol::pin_info_record::size;

// File kinds and structures of a "SelectFile" answer.
using protocol::file_kind_directory;
using protocol::structure_binary;
using protocol::structure_data;
using protocol::structure_private_key;
using protocol::structure_public_key;

inline constexpr size_t file_info_raw_size = 36;
using protocol::max_file_name;

// "SelectFile" answer. The converted fields are filled for the kind and structure at hand;
// `raw` keeps the answer's first bytes at their answer positions (access bytes and the other
// bytes passed on unchanged: 19-20, 24-26, 24-27, 30-35), zero beyond `raw_length`.
struct vexaapi_file_info {
    uint8_t kind = 0;                            // 0 directory, other values a file
    uint8_t structure = 0;                       // files only
    std::array<char, max_file_name + 1> name{};  // NUL-terminated
    uint16_t fid = 0;
    uint16_t size = 0;         // files
    uint32_t key_value32 = 0;  // key files: bytes 24-27
    uint16_t key_value16 = 0;  // key files: bytes 28-29
    std::array<uint8_t, file_info_raw_size> raw{};
    size_t raw_length = 0;

    bool is_directory() const noexcept { return kind == file_kind_directory; }
};

// Key size of the token's key-agreement public key block and the identity record limit.
inline constexpr size_t key_block_bytes = 144;
inline constexpr size_t identity_record_max = 512;

}  // namespace halvesta::vexaapi
