// Device commands: liveness, the secure-messaging key agreement, formatting, the CD switch and
// the CD area's sectors.
#include <algorithm>
#include <cstring>

#include "protocol/bytes.h"
#include "protocol/cd_area.h"
#include "protocol/crypto.h"
#include "protocol/format_device.h"
#include "protocol/getdata.h"
#include "protocol/kas.h"
#include "protocol/sym_keys.h"
#include "token/crypto/session_key.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/file_tree.h"
#include "token/os/kas_steps.h"

namespace halvesta::token {
namespace {

// Sixty-four bytes of derived secret: cmd_secure_message_kas takes the first 32 as the channel's
// MAC key and the next 32 as its encryption key.
constexpr size_t channel_key_material = 64;
// Becomes the MF's first access byte when the device is formatted, and cmd_create_file checks a
// directory's first access byte before it adds a child.
constexpr uint8_t mf_create_access = access_device;

// A decoded "FormatDevice" request, together with the device-key credentials that parse_format
// builds from its key entries.
struct format_request {
    protocol::format_request wire;
    std::array<credential, device_key_count> keys;
};

// Parses "FormatDevice" data; a status word when it is malformed or its values are refused.
std::variant<format_request, uint16_t> parse_format(std::span<const uint8_t> data) {
    auto wire = protocol::decode_format_request(data);
    // A bad_format decode error maps to wrong_data; any other decode error maps to wrong_length.
    if (!wire) return wire.err() == protocol::error::bad_format ? sw::wrong_data : sw::wrong_length;
    format_request f{std::move(*wire), {}};
    for (size_t i = 0; i < device_key_count; ++i) {
        const protocol::format_key& sent = f.wire.keys[i];
        credential& k = f.keys[i];
        // Device key ids start at 1, so slot i holds id i+1. cmd_external_auth relies on this when
        // it indexes the keys with P2 - 1.
        k.id = static_cast<uint8_t>(i + 1);
        k.kind = kind_device_key;
        k.type = sent.type;
        k.max_tries = k.tries = sent.tries;
        // Only AES key types are accepted. The proof key keeps just the leading key_bytes of the
        // sent value, which is its length for the named type.
        const auto* type = protocol::find_sym_key(k.type);
        if (!type || type->family != protocol::sym_family::aes) return sw::wrong_data;
        k.proof_key = crypto::secret_bytes(std::span(sent.value).first(type->key_bytes));
        k.state_bit = 0;
    }
    if (!valid_name(f.wire.mf_name)) return sw::wrong_data;
    // Both capacity bounds are inclusive.
    if (f.wire.capacity < min_capacity || f.wire.capacity > max_capacity) return sw::wrong_data;
    return f;
}

}  // namespace

reply cmd_get_health_status(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    if (!c.data.empty()) return fail(sw::wrong_length);
    protocol::byte_builder b;
    // The reply is 8 bytes: the byte 1, a formatted flag of 0 or 1, the 16-bit value 1, then the
    // free memory as a 32-bit big-endian number.
    b.u8(1).u8(ctx.p.formatted ? 1 : 0).u16be(1).u32be(free_memory(ctx.p));
    return answer(b.take());
}

reply cmd_secure_message_kas(card_context& ctx, const command& c) {
    if (c.p2 != 0) return fail(sw::wrong_p1p2);
    // P1 0 starts the agreement and keeps its state in ctx.v.channel_kas. P1 1 finishes it from
    // that same state.
    if (c.p1 == 0) return kas_begin(c, ctx.v.channel_kas);
    if (c.p1 != 1) return fail(sw::wrong_p1p2);
    const auto req = protocol::decode_kas_finish(c.data, false);
    if (!req) return fail(sw::wrong_length);
    const auto z = kas_agree(*req, ctx.v.channel_kas);
    if (const auto* status = std::get_if<uint16_t>(&z)) return fail(*status);
    // SHA-512 single-step KDF over the shared secret and the sender's other_info. The size check
    // guards the two fixed 32-byte copies below.
    const auto k = protocol::sskdf_sha512(std::get<protocol::shared_secret>(z), req->other_info,
                                          channel_key_material);
    if (!k || k->size() != channel_key_material) return fail(sw_internal);
    protocol::channel_keys keys;
    std::copy_n(k->begin(), 32, keys.mac.begin());
    std::copy_n(k->begin() + 32, 32, keys.enc.begin());
    // The channel keys change only after every step has succeeded, so a failed finish leaves any
    // earlier channel in place.
    ctx.v.channel = keys;
    return done();
}

reply cmd_format_device(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    // The first format needs no authentication. Reformatting needs a secure channel and device key
    // 1.
    if (ctx.p.formatted && (!ctx.secure || !device_key_authenticated(ctx.v, 1)))
        return fail(sw::security_status);
    auto parsed = parse_format(c.data);
    if (auto* s = std::get_if<uint16_t>(&parsed)) return fail(*s);
    format_request& f = std::get<format_request>(parsed);

    persistent_state& p = ctx.p;
    namespace info = protocol::token_info_layout;
    // The old card identifier is saved before the info block is zeroed, so that it can be restored
    // below.
    std::array<uint8_t, info::card_id_size> source{};
    std::copy_n(p.info.begin() + info::card_id, info::card_id_size, source.begin());
    p.info.fill(0);
    // Text i is copied to offset i * text_size of the zeroed info block.
    for (size_t i = 0; i < info::text_count; ++i)
        std::copy(f.wire.texts[i].begin(), f.wire.texts[i].end(),
                  p.info.begin() + static_cast<std::ptrdiff_t>(i * info::text_size));
    // Text 4 carries the card identifier; an empty one keeps the identifier source.
    const auto& id = f.wire.texts[3];
    // The identifier counts as given when any of its first card_id_size bytes is nonzero.
    const bool given =
        std::any_of(id.begin(), id.begin() + info::card_id_size, [](uint8_t b) { return b != 0; });
    std::copy_n(given ? id.begin() : source.begin(), info::card_id_size,
                p.info.begin() + info::card_id);
    p.capacity = f.wire.capacity;
    p.option = f.wire.option;
    // The device keys are replaced with the newly sent ones, and any saved keys are dropped.
    p.device_keys = std::move(f.keys);
    p.saved_keys.clear();
    node mf;
    mf.is_dir = true;
    mf.name = f.wire.mf_name;
    mf.fid = mf_fid;
    // Creating under the MF asks for the device access condition. Deleting the MF is never
    // allowed.
    mf.access = {mf_create_access, access_never, 0};
    p.mf = std::move(mf);
    p.formatted = true;

    volatile_state& v = ctx.v;
    // Every grant, challenge, selection, KEK and session slot is cleared. The empty path in
    // current makes the new MF the current directory.
    v.pins.clear();
    v.device_auth = 0;
    v.formatting = true;  // no PIN is left: device key 1 may install the new ones
    v.formatting_app.reset();
    v.challenge.clear();
    v.current.clear();
    v.keks.clear();
    for (auto& slot : v.slots) slot = session_slot{};
    v.active_slot.reset();
    // Marks the persistent state as modified.
    ctx.changed = true;
    return done();
}

reply cmd_enable_disable_cd(card_context& ctx, const command& c) {
    // P1 1 enables the CD area and P1 0 disables it. Any higher P1 is refused.
    if (c.p1 > 1 || c.p2 != 0) return fail(sw::wrong_p1p2);
    if (!c.data.empty()) return fail(sw::wrong_length);
    // Either the SO or device key 1 is enough.
    if (!so_verified(ctx.v) && !device_key_authenticated(ctx.v, 1))
        return fail(sw::security_status);
    ctx.p.cd_enabled = c.p1 == 1;
    ctx.changed = true;
    return done();
}

// The whole command is checked before anything is written: the sectors lie inside the area
// and the user PIN of an application directory is verified. The image is written once, after
// all of the command's sectors, so a pulled token keeps either all of them or none.
reply cmd_write_cd(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto q = protocol::cd_write_request::decode(c.data);
    if (!q) return fail(sw::wrong_length);
    // The range is checked before the PIN, so an out-of-area request returns wrong_offset even
    // without verification.
    if (!protocol::cd_range_inside(q->first, q->count(), ctx.p.cd_size))
        return fail(sw::wrong_offset);
    if (!user_verified(ctx.v)) return fail(sw::security_status);
    for (uint32_t i = 0; i < q->count(); ++i) {
        // Sector i of the request is the slice at offset i * cd_sector_size.
        const auto sector = q->sectors.subspan(i * cd_sector_size, cd_sector_size);
        // All-zero sectors are removed from the map instead of being stored. A read fills absent
        // sectors with zeros, so it returns the same bytes.
        if (std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; }))
            ctx.p.cd_sectors.erase(q->first + i);
        else
            ctx.p.cd_sectors[q->first + i].assign(sector.begin(), sector.end());
    }
    ctx.changed = true;
    return done();
}

reply cmd_read_cd(card_context& ctx, const command& c) {
    if (c.p1 != 0 || c.p2 != 0) return fail(sw::wrong_p1p2);
    const auto q = protocol::cd_read_request::decode(c.data);
    if (!q) return fail(sw::wrong_length);
    if (!protocol::cd_range_inside(q->first, q->count, ctx.p.cd_size))
        return fail(sw::wrong_offset);
    // The whole reply must fit the command's answer limit. For example, 4 sectors need 4 *
    // cd_sector_size bytes of room.
    if (size_t{q->count} * cd_sector_size > answer_limit(c)) return fail(sw::wrong_length);
    // The buffer starts zeroed, so sectors that were never written, or were erased as all-zero,
    // read back as zeros.
    std::vector<uint8_t> out(size_t{q->count} * cd_sector_size, 0);
    for (uint32_t i = 0; i < q->count; ++i) {
        auto it = ctx.p.cd_sectors.find(q->first + i);
        if (it != ctx.p.cd_sectors.end())
            std::copy(it->second.begin(), it->second.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(i * cd_sector_size));
    }
    return answer(std::move(out));
}

}  // namespace halvesta::token
