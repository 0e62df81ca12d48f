/*
 * Wraps the PC/SC API for talking to a token in a reader. The constructor establishes a system
 * context, and connect waits for a card, then connects shared with T=1. transmit exchanges one
 * APDU, reset warm-resets over the same handle, and the destructor disconnects before releasing
 * the context. Handles are stored as long. A context_ of 0 means there is no context, and
 * connected_ guards every use of card_. Failures show up as false or an empty vector, never as
 * exceptions.
 */
#include "tests/token/pcsc_link.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

namespace halvesta::token::testing {

// If establishing the context fails, context_ stays 0, and connect then returns false.
pcsc_link::pcsc_link() {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS)
        context_ = static_cast<long>(ctx);
}

// The card handle is released before the context it was opened under.
pcsc_link::~pcsc_link() {
    disconnect();
    if (context_ != 0) SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
}

bool pcsc_link::connect(const std::string& reader) {
    // Any earlier card is dropped first, so the object holds at most one handle.
    disconnect();
    if (context_ == 0) return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    // Up to 40 waits of 500 ms each, about 20 s. The first call, made with SCARD_STATE_UNAWARE,
    // returns the current state at once.
    for (int round = 0; round < 40; ++round) {
        if (SCardGetStatusChange(static_cast<SCARDCONTEXT>(context_), 500, &state, 1) ==
                SCARD_S_SUCCESS &&
            (state.dwEventState & SCARD_STATE_PRESENT) != 0) {
            SCARDHANDLE h = 0;
            DWORD proto = 0;
            if (SCardConnect(static_cast<SCARDCONTEXT>(context_), reader.c_str(),
                             SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h,
                             &proto) == SCARD_S_SUCCESS) {
                card_ = static_cast<long>(h);
                connected_ = true;
                return true;
            }
        }
        // Feeding back the last seen state makes the next call wait for a change rather than
        // return immediately.
        state.dwCurrentState = state.dwEventState;
    }
    return false;
}

void pcsc_link::disconnect() {
    // SCARD_LEAVE_CARD leaves the card powered and unreset.
    if (connected_) SCardDisconnect(static_cast<SCARDHANDLE>(card_), SCARD_LEAVE_CARD);
    connected_ = false;
}

bool pcsc_link::reset() {
    if (!connected_) return false;
    DWORD proto = 0;
    // SCARD_RESET_CARD resets the card but keeps the same handle. connected_ stays true even if
    // the reconnect fails.
    return SCardReconnect(static_cast<SCARDHANDLE>(card_), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                          SCARD_RESET_CARD, &proto) == SCARD_S_SUCCESS;
}

std::vector<uint8_t> pcsc_link::transmit(std::span<const uint8_t> apdu) {
    if (!connected_) return {};
    // 65538 bytes hold the largest extended answer, 65536 data bytes plus the 2-byte status word.
    std::vector<uint8_t> out(65538);
    DWORD len = static_cast<DWORD>(out.size());
    if (SCardTransmit(static_cast<SCARDHANDLE>(card_), SCARD_PCI_T1, apdu.data(),
                      static_cast<DWORD>(apdu.size()), nullptr, out.data(),
                      &len) != SCARD_S_SUCCESS)
        return {};
    // len now holds the number of bytes received.
    out.resize(len);
    return out;
}

}  // namespace halvesta::token::testing
