// The PC/SC layer over WinSCard (the ANSI names: reader names are 8-bit text throughout).
#include "platform/pcsc_api.h"
#include "platform/pcsc_native.h"

namespace halvesta::platform {
namespace {

// Every method hands its arguments straight to the WinSCard function of the same purpose. Calls
// that carry reader names use the explicit A entry points, so that names stay char text whatever
// the build's character setting. Context calls take no fork guard here.
class winscard_api final : public pcsc_api {
public:
    LONG establish_context(DWORD scope, SCARDCONTEXT* context) override {
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }
    LONG release_context(SCARDCONTEXT context) override { return SCardReleaseContext(context); }
    LONG list_readers(SCARDCONTEXT context, char* readers, DWORD* length) override {
        // A null group list asks for the readers of every group.
        return SCardListReadersA(context, nullptr, readers, length);
    }
    LONG connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* active_protocol) override {
        return SCardConnectA(context, reader, share_mode, protocols, card, active_protocol);
    }
    LONG reconnect(SCARDHANDLE card, DWORD share_mode, DWORD protocols, DWORD initialization,
                   DWORD* active_protocol) override {
        return SCardReconnect(card, share_mode, protocols, initialization, active_protocol);
    }
    LONG disconnect(SCARDHANDLE card, DWORD disposition) override {
        return SCardDisconnect(card, disposition);
    }
    LONG transmit(SCARDHANDLE card, std::span<const uint8_t> command, uint8_t* answer,
                  DWORD* answer_length) override {
        // size_t is 64 bits on 64-bit Windows while DWORD is 32. Without this check the cast below
        // would cut the length, so a span of 0x100000000 bytes would go out as length 0.
        if (command.size() > 0xFFFFFFFFu) return SCARD_E_INVALID_PARAMETER;
        return SCardTransmit(card, SCARD_PCI_T1, command.data(),
                             static_cast<DWORD>(command.size()), nullptr, answer, answer_length);
    }
    LONG begin_transaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
    LONG end_transaction(SCARDHANDLE card, DWORD disposition) override {
        return SCardEndTransaction(card, disposition);
    }
    LONG status(SCARDHANDLE card, char* reader, DWORD* reader_length, DWORD* state, DWORD* protocol,
                uint8_t* atr, DWORD* atr_length) override {
        return SCardStatusA(card, reader, reader_length, state, protocol, atr, atr_length);
    }
    LONG get_status_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states,
                           DWORD count) override {
        // The reader names in each state entry are read as 8-bit text, which matches the names
        // list_readers returned.
        return SCardGetStatusChangeA(context, timeout_ms, states, count);
    }
    LONG cancel(SCARDCONTEXT context) override { return SCardCancel(context); }
};

// Never destroyed (devices released by static destructors still call through it).
union never_destroyed_api {
    winscard_api api;
    constexpr never_destroyed_api() : api() {}
    ~never_destroyed_api() {}
};
constinit never_destroyed_api native;

}  // namespace

// Each call returns the same object.
pcsc_api& native_pcsc() {
    return native.api;
}

}  // namespace halvesta::platform
