// The card's half of both key agreements for unit tests: answers "SecureMessageKAS" and
// "SessionKeyKAS" as a token does, keeps what it derived, and answers every other command
// from a table of statuses by INS (9000 when absent).
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "protocol/apdu.h"
#include "protocol/kas.h"
#include "tests/vexaapi/fake_device.h"

namespace halvesta::vexaapi::test {

class key_agreeing_card {
public:
    std::vector<uint8_t> operator()(std::span<const uint8_t> raw) {
        auto c = protocol::parse_command_apdu(raw);
        if (!c) return with_sw({}, 0x6700);
        if (c->ins == 0x11 || c->ins == 0x12) return agree(*c);
        const auto it = statuses.find(c->ins);
        return with_sw({}, it == statuses.end() ? 0x9000 : it->second);
    }

    std::map<uint8_t, uint16_t> statuses;   // by INS
    std::optional<uint16_t> finish_status;  // answer to step 2 instead of 9000
    bool answer_off_curve = false;
    std::optional<protocol::channel_keys> channel;
    std::map<uint8_t, std::vector<uint8_t>> keks;  // by P2 of "SessionKeyKAS"
    std::vector<uint8_t> last_finish;              // data of the last step 2

private:
    std::vector<uint8_t> agree(const protocol::command_apdu& c) {
        if (c.p1 == 0) {
            key_ = protocol::ephemeral_key::generate().value();
            protocol::kas_begin_answer a;
            a.block = key_->public_block();
            if (answer_off_curve) a.block.y[67] ^= 1;
            return with_sw(protocol::encode_kas_begin_answer(a));
        }
        last_finish = c.data;
        if (finish_status) return with_sw({}, *finish_status);
        const bool session = c.ins == 0x12;
        auto finish = protocol::decode_kas_finish(c.data, session);
        if (!finish || !key_) return with_sw({}, 0x6A80);
        const auto z = key_->agree(finish->block).value();
        if (session)
            keks[c.p2] = protocol::derive_kek(z, *finish->key_type).value();
        else
            channel = protocol::derive_channel_keys(z).value();
        return with_sw({});
    }

    std::optional<protocol::ephemeral_key> key_;
};

}  // namespace halvesta::vexaapi::test
