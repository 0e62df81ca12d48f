/*
 * Builds session keys from the protocol's symmetric key table and converts them to and from a
 * stored form: a 4-byte big-endian type id followed by the key value. Every path goes through
 * offered_type, so a key exists only for a table type whose flag is 1, and its value always has
 * that type's key length.
 */
#include "token/crypto/session_key.h"

#include "protocol/bytes.h"
#include "token/crypto/random.h"

namespace halvesta::token::crypto {
namespace {

// Unknown ids and entries whose flag is anything but 1 both end as unsupported_algorithm.
result<const sym_key_type*> offered_type(uint32_t id) {
    const auto* t = protocol::find_sym_key(id);
    if (!t || t->flag != 1) return error::unsupported_algorithm;
    return t;
}

}  // namespace

result<session_key> session_key::generate(uint32_t type) {
    auto t = offered_type(type);
    if (!t) return t.err();
    secret_bytes v((*t)->key_bytes);
    if (auto s = random_bytes(v.data()); !s) return s.err();
    return session_key(*t, std::move(v));
}

result<session_key> session_key::import(uint32_t type, std::span<const uint8_t> value) {
    auto t = offered_type(type);
    if (!t) return t.err();
    if (value.size() != (*t)->key_bytes) return error::bad_key_size;
    return session_key(*t, secret_bytes(value));
}

result<session_key> session_key::load(std::span<const uint8_t> stored) {
    protocol::byte_reader r(stored);
    const uint32_t type = r.get_u32be();
    if (!r.ok()) return error::bad_stored_key;
    // Unknown types and wrong value lengths are both reported as bad_stored_key. For example, type
    // 0x40002001 needs exactly 16 value bytes, so its stored form is 20 bytes.
    auto k = import(type, r.get_rest());
    if (!k) return error::bad_stored_key;
    return k;
}

secret_bytes session_key::serialize() const {
    // Built in secret_bytes, so the stored form, which holds the key in clear, is wiped with the
    // buffer.
    secret_bytes out(4 + value_.size());
    protocol::byte_writer w(out.data());
    w.put_u32be(type_->id);
    w.put_bytes(value_.view());
    return out;
}

}  // namespace halvesta::token::crypto
