// File commands: names, file kinds and structures, and the data of "CreateFile" and of the
// commands that name a file of the current directory ("ReadBinary", "UpdateBinary",
// "DeleteFile" by name).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace halvesta::protocol {

inline constexpr size_t max_file_name = 16;

inline constexpr uint8_t file_kind_directory = 0x00;
inline constexpr uint8_t file_kind_file = 0x01;

inline constexpr uint8_t structure_binary = 0x00;
inline constexpr uint8_t structure_data = 0x10;
inline constexpr uint8_t structure_public_key = 0x20;
inline constexpr uint8_t structure_private_key = 0x30;

// "CreateFile". A directory (21 bytes): kind 00, the access bytes for creating in it and for
// deleting it, the name (16 bytes, NUL-padded), the identifier. A file (27 bytes): kind 01,
// structure, three access bytes, byte 5, the name, the identifier, byte 24, the size.
struct create_request {
    static constexpr size_t directory_size = 21;
    static constexpr size_t file_size = 27;
    uint8_t kind = file_kind_file;
    uint8_t structure = structure_binary;       // files
    std::array<uint8_t, 3> access{};            // a directory uses the first two
    uint8_t byte5 = 0;                          // files
    std::array<uint8_t, max_file_name> name{};  // as sent; the card judges it
    uint16_t fid = 0;
    uint8_t byte24 = 0;  // files
    uint16_t size = 0;   // files

    bool is_directory() const noexcept { return kind == file_kind_directory; }
    std::vector<uint8_t> encode() const;
    // error::bad_length: no data, or not the length of its kind; error::bad_format: a file
    // kind other than 01.
    static result<create_request> decode(std::span<const uint8_t> in);
    bool operator==(const create_request&) const = default;
};

// A name as the file commands carry it: its length byte, then its characters.
struct named_file {
    std::string name;
    uint16_t offset = 0;         // "ReadBinary", "UpdateBinary"
    uint8_t flag = 0;            // "UpdateBinary"
    std::vector<uint8_t> bytes;  // "UpdateBinary"
    bool operator==(const named_file&) const = default;
};

// Encoders: empty when the name is empty or longer than max_file_name.
std::vector<uint8_t> encode_read_binary(std::string_view name, uint16_t offset);
std::vector<uint8_t> encode_update_binary(std::string_view name, uint16_t offset,
                                          std::span<const uint8_t> bytes, uint8_t flag);
std::vector<uint8_t> encode_delete_by_name(std::string_view name);

// Decoders: error::bad_length when the fields do not fill the data exactly (and, for
// "UpdateBinary", when no bytes follow the name); error::bad_format for a name length of 0 or
// more than max_file_name. The card judges the characters.
result<named_file> decode_read_binary(std::span<const uint8_t> in);
result<named_file> decode_update_binary(std::span<const uint8_t> in);
result<named_file> decode_delete_by_name(std::span<const uint8_t> in);

}  // namespace halvesta::protocol
