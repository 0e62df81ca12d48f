/*
 * Computes the host's proofs locally, with no device exchange. Both proofs go through ecb_encrypt,
 * which calls crypto::aes_crypt and wipes its intermediate result. Either function returns nullopt
 * on any hashing or cipher failure, never a partial proof.
 */
#include "vexaapi/proofs.h"

#include <algorithm>

#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "crypto/secure.h"

namespace halvesta::vexaapi {
namespace {

// AES-ECB over whole blocks under a 16- or 32-byte key, into `out` of the same size.
bool ecb_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> in,
                 std::span<uint8_t> out) {
    // ECB takes no IV, so an empty one is passed; the key's length selects the AES variant.
    auto c = crypto::aes_crypt(crypto::aes_mode::ecb, crypto::direction::encrypt, key, {}, in);
    // Fails when the cipher fails or its output size differs from out. A 16-byte challenge must
    // give exactly 16 bytes.
    if (!c || c->size() != out.size()) return false;
    std::copy(c->begin(), c->end(), out.begin());
    crypto::wipe(*c);
    return true;
}

}  // namespace

std::array<uint8_t, 32> default_device_key_bytes() noexcept {
    std::array<uint8_t, 32> key{};
    // Copies each character of default_device_key into one byte; callers wipe the result after
    // use.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(default_device_key[i]);
    return key;
}

std::optional<pin_proof> prove_pin(std::span<const uint8_t> pin,
                                   std::span<const uint8_t, pin_challenge_size> challenge) {
    // Holding the digest in a wiped wrapper clears the PIN's hash whenever this function returns.
    crypto::wiped<std::array<uint8_t, 32>> digest;
    pin_proof proof{};
    auto sha = crypto::hasher::start(crypto::digest_alg::sha256);
    // The chain stops at the first failing step. Only the first 16 bytes of the SHA-256 digest are
    // used, as an AES-128 key over the single 16-byte challenge block.
    const bool ok = sha && sha->update(pin) && sha->finish(digest.value) &&
                    ecb_encrypt(std::span(digest.value).first(16), challenge, proof);
    if (!ok) return std::nullopt;
    return proof;
}

std::optional<device_cryptogram> prove_device_key(
    std::span<const uint8_t, device_challenge_size> challenge) {
    auto key = default_device_key_bytes();
    device_cryptogram out{};
    const bool ok = ecb_encrypt(key, challenge, out);
    // The key copy is wiped before the result is checked, so it is cleared on failure too.
    crypto::wipe(key);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace halvesta::vexaapi
