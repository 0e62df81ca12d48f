// The two steps both key agreements of the card share ("SecureMessageKAS" for the channel keys,
// "SessionKeyKAS" for a key-encryption key): step 1 makes the card's ephemeral P-521 key and
// answers its key block; step 2 spends that key once on the host's key block.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "protocol/algorithms.h"
#include "protocol/kas.h"
#include "token/os/commands.h"

namespace halvesta::token {

// Step 1: checks the request, keeps the new key in `pending` and answers its key block.
reply kas_begin(const command& c, std::optional<protocol::ephemeral_key>& pending);

// Step 2: the shared secret Z, or the status to answer. `pending` is empty afterwards either
// way, so a key block is never answered twice.
std::variant<protocol::shared_secret, uint16_t> kas_agree(
    const protocol::kas_finish& req, std::optional<protocol::ephemeral_key>& pending);

}  // namespace halvesta::token
