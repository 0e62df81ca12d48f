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

// Up to 256 bytes when P1 is 0, which are stored as the challenge. Up to 2048 when P1 is 1, which
// are only returned.
constexpr size_t max_challenge = 256;
constexpr size_t max_random = 2048;
// The credential id that cmd_unblock_pin treats as the SO PIN.
constexpr uint8_t so_pin_id = 1;

// Sets a new value on a credential: full tries, and the must-change mark as given.
void set_value(credential& c, crypto::secret_bytes key, bool must_change) {
    c.proof_key = std::move(key);
    // A new value always restores the full try count.
    c.tries = c.max_tries;
    c.must_change = must_change;
}

// "UnLoadPIN" of a device key (ids 1 to 3 with the MF current): the SO of an application
// directory gives it back its tries, and a new value when the data carries one (exactly the
// key's length). This is how a device key blocked by wrong cryptograms comes back.
reply unload_device_key(card_context& ctx, credential& key, std::span<const uint8_t> value) {
    if (!so_verified(ctx.v)) return fail(sw::security_status);
    // Empty data only restores the tries. Otherwise the value is replaced, and must_change is
    // cleared.
    if (value.empty()) {
        key.tries = key.max_tries;
    } else {
        auto fresh = new_proof_key(key, value);
        if (!fresh) return fail(sw::wrong_data);
        set_value(key, std::move(*fresh), false);
    }
    ctx.changed = true;
    return done();
}

}  // namespace

reply cmd_get_challenge(card_context& ctx, const command& c) {
    if (c.p2 != 0 || c.p1 > 1) return fail(sw::wrong_p1p2);
    if (!c.data.empty() || c.ne == 0) return fail(sw::wrong_length);
    if (c.ne > (c.p1 == 0 ? max_challenge : max_random)) return fail(sw::wrong_length);
    auto bytes = crypto::random_bytes(c.ne);
    if (!bytes) return fail(sw_internal);
    // Only P1 0 replaces the stored challenge, which later proofs are checked against.
    if (c.p1 == 0) ctx.v.challenge = *bytes;
    return answer(std::move(*bytes));
}

reply cmd_external_auth(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    if (c.data.empty()) return fail(sw::wrong_length);
    // P2 selects device key 1 to device_key_count. Out-of-range values give file_not_found.
    if (c.p2 < 1 || c.p2 > device_key_count) return fail(sw::file_not_found);
    const found_credential key{&ctx.p.device_keys[c.p2 - 1u], {}};
    const uint16_t s = check_proof(ctx, *key.cred, c.data);
    // Success grants the key, and a blocked or wrong-key status revokes it. Any other status
    // leaves the state as it is. fail(s) carries the check's status word in every case, sw::ok
    // included.
    if (s == sw::ok)
        grant(ctx, key);
    else if (s == sw::blocked || sw::is_wrong_pin(s))
        revoke(ctx, key);
    return fail(s);
}

reply cmd_instal_pin(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto req = protocol::instal_pin_request::decode(c.data);
    if (!req) return fail(sw::wrong_length);
    node* dir = current_dir(ctx.p, ctx.v);
    // A missing directory, or the MF as current directory, gives conditions.
    if (!dir || dir == &*ctx.p.mf) return fail(sw::conditions);
    // The SO of this directory or one above it; device key 1 only while the card is being
    // formatted, and only in the one application directory that formatting fills.
    const std::vector<uint16_t>& at = ctx.v.current;
    // While formatting, device key 1 may install only in a directory directly under the MF. The
    // first such install records that directory, and later ones must be in the same directory.
    const bool formatter = ctx.v.formatting && device_key_authenticated(ctx.v, 1) &&
                           at.size() == 1 && ctx.v.formatting_app.value_or(at[0]) == at[0];
    if (!formatter && !so_verified_at(ctx.v, at)) return fail(sw::security_status);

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
    // The id must be nonzero, the kind a PIN or a key, and the tries no more than the maximum.
    if (cred.id == 0 || (cred.kind != kind_pin && cred.kind != kind_key) ||
        cred.tries > cred.max_tries)
        return fail(sw::wrong_data);
    // A PIN value ends at its first zero byte, so "1234" followed by zero padding gives 4 bytes. A
    // key keeps its whole value.
    const auto text = cred.kind == kind_pin
                          ? value.first(static_cast<size_t>(
                                std::find(value.begin(), value.end(), uint8_t{0}) - value.begin()))
                          : value;
    auto key = new_proof_key(cred, text);
    if (!key) return fail(sw::wrong_data);
    cred.proof_key = std::move(*key);
    cred.must_change = cred.must_change_policy != 0;
    // A key credential always starts with state_bit 0, whatever the request held.
    if (cred.kind == kind_key) cred.state_bit = 0;

    // The id must not already be used along the current path.
    if (id_taken_in_line(ctx.p, ctx.v.current, cred.id)) return fail(sw::file_exists);
    if (!fits(ctx.p, cost_credential)) return fail(sw::no_memory);
    // The directory is recorded only once every check has passed.
    if (formatter) ctx.v.formatting_app = at[0];
    dir->credentials.push_back(std::move(cred));
    ctx.changed = true;
    return done();
}

reply cmd_verify_pin(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    if (c.data.empty()) return fail(sw::wrong_length);
    const found_credential found = find_credential(ctx, c.p2);
    credential* cred = found.cred;
    if (!cred) return fail(sw::file_not_found);
    if (!access_allows(cred->access1, ctx.v, found.dir)) return fail(sw::security_status);
    const uint16_t s = check_proof(ctx, *cred, c.data);
    if (s == sw::ok) {
        grant(ctx, found);
        // A successful PIN or key verification ends formatting mode. A device key does not.
        if (cred->kind != kind_device_key) ctx.v.formatting = false;
    } else if (s == sw::blocked || sw::is_wrong_pin(s)) {
        revoke(ctx, found);
    }
    return fail(s);
}

