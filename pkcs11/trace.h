#pragma once
// The trace switch. With HALVESTA_PKCS11_TRACE=<file> in the environment of the first
// C_Initialize, every call through the entry frame appends one line to that file: time, process
// and thread, function, handle, the arguments that matter (mechanism, attribute types,
// lengths), result name and duration. PINs, key values and data never reach the trace, only
// their lengths. Without the variable (or when the file cannot be opened) the trace stays off
// and costs one predictable branch per call.

#include "pkcs11/cryptoki.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace halvesta::pkcs11::trace {

namespace state {
extern std::atomic<int> out_fd;  // the trace file, -1 while the trace is off
}

inline bool enabled() noexcept {
    return __builtin_expect(state::out_fd.load(std::memory_order_relaxed) >= 0, 0);
}

// Reads HALVESTA_PKCS11_TRACE the first time it is called and opens the file for appending.
void open_from_environment() noexcept;

// The details of the call in progress on this thread; written with its line when the entry
// frame ends the call. Every method is a no-op on failure (the call never suffers from it).
class line {
public:
    // The session of the call, written first.
    line& session(CK_SESSION_HANDLE handle) noexcept;
    line& number(const char* name, CK_ULONG value) noexcept;
    line& hex(const char* name, CK_ULONG value) noexcept;
    // A length of caller data (a PIN, data to sign, a wrapped key): never its bytes.
    line& length(const char* name, CK_ULONG value) noexcept { return number(name, value); }
    line& user(CK_USER_TYPE type) noexcept;
    line& mechanism(const CK_MECHANISM* mechanism) noexcept;
    line& mechanism_type(CK_MECHANISM_TYPE type) noexcept;
    // The attribute types of a template (never their values) and its count.
    line& attributes(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) noexcept;
    // An output length or handle: written as it stands when the call ends ("null" for no
    // pointer); a null `buffer` marks a length query.
    line& output(const char* name, const void* buffer, const CK_ULONG* value) noexcept;
};

// This thread's line.
line& current() noexcept;

// Adds details to this thread's line when the trace is on: detail([&](line& l) { ... }).
template <class Fill>
void detail(Fill&& fill) noexcept {
    if (enabled()) fill(current());
}

// Ends the call: writes its line with one write() (lines of threads and processes sharing the
// file never interleave) and clears the details.
void finish(const char* function, CK_RV rv, std::chrono::steady_clock::duration took) noexcept;

// Runs call() and writes its line.
template <class Call>
CK_RV timed(const char* function, Call&& call) noexcept {
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = std::forward<Call>(call)();
    finish(function, rv, std::chrono::steady_clock::now() - start);
    return rv;
}

// Names of the header's constants; nullptr for a value without one.
const char* result_name(CK_RV rv);
const char* attribute_name(CK_ATTRIBUTE_TYPE type);
const char* mechanism_name(CK_MECHANISM_TYPE type);
const char* user_name(CK_USER_TYPE type);

}  // namespace halvesta::pkcs11::trace
