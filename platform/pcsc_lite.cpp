// The PC/SC layer over pcsc-lite.
#include "platform/pcsc_api.h"
#include "platform/pcsc_native.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace halvesta::platform {
namespace {

// pcsc-lite holds its process-wide client lock while it makes or drops a context, and allocates
// meanwhile; fork() waits for the allocator's lock, so a fork at that moment would leave the
// client lock held for ever in the child, whose first SCardEstablishContext would then hang.
// Our threads make and drop contexts under this mutex, and a fork waits until they are out.
std::mutex context_calls;
std::atomic<bool> fork_handlers_set{false};

void hold_for_fork() {
    context_calls.lock();
}
void release_after_fork() {
    context_calls.unlock();
}
void fresh_in_child() {
    new (&context_calls) std::mutex;
}

std::unique_lock<std::mutex> context_call() {
    if (!fork_handlers_set.exchange(true))
        pthread_atfork(&hold_for_fork, &release_after_fork, &fresh_in_child);
    return std::unique_lock<std::mutex>(context_calls);
}

class pcsc_lite_api final : public pcsc_api {
public:
    LONG establish_context(DWORD scope, SCARDCONTEXT* context) override {
        const auto hold = context_call();
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }
    LONG release_context(SCARDCONTEXT context) override {
        const auto hold = context_call();
        return SCardReleaseContext(context);
    }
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

// Never destroyed (devices released by static destructors still call through it), and made at
// compile time: no guard variable that a fork could find half-set.
union never_destroyed_api {
    pcsc_lite_api api;
    constexpr never_destroyed_api() : api() {}
    ~never_destroyed_api() {}
};
constinit never_destroyed_api lite;

}  // namespace

pcsc_api& native_pcsc() {
    return lite.api;
}

}  // namespace halvesta::platform
