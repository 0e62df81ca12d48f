// The card's dispatch against the shared command table: every class and INS the table names
// reaches its handler under the protection the table gives it, and nothing else does.
#include <algorithm>

#include "protocol/commands.h"
#include "tests/token/card_fixture.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_info;
using protocol::command_table;

constexpr uint8_t class_of(uint8_t cla) {
    return static_cast<uint8_t>(cla & ~protocol::cla_sm_bit);
}

// What the card must answer a bare "CLA INS 00 00" with, by the table: a command that must be
// protected is refused plain (6982); one the table lists reaches its handler, which answers
// anything but the class and INS statuses; an INS of another class is a wrong class; an
// unlisted INS is unknown.
enum class expect { handler, needs_protection, wrong_class, unknown_ins };

expect expected_for(uint8_t cla, uint8_t ins) {
    const auto same = [&](const command_info& c) {
        return c.ins == ins && class_of(c.cla_plain) == cla;
    };
    const auto row = std::find_if(command_table.begin(), command_table.end(), same);
    if (row != command_table.end())
        return row->always_protected() ? expect::needs_protection : expect::handler;
    const bool listed = std::any_of(command_table.begin(), command_table.end(),
                                    [ins](const command_info& c) { return c.ins == ins; });
    return listed ? expect::wrong_class : expect::unknown_ins;
}

TEST_F(card_test, every_plain_class_and_instruction_follows_the_shared_table) {
    for (const uint8_t cla : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0xF0}}) {
        for (unsigned ins = 0; ins <= 0xFF; ++ins) {
            make(false);
            const std::vector<uint8_t> apdu{cla, static_cast<uint8_t>(ins), 0x00, 0x00};
            const uint16_t sw = h.raw(apdu).sw;
            SCOPED_TRACE(::testing::Message()
                         << std::hex << "CLA " << int{cla} << " INS " << ins << " SW " << sw);
            switch (expected_for(cla, static_cast<uint8_t>(ins))) {
                case expect::handler:
                    EXPECT_NE(sw, 0x6D00);
                    EXPECT_NE(sw, 0x6E00);
                    break;
                case expect::needs_protection: EXPECT_EQ(sw, 0x6982); break;
                case expect::wrong_class: EXPECT_EQ(sw, 0x6E00); break;
                case expect::unknown_ins: EXPECT_EQ(sw, 0x6D00); break;
            }
        }
    }
}

TEST_F(card_test, protection_follows_each_form_of_the_shared_table) {
    for (const command_info& c : command_table) {
        SCOPED_TRACE(c.name);
        make(false);
        ASSERT_EQ(h.open_channel(), 0x9000);
        if (c.may_be_protected()) {
            // Through the channel: the MAC is checked and the handler answers.
            const uint16_t sw = h.send_secure(c.id).sw;
            EXPECT_NE(sw, 0x6E00);
            EXPECT_NE(sw, 0x6D00);
            EXPECT_NE(sw, 0x6988);
        } else {
            // The secure-messaging bit on a command that never takes it is a wrong class.
            const std::vector<uint8_t> apdu{
                static_cast<uint8_t>(c.cla_plain | protocol::cla_sm_bit), c.ins, 0x00, 0x00};
            EXPECT_EQ(h.raw(apdu).sw, 0x6E00);
        }
    }
}

}  // namespace
}  // namespace halvesta::token::testing
