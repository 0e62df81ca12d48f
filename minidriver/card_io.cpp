/*
 * Implements the token access of card_io.h on the device API. Selection is by absolute path, reads
 * and writes are split into io_piece chunks at 16-bit offsets, and two data-object readers decode
 * fixed-size blocks. Each read or write first checks that its whole byte range lies within the 64
 * KiB offset space, so the per-piece offsets never wrap when cast to 16 bits. Results pass through
 * unchanged, except for the local codes 1 (range out of bounds) and 3 (short or undecodable
 * answer).
 */
#include "minidriver/card_io.h"

#include <algorithm>
#include <array>

#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {
namespace {

// The paths are absolute from 3F00, so these selections work whatever directory was current. The
// key directory path is the root path plus one identifier.
constexpr std::array<uint8_t, 4> root_path{0x3F, 0x00, 0x20, 0x00};
constexpr std::array<uint8_t, 6> key_dir_path{0x3F, 0x00, 0x20, 0x00, 0x40, 0x00};
constexpr size_t max_offset = 0xFFFF;
constexpr uint32_t result_failed = 1;
constexpr uint32_t result_bad_length = 3;
// Data objects are read into a buffer this large, whatever the block's own size.
constexpr size_t data_buffer = 128;

// Written as a subtraction so that offset + length cannot overflow size_t. Example: offset 0xFF00
// allows up to 0x100 bytes, ending exactly at 0x10000. 0x101 bytes fail, as does any offset above
// 0xFFFF.
bool range_fits(size_t offset, size_t length) noexcept {
    return offset <= max_offset && length <= max_offset + 1 - offset;
}

}  // namespace

uint32_t select_root(device_base& device) {
    vexaapi::vexaapi_file_info info;
    return vexaapi::vexaapi_select_file_by_path(&device, root_path.data(), root_path.size(), &info);
}

uint32_t select_key_dir(device_base& device) {
    vexaapi::vexaapi_file_info info;
    return vexaapi::vexaapi_select_file_by_path(&device, key_dir_path.data(), key_dir_path.size(),
                                                &info);
}

// Example: a length of 2500 is asked for as 1024, 1024 and 452. Since offset + length ≤ 0x10000,
// offset + done always fits in 16 bits. On an error, out is cut back to the bytes gathered before
// it.
uint32_t read_file(device_base& device, const char* name, size_t offset, size_t length,
                   std::vector<uint8_t>& out) {
    out.clear();
    if (!range_fits(offset, length)) return result_failed;
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        const size_t ask = std::min(length - done, io_piece);
        // got goes in as the piece size and comes back as the number of bytes the token delivered.
        uint32_t got = static_cast<uint32_t>(ask);
        const uint32_t rc = vexaapi::vexaapi_read_file(&device, name,
                                                       static_cast<uint16_t>(offset + done),
                                                       static_cast<uint32_t>(ask),
                                                       out.data() + done, &got);
        if (rc != 0) {
            out.resize(done);
            return rc;
        }
        done += got;
        // A short piece is taken as the end of the file, so the call still succeeds with fewer
        // bytes.
        if (got < ask) break;
    }
    out.resize(done);
    return 0;
}

uint32_t read_exact(device_base& device, const char* name, size_t offset, std::span<uint8_t> out) {
    std::vector<uint8_t> bytes;
    if (const uint32_t rc = read_file(device, name, offset, out.size(), bytes); rc != 0) return rc;
    // A short read, which read_file treats as success, becomes result_bad_length here.
    if (bytes.size() != out.size()) return result_bad_length;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return 0;
}

uint32_t write_file(device_base& device, const char* name, size_t offset,
                    std::span<const uint8_t> bytes) {
    if (!range_fits(offset, bytes.size())) return result_failed;
    // Pieces are written in order, and a failure stops the loop at once. The pieces written before
    // it stay on the token.
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(bytes.size() - done, io_piece);
        const uint32_t rc = vexaapi::vexaapi_write_file(&device, name,
                                                        static_cast<uint16_t>(offset + done),
                                                        bytes.data() + done,
                                                        static_cast<uint32_t>(n), 0);
        if (rc != 0) return rc;
        done += n;
    }
    return 0;
}

uint32_t get_data(device_base& device, protocol::data_tag tag, std::span<uint8_t> out,
                  size_t& got) {
    // length is in-out: the capacity going in, the delivered byte count coming out. got stays 0 on
    // failure.
    uint32_t length = static_cast<uint32_t>(out.size());
    got = 0;
    const uint32_t rc =
        vexaapi::vexaapi_get_data(&device, static_cast<uint16_t>(tag), out.data(), &length);
    if (rc == 0) got = length;
    return rc;
}

uint32_t read_free_memory(device_base& device, uint32_t& free_bytes) {
    std::array<uint8_t, data_buffer> buffer{};
    size_t got = 0;
    if (const uint32_t rc = get_data(device, protocol::memory_block::tag, buffer, got); rc != 0)
        return rc;
    // Only the first min(got, block size) bytes reach decode, whatever the 128-byte buffer holds.
    // A block that does not decode from them is result_bad_length.
    const auto block = protocol::memory_block::decode(std::span(buffer).first(
        std::min(got, protocol::memory_block::size)));
    if (!block) return result_bad_length;
    free_bytes = block->free;
    return 0;
}

uint32_t read_pin_state(device_base& device, uint8_t& pin_state) {
    std::array<uint8_t, data_buffer> buffer{};
    size_t got = 0;
    if (const uint32_t rc = get_data(device, protocol::security_state_block::tag, buffer, got);
        rc != 0)
        return rc;
    const auto block = protocol::security_state_block::decode(std::span(buffer).first(
        std::min(got, protocol::security_state_block::size)));
    if (!block) return result_bad_length;
    pin_state = block->pin_state;
    return 0;
}

}  // namespace halvesta::minidriver
