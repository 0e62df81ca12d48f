#pragma once
// The token list (one pkcs11_token per token reader, each with its own slot id) and the queue
// of slot events that C_WaitForSlotEvent takes from. Runs under the module lock.

#include "pkcs11/cryptoki.h"
#include "pkcs11/node_list.h"
#include "pkcs11/slots/token.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace halvesta::pkcs11 {

class device_port;

inline constexpr int32_t no_event = -1;

// The slot ids 0 to 3 exist whether or not a token is in them; a further token gets the next
// free id, which exists while it does.
inline constexpr CK_ULONG fixed_slot_count = 4;

class pkcs11_token_mgr {
public:
    static constexpr std::size_t event_queue_size = 8;

    pkcs11_token_mgr();
    pkcs11_token_mgr(const pkcs11_token_mgr&) = delete;
    pkcs11_token_mgr& operator=(const pkcs11_token_mgr&) = delete;
    virtual ~pkcs11_token_mgr();

    pkcs11_token* find_by_slot(CK_SLOT_ID id) const;
    // The token of a slot id a caller gives: CKR_OK with `out` set; CKR_TOKEN_NOT_PRESENT for a
    // fixed slot (0 to 3) without a token; CKR_SLOT_ID_INVALID for any other id.
    CK_RV token_in_slot(CK_SLOT_ID id, pkcs11_token*& out) const;
    pkcs11_token* find_by_reader(std::string_view reader_name) const;
    std::size_t count() const { return tokens_.size(); }
    const pkcs11_node_list<pkcs11_token>& tokens() const { return tokens_; }

    // Returns the token of `reader_name` while it is present; otherwise connects to the card,
    // recognises it as ours and adds a token with the lowest free slot id. nullptr when the
    // card cannot be reached or is not one of our tokens.
    pkcs11_token* find_or_add(std::string_view reader_name);

    // Fills the list from the token readers (C_GetSlotList on an empty list) and empties the
    // event queue. 0, or the enumeration's failure (nothing changed).
    uint32_t refresh(device_port& port);

    // Brings the list in line with the token readers after an insertion or removal: tokens
    // whose reader is gone are closed and dropped, readers without a token get one, and every
    // slot that changed gets a slot event. 0, or the enumeration's failure (nothing changed).
    uint32_t hot_plug_update(device_port& port);

    // Slot events: push keeps the first 8 distinct slot ids (an id already queued is not
    // queued twice); take returns the first queued id and frees its entry, or no_event.
    void push_event(int32_t slot_id);
    int32_t take_event();
    void clear_events();

    // Closes and deletes every token.
    void close_all();

private:
    void remove(pkcs11_token* token);
    int32_t lowest_free_slot() const;

    pkcs11_node_list<pkcs11_token> tokens_;
    std::array<int32_t, event_queue_size> events_{};
};

}  // namespace halvesta::pkcs11
