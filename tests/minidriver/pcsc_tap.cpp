/*
 * Holds one mutex-guarded, process-wide state shared by the tap functions and the exported
 * SCardTransmit. watch resets all of it for a new handle. fail_next arms a single failure that the
 * first matching command consumes. Every watched exchange is logged, injected ones included, and
 * readers get copies taken under the lock.
 */
#include "tests/minidriver/pcsc_tap.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

namespace halvesta::minidriver::test::tap {
namespace {

// An empty p1 matches any P1 value.
struct armed_failure {
    uint8_t ins = 0;
    std::optional<uint8_t> p1;
    uint16_t sw = 0;
};

struct state {
    std::mutex mutex;
    SCARDHANDLE card = 0;
    bool watching = false;
    std::vector<exchange> log;
    std::optional<armed_failure> failure;
    bool failure_used = false;
};

// A function-local static, built on first use, even when that use is an SCardTransmit call made
// before any test function runs.
state& the_state() {
    static state s;
    return s;
}

// Needs the four header bytes; byte 1 is INS and byte 2 is P1.
bool matches(const armed_failure& f, const uint8_t* command, DWORD length) {
    return length >= 4 && command[1] == f.ins && (!f.p1 || command[2] == *f.p1);
}

}  // namespace

void watch(SCARDHANDLE card) {
    state& s = the_state();
    std::lock_guard lock(s.mutex);
    s.card = card;
    s.watching = true;
    s.log.clear();
    s.failure.reset();
    s.failure_used = false;
}

void clear() {
    state& s = the_state();
    std::lock_guard lock(s.mutex);
    s.log.clear();
}

std::vector<exchange> exchanges() {
    state& s = the_state();
    std::lock_guard lock(s.mutex);
    return s.log;
}

// Counts over a copy, so the mutex is not held while counting. Commands shorter than two bytes
// count as INS 0.
size_t count(uint8_t ins, std::optional<uint8_t> p1) {
    const auto log = exchanges();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const exchange& e) {
        return e.ins() == ins && (!p1 || e.p1() == *p1);
    }));
}

// Arming replaces any failure still pending.
void fail_next(uint8_t ins, std::optional<uint8_t> p1, uint16_t sw) {
    state& s = the_state();
    std::lock_guard lock(s.mutex);
    s.failure = armed_failure{ins, p1, sw};
    s.failure_used = false;
}

bool failure_used() {
    state& s = the_state();
    std::lock_guard lock(s.mutex);
    return s.failure_used;
}

}  // namespace halvesta::minidriver::test::tap

using halvesta::minidriver::test::tap::exchange;

// The process's SCardTransmit: pcsc-lite's, with the watched card's exchanges recorded.
extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE command,
                              DWORD command_length, SCARD_IO_REQUEST* recv_pci, LPBYTE answer,
                              LPDWORD answer_length) {
    using transmit_fn = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD,
                                 SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
    // Resolved once: the next definition after this executable's, which is pcsc-lite's.
    static const auto real = reinterpret_cast<transmit_fn>(dlsym(RTLD_NEXT, "SCardTransmit"));
    auto& s = halvesta::minidriver::test::tap::the_state();
    bool watched = false;
    {
        std::lock_guard lock(s.mutex);
        watched = s.watching && card == s.card && command != nullptr;
        // Injects only when the caller's answer buffer can take two bytes; otherwise the command
        // goes to the card unchanged.
        if (watched && s.failure && answer != nullptr && answer_length != nullptr &&
            *answer_length >= 2 &&
            halvesta::minidriver::test::tap::matches(*s.failure, command, command_length)) {
            const uint16_t sw = s.failure->sw;
            s.failure.reset();
            s.failure_used = true;
            // SW1 then SW2: 0x6982 becomes the answer bytes 69 82.
            answer[0] = static_cast<uint8_t>(sw >> 8);
            answer[1] = static_cast<uint8_t>(sw);
            *answer_length = 2;
            s.log.push_back({{command, command + command_length}, sw});
            return SCARD_S_SUCCESS;
        }
    }
    if (real == nullptr) return SCARD_F_INTERNAL_ERROR;
    const LONG rv = real(card, send_pci, command, command_length, recv_pci, answer, answer_length);
    // The lock is released during the real call and taken again to record it. sw stays 0 when the
    // call failed or the answer was shorter than two bytes; for an answer ending in 90 00 it is
    // 0x9000.
    if (watched) {
        uint16_t sw = 0;
        if (rv == SCARD_S_SUCCESS && answer_length != nullptr && *answer_length >= 2)
            sw =
                static_cast<uint16_t>(answer[*answer_length - 2] << 8 | answer[*answer_length - 1]);
        std::lock_guard lock(s.mutex);
        s.log.push_back({{command, command + command_length}, sw});
    }
    return rv;
}
