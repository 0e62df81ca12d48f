// Data objects: token information, versions, memory, settings, the current directory's file
// list, the security state, the formatted flag and the CD area's size.
#include <algorithm>

#include "protocol/getdata.h"
#include "token/os/access.h"
#include "token/os/commands.h"
#include "token/os/file_tree.h"

namespace halvesta::token {
namespace {

using protocol::data_tag;
namespace info = protocol::token_info_layout;

// Versions the card reports: hardware 1.0, card OS 1.0, build 1.
constexpr protocol::versions_block versions{1, 0, 1, 0, 1};

// Serves any block type that has encode(): its bytes become the answer data.
template <class Block>
reply answer_block(const Block& b) {
    const auto bytes = b.encode();
    return answer({bytes.begin(), bytes.end()});
}

}  // namespace

reply cmd_get_data(card_context& ctx, const command& c) {
    // GET DATA takes no command data. The tag comes from P1 and P2, and a tag the switch does not
    // handle falls through to wrong_p1p2.
    if (!c.data.empty()) return fail(sw::wrong_length);
    switch (static_cast<data_tag>(protocol::tag_of(c.p1, c.p2))) {
        case data_tag::token_info:
            return answer({ctx.p.info.begin(),
                           ctx.p.info.end()});  // kept as written, reserved bytes included
        case data_tag::versions: return answer_block(versions);
        case data_tag::memory:
            return answer_block(protocol::memory_block{ctx.p.capacity, free_memory(ctx.p)});
        case data_tag::settings:
            return answer_block(protocol::settings_block{ctx.p.option, ctx.p.cd_enabled});
        // Lists the fids of the current directory's children in their stored order. If the list
        // cannot be encoded, the answer is no_memory.
        case data_tag::file_list: {
            node* dir = current_dir(ctx.p, ctx.v);
            if (!dir) return fail(sw::file_not_found);
            std::vector<uint16_t> ids;
            for (const node& n : dir->children) ids.push_back(n.fid);
            auto list = protocol::file_list::encode(ids);
            if (!list) return fail(sw::no_memory);
            return answer(std::move(*list));
        }
        case data_tag::security_state:
            // Reports every verified PIN, whatever directory it was verified in, along with the
            // device-key bits.
            return answer_block(protocol::security_state_block{pin_bits(ctx.v), ctx.v.device_auth});
        case data_tag::formatted: return answer_block(protocol::formatted_block{ctx.p.formatted});
        case data_tag::cd_area: return answer_block(protocol::cd_area_block{ctx.p.cd_size});
    }
    return fail(sw::wrong_p1p2);
}

// Writes only the label inside the token-information object, from 1 to text_size bytes. This needs
// a user or a security officer verified at an application directory.
reply cmd_pub_data(card_context& ctx, const command& c) {
    if (static_cast<data_tag>(protocol::tag_of(c.p1, c.p2)) != data_tag::token_info)
        return fail(sw::wrong_p1p2);
    if (c.data.empty() || c.data.size() > info::text_size) return fail(sw::wrong_length);
    if (!user_verified(ctx.v) && !so_verified(ctx.v)) return fail(sw::security_status);
    auto label = ctx.p.info.begin() + info::label;
    // The whole text field is zeroed first, so a 5-byte label over a longer old one leaves zero
    // bytes after it and none of the old text.
    std::fill_n(label, info::text_size, uint8_t{0});
    std::copy(c.data.begin(), c.data.end(), label);
    // run saves the image after the handler because of this flag, and it fails the command with
    // no_memory if that save fails.
    ctx.changed = true;
    return done();
}

}  // namespace halvesta::token
