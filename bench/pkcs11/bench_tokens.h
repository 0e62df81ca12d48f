#pragma once
// What the pkcs11 benchmarks share: the token under measure (our module on the first virtual
// token, or SoftHSM2 with a token of its own), a logged-in session on it, the signing loops and
// the counters they report. Each benchmark file keeps only what it measures.

#include "tests/pkcs11/p11_client.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvesta::bench {

using bytes = std::vector<uint8_t>;

extern const std::string so_pin;
extern const std::string user_pin;

// A module with one token set up; `failure` says why not, and every benchmark on it is skipped.
struct token {
    std::unique_ptr<pkcs11::client::module> lib;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;  // from open_user_session
    std::string failure;
    std::string name;  // in failure messages: "the token" or "SoftHSM2"

    CK_FUNCTION_LIST& f() const { return **lib; }
};

// The module measured (module_path) on the first virtual token, the token initialised with
// so_pin and user_pin.
void open_ours(token& t);
// SoftHSM2 with a token of its own (the same PINs) in a temporary folder named after `tag`.
void open_softhsm(token& t, const std::string& tag);
// A read-write session on t.slot logged in as the user, kept in t.session.
CK_RV open_user_session(token& t);
// Once the token is open: a user session, then `prepare` (the benchmark's keys) on it.
void prepare_user_session(token& t, const std::function<CK_RV()>& prepare);

// Skips the benchmark when the token could not be set up.
bool skipped(benchmark::State& state, const token& t);

// Counters: operations per second; APDUs (and with `calls` every PC/SC call) per iteration,
// counted since the last reset_counted.
void report_rate(benchmark::State& state);
void report_apdus(benchmark::State& state, bool calls = false);

// Timed: C_SignInit + C_Sign of `in` with `key`.
void sign_loop(benchmark::State& state, token& t, CK_MECHANISM_TYPE mechanism,
               CK_OBJECT_HANDLE key, const bytes& in, std::size_t signature_size,
               bool count_calls);
// Timed: C_VerifyInit + C_Verify of a signature of `in` made once with `priv`.
void verify_loop(benchmark::State& state, token& t, CK_MECHANISM_TYPE mechanism,
                 CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, const bytes& in,
                 std::size_t signature_size, bool count_calls);
// Timed: one "AsymSign" exchange through pcscd per iteration, its data made by `data` (inside
// the timing), the user verified by the module's login on `t` (the card's security state is
// shared by every connection).
void raw_card_loop(benchmark::State& state, const token& t, const std::function<bytes()>& data);

}  // namespace halvesta::bench
