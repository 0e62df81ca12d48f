// Arbitrary bytes into every key blob decoder, in both key size byte orders. What decodes is
// re-encoded and must decode to the same blob; public blobs and EC private blobs then go
// through the card's key validation.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/key_blob.h"
#include "token/crypto/asym_key.h"

namespace {

using namespace halvesta;
using protocol::key_size_order;

void require(bool ok) {
    if (!ok) std::abort();
}

template <class Decode, class Encode>
void round_trip(std::span<const uint8_t> in, key_size_order order, Decode decode, Encode encode) {
    auto blob = decode(in, order);
    if (!blob) return;
    require(in.size() == encode(*blob, order).size());
    auto again = decode(encode(*blob, order), order);
    require(again.ok() && *again == *blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    for (auto order : {key_size_order::wire, key_size_order::host}) {
        round_trip(in, order, protocol::decode_rsa_public_blob, protocol::encode_rsa_public_blob);
        round_trip(in, order, protocol::decode_rsa_private_blob, protocol::encode_rsa_private_blob);
        round_trip(in, order, protocol::decode_ec_public_blob, protocol::encode_ec_public_blob);
        round_trip(in, order, protocol::decode_ec_private_blob, protocol::encode_ec_private_blob);
        round_trip(in, order, protocol::decode_export_public_answer,
                   protocol::encode_export_public_answer);
    }
    for (uint32_t alg : {protocol::alg::rsa1024, protocol::alg::rsa2048, protocol::alg::ec256,
                         protocol::alg::ec521}) {
        auto pub = token::crypto::public_key::from_blob(alg, in, key_size_order::wire);
        if (pub) {
            // An accepted key exports exactly the blob it came from; only the EC blob's four
            // reserved bytes may differ.
            auto out = pub->export_blob(key_size_order::wire);
            require(out.ok() && out->size() == in.size());
            const size_t meaningful = protocol::is_ec_algorithm(alg) ? in.size() - 4 : in.size();
            require(std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(meaningful),
                               out->begin()));
        }
        if (alg == protocol::alg::ec256 || alg == protocol::alg::ec521)
            (void)token::crypto::private_key::from_blob(alg, in, key_size_order::wire, nullptr);
    }
    return 0;
}