reply cmd_change_pin(card_context& ctx, const command& c) {
    if (c.p1 > 1) return fail(sw::wrong_p1p2);
    const found_credential found = find_credential(ctx, c.p2);
    credential* cred = found.cred;
    if (!cred) return fail(sw::file_not_found);
    if (!access_allows(cred->access2, ctx.v, found.dir)) return fail(sw::security_status);
    // The data is a proof of the same length as the last challenge, then the new value. For
    // example, an 8-byte challenge and 20 bytes of data give 8 proof bytes and a 12-byte value.
    const size_t proof_len = ctx.v.challenge.size();
    if (proof_len == 0) return fail(sw::conditions);
    if (c.data.size() <= proof_len) return fail(sw::wrong_length);
    const std::span<const uint8_t> data(c.data);
    // The new value is validated before the proof is checked, so a malformed value returns
    // wrong_data without calling check_proof.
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
    const found_credential found = find_credential(ctx, c.p2);
    credential* target = found.cred;
    if (!target) return fail(sw::file_not_found);
    const std::span<const uint8_t> data(c.data);
    // P1 2 on a device key takes the unload path for device keys.
    if (c.p1 == 2 && target->kind == kind_device_key) return unload_device_key(ctx, *target, data);
    if (target->kind != kind_pin) return fail(sw::conditions);

    if (c.p1 == 2) {  // "UnLoadPIN": a new value without the old one, for the PIN's SO only
        if (!so_verified_at(ctx.v, found.dir)) return fail(sw::security_status);
        auto key = new_proof_key(*target, data);
        // Empty data gives wrong_length. Any other refused value gives wrong_data.
        if (!key) return fail(data.empty() ? sw::wrong_length : sw::wrong_data);
        set_value(*target, std::move(*key), target->must_change_policy != 0);
        ctx.changed = true;
        return done();
    }

    // Unblocking: a proof of the SO PIN over the last challenge, then the new value.
    if (c.p2 == so_pin_id) return fail(sw::wrong_p1p2);
    const found_credential found_so = find_credential(ctx, so_pin_id);
    credential* so = found_so.cred;
    if (!so || so->kind != kind_pin) return fail(sw::conditions);
    // The SO's directory must hold the PIN's: an SO answers for its own directory and below.
    if (found_so.dir.size() > found.dir.size() ||
        !std::equal(found_so.dir.begin(), found_so.dir.end(), found.dir.begin()))
        return fail(sw::security_status);
    if (!access_allows(target->access2, ctx.v, found.dir)) return fail(sw::security_status);
    const size_t proof_len = ctx.v.challenge.size();
    if (proof_len == 0) return fail(sw::conditions);
    if (data.size() <= proof_len) return fail(sw::wrong_length);
    auto key = new_proof_key(*target, data.subspan(proof_len));
    if (!key) return fail(sw::wrong_data);
    // The proof is checked against the SO's credential, not the target's.
    const uint16_t s = check_proof(ctx, *so, data.first(proof_len));
    if (s != sw::ok) return fail(s);
    // As with UnLoadPIN, the must-change mark follows the PIN's own policy.
    set_value(*target, std::move(*key), target->must_change_policy != 0);
    ctx.changed = true;
    return done();
}

reply cmd_clear_secure_state(card_context& ctx, const command& c) {
    if (c.p1 != 0) return fail(sw::wrong_p1p2);
    if (!c.data.empty()) return fail(sw::wrong_length);
    // P2 0 clears every PIN grant, all device authentication and formatting mode.
    if (c.p2 == 0) {
        ctx.v.pins.clear();
        ctx.v.device_auth = 0;
        ctx.v.formatting = false;
    } else {
        // Otherwise P2 is a bit mask cleared from each grant, and grants with no bits left are
        // removed. For example, bits 0x03 and P2 0x01 leave 0x02.
        for (pin_grant& g : ctx.v.pins) g.bits = static_cast<uint8_t>(g.bits & ~c.p2);
        std::erase_if(ctx.v.pins, [](const pin_grant& g) { return g.bits == 0; });
    }
    return done();
}

reply cmd_get_pin_info(card_context& ctx, const command& c) {
    if (!c.data.empty()) return fail(sw::wrong_length);
    protocol::byte_builder b;
    auto record = [&b](const credential& cred) {
        b.bytes(protocol::pin_info_record{cred.id, cred.max_tries, cred.tries, cred.kind,
                                          cred.state_bit, cred.access1, cred.access2,
                                          static_cast<uint8_t>(cred.must_change ? 1 : 0)}
                    .encode());
    };
    // P1 0 asks for the single record of credential P2.
    if (c.p1 == 0) {
        const credential* cred = find_credential(ctx, c.p2).cred;
        if (!cred) return fail(sw::file_not_found);
        record(*cred);
        return answer(b.take());
    }
    // List form: P2 is the first id, P1 the number of ids asked for.
    for (unsigned id = c.p2; id < c.p2 + unsigned{c.p1} && id <= 0xFF; ++id)
        if (const credential* cred = find_credential(ctx, static_cast<uint8_t>(id)).cred)
            record(*cred);
    // A list that finds no credential gives file_not_found.
    if (b.view().empty()) return fail(sw::file_not_found);
    return answer(b.take());
}

}  // namespace halvesta::token
