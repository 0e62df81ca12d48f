// The host crypto helpers that take outside bytes: certificates, public keys (SubjectPublicKeyInfo,
// RSA numbers, EC points), ECDSA and RSA signatures, wrapped keys and unwrapped RSA private
// keys. The first byte picks the entry point; none may crash, and a parsed certificate's key is
// read back.
#include <cstdlib>

#include "crypto/cipher.h"
#include "crypto/public_key.h"
#include "crypto/rsa_private.h"
#include "crypto/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::crypto;
    if (size == 0) return 0;
    const std::span<const uint8_t> raw(data + 1, size - 1);
    const uint8_t digest[32] = {1};
    switch (data[0] % 7) {
        case 0:
            if (auto c = parse_certificate(raw)) {
                if (c->subject.empty() || c->serial.empty()) std::abort();
                (void)certificate_key(*c);
            }
            break;
        case 1:
            if (auto k = public_key::from_spki(raw)) {
                if (k->type() == key_type::ec)
                    (void)k->verify_ecdsa(digest,
                                          raw.first(std::min(raw.size(), k->signature_size())));
            }
            break;
        case 2:
            for (curve c : {curve::p256, curve::p384, curve::p521})
                if (auto k = public_key::ec(c, raw))
                    (void)k->verify_ecdsa(digest, std::vector<uint8_t>(k->signature_size(), 1));
            break;
        case 3: {
            const auto half = raw.size() / 2;
            if (auto k = public_key::rsa(raw.first(half), raw.subspan(half))) {
                std::vector<uint8_t> sig(k->signature_size(), 0x5A);
                (void)k->verify(rsa_params::pkcs1(digest_alg::sha256), digest, sig);
                (void)k->encrypt(rsa_params::pkcs1(), std::span(digest));
            }
            break;
        }
        case 4: {
            static const uint8_t kek[32] = {7};
            if (auto k = aes_key_unwrap(kek, raw); k && k->size() + 8 != raw.size()) std::abort();
            break;
        }
        case 5:
            if (auto k = parse_rsa_private_der(raw); k && (k->n.empty() || k->d.empty()))
                std::abort();
            break;
        default: (void)curve_of_params(raw); break;
    }
    return 0;
}
