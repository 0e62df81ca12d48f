/*
 * Turns a token answer, meaning a status word plus its data, into an operation result and typed
 * outputs. Every parser returns a status other than status_ok unchanged, checks the data length
 * against a fixed layout, and then reads the fields in order with byte_reader. All checks come
 * before any output is assigned, so outputs change only when the result is result_ok. The file_min
 * table and read_pin_info are shared by the file-information and PIN parsers.
 */
#include "vexaapi/answers.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/credentials.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

using protocol::byte_reader;

// The 4 header bytes come before the key block, so the answer needs at least their sum.
constexpr size_t key_answer_min = 4 + key_block_bytes;
// Covers the 32-bit algorithm and the two single bytes that follow it.
constexpr size_t public_key_header = 6;
constexpr size_t result_header = 4;

// Minimum answer length of each file form; 0 for a structure without a parser.
constexpr size_t directory_min = 21;
// The structure byte is read by index before the sequential read, so the minimum length for that
// structure is known before any field is parsed.
constexpr size_t file_structure_at = 23;

// A return of 0 makes parse_file_info reject the answer as result_unknown_form. For example, a
// 26-byte answer for structure_binary is below 27 and is rejected the same way.
constexpr size_t file_min(uint8_t structure) noexcept {
    switch (structure) {
        case structure_binary: return 27;
        case structure_data: return 28;
        case structure_public_key:
        case structure_private_key: return 36;
        default: return 0;
    }
}

// The caller must make sure `to` is at least as long as `from`. Bytes of `to` past from.size()
// keep their old contents.
void copy_to(std::span<const uint8_t> from, std::span<uint8_t> to) noexcept {
    std::copy(from.begin(), from.end(), to.begin());
}

}  // namespace

// Any non-OK status passes through widened to 32 bits. For example, 0x6982 is returned as 0x6982.
uint32_t status_result(uint16_t sw) noexcept {
    return sw == status_ok ? result_ok : sw;
}

uint32_t parse_status_only(const answer_view& a) noexcept {
    return status_result(a.sw);
}

// Empty data succeeds and sets length to 0. `length` is written only on success.
uint32_t parse_copy_out(const answer_view& a, std::span<uint8_t> out, size_t& length,
                        uint32_t too_small) noexcept {
    if (a.sw != status_ok) return a.sw;
    if (a.data.size() > out.size()) return too_small;
    copy_to(a.data, out);
    length = a.data.size();
    return result_ok;
}

uint32_t parse_exact(const answer_view& a, std::span<uint8_t> out) noexcept {
    if (a.sw != status_ok) return a.sw;
    // Both short and long data are rejected. With an 8-byte `out`, 7 or 9 bytes give
    // result_bad_length.
    if (a.data.size() != out.size()) return result_bad_length;
    copy_to(a.data, out);
    return result_ok;
}

uint32_t parse_key_block(const answer_view& a, std::array<uint8_t, 4>& head,
                         std::array<uint8_t, key_block_bytes>& block) noexcept {
    if (a.sw != status_ok) return a.sw;
    // Bytes after the key block are accepted and ignored.
    if (a.data.size() < key_answer_min) return result_bad_length;
    byte_reader r(a.data);
    head = r.get_array<4>();
    block = r.get_array<key_block_bytes>();
    return result_ok;
}

namespace {

// Always consumes pin_info_size bytes. If decoding fails, a default-constructed record supplies
// the fields, so no error is reported from here.
vexaapi_pin_info read_pin_info(byte_reader& r) noexcept {
    const auto record = protocol::pin_info_record::decode(r.get_bytes(pin_info_size))
                            .value_or(protocol::pin_info_record{});
    vexaapi_pin_info info;
    info.id = record.id;
    // The list parser reports this max_tries value as the record's counter.
    info.counter = record.max_tries;
    info.tries = record.tries;
    info.bytes6_9 = {record.kind, record.state_bit, record.access1, record.access2};
    info.must_change = record.must_change;
    return info;
}

}  // namespace

uint32_t parse_pin_info(const answer_view& a, vexaapi_pin_info& info) noexcept {
    if (a.sw != status_ok) return a.sw;
    // Bytes beyond the first record are ignored.
    if (a.data.size() < pin_info_size) return result_bad_length;
    byte_reader r(a.data);
    info = read_pin_info(r);
    return result_ok;
}

