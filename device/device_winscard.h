#pragma once
// A reader device over PC/SC: connect with retries, transmit with one resend after recovering
// the connection, and the answer of the last exchange in a fixed buffer.

#include "device/device_base.h"

#include <array>

namespace halvesta::device {

// The most one exchange carries either way: pcsc-lite's extended APDU buffer (header 4,
// Lc 3, data 65536, Le 3, status 2). Commands with whole CD sectors need extended APDUs.
inline constexpr size_t max_exchange = 65548;
inline constexpr size_t reader_name_size = 256;  // with the terminating NUL
inline constexpr int connect_attempts = 10;
inline constexpr uint32_t removed_card_pause_ms = 1000;

// Local failures of get_response.
inline constexpr uint32_t answer_too_short = 3;
inline constexpr uint32_t answer_does_not_fit = 4;

class device_winscard final : public device_base {
public:
    // The name is copied, cut to 255 characters. `owns_handles`: the device opens and closes
    // its own PC/SC handles (false for handles adopted from a caller).
    device_winscard(const char* reader, bool owns_handles);
    ~device_winscard() override;

    uint32_t connect() override;
    uint32_t disconnect() override;
    uint32_t transmit(std::span<const uint8_t> command) override;
    uint32_t get_response(uint8_t* buffer, size_t* length) override;
    uint32_t exchange(std::span<const uint8_t> command, uint8_t* answer,
                      size_t* answer_length) override;
    uint32_t set_option(int32_t value) override;
    const char* reader_name() const override { return reader_.data(); }
    uint32_t set_presence(int32_t state) override;
    void adopt(SCARDCONTEXT context, SCARDHANDLE card) override;
    int32_t presence() const override { return presence_; }
    uint32_t device_kind() const override { return device_kind_pcsc; }
    uint32_t begin_transaction() override;
    uint32_t end_transaction() override;

    SCARDCONTEXT context() const { return context_; }
    SCARDHANDLE card() const { return card_; }
    bool owns_handles() const { return owns_handles_; }
    DWORD active_protocol() const { return active_protocol_; }

private:
    LONG connect_card();  // one SCardConnect on the current context
    void drop_handles(bool context_usable);
    LONG recover(LONG error);  // connection recovery after a failed call; 0 to try again
    LONG explain(LONG error);  // a failed transmit that the reader's emptiness explains: removed
    bool reader_emptied();

    std::array<char, reader_name_size> reader_{};
    int32_t presence_ = presence_new;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD active_protocol_ = 2;
    std::array<uint8_t, max_exchange> answer_{};
    size_t answer_length_ = 0;
    int32_t option_ = 0;
    bool owns_handles_;
};

}  // namespace halvesta::device
