/*
 * Encodes the asymmetric key commands and sends them through run for the asymmetric manager.
 * Commands that return only a status use status_only. export_public_key parses a public-key
 * answer, and sign plus the two private-key operations share with_result, which parses a header
 * and output. Requests are built by the protocol request types; the public import alone rewrites
 * bytes after encoding.
 */
#include "vexaapi/keypairmgr.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/key_commands.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

using protocol::command_id;

// The host public blob begins with a 4-byte key size field.
constexpr size_t key_size_field = 4;

}  // namespace

uint32_t vexaapi_keypairmgr::with_result(protocol::command command, uint32_t& header,
                                         std::span<uint8_t> out, size_t& length) {
    // Every result-bearing command parses its answer into header, out and length the same way.
    return run<VexaPrototcol_AsymManager>(std::move(command), [&](const answer_view& a) {
        return parse_result_with_header(a, header, out, length);
    });
}

uint32_t vexaapi_keypairmgr::gen_keypair(uint16_t public_fid, uint16_t private_fid,
                                         uint32_t algorithm, uint8_t byte8, uint8_t byte9) {
    const protocol::gen_keypair_request q{public_fid, private_fid, algorithm, byte8, byte9};
    return run<VexaPrototcol_AsymManager>(make(command_id::asym_gen_keypair, q.encode()),
                                          status_only);
}

uint32_t vexaapi_keypairmgr::import_public_key(uint16_t public_fid, uint32_t algorithm,
                                               uint8_t byte6, uint8_t byte7,
                                               std::span<const uint8_t> blob) {
    // Blobs shorter than the size field are refused before encoding, so the four bytes reversed
    // below always exist.
    if (blob.size() < key_size_field) return result_unusable;
    auto data = protocol::import_public_request{public_fid, algorithm, byte6, byte7, blob}.encode();
    // The key size sits right after the request header in the encoded data. For example, 2048 goes
    // from 00 08 00 00 to 00 00 08 00.
    const auto key_size = data.begin() + protocol::import_public_request::header_size;
    std::reverse(key_size, key_size + key_size_field);  // the token takes the key size big-endian
    return run<VexaPrototcol_AsymManager>(make(command_id::asym_import_pub, std::move(data)),
                                          status_only);
}

uint32_t vexaapi_keypairmgr::import_private_key(uint8_t p2, uint16_t private_fid,
                                                uint16_t public_fid, uint32_t algorithm,
                                                uint8_t byte8, uint8_t byte9,
                                                std::span<const uint8_t> wrapped) {
    const protocol::import_private_request q{private_fid, public_fid, algorithm,
                                             byte8,       byte9,      wrapped};
    // This is the only command here with a caller-chosen P2; import_key_pair passes the same
    // reference it used when agreeing the key-encryption key.
    return run<VexaPrototcol_AsymManager>(make(command_id::asym_import_pri, q.encode(), {.p2 = p2}),
                                          status_only);
}

uint32_t vexaapi_keypairmgr::export_public_key(uint16_t public_fid, uint32_t& algorithm,
                                               uint8_t& byte4, uint8_t& byte5,
                                               std::span<uint8_t> blob, size_t& length) {
    protocol::byte_builder b;
    // The request body is only the public file identifier, two bytes big-endian, so 0x1F02 goes
    // out as 1F 02.
    b.u16be(public_fid);
    return run<VexaPrototcol_AsymManager>(
        make(command_id::asym_export_pub, b.take()), [&](const answer_view& a) {
            return parse_public_key(a, algorithm, byte4, byte5, blob, length);
        });
}

uint32_t vexaapi_keypairmgr::sign(uint16_t private_fid, uint32_t scheme,
                                  std::span<const uint8_t> input, uint32_t& header,
                                  std::span<uint8_t> out, size_t& length) {
    // sign alone passes a real scheme and encodes with true; the decipher and key-operation
    // requests pass scheme 0 and false.
    const protocol::private_key_request q{private_fid, scheme, input};
    return with_result(make(command_id::asym_sign, q.encode(true)), header, out, length);
}

uint32_t vexaapi_keypairmgr::asym_crypt(uint16_t private_fid, std::span<const uint8_t> input,
                                        uint32_t& header, std::span<uint8_t> out, size_t& length) {
    const protocol::private_key_request q{private_fid, 0, input};
    return with_result(make(command_id::asym_en_decrypt, q.encode(false)), header, out, length);
}

uint32_t vexaapi_keypairmgr::asym_key_operation(uint16_t private_fid,
                                                std::span<const uint8_t> input, uint32_t& header,
                                                std::span<uint8_t> out, size_t& length) {
    const protocol::private_key_request q{private_fid, 0, input};
    return with_result(make(command_id::asym_key_operation, q.encode(false)), header, out, length);
}

}  // namespace halvesta::vexaapi
