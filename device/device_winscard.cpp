#include "device/device_winscard.h"

#include "device/pcsc_context.h"
#include "device/retry_sleep.h"

#include <algorithm>
#include <cstring>

namespace halvesta::device {

using platform::pcsc;
using platform::pcsc_code;

namespace {
constexpr DWORD share_mode = SCARD_SHARE_SHARED;
constexpr DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// How long a failed transmit waits for the service to see the reader empty: pcscd finds a card
// that went away only at its next poll of the reader (every 400 ms for some drivers).
constexpr int removal_looks = 8;
constexpr uint32_t removal_look_pause_ms = 100;
}  // namespace

device_winscard::device_winscard(const char* reader, bool owns_handles)
    : owns_handles_(owns_handles) {
    if (reader != nullptr) {
        std::strncpy(reader_.data(), reader, reader_.size() - 1);
    }
}

device_winscard::~device_winscard() {
    if (owns_handles_) disconnect();
}

// Handles adopted from a caller are only forgotten: closing them is the caller's business. An
// own context goes back to the device layer for the next user, unless it failed.
void device_winscard::drop_handles(bool context_usable) {
    if (owns_handles_) {
        if (card_ != 0) pcsc().disconnect(card_, SCARD_LEAVE_CARD);
        if (context_usable) {
            give_back_context(context_);
        } else {
            discard_context(context_);
        }
    }
    card_ = 0;
    context_ = 0;
}

uint32_t device_winscard::disconnect() {
    drop_handles(true);
    return 0;
}

LONG device_winscard::connect_card() {
    LONG rv =
        pcsc().connect(context_, reader_.data(), share_mode, protocols, &card_, &active_protocol_);
    if (rv != SCARD_S_SUCCESS) card_ = 0;
    return rv;
}

// The device layer's kept context serves when there is one; a context that the service no
// longer knows (gone, restarted) is replaced by a new one.
uint32_t device_winscard::connect() {
    disconnect();
    owns_handles_ = true;
    LONG rv = take_context(&context_);
    if (rv != SCARD_S_SUCCESS) {
        context_ = 0;
        return pcsc_code(rv);
    }
    for (int attempt = 1; attempt <= connect_attempts; ++attempt) {
        rv = connect_card();
        if (rv == SCARD_S_SUCCESS) return 0;
        if (rv == SCARD_E_UNKNOWN_READER) break;
        if (context_lost(rv)) {
            drop_handles(false);
            if (LONG rc = pcsc().establish_context(SCARD_SCOPE_SYSTEM, &context_);
                rc != SCARD_S_SUCCESS) {
                context_ = 0;
                return pcsc_code(rc);
            }
        } else if (rv == SCARD_W_REMOVED_CARD && attempt < connect_attempts) {
            retry_sleep(removed_card_pause_ms);  // the card may be settling back in
        }
    }
    disconnect();
    return pcsc_code(rv);
}

LONG device_winscard::recover(LONG error) {
    if (platform::pcsc_service_lost(error)) {
        drop_handles(false);
        owns_handles_ = true;
        LONG rv = pcsc().establish_context(SCARD_SCOPE_SYSTEM, &context_);
        if (rv != SCARD_S_SUCCESS) {
            context_ = 0;
            return rv;
        }
        rv = connect_card();
        if (rv != SCARD_S_SUCCESS) disconnect();
        return rv;
    }
    if (error == SCARD_W_RESET_CARD || error == SCARD_W_REMOVED_CARD) {
        return pcsc().reconnect(card_, share_mode, protocols, SCARD_LEAVE_CARD, &active_protocol_);
    }
    return SCARD_S_SUCCESS;  // nothing to mend; the caller simply tries once more
}

// Whether the service sees the reader empty now or within a short wait.
bool device_winscard::reader_emptied() {
    for (int look = 0; context_ != 0 && look < removal_looks; ++look) {
        if (look > 0) retry_sleep(removal_look_pause_ms);
        SCARD_READERSTATE state{};
        state.szReader = reader_.data();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG rv = pcsc().get_status_change(context_, 0, &state, 1);
        if (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_EMPTY) != 0) return true;
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return false;
    }
    return false;
}

// A transmit the reader driver could not carry out (SCARD_E_NOT_TRANSACTED), or one that
// brought back less than a status word, means the link to the card broke: the card's removal
// when the reader is, or within a short wait becomes, empty. Anything else keeps its own code.
LONG device_winscard::explain(LONG error) {
    if (error != SCARD_E_NOT_TRANSACTED) return error;
    return reader_emptied() ? SCARD_W_REMOVED_CARD : error;
}

uint32_t device_winscard::transmit(std::span<const uint8_t> command) {
    answer_length_ = 0;
    if (command.size() > max_exchange) return pcsc_code(SCARD_E_INVALID_PARAMETER);
    DWORD received = static_cast<DWORD>(answer_.size());
    LONG rv = pcsc().transmit(card_, command, answer_.data(), &received);
    if (rv != SCARD_S_SUCCESS) {
        if (LONG rc = recover(rv); rc != SCARD_S_SUCCESS) return pcsc_code(rc);
        received = static_cast<DWORD>(answer_.size());
        rv = pcsc().transmit(card_, command, answer_.data(), &received);
        if (rv != SCARD_S_SUCCESS) return pcsc_code(explain(rv));
    }
    answer_length_ = std::min<size_t>(received, answer_.size());
    if (answer_length_ < 2 && reader_emptied()) return pcsc_code(SCARD_W_REMOVED_CARD);
    return 0;
}

uint32_t device_winscard::get_response(uint8_t* buffer, size_t* length) {
    if (answer_length_ < 2) return answer_too_short;
    if (buffer == nullptr || length == nullptr || *length < answer_length_) {
        if (length != nullptr) *length = answer_length_;
        return answer_does_not_fit;
    }
    std::memcpy(buffer, answer_.data(), answer_length_);
    *length = answer_length_;
    return 0;
}

uint32_t device_winscard::exchange(std::span<const uint8_t> command, uint8_t* answer,
                                   size_t* answer_length) {
    if (const uint32_t rc = transmit(command); rc != 0) return rc;  // the PC/SC code
    if (get_response(answer, answer_length) != 0) return 2;
    return 0;
}

uint32_t device_winscard::set_option(int32_t value) {
    option_ = value;
    return 0;
}

uint32_t device_winscard::set_presence(int32_t state) {
    presence_ = state;
    return 0;
}

void device_winscard::adopt(SCARDCONTEXT context, SCARDHANDLE card) {
    if (owns_handles_) disconnect();
    owns_handles_ = false;
    context_ = context;
    card_ = card;
}

uint32_t device_winscard::begin_transaction() {
    LONG rv = pcsc().begin_transaction(card_);
    if (rv == SCARD_S_SUCCESS) return 0;
    if (LONG rc = recover(rv); rc != SCARD_S_SUCCESS) return pcsc_code(rc);
    // The connection is back: the transaction still has to be begun.
    return pcsc_code(pcsc().begin_transaction(card_));
}

uint32_t device_winscard::end_transaction() {
    return pcsc_code(pcsc().end_transaction(card_, SCARD_LEAVE_CARD));
}

}  // namespace halvesta::device
