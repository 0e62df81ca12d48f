// Parsers of token answers. Each takes the status word and the plain answer data and returns
// the operation's result: a status other than 9000 is returned as it is; on 9000 the data is
// checked against its layout (3 or 4 when it does not fit) and copied out. Nothing is copied
// and no output changes when the result is not 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vexaapi/types.h"

namespace halvesta::vexaapi {

struct answer_view {
    uint16_t sw = 0;
    std::span<const uint8_t> data;
};

// 0 for 9000, else the status.
uint32_t status_result(uint16_t sw) noexcept;

uint32_t parse_status_only(const answer_view& a) noexcept;

// Copies the data when it fits `out` (else `too_small`), storing its length.
uint32_t parse_copy_out(const answer_view& a, std::span<uint8_t> out, size_t& length,
                        uint32_t too_small) noexcept;

// The data must be exactly out.size() bytes (else 3).
uint32_t parse_exact(const answer_view& a, std::span<uint8_t> out) noexcept;

// Key-agreement step 1: at least 148 bytes (else 3); bytes 0-3 and the 144-byte key block.
uint32_t parse_key_block(const answer_view& a, std::array<uint8_t, 4>& head,
                         std::array<uint8_t, key_block_bytes>& block) noexcept;

// One 11-byte PIN information record (at least 11 bytes, else 3).
uint32_t parse_pin_info(const answer_view& a, vexaapi_pin_info& info) noexcept;

// A sequence of 11-byte records: identifiers and counters (byte 4) into the two arrays,
// `count` set to the number of records. A partial record, or more records than the arrays
// hold, gives 3.
uint32_t parse_pin_info_list(const answer_view& a, std::span<uint32_t> ids,
                             std::span<uint8_t> counters, uint32_t& count) noexcept;

// "SelectFile" file information; 4 for a short answer or an unknown structure.
uint32_t parse_file_info(const answer_view& a, vexaapi_file_info& info) noexcept;

// "AsymExportPub": algorithm, bytes 4 and 5, then the blob whose first 4 bytes (big-endian key
// size) are turned into the host's little-endian order. At least 6 bytes and a blob of at
// least 4 bytes that fits `blob` (else 3).
uint32_t parse_public_key(const answer_view& a, uint32_t& algorithm, uint8_t& byte4, uint8_t& byte5,
                          std::span<uint8_t> blob, size_t& length) noexcept;

// "AsymSign", "AsymEnDecrypt", "AsymKeyOperation": a 4-byte big-endian value, then the result
// bytes, which must fit `out` (else 3).
uint32_t parse_result_with_header(const answer_view& a, uint32_t& value, std::span<uint8_t> out,
                                  size_t& length) noexcept;

}  // namespace halvesta::vexaapi
