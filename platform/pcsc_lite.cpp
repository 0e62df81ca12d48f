// The PC/SC layer over pcsc-lite, and the process-wide accessor with its test override.
#include "platform/pcsc_api.h"

#include <atomic>

namespace halvesta::platform {
namespace {

class pcsc_lite_api final : public pcsc_api {
public:
    LONG establish_context(DWORD scope, SCARDCONTEXT* context) override {
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }
    LONG release_context(SCARDCONTEXT context) override { return SCardReleaseContext(context); }
    LONG list_readers(SCARDCONTEXT context, char* readers, DWORD* length) override {
        return SCardListReaders(context, nullptr, readers, length);
    }
    LONG connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* active_protocol) override {
        return SCardConnect(context, reader, share_mode, protocols, card, active_protocol);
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
        return SCardTransmit(card, SCARD_PCI_T1, command.data(), command.size(), nullptr, answer,
                             answer_length);
    }
    LONG begin_transaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }
    LONG end_transaction(SCARDHANDLE card, DWORD disposition) override {
        return SCardEndTransaction(card, disposition);
    }
    LONG status(SCARDHANDLE card, char* reader, DWORD* reader_length, DWORD* state, DWORD* protocol,
                uint8_t* atr, DWORD* atr_length) override {
        return SCardStatus(card, reader, reader_length, state, protocol, atr, atr_length);
    }
    LONG get_status_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states,
                           DWORD count) override {
        return SCardGetStatusChange(context, timeout_ms, states, count);
    }
    LONG cancel(SCARDCONTEXT context) override { return SCardCancel(context); }
};

pcsc_api& default_api() {
    // Never destroyed: devices released by static destructors still call through it.
    static auto* api = new pcsc_lite_api;
    return *api;
}

std::atomic<pcsc_api*> override_api{nullptr};

}  // namespace

pcsc_api& pcsc() {
    pcsc_api* api = override_api.load(std::memory_order_acquire);
    return api != nullptr ? *api : default_api();
}

pcsc_override::pcsc_override(pcsc_api& api)
    : previous_(override_api.exchange(&api, std::memory_order_acq_rel)) {}

pcsc_override::~pcsc_override() {
    override_api.store(previous_, std::memory_order_release);
}

}  // namespace halvesta::platform
