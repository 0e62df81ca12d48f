// A tap under every library of this test process on its way to pcsc-lite: the test executable
// exports its own SCardTransmit, which the libraries it loads later (the minidriver, the PKCS #11
// module) bind to before pcsc-lite's. For one watched card handle it records each command and
// the status word it got, and can answer one chosen command with a status of its own without
// sending it (a failing token at a chosen point). Other handles pass through untouched.
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvesta::minidriver::test::tap {

struct exchange {
    std::vector<uint8_t> command;
    uint16_t sw = 0;  // 0 when the transmission itself failed
    uint8_t ins() const { return command.size() > 1 ? command[1] : 0; }
    uint8_t p1() const { return command.size() > 2 ? command[2] : 0; }
};

// Records this card's exchanges from now on (what was recorded before is dropped).
void watch(SCARDHANDLE card);
void clear();
std::vector<exchange> exchanges();
// Recorded commands with this INS (and P1, when given).
size_t count(uint8_t ins, std::optional<uint8_t> p1 = std::nullopt);
// The next command of the watched card with this INS (and P1) gets `sw` and never reaches the
// card. One at a time; cleared by watch().
void fail_next(uint8_t ins, std::optional<uint8_t> p1, uint16_t sw);
// Whether the armed failure has been used.
bool failure_used();

}  // namespace halvesta::minidriver::test::tap
