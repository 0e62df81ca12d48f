#include "token/health_card.h"

namespace halvesta::token {

namespace {

std::vector<uint8_t> status(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
}

// Le of a command without data: short (1 byte, 00 = 256) or extended (00 + 2 bytes, 0000 = 65536).
// 0 when the command carries no Le or is not a no-data command.
size_t expected_length(std::span<const uint8_t> apdu) {
    if (apdu.size() == 5) return apdu[4] == 0 ? 256 : apdu[4];
    if (apdu.size() == 7 && apdu[4] == 0) {
        const size_t le = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
        return le == 0 ? 65536 : le;
    }
    return 0;
}

}  // namespace

std::vector<uint8_t> health_card::atr() const {
    return {token_atr.begin(), token_atr.end()};
}

std::vector<uint8_t> health_card::process(std::span<const uint8_t> apdu) {
    if (apdu.size() < 4) return status(0x6700);
    if (apdu[0] != 0x80 || apdu[1] != 0x05) return status(0x6D00);
    if (apdu[2] != 0x00 || apdu[3] != 0x00) return status(0x6A86);
    const size_t le = expected_length(apdu);
    if (le == 0) return status(0x6700);
    if (le < health_status.size())
        return status(static_cast<uint16_t>(0x6C00 | health_status.size()));
    std::vector<uint8_t> answer(health_status.begin(), health_status.end());
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

}  // namespace halvesta::token
