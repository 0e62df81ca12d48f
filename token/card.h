#pragma once
// What the vpcd link needs from a card: an ATR, power control and APDU processing.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvesta::token {

class card {
public:
    virtual ~card() = default;
    virtual std::vector<uint8_t> atr() const = 0;
    virtual void power_on() = 0;
    virtual void power_off() = 0;  // clears volatile state
    virtual void reset() = 0;      // clears volatile state
    // One command APDU in, response data + SW out. Never throws, never answers more than Le allows.
    virtual std::vector<uint8_t> process(std::span<const uint8_t> apdu) = 0;
};

// How halvesta-token was asked to start its card.
struct card_options {
    std::string image_path;  // the token's persistent image
    bool blank = false;      // start from a raw blank card
    uint32_t cd_sectors = 8192;  // 2048-byte sectors of a new image's CD area
};

// The card that halvesta-token plays; null when it cannot be built (e.g. an unreadable image).
std::unique_ptr<card> make_card(const card_options&);

}  // namespace halvesta::token
