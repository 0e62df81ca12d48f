/*
 * Runs key procedures that take several token commands. derive_wrap_key agrees a key-encryption
 * key through two session-key KAS steps around agree_with. key_wrap wraps a key under it, and
 * import_key_pair and import_wrapped_session_key chain both steps with the import commands.
 * read_public_key checks an exported blob against its algorithm's layout size, and sym_run drives
 * one init, update and final sequence. Secret intermediates live in secret_buffer or are wiped
 * explicitly, and each procedure builds its own manager objects over the device passed in.
 */
#include "vexaapi/key_procedures.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "crypto/secure.h"
#include "protocol/crypto.h"
#include "protocol/key_blob.h"
#include "protocol/sym_keys.h"
#include "vexaapi/key_agreement.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/protocol_buffer.h"
#include "vexaapi/results.h"
#include "vexaapi/sessionkeymgr.h"

namespace halvesta::vexaapi {
namespace {

// Buffer size for key-encryption keys; derive_wrap_key fails with result_failed if the key type
// needs more than this.
constexpr size_t kek_size = 32;
// AES key wrap adds one 64-bit block, so a 16-byte key wraps to 24 bytes.
constexpr size_t wrap_overhead = 8;

// Owns secret bytes and wipes them when done.
struct secret_buffer {
    std::vector<uint8_t> bytes;
    // With the default n of 0 the buffer starts empty and is filled later by assign.
    explicit secret_buffer(size_t n = 0) : bytes(n) {}
    ~secret_buffer() { crypto::wipe(bytes); }
};

struct blob_sizes {
    size_t public_blob;
    size_t private_blob;
};

// Gives the host public and private blob sizes for RSA or EC algorithms; for anything else it
// gives nullopt, which callers turn into a failure code.
std::optional<blob_sizes> blob_sizes_of(uint32_t algorithm) noexcept {
    if (protocol::is_rsa_algorithm(algorithm))
        return blob_sizes{protocol::rsa_public_layout::size, protocol::rsa_private_layout::size};
    if (protocol::is_ec_algorithm(algorithm))
        return blob_sizes{protocol::ec_public_layout::size, protocol::ec_private_layout::size};
    return std::nullopt;
}

// AES key wrap needs two or more whole 64-bit blocks: 16, 24 and 32 pass, while 8 and 20 fail.
bool wrappable(std::span<const uint8_t> key) noexcept {
    return key.size() >= 16 && key.size() % 8 == 0;
}

}  // namespace

uint32_t derive_wrap_key(device::device_base& device, uint8_t p2, uint32_t key_type,
                         std::span<uint8_t> out, size_t& length) {
    const size_t needed = protocol::sym_key_length(key_type);
    // length is stored before the size check, so a caller with a short buffer still learns the
    // size it needs, for example 32 for an AES-256 type.
    length = needed;
    if (out.size() < needed) return result_failed;

    vexaapi_sessionkeymgr mgr(device);
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, key_block_bytes> token_block{};
    // The first step returns the token's ephemeral key block; head receives a 4-byte header that
    // nothing here reads afterwards.
    if (uint32_t rc = mgr.session_key_kas(protocol::kas_scheme, 0, head, token_block); rc != 0)
        return rc;
    host_agreement agreed;
    // Z stays inside agreed, whose destructor wipes it on every return path below.
    if (uint32_t rc = agree_with(token_block, agreed); rc != 0) return rc;
    const auto host_block = protocol::encode_key_block(agreed.host);
    // The second step sends our public block so the token can compute the same Z; the key is
    // derived locally only after the token accepts this step.
    if (uint32_t rc = mgr.session_key_kas_finish(protocol::kas_scheme, protocol::kas_hash, p2,
                                                 key_type, kas_other_info, host_block);
        rc != 0)
        return rc;
    auto kek = protocol::derive_kek(agreed.z, key_type);
    // A failed derivation, or one whose length differs from the needed length already stored,
    // gives result_unusable and leaves out unwritten.
    if (!kek || kek->size() != needed) return result_unusable;
    std::copy(kek->begin(), kek->end(), out.begin());
    crypto::wipe(*kek);
    return result_ok;
}

uint32_t key_wrap(std::span<const uint8_t> kek, std::span<const uint8_t> key,
                  std::span<uint8_t> out, size_t& length) {
    // The key-encryption key must be an AES-128, AES-192 or AES-256 key.
    if (kek.size() != 16 && kek.size() != 24 && kek.size() != 32) return result_failed;
    if (!wrappable(key)) return result_failed;
    const size_t needed = key.size() + wrap_overhead;
    // Only the short-output case stores the needed length; the two earlier rejections leave length
    // as it was.
    if (out.size() < needed) {
        length = needed;
        return result_failed;
    }
    auto wrapped = protocol::aes_key_wrap(kek, key);
    // A wrap result of any length other than key plus 8 is refused before anything is copied.
    if (!wrapped || wrapped->size() != needed) return result_failed;
    std::copy(wrapped->begin(), wrapped->end(), out.begin());
    length = needed;
    return result_ok;
}

uint32_t import_key_pair(device::device_base& device, uint16_t public_fid, uint16_t private_fid,
                         uint32_t algorithm, std::span<const uint8_t> public_blob,
                         std::span<const uint8_t> private_blob) {
    // The sizes are checked before any command is sent, so mismatched blobs never reach the token.
    const auto sizes = blob_sizes_of(algorithm);
    if (!sizes || public_blob.size() != sizes->public_blob ||
        private_blob.size() != sizes->private_blob)
        return result_failed;
    // The public key goes in first; if a later step fails, this code does not remove it again.
    if (uint32_t rc = vexaapi_keypairmgr(device).import_public_key(public_fid, algorithm, 0,
                                                                   key_usage_default, public_blob);
        rc != 0)
        return rc;

    secret_buffer kek(kek_size);
    size_t kek_length = 0;
    // Each import agrees a fresh key of the private-import type; the reference passed here as P2
    // is passed again as P2 of the private import.
    if (uint32_t rc = derive_wrap_key(device, kek_ref_private_import, kek_type_private_import,
                                      kek.bytes, kek_length);
        rc != 0)
        return rc;
    secret_buffer plain;
    plain.bytes.assign(private_blob.begin(), private_blob.end());
    // The host blob starts with a little-endian 4-byte key size. For example, 1024 is stored as 00
    // 04 00 00 and becomes 00 00 04 00.
    std::reverse(plain.bytes.begin(),
                 plain.bytes.begin() + 4);  // key size: big-endian for the token
    // The buffer is exactly plain plus 8 bytes, for example 80 bytes for a 72-byte blob, so
    // key_wrap fills all of it.
    secret_buffer wrapped(plain.bytes.size() + wrap_overhead);
    size_t wrapped_length = 0;
    if (uint32_t rc = key_wrap(kek.bytes, plain.bytes, wrapped.bytes, wrapped_length); rc != 0)
        return rc;
    // The whole wrapped buffer is sent, because its size equals the length that key_wrap produced.
    return vexaapi_keypairmgr(device).import_private_key(kek_ref_private_import, private_fid,
                                                         public_fid, algorithm, 0,
                                                         key_usage_default, wrapped.bytes);
}

uint32_t read_public_key(device::device_base& device, uint16_t public_fid, uint32_t& algorithm,
                         std::span<uint8_t> out, size_t& length) {
    // The answer is parsed into a scratch buffer of buffer_capacity bytes and is copied to out
    // only after the checks below pass.
    std::array<uint8_t, buffer_capacity> blob{};
    size_t blob_length = 0;
    uint32_t alg = 0;
    uint8_t byte4 = 0;
    uint8_t byte5 = 0;
    if (uint32_t rc = vexaapi_keypairmgr(device).export_public_key(public_fid, alg, byte4, byte5,
                                                                   blob, blob_length);
        rc != 0)
        return rc;
    // The checks run in this order: an unknown algorithm, then an output too short for that
    // algorithm's blob, then a blob of the wrong size.
    const auto sizes = blob_sizes_of(alg);
    if (!sizes) return result_unusable;
    if (out.size() < sizes->public_blob) return result_failed;
    if (blob_length != sizes->public_blob) return result_bad_length;
    std::copy_n(blob.begin(), blob_length, out.begin());
    // algorithm and length are written only on success.
    algorithm = alg;
    length = blob_length;
    return result_ok;
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t import_wrapped_session_key(device::device_base& device, uint8_t p1, uint8_t slot,
                                    uint32_t key_type, std::span<const uint8_t> key) {
    // Beyond the wrap rules, the wrapped key must fit wrapped_key_max, so keys longer than 248
    // bytes are refused; a 32-byte key wraps to 40 bytes.
    if (!wrappable(key) || key.size() + wrap_overhead > wrapped_key_max) return result_failed;
    secret_buffer kek(kek_size);
    size_t kek_length = 0;
    // p1 serves both as P2 of the key agreement and as P1 of the later import.
    if (uint32_t rc = derive_wrap_key(device, p1, kek_type_session_import, kek.bytes, kek_length);
        rc != 0)
        return rc;
    secret_buffer wrapped(wrapped_key_max);
    size_t wrapped_length = 0;
    if (uint32_t rc = key_wrap(kek.bytes, key, wrapped.bytes, wrapped_length); rc != 0) return rc;
    vexaapi_sessionkeymgr mgr(device);
    // The slot is prepared with GenSessionKey before the wrapped key is imported; only the
    // wrapped_length bytes actually produced are sent.
    if (uint32_t rc = mgr.gen_session_key(slot, key_type); rc != 0) return rc;
    return mgr.import_session_key(p1, slot, key_type,
                                  std::span(wrapped.bytes).first(wrapped_length));
}

uint32_t sym_run(device::device_base& device, uint8_t slot, uint8_t mode,
                 std::span<const uint8_t> iv, bool encrypt, std::span<const uint8_t> in,
                 std::span<uint8_t> out, size_t& length) {
    vexaapi_sessionkeymgr mgr(device);
    if (uint32_t rc = mgr.sym_crypt_init(slot, mode, iv); rc != 0) return rc;
    size_t produced = 0;
    // Each piece writes its output after what is already produced; produced grows only when the
    // command succeeds.
    auto step = [&](std::span<const uint8_t> piece, bool final) {
        size_t n = 0;
        const auto room = out.subspan(produced);
        uint32_t rc = 0;
        if (final)
            rc = encrypt ? mgr.sym_encrypt_final(piece, room, n)
                         : mgr.sym_decrypt_final(piece, room, n);
        else
            rc = encrypt ? mgr.sym_encrypt_update(piece, room, n)
                         : mgr.sym_decrypt_update(piece, room, n);
        if (rc == 0) produced += n;
        return rc;
    };
    // For example, 2500 input bytes go as pieces of 1024, 1024 and 452; empty input sends only the
    // final call.
    for (size_t at = 0; at < in.size(); at += sym_chunk)
        if (uint32_t rc = step(in.subspan(at, std::min(sym_chunk, in.size() - at)), false); rc != 0)
            return rc;
    // Final carries no input, and its output is appended after the outputs of the updates.
    if (uint32_t rc = step({}, true); rc != 0) return rc;
    length = produced;
    return result_ok;
}
#endif

}  // namespace halvesta::vexaapi
