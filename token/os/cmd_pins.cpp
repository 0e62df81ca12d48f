// PIN and authentication commands: challenges, device authentication, installing, verifying,
// changing, unblocking and setting PINs, the security state and PIN information.
#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/credentials.h"
#include "token/crypto/random.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/credentials.h"
#include "token/os/file_tree.h"
#include "token/os/proof.h"

namespace halvesta::token {
namespace {

constexpr size_t max_challenge = 256;
constexpr size_t max_random = 2048;
constexpr uint8_t so_pin_id = 1;

// Sets a new value on a credential: full tries, and the must-change mark as given.
void set_value(credential& c, crypto::secret_bytes key, bool must_change) {
    c.proof_key = std::move(key);
    c.tries = c.max_tries;
    c.must_change = must_change;
}

}  // namespace

reply cmd_get_challenge(card_context& ctx, const command& c) {
    if (c.p2 != 0 || c.p1 > 1) return fail(sw::wrong_p1p2);
    if (!c.data.empty() || c.ne == 0) return fail(sw::wrong_length);
    if (c.ne > (c.p1 == 0 ? max_challenge : max_random)) return fail(sw::wrong_length);
    auto bytes = crypto::random_bytes(c.ne);
    if (!bytes) return fail(sw_internal);
    if (c.p1 == 0) ctx.v.challenge = *bytes;
    return answer(std::move(*bytes));
}

reply cmd_external_auth(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    if (c.data.empty()) return fail(sw::wrong_length);
    if (c.p2 < 1 || c.p2 > device_key_count) return fail(sw::file_not_found);
    credential& key = ctx.p.device_keys[c.p2 - 1u];
    const uint16_t s = check_proof(ctx, key, c.data);
    if (s == sw::ok) grant(ctx, key);
    else if (s == sw::blocked || sw::is_wrong_pin(s)) revoke(ctx, key);
    return fail(s);
}

reply cmd_instal_pin(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::instal_pin_request::decode(c.data);
    if (!req) return fail(sw::wrong_length);
    if (!device_key_authenticated(ctx.v, 1) && !so_verified(ctx.v)) return fail(sw::security_status);
    node* dir = current_dir(ctx.p, ctx.v);
    if (!dir || dir == &*ctx.p.mf) return fail(sw::conditions);

    credential cred;
    cred.id = req->id;
    cred.type = req->type;
    cred.kind = req->kind;
    cred.max_tries = req->max_tries;
    cred.tries = req->tries;
    const std::span<const uint8_t> value(req->value);
    cred.access1 = req->access1;
    cred.access2 = req->access2;
    cred.must_change_policy = req->must_change;
    cred.state_bit = req->state_bit;
    if (cred.id == 0 || (cred.kind != kind_pin && cred.kind != kind_key) || cred.tries > cred.max_tries)
        return fail(sw::wrong_data);
    const auto text = cred.kind == kind_pin
                          ? value.first(static_cast<size_t>(std::find(value.begin(), value.end(), uint8_t{0}) - value.begin()))
                          : value;
    auto key = new_proof_key(cred, text);
    if (!key) return fail(sw::wrong_data);
    cred.proof_key = std::move(*key);
    cred.must_change = cred.must_change_policy != 0;
    if (cred.kind == kind_key) cred.state_bit = 0;

    for (const credential& have : dir->credentials)
        if (have.id == cred.id) return fail(sw::file_exists);
    if (!fits(ctx.p, cost_credential)) return fail(sw::no_memory);
    dir->credentials.push_back(std::move(cred));
    ctx.changed = true;
    return done();
}

reply cmd_verify_pin(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    if (c.data.empty()) return fail(sw::wrong_length);
    credential* cred = find_credential(ctx, c.p2);
    if (!cred) return fail(sw::file_not_found);
    if (!access_allows(cred->access1, ctx.v)) return fail(sw::security_status);
    const uint16_t s = check_proof(ctx, *cred, c.data);
    if (s == sw::ok) grant(ctx, *cred);
    else if (s == sw::blocked || sw::is_wrong_pin(s)) revoke(ctx, *cred);
    return fail(s);
}

reply cmd_change_pin(card_context& ctx, const command& c) {
    if (c.p1 > 1) return fail(sw::wrong_p1p2);
    credential* cred = find_credential(ctx, c.p2);
    if (!cred) return fail(sw::file_not_found);
    if (!access_allows(cred->access2, ctx.v)) return fail(sw::security_status);
    const size_t proof_len = ctx.v.challenge.size();
    if (proof_len == 0) return fail(sw::conditions);
    if (c.data.size() <= proof_len) return fail(sw::wrong_length);
    const std::span<const uint8_t> data(c.data);
    auto key = new_proof_key(*cred, data.subspan(proof_len));
    if (!key) return fail(sw::wrong_data);
    const uint16_t s = check_proof(ctx, *cred, data.first(proof_len));
    if (s != sw::ok) return fail(s);
    set_value(*cred, std::move(*key), false);
    ctx.changed = true;
    return done();
}

reply cmd_unblock_pin(card_context& ctx, const command& c) {
    if (c.p1 > 2) return fail(sw::wrong_p1p2);
    credential* target = find_credential(ctx, c.p2);
    if (!target) return fail(sw::file_not_found);
    if (target->kind != kind_pin) return fail(sw::conditions);
    const std::span<const uint8_t> data(c.data);

    if (c.p1 == 2) {  // "UnLoadPIN": a new value without the old one, for a verified SO only
        if (!so_verified(ctx.v)) return fail(sw::security_status);
        auto key = new_proof_key(*target, data);
        if (!key) return fail(data.empty() ? sw::wrong_length : sw::wrong_data);
        set_value(*target, std::move(*key), target->must_change_policy != 0);
        ctx.changed = true;
        return done();
    }

    // Unblocking: a proof of the SO PIN over the last challenge, then the new value.
    if (c.p2 == so_pin_id) return fail(sw::wrong_p1p2);
    credential* so = find_credential(ctx, so_pin_id);
    if (!so || so->kind != kind_pin) return fail(sw::conditions);
    if (!access_allows(target->access2, ctx.v)) return fail(sw::security_status);
    const size_t proof_len = ctx.v.challenge.size();
    if (proof_len == 0) return fail(sw::conditions);
    if (data.size() <= proof_len) return fail(sw::wrong_length);
    auto key = new_proof_key(*target, data.subspan(proof_len));
    if (!key) return fail(sw::wrong_data);
    const uint16_t s = check_proof(ctx, *so, data.first(proof_len));
    if (s != sw::ok) return fail(s);
    set_value(*target, std::move(*key), target->must_change_policy != 0);
    ctx.changed = true;
    return done();
}

reply cmd_clear_secure_state(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    if (!c.data.empty()) return fail(sw::wrong_length);
    if (c.p2 == 0) {
        ctx.v.pin_state = 0;
        ctx.v.device_auth = 0;
    } else {
        ctx.v.pin_state = static_cast<uint8_t>(ctx.v.pin_state & ~c.p2);
    }
    return done();
}

reply cmd_get_pin_info(card_context& ctx, const command& c) {
    if (!c.data.empty()) return fail(sw::wrong_length);
    protocol::byte_builder b;
    auto record = [&b](const credential& cred) {
        b.bytes(protocol::pin_info_record{cred.id, cred.max_tries, cred.tries, cred.kind, cred.state_bit, cred.access1,
                                          cred.access2, static_cast<uint8_t>(cred.must_change ? 1 : 0)}
                    .encode());
    };
    if (c.p1 == 0) {
        const credential* cred = find_credential(ctx, c.p2);
        if (!cred) return fail(sw::file_not_found);
        record(*cred);
        return answer(b.take());
    }
    // List form: P2 is the first id, P1 the number of ids asked for.
    for (unsigned id = c.p2; id < c.p2 + unsigned{c.p1} && id <= 0xFF; ++id)
        if (const credential* cred = find_credential(ctx, static_cast<uint8_t>(id))) record(*cred);
    if (b.view().empty()) return fail(sw::file_not_found);
    return answer(b.take());
}

}  // namespace halvesta::token
