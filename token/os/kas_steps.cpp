/*
 * Carries out the card's two key-agreement steps around one pending slot that the caller owns.
 * kas_begin checks the request and the room for the answer, makes an ephemeral key, stores it in
 * the slot and answers its public block. kas_agree later takes that key out and agrees with the
 * host's block. The calls must come in that order: kas_agree with an empty slot answers
 * sw::conditions.
 */
#include "token/os/kas_steps.h"

#include <utility>

namespace halvesta::token {

reply kas_begin(const command& c, std::optional<protocol::ephemeral_key>& pending) {
    const auto req = protocol::decode_kas_begin(c.data);
    if (!req) return fail(sw::wrong_length);
    if (req->scheme != protocol::kas_scheme) return fail(sw::wrong_data);
    // All checks run before a key is generated, so a refused request leaves any earlier pending
    // key untouched.
    if (answer_limit(c) < protocol::kas_begin_answer_min) return fail(sw::wrong_length);
    auto key = protocol::ephemeral_key::generate();
    if (!key) return fail(sw_internal);
    protocol::kas_begin_answer a;
    a.block = key->public_block();
    a.head = {0x40, 0x00, 0x10, 0x11};
    // The slot is written only after every step has succeeded, and it replaces a key left by an
    // earlier begin.
    pending = std::move(*key);
    return answer(protocol::encode_kas_begin_answer(a));
}

std::variant<protocol::shared_secret, uint16_t> kas_agree(
    const protocol::kas_finish& req, std::optional<protocol::ephemeral_key>& pending) {
    if (req.scheme != protocol::kas_scheme || req.hash != protocol::kas_hash) return sw::wrong_data;
    if (!pending) return sw::conditions;
    // The key is moved out and the slot reset before agree runs, so a failed agreement still uses
    // up the key.
    const protocol::ephemeral_key key = std::move(*pending);
    pending.reset();
    const auto z = key.agree(req.block);
    if (!z) return sw::wrong_data;
    return *z;
}

}  // namespace halvesta::token
