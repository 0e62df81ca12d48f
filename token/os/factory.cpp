/*
 * Builds the two starting states of a token. blank_state draws a fresh identifier into the info
 * block and gives every device key slot the default key. factory_state starts from a blank state
 * and keeps its identifier. It rewrites the info block with maker fields, marks the state
 * formatted and builds an MF holding one directory made from the card-file layout entries.
 */
#include "token/os/factory.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "protocol/format_device.h"
#include "protocol/getdata.h"
#include "token/crypto/random.h"
#include "token/os/access.h"

namespace halvesta::token {
namespace {

namespace info = protocol::token_info_layout;

// The identifier source of the info block: "HV" and 14 hexadecimal digits from the CSPRNG.
std::string fresh_card_id() {
    std::array<uint8_t, 7> serial{};
    if (!crypto::random_bytes(serial)) serial.fill(0);
    char text[info::card_id_size + 1] = {'H', 'V'};
    // Byte i becomes two hex digits at text[2+2i] and text[3+2i]; for example byte 0xA5 at i = 0
    // gives "A5" right after "HV". The NUL each call writes is overwritten by the next pair.
    for (size_t i = 0; i < serial.size(); ++i)
        std::snprintf(text + 2 + 2 * i, 3, "%02X", serial[i]);
    return {text, info::card_id_size};
}

std::string card_id_of(const persistent_state& p) {
    const auto* id = p.info.data() + info::card_id;
    // The identifier ends at the first NUL, or after card_id_size bytes if there is none.
    return std::string(id, std::find(id, id + info::card_id_size, uint8_t{0}));
}

node dir_of(const cardfs::tree_entry& d) {
    node n;
    n.is_dir = true;
    n.name = d.name;
    n.fid = d.id;
    n.access = {d.access1, d.access2, 0};
    return n;
}

// A binary file of the layout with `content` at its start and zeros after it.
node file_of(const cardfs::tree_entry& f, std::span<const uint8_t> content) {
    node n;
    n.name = f.name;
    n.fid = f.id;
    n.content.assign(f.size, 0);
    // Longer content is cut to the layout's size; for example 12 bytes into a 10-byte file keeps
    // only the first 10.
    std::copy_n(content.begin(), std::min(content.size(), n.content.size()), n.content.begin());
    n.access = {f.access1, f.access2, f.access3};
    n.structure = structure_binary;
    return n;
}

}  // namespace

persistent_state blank_state() {
    persistent_state p;
    p.info = protocol::token_info_block{{}, {}, {}, fresh_card_id()}.encode();
    const auto key =
        std::span(reinterpret_cast<const uint8_t*>(protocol::default_device_key.data()),
                  protocol::default_device_key.size());
    for (size_t i = 0; i < device_key_count; ++i) {
        credential& k = p.device_keys[i];
        // Slot i gets id i + 1 and kind_device_key, which is exactly what the image decoder
        // demands of device key records.
        k.id = static_cast<uint8_t>(i + 1);
        k.type = protocol::device_key_type;
        k.kind = kind_device_key;
        k.max_tries = k.tries = protocol::device_key_tries[i];
        k.proof_key = crypto::secret_bytes(key);
    }
    return p;
}

persistent_state factory_state() {
    persistent_state p = blank_state();
    // Read before the info block is re-encoded, so the factory token keeps the identifier that the
    // blank state drew.
    const std::string card_id = card_id_of(p);
    p.info = protocol::token_info_block{"Quorvex", "PylcorTessivar", {}, card_id}.encode();
    p.formatted = true;

    node root = dir_of(cardfs::root_dir);
    root.children.push_back(file_of(
        cardfs::card_id_file, cardfs::encode_card_id({card_id, std::string(cardfs::maker_text)})));
    root.children.push_back(file_of(cardfs::cache_file, {}));
    root.children.push_back(file_of(cardfs::apps_file, cardfs::apps_name()));

    node mf;
    mf.is_dir = true;
    mf.name = "MF";
    mf.fid = mf_fid;
    mf.access = {access_device, access_never, 0};
    mf.children.push_back(std::move(root));
    p.mf = std::move(mf);
    return p;
}

}  // namespace halvesta::token
