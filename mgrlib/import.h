#pragma once
// Certificates (and a PKCS #12 file's private key) onto the token, all or nothing.
//
// An import records what it is about to change (a pending_import of the state) before it
// writes: a container made for it, a key, a certificate. It writes the key first and the
// certificate last; when a step fails, what the import added is taken away again (the
// container it made is deleted, else the key and certificate it added to the half). When the
// token leaves in the middle, that clean-up cannot run: the record stays, and the next user
// login to the same token (same serial) in this process completes it: an import whose
// certificate (and key) are all there is kept, anything less is taken away.

#include "mgrlib/keys.h"
#include "mgrlib/state.h"

#include <optional>
#include <span>
#include <string>

namespace halvesta::mgrlib {

struct key_place {
    std::string container;
    CK_ULONG key_spec = 0;
};

// The container half whose public key is that of `facts`, on the token idx.
std::optional<key_place> container_of_key(library_state& state, int idx,
                                          const public_key_facts& facts);

enum class key_match {
    optional,  // a key in the half must match; a half without key takes the certificate
    required,  // the half must hold the certificate's key (error no_key otherwise)
};

// Imports `der` (and `key`, may be null) into the half `key_spec` of `container`, which is made
// when missing.
void import_into_container(library_state& state, int idx, const std::string& container,
                           CK_ULONG key_spec, std::span<const uint8_t> der, EVP_PKEY* key,
                           key_match match);
// Imports `der` as a standalone certificate.
void import_standalone(library_state& state, int idx, std::span<const uint8_t> der);

// Completes or undoes the imports left pending on the token idx (after a login).
void finish_pending_imports(library_state& state, int idx) noexcept;

}  // namespace halvesta::mgrlib
