#pragma once
// The token reads the module makes outside the object store: data objects of a fixed length,
// the card application directory, and "cardid" (read in its directory, which is then left
// for the card application directory again).

#include <cstdint>
#include <span>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

// Token data objects.
inline constexpr uint16_t tag_token_info = 0x0101;  // 128 bytes
inline constexpr uint16_t tag_versions = 0x0102;    // 6 bytes
inline constexpr uint16_t tag_memory = 0x0103;      // 10 bytes
inline constexpr uint16_t tag_options = 0x0104;     // 4 bytes
inline constexpr uint16_t tag_security = 0x0108;    // 4 bytes

inline constexpr std::size_t token_info_size = 128;

// "cardid": the card identifier at 0 (16 bytes), the maker text at 18 (12 bytes).
inline constexpr uint16_t cardid_serial_offset = 0;
inline constexpr uint16_t cardid_serial_size = 16;
inline constexpr uint16_t cardid_maker_offset = 18;
inline constexpr uint16_t cardid_maker_size = 12;

// "GetData" of exactly out.size() bytes; a shorter or longer answer is result 3.
uint32_t get_data_exact(device::device_base* device, uint16_t tag, std::span<uint8_t> out);

// Selects the card application directory; 0 when it exists.
uint32_t select_app_dir(device::device_base* device);

// Reads out.size() bytes of "cardid" at `offset` into `out` (zero after what arrived).
uint32_t read_cardid(device::device_base* device, uint16_t offset, std::span<uint8_t> out);

}  // namespace halvesta::pkcs11
