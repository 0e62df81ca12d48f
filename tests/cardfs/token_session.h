// A token for the layout tests: the card OS in this process, or, when the test runs under
// tools/vtoken with HALVESTA_CARDFS_PCSCD set, token 1 through pcscd and the device layer. Either
// way the layout code talks to a device that records every command it sends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "device/device_base.h"

namespace halvesta::cardfs::testing {

// Forwards to another device and keeps the raw commands.
class recording_device final : public device::device_base {
public:
    explicit recording_device(device::device_base& inner) noexcept : inner_(&inner) {}
    void rebind(device::device_base& inner) noexcept { inner_ = &inner; }

    uint32_t exchange(std::span<const uint8_t> command, uint8_t* answer, size_t* length) override {
        sent.emplace_back(command.begin(), command.end());
        return inner_->exchange(command, answer, length);
    }
    void set_channel_keys(std::span<const uint8_t, device::channel_key_size> encryption,
                          std::span<const uint8_t, device::channel_key_size> mac) override {
        inner_->set_channel_keys(encryption, mac);
    }
    const uint8_t* encryption_key() const override { return inner_->encryption_key(); }
    const uint8_t* mac_key() const override { return inner_->mac_key(); }

    // Commands with this INS since the last clear.
    size_t count(uint8_t ins) const;
    std::vector<std::vector<uint8_t>> with_ins(uint8_t ins) const;

    std::vector<std::vector<uint8_t>> sent;

private:
    device::device_base* inner_;
};

class token_session {
public:
    virtual ~token_session() = default;
    // A blank token only in process; through pcscd the run decides (tools/vtoken --blank).
    static std::unique_ptr<token_session> open(bool blank);
    static bool through_pcscd();

    recording_device& device() { return *recorder_; }
    // Unplugs the token and plugs it in again: the card loses its volatile state (security
    // state, channel, current directory) and the host connects anew with the secure-messaging
    // flag cleared.
    virtual bool replug() = 0;

protected:
    std::unique_ptr<recording_device> recorder_;
};

// Formatting with the tests' PINs; the object index files are created too.
inline constexpr std::string_view so_pin = "12345678";
inline constexpr std::string_view user_pin = "87654321";
uint32_t format_for_test(device::device_base& device,
                         std::string_view card_id_source = "HVTEST0000000001");

}  // namespace halvesta::cardfs::testing
