// The token image: the persistent state as one versioned, length-checked and digest-checked
// byte string.
//
//   offset 0   8 bytes  magic "HVTOKIMG"
//          8   2        format version (2; 1 is still read), big-endian
//         10   2        zero
//         12   4        body length, big-endian
//         16  32        SHA-256 of the body
//         48   n        body (layout in image.cpp and docs/token-os.md)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "token/os/state.h"

namespace halvesta::token {

// Version 2 added the CD area's size; a version 1 image had the fixed 8192 sectors and is
// written back as version 2 at its next change.
inline constexpr uint16_t image_version = 2;
inline constexpr uint16_t image_version_fixed_cd = 1;
inline constexpr uint32_t fixed_cd_sectors = 8192;
inline constexpr size_t image_header_size = 48;
inline constexpr size_t max_image_size = size_t{80} << 20;

std::vector<uint8_t> encode_image(const persistent_state& p);
// nullopt, with the reason in *why, for anything but a well-formed image of either version.
std::optional<persistent_state> decode_image(std::span<const uint8_t> raw,
                                             std::string* why = nullptr);

}  // namespace halvesta::token
