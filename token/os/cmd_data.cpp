// Data objects: token information, versions, memory, settings, the current directory's file
// list, the security state and the formatted flag.
#include <algorithm>

#include "protocol/bytes.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/file_tree.h"

namespace halvesta::token {
namespace {

constexpr uint16_t tag_info = 0x0101;
constexpr uint16_t tag_versions = 0x0102;
constexpr uint16_t tag_memory = 0x0103;
constexpr uint16_t tag_settings = 0x0104;
constexpr uint16_t tag_file_list = 0x0106;
constexpr uint16_t tag_security_state = 0x0108;
constexpr uint16_t tag_formatted = 0x0109;
constexpr size_t label_offset = 64;
constexpr size_t label_size = 32;
constexpr size_t max_file_list = 2048;

}  // namespace

// Versions reported in tag 0x0102: hardware, card OS, and the build of this card OS.
inline constexpr uint8_t hardware_version[2] = {1, 0};
inline constexpr uint8_t os_version[2] = {1, 0};
inline constexpr uint16_t os_build = 1;

reply cmd_get_data(card_context& ctx, const command& c) {
    if (!c.data.empty()) return fail(sw::wrong_length);
    const uint16_t tag = static_cast<uint16_t>((c.p1 << 8) | c.p2);
    protocol::byte_builder b;
    switch (tag) {
    case tag_info:
        b.bytes(ctx.p.info);
        break;
    case tag_versions:
        b.bytes(hardware_version).bytes(os_version).u16be(os_build);
        break;
    case tag_memory:
        b.u32be(ctx.p.capacity).u32be(free_memory(ctx.p)).u16be(0);
        break;
    case tag_settings:
        b.u8(ctx.p.option).u8(ctx.p.cd_enabled ? 1 : 0).u16be(0);
        break;
    case tag_file_list: {
        node* dir = current_dir(ctx.p, ctx.v);
        if (!dir) return fail(sw::file_not_found);
        for (const node& n : dir->children) b.u16be(n.fid);
        if (b.view().size() > max_file_list) return fail(sw::no_memory);
        break;
    }
    case tag_security_state:
        b.u8(0).u8(ctx.v.pin_state).u8(ctx.v.device_auth).u8(0);
        break;
    case tag_formatted:
        b.u32be(ctx.p.formatted ? 1 : 0);
        break;
    default:
        return fail(sw::wrong_p1p2);
    }
    return answer(b.take());
}

reply cmd_pub_data(card_context& ctx, const command& c) {
    const uint16_t tag = static_cast<uint16_t>((c.p1 << 8) | c.p2);
    if (tag != tag_info) return fail(sw::wrong_p1p2);
    if (c.data.empty() || c.data.size() > label_size) return fail(sw::wrong_length);
    if (!user_verified(ctx.v) && !so_verified(ctx.v)) return fail(sw::security_status);
    auto label = ctx.p.info.begin() + label_offset;
    std::fill_n(label, label_size, uint8_t{0});
    std::copy(c.data.begin(), c.data.end(), label);
    ctx.changed = true;
    return done();
}

}  // namespace halvesta::token
