/*
 * Encodes and decodes the data fields of the CD-area write and read commands, checking sector
 * counts but not whether the range fits inside the area.
 */
#include "protocol/cd_area.h"

#include "protocol/bytes.h"

namespace halvesta::protocol {

std::vector<uint8_t> cd_write_request::encode() const {
    byte_builder b;
    b.u32be(first).bytes(sectors);
    return b.take();
}

std::optional<cd_write_request> cd_write_request::decode(std::span<const uint8_t> in) {
    byte_reader r(in);
    cd_write_request q;
    q.first = r.get_u32be();
    const size_t bytes = r.remaining();
    // E.g. 4 + 2 × 2048 bytes gives count 2; no sectors, a partial sector or more than 31 are
    // refused.
    if (!r.ok() || bytes == 0 || bytes % cd_sector_size != 0 ||
        bytes / cd_sector_size > cd_max_sectors_per_command)
        return std::nullopt;
    // The sectors view the input span, so the input must outlive the decoded request.
    q.sectors = r.get_bytes(bytes);
    return q;
}

std::vector<uint8_t> cd_read_request::encode() const {
    byte_builder b;
    b.u32be(first).u16be(count);
    return b.take();
}

std::optional<cd_read_request> cd_read_request::decode(std::span<const uint8_t> in) {
    byte_reader r(in);
    cd_read_request q;
    q.first = r.get_u32be();
    q.count = r.get_u16be();
    // done() requires exactly the 6 bytes, no more.
    if (!r.done() || q.count == 0 || q.count > cd_max_sectors_per_command) return std::nullopt;
    return q;
}

}  // namespace halvesta::protocol
