#pragma once
// RSA block encodings done on the host for keys whose private half stays on the token: the
// DigestInfo prefixes of PKCS #1, EMSA-PSS encoding (RFC 8017), ANSI X9.31 framing, EME-OAEP
// decoding and MGF1. The token only runs the raw private operation on what these build; the
// public side verifies with OpenSSL where OpenSSL has the scheme.

#include "crypto/digest.h"
#include "pkcs11/cryptoki.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvesta::pkcs11::rsa {

using crypto::digest_alg;

// The digest a token algorithm identifier names (MD5, SHA-1, SHA-224/256/384/512); nullopt for
// any other identifier, 0 included.
std::optional<digest_alg> digest_of(uint32_t algorithm);
// The token's identifier of a digest.
uint32_t algorithm_of(digest_alg alg);

// ---- DigestInfo (PKCS #1 v1.5 signatures)

struct digest_info_split {
    uint32_t algorithm = 0;              // 0: no prefix recognised
    std::span<const uint8_t> remainder;  // the bytes after the prefix, or all the data
};

// Data of at least 20 bytes that begins with the DigestInfo prefix of SHA-1, MD5, SHA-256,
// SHA-384 or SHA-512 (tested in that order): the prefix's algorithm and the bytes after it,
// whatever their length. Anything else: algorithm 0 and the whole data.
digest_info_split split_digest_info(std::span<const uint8_t> data);
// The DigestInfo prefix of a digest (empty for an algorithm without one).
std::span<const uint8_t> digest_info_prefix(digest_alg alg);

// ---- MGF1

// XORs MGF1(seed) over the whole target. False when the digest cannot run.
bool mgf1_xor(digest_alg alg, std::span<const uint8_t> seed, std::span<uint8_t> target);

// ---- EMSA-PSS

struct pss_params {
    digest_alg hash = digest_alg::sha256;
    digest_alg mgf1 = digest_alg::sha256;
    size_t salt_length = 32;
};

// The encoded message length for a modulus of mod_bits: ceil((mod_bits - 1) / 8).
size_t pss_em_length(size_t mod_bits);
// Whether hash, salt and the two framing bytes fit the encoded message of the modulus.
bool pss_fits(const pss_params& p, size_t mod_bits);
// Encodes the message hash `mhash` with `salt` (salt_length bytes) into `em`, which holds the
// modulus length k = ceil(mod_bits / 8) bytes (a leading zero byte when the encoded message is
// shorter). CKR_DATA_LEN_RANGE for a hash of the wrong length, CKR_SIGNATURE_LEN_RANGE when
// the encoding does not fit, CKR_FUNCTION_FAILED when a digest fails.
CK_RV pss_encode(const pss_params& p, std::span<const uint8_t> mhash,
                 std::span<const uint8_t> salt, size_t mod_bits, std::span<uint8_t> em);
// The same with a salt drawn from the CSPRNG.
CK_RV pss_encode(const pss_params& p, std::span<const uint8_t> mhash, size_t mod_bits,
                 std::span<uint8_t> em);

// ---- ANSI X9.31

// The hash identifier byte that follows the hash: 0x33 SHA-1, 0x34 SHA-256, 0x36 SHA-384,
// 0x35 SHA-512, 0xFF for any other.
uint8_t x931_hash_id(digest_alg alg);
// Frames payload P into em (k bytes): 6A P CC when P fills it, else 6B BB.. BA P CC.
// CKR_DATA_INVALID when P is longer than k - 2.
CK_RV x931_encode(std::span<const uint8_t> payload, std::span<uint8_t> em);
// The payload of a recovered block; CKR_DATA_INVALID when the block is not X9.31 framing.
CK_RV x931_payload(std::span<const uint8_t> em, std::span<const uint8_t>& payload);

// ---- EME-OAEP

struct oaep_params {
    digest_alg hash = digest_alg::sha256;
    digest_alg mgf1 = digest_alg::sha256;
    std::vector<uint8_t> label;
};

// The longest message OAEP carries in k bytes (0 when none fits).
size_t oaep_room(const oaep_params& p, size_t k);
// Decodes EM (k bytes, the raw private operation's result) into the message. Every decoding
// failure is CKR_ENCRYPTED_DATA_INVALID, and the checks do not stop at the first failing one,
// so the time taken does not tell which failed.
CK_RV oaep_decode(const oaep_params& p, std::span<const uint8_t> em,
                  std::vector<uint8_t>& message);

}  // namespace halvesta::pkcs11::rsa