uint32_t parse_pin_info_list(const answer_view& a, std::span<uint32_t> ids,
                             std::span<uint8_t> counters, uint32_t& count) noexcept {
    if (a.sw != status_ok) return a.sw;
    // With 11-byte records, 22 bytes give two records and 23 bytes fail. Empty data gives zero
    // records and result_ok.
    if (a.data.size() % pin_info_size != 0) return result_bad_length;
    const size_t records = a.data.size() / pin_info_size;
    // This is checked before the loop, so on failure neither array is touched.
    if (records > ids.size() || records > counters.size()) return result_bad_length;
    byte_reader r(a.data);
    for (size_t i = 0; i < records; ++i) {
        const vexaapi_pin_info info = read_pin_info(r);
        ids[i] = info.id;
        counters[i] = info.counter;
    }
    count = static_cast<uint32_t>(records);
    return result_ok;
}

uint32_t parse_file_info(const answer_view& a, vexaapi_file_info& info) noexcept {
    if (a.sw != status_ok) return a.sw;
    const auto d = a.data;
    // Empty data is reported as an unknown form, not as a bad length.
    if (d.empty()) return result_unknown_form;
    vexaapi_file_info out;
    out.kind = d[0];
    if (out.is_directory()) {
        if (d.size() < directory_min) return result_unknown_form;
    } else {
        // Uses <= because index file_structure_at itself must exist.
        if (d.size() <= file_structure_at) return result_unknown_form;
        out.structure = d[file_structure_at];
        const size_t min = file_min(out.structure);
        if (min == 0 || d.size() < min) return result_unknown_form;
    }
    byte_reader r(d);
    // Skips the kind byte, which is already stored.
    r.skip(1);
    const auto name = r.get_bytes(max_file_name);
    std::transform(name.begin(), name.end(), out.name.begin(),
                   [](uint8_t c) { return static_cast<char>(c); });
    // The terminator is written whether or not the name bytes contain a NUL.
    out.name[max_file_name] = '\0';
    out.fid = r.get_u16be();
    r.skip(2);
    if (!out.is_directory()) {
        out.size = r.get_u16be();
        // Key files carry one skipped byte, then a 32-bit and a 16-bit big-endian value after the
        // size.
        if (out.structure == structure_public_key || out.structure == structure_private_key) {
            r.skip(1);
            out.key_value32 = r.get_u32be();
            out.key_value16 = r.get_u16be();
        }
    }
    // raw keeps a copy of the answer cut to raw's capacity, and raw_length records how much was
    // kept.
    out.raw_length = std::min(d.size(), out.raw.size());
    std::copy_n(d.begin(), out.raw_length, out.raw.begin());
    info = out;
    return result_ok;
}

uint32_t parse_public_key(const answer_view& a, uint32_t& algorithm, uint8_t& byte4, uint8_t& byte5,
                          std::span<uint8_t> blob, size_t& length) noexcept {
    if (a.sw != status_ok) return a.sw;
    // Requires the 6 header bytes plus at least 4 blob bytes, so anything under 10 bytes fails.
    // Because the body is then at least 4 bytes and fits `blob`, the reversal below stays inside
    // `blob`.
    if (a.data.size() < public_key_header + 4) return result_bad_length;
    byte_reader r(a.data);
    const uint32_t alg = r.get_u32be();
    const uint8_t b4 = r.get_u8();
    const uint8_t b5 = r.get_u8();
    const auto body = r.get_rest();
    if (body.size() > blob.size()) return result_bad_length;
    copy_to(body, blob);
    // For example, wire bytes 00 00 04 00 become 00 04 00 00.
    std::reverse(blob.begin(), blob.begin() + 4);  // key size: big-endian on the wire
    algorithm = alg;
    byte4 = b4;
    byte5 = b5;
    length = body.size();
    return result_ok;
}

uint32_t parse_result_with_header(const answer_view& a, uint32_t& value, std::span<uint8_t> out,
                                  size_t& length) noexcept {
    if (a.sw != status_ok) return a.sw;
    // Only the 4-byte value is required. An empty body succeeds with length 0.
    if (a.data.size() < result_header) return result_bad_length;
    byte_reader r(a.data);
    const uint32_t v = r.get_u32be();
    const auto body = r.get_rest();
    if (body.size() > out.size()) return result_bad_length;
    copy_to(body, out);
    value = v;
    length = body.size();
    return result_ok;
}

}  // namespace halvesta::vexaapi
