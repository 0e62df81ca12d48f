#pragma once
// The stage-one card: the token's ATR and its liveness probe, nothing else.

#include <array>
#include <cstdint>

#include "token/card.h"

namespace halvesta::token {

// The token's ATR (T=1, TCK 0x77).
inline constexpr std::array<uint8_t, 23> token_atr = {
    0x3B, 0x9F, 0x11, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x6A, 0x50, 0x79, 0x6C,
    0x63, 0x6F, 0x72, 0x2D, 0x45, 0x00, 0x00, 0x81, 0x90, 0x00, 0x77};

// The 8 bytes of the liveness probe's answer: "HV", card OS version 1.0, state 0 (healthy),
// three reserved zero bytes.
inline constexpr std::array<uint8_t, 8> health_status = {0x48, 0x56, 0x01, 0x00,
                                                         0x00, 0x00, 0x00, 0x00};

class health_card final : public card {
public:
    std::vector<uint8_t> atr() const override;
    void power_on() override {}
    void power_off() override {}
    void reset() override {}
    std::vector<uint8_t> process(std::span<const uint8_t> apdu) override;
};

}  // namespace halvesta::token
