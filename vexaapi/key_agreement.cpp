/*
 * Computes the host's side of the key agreement: it decodes the token's key block, makes a fresh
 * ephemeral key, agrees Z and turns local protocol errors into device-API result codes.
 */
#include "vexaapi/key_agreement.h"

#include "crypto/secure.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

uint32_t local_failure(protocol::error e) noexcept {
    switch (e) {
        case protocol::error::curve_setup: return result_failed;
        case protocol::error::coordinate_export: return result_unknown_form;
        // Every error other than the two above, including a failed agreement, becomes
        // result_unusable.
        default: return result_unusable;
    }
}

}  // namespace

host_agreement::~host_agreement() {
    crypto::wipe(z);
}

uint32_t agree_with(std::span<const uint8_t, key_block_bytes> token_block, host_agreement& out) {
    const auto peer = protocol::decode_key_block(token_block);
    if (!peer) return result_unusable;
    auto key = protocol::ephemeral_key::generate();
    if (!key) return local_failure(key.err());
    auto z = key->agree(*peer);
    if (!z) return local_failure(z.err());
    out.host = key->public_block();
    out.z = *z;
    // The temporary Z is wiped once it is copied, so only out.z holds it, and the destructor wipes
    // that copy.
    crypto::wipe(*z);
    return result_ok;
}

}  // namespace halvesta::vexaapi
