/*
 * Stands in for pcsc-lite's SCard functions inside the benchmark executable. Each function finds
 * the real function once through dlopen and dlsym, then forwards to it. SCardTransmit is written
 * out because it also counts and prints APDUs; the other functions come from the FORWARD macro and
 * count only as calls. The counts and the counting flag are thread_local, so only the thread
 * holding a count_pcsc tallies, while tracing is one process-wide flag set by
 * trace_from_environment.
 */
#include "bench/pkcs11/pcsc_counter.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace halvesta::bench {
namespace {

// Per thread: calls from other threads are never counted, and counted and reset_counted see only
// the calling thread's tally.
thread_local bool counting = false;
thread_local pcsc_counts counts;
// Not thread_local; trace_from_environment is its only writer.
bool tracing = false;

void note(const char* name, std::chrono::steady_clock::time_point start) {
    // Calls outside a count_pcsc scope go uncounted and untraced even with tracing on.
    if (!counting) return;
    ++counts.calls;
    if (!tracing) return;
    // Measured from just before the forwarded call until it returns, so the figure includes the
    // round trip to pcscd.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "  pcsc %-22s %6lld us\n", name, static_cast<long long>(us.count()));
}

// pcsc-lite's own function of the same name, from the library itself (the executable's
// definitions come first in the global scope).
template <class F>
F real(const char* name) {
    // Each instantiation for a function type has its own static, so dlopen can run once per type.
    // dlsym on this handle finds pcsc-lite's definition, not the executable's.
    static void* const library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    void* f = library != nullptr ? dlsym(library, name) : nullptr;
    // Without the real function no forwarder could return a result.
    if (f == nullptr) std::abort();
    return reinterpret_cast<F>(f);
}

}  // namespace

count_pcsc::count_pcsc() {
    // There is no nesting depth, so ending an inner scope switches counting off for an outer one
    // too.
    counting = true;
}
count_pcsc::~count_pcsc() {
    counting = false;
}
pcsc_counts counted() {
    return counts;
}
void reset_counted() {
    counts = {};
}
void trace_from_environment() {
    tracing = std::getenv("HALVESTA_BENCH_TRACE") != nullptr;
}

void trace_mark(const char* what, bool restart) {
    // Shared by all threads. Before any mark, last holds the steady clock's epoch, so a first mark
    // without restart prints the time since that epoch.
    static std::chrono::steady_clock::time_point last;
    const auto now = std::chrono::steady_clock::now();
    if (tracing && !restart) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
        std::fprintf(stderr, "%-24s %6lld us\n", what, static_cast<long long>(us.count()));
    }
    // Updated even when not tracing, so the next mark measures from this one.
    last = now;
}

}  // namespace halvesta::bench

using halvesta::bench::note;
using halvesta::bench::real;

// Each forwarder calls pcsc-lite, then counts the call (and traces it with its time).
#define FORWARD(name, params, args)                          \
    extern "C" LONG name params {                            \
        static const auto f = real<decltype(&name)>(#name);  \
        const auto start = std::chrono::steady_clock::now(); \
        const LONG rv = f args;                              \
        note(#name, start);                                  \
        return rv;                                           \
    }

extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send,
                              DWORD send_length, SCARD_IO_REQUEST* recv_pci, LPBYTE recv,
                              LPDWORD recv_length) {
    static const auto f = real<decltype(&SCardTransmit)>("SCardTransmit");
    // The APDU is counted before forwarding, whatever the result, and note counts it again as a
    // call.
    if (halvesta::bench::counting) {
        ++halvesta::bench::counts.apdus;
        // At least 4 bytes are needed to print the ISO 7816 header (CLA, INS, P1, P2).
        if (halvesta::bench::tracing && send_length >= 4) {
            std::fprintf(stderr, "  apdu %02X %02X %02X %02X (%lu bytes)\n", send[0], send[1],
                         send[2], send[3], static_cast<unsigned long>(send_length));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const LONG rv = f(card, send_pci, send, send_length, recv_pci, recv, recv_length);
    note("SCardTransmit", start);
    return rv;
}

FORWARD(SCardEstablishContext, (DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context),
        (scope, r1, r2, context))
FORWARD(SCardReleaseContext, (SCARDCONTEXT context), (context))
FORWARD(SCardListReaders, (SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length),
        (context, groups, readers, length))
FORWARD(SCardConnect,
        (SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
         LPDWORD active),
        (context, reader, share, protocols, card, active))
FORWARD(SCardReconnect,
        (SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active),
        (card, share, protocols, init, active))
FORWARD(SCardDisconnect, (SCARDHANDLE card, DWORD disposition), (card, disposition))
FORWARD(SCardBeginTransaction, (SCARDHANDLE card), (card))
FORWARD(SCardEndTransaction, (SCARDHANDLE card, DWORD disposition), (card, disposition))
FORWARD(SCardStatus,
        (SCARDHANDLE card, LPSTR reader, LPDWORD reader_length, LPDWORD state, LPDWORD protocol,
         LPBYTE atr, LPDWORD atr_length),
        (card, reader, reader_length, state, protocol, atr, atr_length))
FORWARD(SCardGetStatusChange,
        (SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count),
        (context, timeout, states, count))
