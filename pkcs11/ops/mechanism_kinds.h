#pragma once
// Which of the five operations (encryption, decryption, digest, signature, verification) each
// mechanism serves, as one table. An init whose mechanism does not serve its operation is
// refused before any context is made; key generation and derivation mechanisms serve none.

#include "pkcs11/cryptoki.h"
#include "pkcs11/ops/key_ctx.h"

#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

enum kind_bits : uint8_t {
    serves_encrypt = 1,
    serves_decrypt = 2,
    serves_digest = 4,
    serves_sign = 8,
    serves_verify = 16,
};

struct mechanism_kinds_row {
    CK_MECHANISM_TYPE mechanism;
    uint8_t kinds;
};

std::span<const mechanism_kinds_row> mechanism_kinds_table();

// Whether `mechanism` serves an operation of `kind`; false for a mechanism not in the table.
bool mechanism_serves(CK_MECHANISM_TYPE mechanism, op_kind kind);

}  // namespace halvesta::pkcs11
