// A small host for driving a token in tests and benchmarks: builds commands from the shared
// command table, protects them with the shared secure-messaging code, and runs the host-side
// procedures (PIN proofs, device authentication, formatting, key-encryption keys) written
// independently of the card's own code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/algorithms.h"
#include "protocol/apdu.h"
#include "protocol/channel_keys.h"
#include "protocol/commands.h"

namespace halvesta::token::testing {

using transmit_fn = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

struct rsp {
    std::vector<uint8_t> data;
    uint16_t sw = 0;
};

inline constexpr char default_key[] = "86420975318642097531864209753186";
inline constexpr char so_pin[] = "12345678";
inline constexpr char user_pin[] = "87654321";

std::vector<uint8_t> bytes_of(std::string_view text);
std::vector<uint8_t> hex(std::string_view text);  // "00 A4 ..." or "00a4..."

class host {
public:
    explicit host(transmit_fn transmit) : transmit_(std::move(transmit)) {}

    // Raw bytes in, answer split (an answer of fewer than 2 bytes gives sw 0).
    rsp raw(std::span<const uint8_t> apdu);
    rsp raw(std::string_view hex_apdu) { return raw(hex(hex_apdu)); }
    // A command of the table, protected with the current channel when `secure`.
    rsp send(protocol::command_id id, std::vector<uint8_t> data = {},
             const protocol::command_args& args = {}, bool secure = false);
    rsp send_secure(protocol::command_id id, std::vector<uint8_t> data = {},
                    const protocol::command_args& args = {}) {
        return send(id, std::move(data), args, true);
    }
    // The raw bytes a protected command goes out as (for tampering tests).
    std::vector<uint8_t> wrap(const protocol::command& c) const;

    uint16_t open_channel();
    const protocol::channel_keys& channel() const { return keys_; }

    std::vector<uint8_t> challenge(size_t n);
    uint16_t external_auth(uint8_t key_id, std::string_view key = default_key);
    uint16_t verify_pin(uint8_t id, std::string_view pin);
    // The PIN proof over a fresh challenge, then the change: P1 00.
    uint16_t change_pin(uint8_t id, std::string_view old_pin, std::string_view new_pin);
    uint16_t unblock_pin(uint8_t id, std::string_view so, std::string_view new_pin);
    // "InstalPin" in the current directory over the current channel: kind 82 (PIN) or 84 (key),
    // tries both as max and left, bytes A (must change) and B (security-state bits).
    uint16_t instal_pin(uint8_t id, uint8_t kind, uint8_t tries, std::string_view value, uint8_t a,
                        uint8_t b);

    // The whole formatting procedure of a token; 0x9000 on success.
    uint16_t format(std::string_view so = so_pin, std::string_view user = user_pin,
                    uint8_t so_tries = 15, uint8_t user_tries = 10);

    uint16_t select_path(std::vector<uint16_t> ids);
    uint16_t create_dir(std::string_view name, uint16_t fid, uint8_t a1, uint8_t a2);
    uint16_t create_file(std::string_view name, uint16_t fid, uint16_t size, uint8_t a1, uint8_t a2,
                         uint8_t a3, uint8_t structure = 0);
    uint16_t write(std::string_view name, uint16_t offset, std::span<const uint8_t> bytes,
                   uint8_t flag = 0);
    rsp read(std::string_view name, uint16_t offset, uint32_t count);

    // A key-encryption key shared with the card ("SessionKeyKAS"), under reference p2.
    std::optional<std::vector<uint8_t>> derive_kek(uint8_t p2, uint32_t key_type);

    static std::vector<uint8_t> pin_proof(std::string_view pin, std::span<const uint8_t> challenge);
    static std::vector<uint8_t> key_proof(std::span<const uint8_t> key,
                                          std::span<const uint8_t> challenge);
    static std::vector<uint8_t> format_data(std::string_view label, std::string_view card_id);

private:
    transmit_fn transmit_;
    protocol::channel_keys keys_{};
};

}  // namespace halvesta::token::testing
