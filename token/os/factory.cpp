#include "token/os/factory.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "token/crypto/random.h"

namespace halvesta::token {
namespace {

constexpr size_t card_id_offset = 96;
constexpr size_t card_id_size = 16;

void put_text(std::span<uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), uint8_t{0});
    std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
}

node binary_file(std::string name, uint16_t fid, std::vector<uint8_t> content, std::array<uint8_t, 3> access) {
    node n;
    n.name = std::move(name);
    n.fid = fid;
    n.content = std::move(content);
    n.access = access;
    n.structure = 0x00;
    return n;
}

}  // namespace

persistent_state blank_state() {
    persistent_state p;
    // Card identifier source: "HV" and 14 hexadecimal digits from the CSPRNG.
    std::array<uint8_t, 7> serial{};
    if (!crypto::random_bytes(serial)) serial.fill(0);
    char text[card_id_size + 1] = {'H', 'V'};
    for (size_t i = 0; i < serial.size(); ++i) std::snprintf(text + 2 + 2 * i, 3, "%02X", serial[i]);
    put_text(std::span(p.info).subspan(card_id_offset, card_id_size), std::string_view(text, card_id_size));

    const auto key = std::span(reinterpret_cast<const uint8_t*>(default_device_key), 32);
    for (size_t i = 0; i < device_key_count; ++i) {
        credential& k = p.device_keys[i];
        k.id = static_cast<uint8_t>(i + 1);
        k.type = device_key_type;
        k.kind = kind_device_key;
        k.max_tries = k.tries = device_key_tries[i];
        k.proof_key = crypto::secret_bytes(key);
    }
    return p;
}

persistent_state factory_state() {
    persistent_state p = blank_state();
    put_text(std::span(p.info).first(32), "Quorvex");
    put_text(std::span(p.info).subspan(32, 32), "PylcorTessivar");
    p.formatted = true;

    std::vector<uint8_t> cardid(32, 0);
    std::copy_n(p.info.begin() + card_id_offset, card_id_size, cardid.begin());
    std::copy_n(maker_mark, sizeof maker_mark - 1, cardid.begin() + 18);
    std::vector<uint8_t> cardapps(16, 0);
    std::copy_n("mscp", 4, cardapps.begin());

    node root;
    root.is_dir = true;
    root.name = "root";
    root.fid = 0x2000;
    root.access = {0x11, 0x11, 0};
    root.children.push_back(binary_file("cardid", 0x2001, std::move(cardid), {0xFF, 0x10, 0x00}));
    root.children.push_back(binary_file("cardcf", 0x2002, std::vector<uint8_t>(16, 0), {0xFF, 0x11, 0x00}));
    root.children.push_back(binary_file("cardapps", 0x2003, std::move(cardapps), {0xFF, 0x10, 0x00}));

    node mf;
    mf.is_dir = true;
    mf.name = "MF";
    mf.fid = mf_fid;
    mf.access = {0x80, 0x00, 0};
    mf.children.push_back(std::move(root));
    p.mf = std::move(mf);
    return p;
}

}  // namespace halvesta::token
