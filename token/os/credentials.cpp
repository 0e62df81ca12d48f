/*
 * Resolves credential ids against the directory tree and the device keys, and checks proofs
 * against the one-use challenge with a retry counter written before the comparison. It also
 * records in volatile state, or drops, what a verified credential grants. Lookups climb from the
 * current directory, so id_taken_in_line looks both up and down to keep an id unique along every
 * path a lookup can take.
 */
#include "token/os/credentials.h"

#include <algorithm>

#include "token/crypto/session_key.h"
#include "token/os/file_tree.h"
#include "token/os/proof.h"

namespace halvesta::token {

found_credential find_credential(card_context& ctx, uint8_t id) {
    if (ctx.p.mf) {
        current_dir(ctx.p, ctx.v);  // drops a stale current path
        // The search goes nearest directory first and skips prefixes that no longer name a
        // directory. Only when none matches do ids 1 to device_key_count fall to the device keys,
        // at index id - 1.
        for (size_t depth = ctx.v.current.size(); depth > 0; --depth) {
            const auto path = std::span<const uint16_t>(ctx.v.current).first(depth);
            node* dir = dir_at(ctx.p, path);
            if (!dir) continue;
            for (credential& c : dir->credentials)
                if (c.id == id) return {&c, {path.begin(), path.end()}};
        }
    }
    if (id >= 1 && id <= device_key_count) return {&ctx.p.device_keys[id - 1u], {}};
    return {};
}

namespace {

bool id_below(const node& dir, uint8_t id) {
    for (const node& child : dir.children) {
        if (!child.is_dir) continue;
        for (const credential& c : child.credentials)
            if (c.id == id) return true;
        if (id_below(child, id)) return true;
    }
    return false;
}

}  // namespace

bool id_taken_in_line(persistent_state& p, std::span<const uint16_t> path, uint8_t id) {
    for (size_t depth = path.size(); depth > 0; --depth) {
        const node* dir = dir_at(p, path.first(depth));
        if (!dir) continue;
        for (const credential& c : dir->credentials)
            if (c.id == id) return true;
    }
    const node* here = dir_at(p, path);
    return here && id_below(*here, id);
}

uint16_t check_proof(card_context& ctx, credential& c, std::span<const uint8_t> proof) {
    std::vector<uint8_t> challenge;
    // Taking the challenge first consumes it on every return, so even a blocked or failed check
    // needs a new challenge.
    challenge.swap(ctx.v.challenge);  // one use per challenge, whatever the outcome
    // max_tries 0 marks an uncounted credential, which is never blocked.
    if (c.max_tries != 0 && c.tries == 0) return sw::blocked;
    if (challenge.empty()) return sw::conditions;
    if (proof.size() != challenge.size()) return sw::wrong_length;
    if (c.max_tries != 0) {
        // The try is taken and written before the comparison, so cutting power mid-check cannot
        // save a try. If the write fails, the try is restored and the proof is never compared.
        --c.tries;
        if (!ctx.commit()) {
            ++c.tries;
            return sw::no_memory;
        }
    }
    if (proof_matches(c.proof_key.view(), challenge, proof)) {
        if (c.tries != c.max_tries) {
            c.tries = c.max_tries;
            ctx.changed = true;
        }
        return sw::ok;
    }
    // The tries left go in one hex digit, capped at 15: with 3 tries before a wrong proof, the
    // answer is 63C2.
    return sw::wrong_pin(std::min<unsigned>(c.tries, 15));
}

void grant(card_context& ctx, const found_credential& f) {
    const credential& c = *f.cred;
    if (c.kind == kind_device_key) {
        if (c.id >= 1 && c.id <= device_key_count)
            ctx.v.device_auth |= static_cast<uint8_t>(1u << (c.id - 1));
        return;
    }
    // Revoking first keeps a repeated verification from adding a second grant for the same
    // credential and directory.
    revoke(ctx, f);
    if (c.state_bit != 0) ctx.v.pins.push_back({f.dir, c.id, c.state_bit});
}

void revoke(card_context& ctx, const found_credential& f) {
    const credential& c = *f.cred;
    if (c.kind == kind_device_key) {
        if (c.id >= 1 && c.id <= device_key_count)
            ctx.v.device_auth = static_cast<uint8_t>(ctx.v.device_auth & ~(1u << (c.id - 1)));
        return;
    }
    std::erase_if(ctx.v.pins, [&](const pin_grant& g) { return g.id == c.id && g.dir == f.dir; });
}

std::optional<crypto::secret_bytes> new_proof_key(const credential& c,
                                                  std::span<const uint8_t> value) {
    if (c.kind == kind_pin) {
        if (value.empty() || value.size() > max_pin_length) return std::nullopt;
        if (std::find(value.begin(), value.end(), uint8_t{0}) != value.end()) return std::nullopt;
        return pin_proof_key(value);
    }
    const size_t want = c.kind == kind_device_key ? protocol::sym_key_length(c.type) : 32;
    if (want == 0 || value.size() != want) return std::nullopt;
    return crypto::secret_bytes(value);
}

}  // namespace halvesta::token
