// Data of the key-pair commands: which key files, which algorithm, the two bytes stored with a
// key (byte 8/6 and the usage), and the blob or input that follows. Variable parts are views
// into the bytes they were decoded from (or are encoded from).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/result.h"

namespace halvesta::protocol {

// Usage byte of a key: what its private key may do.
inline constexpr uint8_t key_usage_sign = 0x01;
inline constexpr uint8_t key_usage_decipher = 0x02;

// "AsymGenKeypair" (10 bytes): public file, private file, algorithm, byte 8, usage.
struct gen_keypair_request {
    static constexpr size_t size = 10;
    uint16_t public_fid = 0;
    uint16_t private_fid = 0;
    uint32_t algorithm = 0;
    uint8_t byte8 = 0;
    uint8_t usage = 0;

    std::vector<uint8_t> encode() const;
    // error::bad_length for any other length.
    static result<gen_keypair_request> decode(std::span<const uint8_t> in);
};

// "AsymImportPub": public file, algorithm, byte 6, usage, then the public blob (key size
// big-endian).
struct import_public_request {
    static constexpr size_t header_size = 8;
    uint16_t public_fid = 0;
    uint32_t algorithm = 0;
    uint8_t byte6 = 0;
    uint8_t usage = 0;
    std::span<const uint8_t> blob;

    std::vector<uint8_t> encode() const;
    // error::bad_length when the header is incomplete (the blob may be empty).
    static result<import_public_request> decode(std::span<const uint8_t> in);
};

// "AsymImportPri": private file, public file, algorithm, byte 8, usage, then the wrapped
// private blob.
struct import_private_request {
    static constexpr size_t header_size = 10;
    uint16_t private_fid = 0;
    uint16_t public_fid = 0;
    uint32_t algorithm = 0;
    uint8_t byte8 = 0;
    uint8_t usage = 0;
    std::span<const uint8_t> wrapped;

    std::vector<uint8_t> encode() const;
    // error::bad_length when the header is incomplete or nothing follows it.
    static result<import_private_request> decode(std::span<const uint8_t> in);
};

// "AsymSign" (private file, scheme, input), "AsymEnDecrypt" and "AsymKeyOperation" (private
// file, input). `with_scheme` tells the forms apart.
struct private_key_request {
    uint16_t private_fid = 0;
    uint32_t scheme = 0;  // "AsymSign" only
    std::span<const uint8_t> input;

    std::vector<uint8_t> encode(bool with_scheme) const;
    // error::bad_length when the header is incomplete or no input follows it.
    static result<private_key_request> decode(std::span<const uint8_t> in, bool with_scheme);
};

}  // namespace halvesta::protocol
