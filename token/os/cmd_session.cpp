// Session-key commands: the key-encryption-key agreement, session-key slots, the streaming
// symmetric cipher, and saving slots to (and loading them from) persistent memory.
#include "protocol/bytes.h"
#include "protocol/crypto.h"
#include "protocol/kas.h"
#include "token/crypto/random.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/file_tree.h"
#include "token/os/kas_steps.h"

namespace halvesta::token {
namespace {

// Runs the session-key commands over the volatile slots and KEKs and the persistent saved keys. A
// key reaches a slot by generation, by unwrapping under a KEK from the two-step key agreement, or
// by loading a saved key, and put_key clears whatever else the slot held. SymCryptInit then sets
// the slot's mode and IV and makes it the active slot. The cipher starts at the first update or
// final, whose INS fixes its direction. pending counts the input bytes the cipher holds back, so
// each answer is sized before data is fed, and a final ends the run.
constexpr uint32_t generic_secret = 0;
// Key type 0 marks a generic secret of this many random bytes. SymCryptInit refuses it, and
// LoadSession can cut it down to a cipher key.
constexpr size_t generic_secret_size = 32;
constexpr uint8_t ins_encrypt_update =
    protocol::command_spec(protocol::command_id::sym_encrypt_update).ins;
constexpr uint8_t ins_encrypt_final =
    protocol::command_spec(protocol::command_id::sym_encrypt_final).ins;

uint16_t status_of(crypto::error e) {
    using crypto::error;
    switch (e) {
        case error::bad_input_length: return sw::wrong_length;
        case error::bad_state:
        case error::wrong_key_type: return sw::conditions;
        case error::backend: return sw_internal;
        default: return sw::wrong_data;
    }
}

session_slot* slot_at(card_context& ctx, uint8_t p2) {
    return p2 < session_slot_count ? &ctx.v.slots[p2] : nullptr;
}

void put_key(session_slot& slot, stored_secret key) {
    // Every other field returns to its default, so a cipher running on the old key is dropped
    // along with its mode and IV; a new key needs a new SymCryptInit.
    slot = session_slot{};
    slot.key = std::move(key);
}

// The slot "SymCryptInit" prepared, its cipher started in the command's direction.
std::variant<session_slot*, uint16_t> running_slot(card_context& ctx, crypto::sym_direction dir) {
    // active_slot is set only by SymCryptInit. initialised is cleared by a failed update and by
    // every final, so after either the host must init again.
    if (!ctx.v.active_slot) return sw::conditions;
    session_slot& slot = ctx.v.slots[*ctx.v.active_slot];
    if (!slot.initialised || !slot.key) return sw::conditions;
    // A running cipher keeps its direction: a decrypt update after an encrypt update on the same
    // init is refused, as is any use once the cipher is spent.
    if (slot.cipher) {
        if (slot.cipher->direction() != dir || slot.cipher->spent()) return sw::conditions;
        return &slot;
    }
    // On the first update or final after init, the stored key is imported afresh and the cipher is
    // started with the mode and IV that SymCryptInit recorded.
    auto key = crypto::session_key::import(slot.key->type, slot.key->value.view());
    if (!key) return sw::conditions;
    auto cipher = crypto::sym_cipher::start(*key, dir, slot.mode, slot.iv);
    if (!cipher) return status_of(cipher.err());
    slot.cipher = std::move(*cipher);
    slot.pending = 0;
    return &slot;
}

// Output length of an update over `total` bytes (held-back bytes plus input).
size_t update_output(const session_slot& slot, size_t total) {
    // A PKCS-padded decryption holds back the last whole block even when the input is
    // block-aligned, since it may be padding. With 16-byte blocks, 32 bytes give 16 out and 33
    // give 32. Otherwise only the partial tail is held, so 20 bytes give 16.
    const size_t b = slot.cipher->block_size();
    if (slot.cipher->direction() == crypto::sym_direction::decrypt &&
        slot.mode == crypto::sym_mode_pkcs_padding)
        return total == 0 ? 0 : (total - 1) / b * b;
    return total / b * b;
}

// Largest output of a final step over `total` bytes.
size_t final_output_bound(const session_slot& slot, size_t total) {
    const size_t b = slot.cipher->block_size();
    // Without padding a final gives at most what it was fed. Padded encryption rounds down and
    // adds a full block, so 20 bytes give at most 32 and 16 give 32. Padded decryption strips at
    // least one byte, so 16 give at most 15.
    if (slot.mode != crypto::sym_mode_pkcs_padding) return total;
    if (slot.cipher->direction() == crypto::sym_direction::encrypt) return total / b * b + b;
    return total == 0 ? 0 : total - 1;
}

}  // namespace

reply cmd_session_key_kas(card_context& ctx, const command& c) {
    if (c.p1 == 0) {
        if (c.p2 != 0) return fail(sw::wrong_p1p2);
        return kas_begin(c, ctx.v.session_kas);
    }
    // P1 00 begins the agreement. P1 01 finishes it, storing the derived key under KEK reference
    // P2.
    if (c.p1 != 1 || c.p2 >= kek_ref_count) return fail(sw::wrong_p1p2);
    const auto req = protocol::decode_kas_finish(c.data, true);
    // The key type is required because its key length is the number of bytes the KDF derives.
    if (!req || !req->key_type) return fail(sw::wrong_length);
    if (req->scheme != protocol::kas_scheme || req->hash != protocol::kas_hash)
        return fail(sw::wrong_data);
    const size_t length = protocol::sym_key_length(*req->key_type);
    if (length == 0) return fail(sw::wrong_data);
    const auto z = kas_agree(*req, ctx.v.session_kas);
    if (const auto* status = std::get_if<uint16_t>(&z)) return fail(*status);
    auto kek =
        protocol::sskdf_sha512(std::get<protocol::shared_secret>(z), req->other_info, length);
    if (!kek || kek->size() != length) return fail(sw_internal);
    ctx.v.keks[c.p2] = crypto::secret_bytes(*kek);
    std::fill(kek->begin(), kek->end(), uint8_t{0});
    return done();
}

reply cmd_gen_session_key(card_context& ctx, const command& c) {
    session_slot* slot = slot_at(ctx, c.p2);
    if (c.p1 != 0 || !slot) return fail(sw::wrong_p1p2);
    protocol::byte_reader r(c.data);
    const uint32_t type = r.get_u32be();
    if (!r.done()) return fail(sw::wrong_length);
    stored_secret key{type, {}};
    if (type == generic_secret) {
        key.value = crypto::secret_bytes(generic_secret_size);
        if (!crypto::random_bytes(key.value.data())) return fail(sw_internal);
    } else {
        auto k = crypto::session_key::generate(type);
        if (!k) return fail(status_of(k.err()));
        key.value = crypto::secret_bytes(k->value());
    }
    put_key(*slot, std::move(key));
    return done();
}

reply cmd_sym_import_session_key(card_context& ctx, const command& c) {
    session_slot* slot = slot_at(ctx, c.p2);
    // Here P1 picks the KEK and P2 the slot, the reverse of the KAS finish, where P2 names the
    // KEK.
    if (!slot || c.p1 >= kek_ref_count) return fail(sw::wrong_p1p2);
    protocol::byte_reader r(c.data);
    const uint32_t type = r.get_u32be();
    const auto wrapped = r.get_rest();
    if (!r.ok() || wrapped.empty()) return fail(sw::wrong_length);
    auto kek = ctx.v.keks.find(c.p1);
    // The KEK must already be in volatile state; in this file only a KAS finish puts it there.
    if (kek == ctx.v.keks.end()) return fail(sw::conditions);
    auto unwrapped = protocol::aes_key_unwrap(kek->second.view(), wrapped);
    if (!unwrapped) return fail(sw::wrong_data);
    const crypto::secret_bytes value(*unwrapped);
    // The plaintext is zeroed before the type check, so it is cleared even when import rejects it.
    std::fill(unwrapped->begin(), unwrapped->end(), uint8_t{0});
    auto key = crypto::session_key::import(type, value.view());
    if (!key) return fail(status_of(key.err()));
    put_key(*slot, stored_secret{type, crypto::secret_bytes(key->value())});
    return done();
}

reply cmd_sym_crypt_init(card_context& ctx, const command& c) {
    session_slot* slot = slot_at(ctx, c.p2);
    if (!slot || c.p1 > crypto::sym_mode_pkcs_padding) return fail(sw::wrong_p1p2);
    // A generic secret cannot drive a cipher until it is loaded over a cipher key in
    // cmd_load_session.
    if (!slot->key || slot->key->type == generic_secret) return fail(sw::conditions);
    const auto* type = protocol::find_sym_key(slot->key->type);
    if (!type) return fail(sw::conditions);
    // Only CBC types take an IV, one block long; other chainings take no data. A CBC type with
    // 16-byte blocks needs exactly 16 bytes.
    const size_t iv_size = type->chaining == protocol::sym_chaining::cbc ? type->block_bytes : 0;
    if (c.data.size() != iv_size) return fail(sw::wrong_length);
    // Resetting the cipher means a second init on a running slot restarts it. The new cipher
    // starts only when the first update or final arrives.
    slot->cipher.reset();
    slot->initialised = true;
    slot->mode = c.p1;
    slot->iv = c.data;
    slot->pending = 0;
    ctx.v.active_slot = c.p2;
    return done();
}

reply cmd_sym_update(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    if (c.data.empty()) return fail(sw::wrong_length);
    const auto dir = c.ins == ins_encrypt_update ? crypto::sym_direction::encrypt
                                                 : crypto::sym_direction::decrypt;
    auto s = running_slot(ctx, dir);
    if (auto* e = std::get_if<uint16_t>(&s)) return fail(*e);
    session_slot& slot = *std::get<session_slot*>(s);
    const size_t total = slot.pending + c.data.size();
    // The answer size is checked before the cipher is fed, so a too-small Le fails without
    // consuming the input or changing pending.
    if (update_output(slot, total) > answer_limit(c)) return fail(sw::wrong_length);
    auto out = slot.cipher->update(c.data);
    if (!out) {
        slot.initialised = false;
        return fail(status_of(out.err()));
    }
    // pending becomes the bytes held back: 4 pending plus 30 in is 34, and 32 out leaves 2.
    slot.pending = total - std::min(total, out->size());
    return answer(std::move(*out));
}

reply cmd_sym_final(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto dir = c.ins == ins_encrypt_final ? crypto::sym_direction::encrypt
                                                : crypto::sym_direction::decrypt;
    auto s = running_slot(ctx, dir);
    if (auto* e = std::get_if<uint16_t>(&s)) return fail(*e);
    session_slot& slot = *std::get<session_slot*>(s);
    if (final_output_bound(slot, slot.pending + c.data.size()) > answer_limit(c))
        return fail(sw::wrong_length);
    auto out = slot.cipher->finish(c.data);
    // The run ends whether finish succeeds or not, while a failed bound check above leaves it
    // open.
    slot.initialised = false;
    slot.pending = 0;
    if (!out) return fail(status_of(out.err()));
    return answer(std::move(*out));
}

reply cmd_save_session(card_context& ctx, const command& c) {
    session_slot* slot = slot_at(ctx, c.p2);
    if (!slot) return fail(sw::wrong_p1p2);
    if (!c.data.empty()) return fail(sw::wrong_length);
    if (!user_verified(ctx.v) && !so_verified(ctx.v)) return fail(sw::security_status);
    if (!slot->key) return fail(sw::conditions);
    const bool is_new = !ctx.p.saved_keys.contains(c.p1);
    // P1 is the saved-key id. Overwriting an existing id takes no new room, so only a new id is
    // checked against max_saved_keys and the space left in the image.
    if (is_new && (ctx.p.saved_keys.size() >= max_saved_keys || !fits(ctx.p, cost_saved_key)))
        return fail(sw::no_memory);
    ctx.p.saved_keys[c.p1] = *slot->key;
    ctx.changed = true;
    return done();
}

reply cmd_load_session(card_context& ctx, const command& c) {
    session_slot* slot = slot_at(ctx, c.p2);
    if (!slot) return fail(sw::wrong_p1p2);
    if (!c.data.empty()) return fail(sw::wrong_length);
    if (!user_verified(ctx.v) && !so_verified(ctx.v)) return fail(sw::security_status);
    auto it = ctx.p.saved_keys.find(c.p1);
    if (it == ctx.p.saved_keys.end()) return fail(sw::file_not_found);
    // A saved generic secret loaded over a slot that holds a cipher key keeps the slot's key
    // type and becomes its key: the first bytes of the secret, as many as the type takes.
    const stored_secret& saved = it->second;
    if (saved.type == generic_secret && slot->key && slot->key->type != generic_secret) {
        const size_t length = protocol::sym_key_length(slot->key->type);
        // A 16-byte key type takes the first 16 of the secret's 32 bytes. A type of unknown
        // length, or one longer than the secret, is refused and the slot is left unchanged.
        if (length == 0 || length > saved.value.size()) return fail(sw::conditions);
        put_key(*slot, stored_secret{slot->key->type,
                                     crypto::secret_bytes(saved.value.view().first(length))});
        return done();
    }
    put_key(*slot, saved);
    return done();
}

}  // namespace halvesta::token
