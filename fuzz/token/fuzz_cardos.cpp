// Arbitrary APDU sequences against a fresh card OS per input, starting from a formatted token
// with key files and keys. Input: one flag byte (bit 0: start with a secure channel open and
// protect every command whose CLA asks for it; bit 1: verify the user PIN first), then APDUs,
// each preceded by its 2-byte big-endian length. The card must never crash, always answer a status
// word, and never answer more than the command's Le allows (protected answers: plus padding
// and MAC, 32 bytes at most).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "protocol/apdu.h"
#include "protocol/sm.h"
#include "tests/token/token_host.h"
#include "token/os/card_os.h"
#include "token/os/commands.h"

using namespace halvesta;
using namespace halvesta::token;

namespace {

const persistent_state& base_state() {
    static const persistent_state base = [] {
        auto card = open_card({"", false}, nullptr);
        testing::host h([&](std::span<const uint8_t> a) { return card->process(a); });
        if (h.format() != 0x9000) std::abort();
        const uint16_t keys[][3] = {{0x4400, 0x4500, 0x1010}, {0x4401, 0x4501, 0x1000}};
        for (const auto& k : keys) {
            h.create_file("", k[0], 0, 0xFF, 0x11, 0x11, 0x20);
            h.create_file("", k[1], 0, 0x00, 0x11, 0x11, 0x30);
            const std::vector<uint8_t> gen{uint8_t(k[0] >> 8),
                                           uint8_t(k[0]),
                                           uint8_t(k[1] >> 8),
                                           uint8_t(k[1]),
                                           0x40,
                                           0x00,
                                           uint8_t(k[2] >> 8),
                                           uint8_t(k[2]),
                                           0,
                                           3};
            if (h.send(protocol::command_id::asym_gen_keypair, gen).sw != 0x9000) std::abort();
        }
        h.create_file("data", 0x0801, 64, 0xFF, 0x11, 0x00);
        return card->persistent();
    }();
    return base;
}

// Opening a channel takes four P-521 operations, far more than any input's commands: it is done
// once, and every input that asks for a channel starts on a card that already has it open.
const protocol::channel_keys& base_channel() {
    static const protocol::channel_keys keys = [] {
        card_os card(base_state(), std::nullopt);
        card_os* target = &card;
        testing::host h([&](std::span<const uint8_t> a) { return target->process(a); });
        if (h.open_channel() != 0x9000) std::abort();
        // A card started with these keys takes protected commands from this host.
        volatile_state v;
        v.channel = h.channel();
        card_os prepared(base_state(), std::nullopt, std::move(v));
        target = &prepared;
        const auto info =
            h.send_secure(protocol::command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01});
        if (info.sw != 0x9000) std::abort();
        return h.channel();
    }();
    return keys;
}

// RSA key generation takes far longer than any other command; fuzzing it finds nothing new.
bool slow(const protocol::command_apdu& c) {
    return c.ins == 0x81 && c.data.size() >= 8 && c.data[4] == 0x40 && c.data[5] == 0x00 &&
           c.data[6] == 0x10 && c.data[7] == 0x00;
}

std::optional<protocol::command> host_form(const protocol::command_apdu& c) {
    using protocol::apdu_case;
    protocol::command h;
    h.cla = c.cla;
    h.ins = c.ins;
    h.p1 = c.p1;
    h.p2 = c.p2;
    h.data = c.data;
    const bool le_zero = c.ne == 256 || c.ne == 65536;
    h.le = le_zero ? 0 : static_cast<int32_t>(c.ne);
    if (c.data.empty())
        h.kase = c.ne ? apdu_case::auto2 : apdu_case::case1;
    else
        h.kase = c.ne ? apdu_case::auto4 : apdu_case::auto3;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const bool channel = flags & 1;
    volatile_state start;
    if (channel) start.channel = base_channel();
    card_os card(base_state(), std::nullopt, std::move(start));
    testing::host h([&](std::span<const uint8_t> a) { return card.process(a); });
    if (flags & 2) {
        h.select_path({0x3F00, 0x2000, 0x4000});
        h.verify_pin(2, testing::user_pin);
    }

    std::span<const uint8_t> in(data + 1, size - 1);
    while (in.size() >= 2) {
        const size_t len = size_t{in[0]} << 8 | in[1];
        in = in.subspan(2);
        if (len > in.size()) break;
        std::vector<uint8_t> apdu(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
        in = in.subspan(len);

        const auto parsed = protocol::parse_command_apdu(apdu);
        if (parsed && slow(*parsed)) continue;
        bool wrapped = false;
        if (channel && parsed && (parsed->cla & 0x04)) {
            if (auto c = host_form(*parsed)) {
                if (auto w = protocol::wrap_command(*c, base_channel())) {
                    if (auto enc = protocol::encode_command(*w)) {
                        apdu = *enc;
                        wrapped = true;
                    }
                }
            }
        }
        const auto answer = card.process(apdu);
        if (answer.size() < 2) std::abort();
        const size_t data_size = answer.size() - 2;
        if (!parsed) {
            if (data_size != 0) std::abort();
            continue;
        }
        const size_t limit = answer_limit(*parsed) + ((parsed->cla & 0x04) ? 32 : 0);
        if (data_size > limit) std::abort();
        if (!wrapped && !(parsed->cla & 0x04) && data_size > answer_limit(*parsed)) std::abort();
    }
    return 0;
}
