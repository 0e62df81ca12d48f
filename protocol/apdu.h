// Command and response APDU codec (ISO/IEC 7816-4), short and extended forms. The one place
// where APDU case, Lc and Le are decided: host command builders fill a `command` and encode it;
// the card parses raw bytes into a `command_apdu`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/bytes.h"

namespace halvesta::protocol {

// APDU cases as the host framework numbers them: 1-4 short, 18-20 extended forms of cases
// 2-4, 34-36 automatic cases 2-4 whose form is chosen at encoding.
enum class apdu_case : uint32_t {
    case1 = 1,
    case2 = 2,
    case3 = 3,
    case4 = 4,
    ext2 = 18,
    ext3 = 19,
    ext4 = 20,
    auto2 = 34,
    auto3 = 35,
    auto4 = 36,
};

// Framework codes of a failed encoding (every one becomes result 2 for a manager operation).
inline constexpr int32_t encode_invalid = -1300;           // case, Lc or Le not valid
inline constexpr int32_t encode_buffer_too_small = -1303;  // output shorter than the encoding
inline constexpr int32_t encode_failed = -1400;            // nothing to encode or write failed

inline constexpr size_t max_short_lc = 255;
inline constexpr uint32_t max_short_ne = 256;
inline constexpr size_t max_extended_lc = 65535;
inline constexpr uint32_t max_extended_ne = 65536;

// A command in its explicit ISO form.
struct command_apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;
    uint32_t ne = 0;        // expected answer length: 0 none (no Le field), else 1..256 / 1..65536
    bool extended = false;  // Lc/Le in extended form

    bool operator==(const command_apdu&) const = default;
};

// Parses raw command bytes; rejects every malformed form (missing or trailing bytes, extended
// Lc 0, a 6-byte command, ...). The card's only entry for command bytes.
std::optional<command_apdu> parse_command_apdu(std::span<const uint8_t> raw);

// Encoded length of an explicit command; 0 when it cannot be encoded (data or ne too large for
// the form, or an extended form with neither data nor Le).
size_t encoded_size(const command_apdu& c) noexcept;
// Writes the encoding; false (writer failed) when not encodable or it does not fit.
bool write_command_apdu(const command_apdu& c, byte_writer& out) noexcept;
std::optional<std::vector<uint8_t>> encode_command_apdu(const command_apdu& c);

// A host command object as the command builders fill it. Lc is the data length.
struct command {
    apdu_case kase = apdu_case::case1;
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;
    // Le: 0 means the answer length is not known beforehand and encodes as 00 (short) or 00 00
    // (extended); n > 0 expects n bytes. Only cases 2 and 4 carry it.
    int32_t le = 0;
};

// Resolves an automatic case: extended when Lc or Le is 256 or more. Other cases unchanged.
apdu_case resolve_case(apdu_case k, size_t lc, int32_t le) noexcept;
// Resolves and validates; the explicit form, or nullopt (framework code encode_invalid).
std::optional<command_apdu> to_command_apdu(const command& c);
// Encoded length, or a negative framework code.
int32_t encoded_length(const command& c);
// Resolves, validates and writes into out; the length written or a negative framework code.
int32_t encode_command(const command& c, std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> encode_command(const command& c);

// An answer split into data and status word.
struct response_apdu {
    std::vector<uint8_t> data;
    uint16_t sw = 0;

    bool operator==(const response_apdu&) const = default;
};

// nullopt when the answer is shorter than its 2-byte status word.
std::optional<response_apdu> split_response(std::span<const uint8_t> raw);
std::vector<uint8_t> join_response(std::span<const uint8_t> data, uint16_t sw);

}  // namespace halvesta::protocol
