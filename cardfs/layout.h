// The token's file tree as data: directories and files with their identifiers, sizes and
// access bytes, the key-file numbering of the containers, and the names of the files this
// system creates by name (identifier = CRC-16/KERMIT of the name).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/crc16.h"

namespace halvesta::cardfs {

// Results of this layer beside those of the command layer (0, 1-4, 0x8005, status words).
inline constexpr uint32_t result_no_key_container = 0x80100030;  // SCARD_E_NO_KEY_CONTAINER
inline constexpr uint32_t no_free_container = 0xFFFFFFFF;

inline constexpr uint16_t status_not_found = 0x6A82;
inline constexpr uint16_t status_exists = 0x6A89;

// Largest file the token can hold ("CreateFile" carries a 16-bit size).
inline constexpr size_t max_file_size = 0xFFFF;
// Every "ReadBinary" and "UpdateBinary" of a whole-file loop moves at most this many bytes.
inline constexpr size_t io_chunk = 1024;

inline constexpr uint16_t mf_id = 0x3F00;
inline constexpr uint16_t root_id = 0x2000;
inline constexpr uint16_t key_dir_id = 0x4000;
inline constexpr std::array<uint8_t, 4> root_path{0x3F, 0x00, 0x20, 0x00};
inline constexpr std::array<uint8_t, 6> key_dir_path{0x3F, 0x00, 0x20, 0x00, 0x40, 0x00};

// A file or directory the formatting or the first use creates.
struct tree_entry {
    std::string_view name;
    uint16_t id;  // named files: file_id_of(name)
    uint16_t size;
    uint8_t access1;
    uint8_t access2;
    uint8_t access3;
};

inline constexpr tree_entry root_dir{"root", root_id, 0, 0x11, 0x11, 0x00};
inline constexpr tree_entry key_dir{"mscp", key_dir_id, 0, 0xFF, 0x11, 0x00};
inline constexpr tree_entry card_id_file{"cardid", 0x2001, 32, 0xFF, 0x10, 0x00};
inline constexpr tree_entry cache_file{"cardcf", 0x2002, 16, 0xFF, 0x11, 0x00};
inline constexpr tree_entry apps_file{"cardapps", 0x2003, 16, 0xFF, 0x10, 0x00};
inline constexpr tree_entry cmap_file{"cmapfile", 0x4001, 688, 0xFF, 0x11, 0x00};
inline constexpr tree_entry container_file{
    "contInfo", protocol::file_id_of("contInfo"), 4528, 0xFF, 0x11, 0x00};
inline constexpr tree_entry secret_key_file{
    "keyObjects", protocol::file_id_of("keyObjects"), 3008, 0xFF, 0xFF, 0x00};
inline constexpr tree_entry data_object_file{
    "ObjFileIdx", protocol::file_id_of("ObjFileIdx"), 11876, 0xFF, 0xFF, 0x00};

static_assert(container_file.id == 0x32A6 && secret_key_file.id == 0xD09A &&
              data_object_file.id == 0xF87E);

// Access bytes of the other files.
inline constexpr uint8_t cert_access1 = 0xFF, cert_access2 = 0x11;
inline constexpr uint8_t private_value_access1 = 0x11, private_value_access2 = 0x11;
inline constexpr uint8_t public_value_access1 = 0xFF, public_value_access2 = 0xFF;

// ---- Key containers and their key files

inline constexpr size_t container_count = 8;
inline constexpr uint32_t usage_exchange = 1;   // AT_KEYEXCHANGE
inline constexpr uint32_t usage_signature = 2;  // AT_SIGNATURE

struct key_file_ids {
    uint16_t public_id;
    uint16_t private_id;
};

// Key files are created without a name and with size 0.
inline constexpr uint8_t public_key_access[3] = {0xFF, 0x11, 0x11};
inline constexpr uint8_t private_key_access[3] = {0x00, 0x11, 0x11};

// The key files of container n (0-7) and usage 1 or 2; nothing for anything else.
constexpr std::optional<key_file_ids> key_files_of(uint32_t n, uint32_t usage) noexcept {
    if (n >= container_count) return std::nullopt;
    const auto id = [n](uint32_t base) { return static_cast<uint16_t>(base + n); };
    if (usage == usage_exchange) return key_file_ids{id(0x4100), id(0x4200)};
    if (usage == usage_signature) return key_file_ids{id(0x4400), id(0x4500)};
    return std::nullopt;
}

// Key algorithm by key size in bits: 256 P-256, 521 P-521, 1024 and 2048 RSA; 0 for any other.
uint32_t algorithm_of_size(uint32_t bits) noexcept;

// ---- Names of files created by number

inline constexpr size_t standalone_cert_count = 10;
inline constexpr size_t secret_key_count = 16;
inline constexpr size_t data_object_count = 64;

// "ksc" (signature) or "kxc" (exchange) and the container in two digits; empty for a bad usage
// or index.
std::string container_cert_name(uint32_t n, uint32_t usage);
std::string standalone_cert_name(uint32_t number);             // "cert%02d"
std::string data_value_name(uint32_t index, bool is_private);  // "pri%02d" / "pub%02d"
// The second value file name of a data object ("pri%02dn" / "pub%02dn"): a new value is written
// under the name the record does not hold, then the record is switched to it.
std::string data_value_alternate_name(uint32_t index, bool is_private);
// Whether `name` is one of the four value file names of the index (either privacy, either name).
bool is_data_value_name_of(std::string_view name, uint32_t index);

// Identifiers of the sixteen container certificate names, computed at compile time.
struct container_cert_ids {
    std::array<uint16_t, container_count> signature;
    std::array<uint16_t, container_count> exchange;
};
const container_cert_ids& container_cert_file_ids() noexcept;

}  // namespace halvesta::cardfs
