// A card in memory (factory state unless asked otherwise) with a host talking to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/token/token_host.h"
#include "token/os/card_os.h"

namespace halvesta::token::testing {

class card_test : public ::testing::Test {
protected:
    void SetUp() override { make(false); }

    void make(bool blank) {
        card = open_card({"", blank}, nullptr);
        ASSERT_NE(card, nullptr);
    }
    void format_and_login_so() { ASSERT_EQ(h.format(), 0x9000); }
    // Formatted, "mscp" current, user verified.
    void user_ready() {
        ASSERT_EQ(h.format(), 0x9000);
        ASSERT_EQ(h.send(protocol::command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw,
                  0x9000);
        ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
        ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    }
    uint8_t security_state() {
        const auto r = h.send(protocol::command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x08});
        return r.data.size() > 1 ? r.data[1] : 0xEE;
    }

    std::unique_ptr<card_os> card;
    host h{[this](std::span<const uint8_t> apdu) { return card->process(apdu); }};
};

}  // namespace halvesta::token::testing
