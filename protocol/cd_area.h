// The token's CD area: 2048-byte sectors numbered from 0, written ("WriteCDSectors") and read
// ("ReadCDSectors") in whole sectors, and its size (data object 010A, getdata.h). Host and
// card share these codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvesta::protocol {

inline constexpr size_t cd_sector_size = 2048;
// Sectors one command carries: as many whole sectors as one extended APDU holds with secure
// messaging's padding and MAC inside the reader link's 65535-byte frame.
inline constexpr uint32_t cd_max_sectors_per_command = 31;
// The largest command of the two, protected: header, extended Lc, the sector number, the
// sectors, padding and MAC; and the largest answer (sectors, padding, MAC, status word).
inline constexpr size_t cd_max_command_size =
    4 + 3 + 4 + cd_max_sectors_per_command * cd_sector_size + 32 + 3;
inline constexpr size_t cd_max_answer_size = cd_max_sectors_per_command * cd_sector_size + 32 + 2;
static_assert(cd_max_command_size <= 0xFFFF && cd_max_answer_size <= 0xFFFF);

// "WriteCDSectors" data: the first sector (4, big-endian), then 1..31 whole sectors.
struct cd_write_request {
    uint32_t first = 0;
    std::span<const uint8_t> sectors;  // a whole number of sectors

    uint32_t count() const noexcept {
        return static_cast<uint32_t>(sectors.size() / cd_sector_size);
    }
    std::vector<uint8_t> encode() const;
    // Nothing unless the data holds the sector number and 1..31 whole sectors.
    static std::optional<cd_write_request> decode(std::span<const uint8_t> in);
};

// "ReadCDSectors" data: the first sector (4) and the count (2, 1..31).
struct cd_read_request {
    uint32_t first = 0;
    uint16_t count = 0;

    std::vector<uint8_t> encode() const;
    // Nothing unless exactly 6 bytes with a count of 1..31.
    static std::optional<cd_read_request> decode(std::span<const uint8_t> in);
};

// Whether sectors first .. first+count-1 lie inside an area of `size` sectors (count >= 1).
constexpr bool cd_range_inside(uint64_t first, uint64_t count, uint64_t size) noexcept {
    return count >= 1 && first < size && count <= size - first;
}

}  // namespace halvesta::protocol
