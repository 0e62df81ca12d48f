#pragma once
// The context factory: which context class serves a mechanism, as a table of rows. A family
// of contexts plugs in by giving a maker function and adding its rows to the table in
// factory.cpp.

#include "pkcs11/cryptoki.h"
#include "pkcs11/ops/key_ctx.h"

#include <cstdint>
#include <memory>
#include <span>

namespace halvesta::pkcs11 {

using ctx_maker = std::unique_ptr<pkcs11_key_ctx> (*)(const ctx_args&);

inline constexpr CK_KEY_TYPE any_key_type = static_cast<CK_KEY_TYPE>(-1);

// What the factory checks before it makes a context.
enum factory_rule : uint8_t {
    rule_none = 0,
    rule_restricted = 1,    // refused while the token restricts its algorithms
    rule_session_key = 2,   // refused for a key that is a token object
    rule_token_secret = 4,  // a generic secret key is served by the token's own cipher
};

struct factory_row {
    CK_MECHANISM_TYPE mechanism;
    ctx_maker make;
    // The key type the mechanism works on: a given key of another type is refused
    // (CKR_KEY_TYPE_INCONSISTENT), one without a type receives it. any_key_type: no check.
    CK_KEY_TYPE key_type;
    uint8_t rules;
};

// Every mechanism a context is made for, in one table.
std::span<const factory_row> factory_table();
const factory_row* factory_row_of(CK_MECHANISM_TYPE mechanism);

// Makes the context for the mechanism, the key (nullptr: none) and the token.
// CKR_MECHANISM_INVALID for a mechanism without a row, one the token's restricted mode
// refuses (or whose mode cannot be read), a session-only mechanism given a token key;
// CKR_KEY_TYPE_INCONSISTENT for a key of another type. The checks come before the key is
// given its type, so a refused call leaves the key as it was.
CK_RV make_context(const CK_MECHANISM& mechanism, pkcs11_object* key, pkcs11_token& token,
                   std::unique_ptr<pkcs11_key_ctx>& out);

// Whether the token restricts its algorithms: its settings data item, read afresh. A read
// that fails because the token went away gives CKR_DEVICE_REMOVED; any other failure counts
// as restricted.
CK_RV read_restricted_mode(pkcs11_token& token, bool& restricted);

}  // namespace halvesta::pkcs11
