// The token's card operating system behind the `card` interface: power and reset, secure
// messaging, the command table, answers bounded by Le, and the image written after every
// change before the answer goes out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "token/card.h"
#include "token/os/image_store.h"
#include "token/os/state.h"

namespace halvesta::token {

inline constexpr uint8_t token_atr[] = {0x3B, 0x9F, 0x11, 0x81, 0x31, 0xFE, 0x9F, 0x00,
                                        0x6A, 0x50, 0x79, 0x6C, 0x63, 0x6F, 0x72, 0x2D,
                                        0x45, 0x00, 0x00, 0x81, 0x90, 0x00, 0x77};

class card_os final : public card {
public:
    // A card on an image file (store), or held in memory only (no store).
    card_os(persistent_state initial, std::optional<image_store> store);
    // A card already powered on in a prepared volatile state (e.g. with a secure channel open),
    // so that many cards can start from one costly set-up, as the fuzz target's do.
    card_os(persistent_state initial, std::optional<image_store> store, volatile_state powered_in);

    std::vector<uint8_t> atr() const override;
    void power_on() override;
    void power_off() override;
    void reset() override;
    std::vector<uint8_t> process(std::span<const uint8_t> apdu) override;

    const persistent_state& persistent() const noexcept { return p_; }
    bool powered() const noexcept { return powered_; }

private:
    struct outcome;
    outcome run(std::span<const uint8_t> apdu);
    bool save();
    void clear_volatile();

    persistent_state p_;
    volatile_state v_;
    std::optional<image_store> store_;
    bool powered_ = false;
    bool save_failed_ = false;
    bool broken_ = false;  // the image could neither be written nor read back
};

struct card_config {
    std::string image_path;  // empty: the card lives in memory only
    bool blank = false;      // a new image starts as a raw blank card instead of a factory token
    uint32_t cd_sectors = default_cd_sectors;  // the CD area of a new image (0..max_cd_sectors)
};

// Opens the card of an image: an existing image is loaded (whatever `blank` says); only when
// there is no such file is a new blank or factory token made and written. nullptr, with the
// reason in *why, when the image cannot be looked at (e.g. a dangling link), is corrupt, or
// cannot be written.
std::unique_ptr<card_os> open_card(const card_config& config, std::string* why);

}  // namespace halvesta::token
