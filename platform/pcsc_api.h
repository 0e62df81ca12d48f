#pragma once
// The PC/SC calls this project makes, behind one thin interface so that tests can put a fake
// layer under the device layer and the card presence notifier. Types are the platform's: with
// pcsc-lite DWORD and LONG are 8 bytes and error codes are positive, with WinSCard they are
// 4 bytes and error codes negative, so results stay in LONG until compared.

#if defined(_WIN32)
#include <windows.h>
#include <winscard.h>
#else
#include <PCSC/winscard.h>
#endif

#include <cstdint>
#include <span>

namespace halvesta::platform {

// The reader name PC/SC uses for plug-and-play notifications in a status-change wait.
inline constexpr const char* pnp_reader_name = "\\\\?PnP?\\Notification";

class pcsc_api {
public:
    virtual ~pcsc_api() = default;

    virtual LONG establish_context(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG release_context(SCARDCONTEXT context) = 0;
    // All readers as a multi-string. With a null buffer only the needed length is stored; a
    // too-small buffer gives SCARD_E_INSUFFICIENT_BUFFER and the needed length.
    virtual LONG list_readers(SCARDCONTEXT context, char* readers, DWORD* length) = 0;
    virtual LONG connect(SCARDCONTEXT context, const char* reader, DWORD share_mode,
                         DWORD protocols, SCARDHANDLE* card, DWORD* active_protocol) = 0;
    virtual LONG reconnect(SCARDHANDLE card, DWORD share_mode, DWORD protocols,
                           DWORD initialization, DWORD* active_protocol) = 0;
    virtual LONG disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    // Always with the T=1 protocol control information and no receive PCI.
    virtual LONG transmit(SCARDHANDLE card, std::span<const uint8_t> command, uint8_t* answer,
                          DWORD* answer_length) = 0;
    virtual LONG begin_transaction(SCARDHANDLE card) = 0;
    virtual LONG end_transaction(SCARDHANDLE card, DWORD disposition) = 0;
    virtual LONG status(SCARDHANDLE card, char* reader, DWORD* reader_length, DWORD* state,
                        DWORD* protocol, uint8_t* atr, DWORD* atr_length) = 0;
    virtual LONG get_status_change(SCARDCONTEXT context, DWORD timeout_ms,
                                   SCARD_READERSTATE* states, DWORD count) = 0;
    virtual LONG cancel(SCARDCONTEXT context) = 0;
};

// The PC/SC layer in force: pcsc-lite unless a test installed an override.
pcsc_api& pcsc();

// Installs another PC/SC layer for the lifetime of the object (tests). Not nestable across
// threads; the previous layer comes back on destruction.
class pcsc_override {
public:
    explicit pcsc_override(pcsc_api& api);
    ~pcsc_override();
    pcsc_override(const pcsc_override&) = delete;
    pcsc_override& operator=(const pcsc_override&) = delete;

private:
    pcsc_api* previous_;
};

// True for results that mean the PC/SC service went away. pcsc-lite ends a pending wait with
// SCARD_F_COMM_ERROR when the daemon dies and answers calls on handles from before a restart
// with SCARD_E_NO_SERVICE.
constexpr bool pcsc_service_lost(LONG rv) {
    return rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_NO_SERVICE || rv == SCARD_F_COMM_ERROR;
}

// A PC/SC result as the unsigned 32-bit code the device layer passes on.
constexpr uint32_t pcsc_code(LONG rv) {
    return static_cast<uint32_t>(rv);
}

}  // namespace halvesta::platform
