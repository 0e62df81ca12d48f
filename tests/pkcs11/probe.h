#pragma once
// What the probes share, on top of p11_client.h: failures counted and told on stderr (every
// check runs; the exit status says whether any failed), byte patterns, a token made ready for a
// user, and waiting for a token to come or go.

#include "tests/pkcs11/p11_client.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvesta::pkcs11::probe {

using client::module;
using client::utf8;
using client::vtoken;
using bytes = std::vector<uint8_t>;

// The failures so far, and what each failure line starts with ("sym probe").
inline int failures = 0;
inline std::string probe_name = "probe";

inline void expect(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "%s: %s\n", probe_name.c_str(), what.c_str());
    ++failures;
}

inline void expect_rv(CK_RV got, CK_RV want, const std::string& what) {
    expect(got == want, what + ": rv 0x" + module::hex(got) + ", expected 0x" + module::hex(want));
}

// The exit status: 0, with "NAME: all checks passed" on stdout, when nothing failed.
inline int finish() {
    if (failures == 0) std::printf("%s: all checks passed\n", probe_name.c_str());
    return failures == 0 ? 0 : 1;
}

// n bytes that change from each one to the next: seed + i * step + i / 256.
inline bytes pattern(std::size_t n, uint8_t seed, unsigned step = 7) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * step + (i >> 8));
    return b;
}

// Formats the token in `slot` with `so_pin` and `label` (blank-padded) and has the SO set
// `user_pin`, from a session of its own that is closed again: the first failing call's
// result, or CKR_OK.
inline CK_RV initialise_token(CK_FUNCTION_LIST& f, CK_SLOT_ID slot, std::string so_pin,
                              std::string user_pin, std::string label) {
    label.resize(32, ' ');
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = f.C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label));
    if (rv == CKR_OK)
        rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK) rv = f.C_Login(h, CKU_SO, utf8(so_pin), so_pin.size());
    if (rv == CKR_OK) rv = f.C_InitPIN(h, utf8(user_pin), user_pin.size());
    if (h != 0) f.C_CloseSession(h);
    return rv;
}

// The token in `slot` initialised with `so_pin` and labelled `label`, the user PIN set by the
// SO; returns a read-write session logged in as the user. Each step is a check.
inline CK_SESSION_HANDLE ready_user_session(module& m, CK_SLOT_ID slot, std::string so_pin,
                                            std::string user_pin, std::string label) {
    CK_SESSION_HANDLE h = 0;
    expect_rv(initialise_token(*m, slot, so_pin, user_pin, label), CKR_OK,
              "initialising the token");
    expect_rv(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_OK, "C_OpenSession");
    expect_rv(m->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size()), CKR_OK, "login");
    return h;
}

// The first token's slot once the module lists one (the monitor follows pcscd).
inline CK_SLOT_ID wait_for_token(const module& m, int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
        if (auto ids = m.slots(); !ids.empty()) return ids.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the token did not come back");
}

// Returns once the module lists no token.
inline void wait_for_empty(const module& m, int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
        if (m.slots().empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the token did not go");
}

// A blocking C_WaitForSlotEvent in another thread, bounded from outside: past `limit` the
// library is finalized to end the wait, and the answer is none.
inline std::optional<CK_RV> wait_slot_event(CK_FUNCTION_LIST& f, CK_SLOT_ID& slot,
                                            std::chrono::seconds limit) {
    auto wait =
        std::async(std::launch::async, [&] { return f.C_WaitForSlotEvent(0, &slot, nullptr); });
    if (wait.wait_for(limit) == std::future_status::timeout) {
        f.C_Finalize(nullptr);
        wait.get();
        return std::nullopt;
    }
    return wait.get();
}

}  // namespace halvesta::pkcs11::probe
