// The trace file and the lines written to it.
#include "pkcs11/trace.h"

#include "platform/trace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace halvesta::pkcs11::trace {

namespace state {
// Set once by open_from_environment and read by finish; while it is negative, finish builds each
// line but writes nothing.
std::atomic<int> out_fd{-1};
}

namespace {

// Limits one call's details; finish's line buffer adds 256 bytes for the timestamp, ids, function
// name, outputs, result and duration.
constexpr std::size_t detail_size = 768;
constexpr int max_outputs = 4;

// One thread's call in progress: the details so far and the output lengths to read at its end.
struct pending {
    // Holds the details in call order; `used` counts its filled bytes and never exceeds
    // detail_size.
    char text[detail_size];
    std::size_t used = 0;
    bool has_session = false;
    CK_SESSION_HANDLE session = 0;
    // These three arrays run in parallel, indexed 0 to outs-1.
    const char* out_names[max_outputs];
    const void* out_buffers[max_outputs];
    const CK_ULONG* out_lengths[max_outputs];
    int outs = 0;
};

// Each thread collects its own call, so concurrent calls never mix details; finish empties it for
// the next call.
thread_local pending this_call;

// Appends printf-style text, cut at the buffer's end.
__attribute__((format(printf, 4, 0))) void append_v(char* buffer, std::size_t size,
                                                    std::size_t& used, const char* format,
                                                    va_list args) {
    // Once the buffer is full, further text is dropped.
    if (used >= size) return;
    const int n = std::vsnprintf(buffer + used, size - used, format, args);
    // vsnprintf returns the length it would have needed, so a cut write leaves `used` equal to
    // size. For example, with size 10, used 6 and 8 characters of output, it writes 3 characters
    // and a NUL, and `used` becomes 10. A negative result leaves `used` unchanged.
    if (n > 0) used = std::min(size, used + static_cast<std::size_t>(n));
}

__attribute__((format(printf, 4, 5))) void append(char* buffer, std::size_t size, std::size_t& used,
                                                  const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_v(buffer, size, used, format, args);
    va_end(args);
}

// Appends to this thread's details.
__attribute__((format(printf, 1, 2))) void add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_v(this_call.text, sizeof this_call.text, this_call.used, format, args);
    va_end(args);
}

// A value without a known name is written in hex, so unknown constants still show up.
void add_named(const char* key, const char* name, CK_ULONG value) {
    if (name != nullptr) {
        add(" %s=%s", key, name);
    } else {
        add(" %s=0x%lx", key, value);
    }
}

}  // namespace

void open_from_environment() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv("HALVESTA_PKCS11_TRACE");
        if (path == nullptr || path[0] == '\0') return;
        state::out_fd.store(platform::open_trace_file(path), std::memory_order_relaxed);
    });
}

line& current() noexcept {
    static line the_line;  // stateless: the state is this thread's pending call
    return the_line;
}

line& line::session(CK_SESSION_HANDLE handle) noexcept {
    this_call.has_session = true;
    this_call.session = handle;
    return *this;
}

line& line::number(const char* name, CK_ULONG value) noexcept {
    add(" %s=%lu", name, value);
    return *this;
}

line& line::hex(const char* name, CK_ULONG value) noexcept {
    add(" %s=0x%lx", name, value);
    return *this;
}

line& line::user(CK_USER_TYPE type) noexcept {
    add_named("user", user_name(type), type);
    return *this;
}

line& line::mechanism(const CK_MECHANISM* mechanism) noexcept {
    if (mechanism == nullptr) {
        add(" mechanism=null");
        return *this;
    }
    mechanism_type(mechanism->mechanism);
    if (mechanism->ulParameterLen != 0) add(" paramLen=%lu", mechanism->ulParameterLen);
    return *this;
}

line& line::mechanism_type(CK_MECHANISM_TYPE type) noexcept {
    add_named("mechanism", mechanism_name(type), type);
    return *this;
}

line& line::attributes(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) noexcept {
    add(" %s=[", name);
    // A null template with count 0 skips the loop and reads as "[]"; only a nonzero count reads as
    // "null]".
    if (attributes == nullptr && count != 0) {
        add("null]");
        return *this;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const char* type = attribute_name(attributes[i].type);
        if (type != nullptr) {
            add(i == 0 ? "%s" : ",%s", type);
        } else {
            add(i == 0 ? "0x%lx" : ",0x%lx", attributes[i].type);
        }
    }
    add("]");
    return *this;
}

line& line::output(const char* name, const void* buffer, const CK_ULONG* value) noexcept {
    // Outputs past the fourth are silently dropped.
    if (this_call.outs == max_outputs) return *this;
    const int i = this_call.outs++;
    // These store the pointers, not the values. finish dereferences out_lengths after the call has
    // run, so they must stay valid until finish.
    this_call.out_names[i] = name;
    this_call.out_buffers[i] = buffer;
    this_call.out_lengths[i] = value;
    return *this;
}

void finish(const char* function, CK_RV rv, std::chrono::steady_clock::duration took) noexcept {
    pending& call = this_call;
    // The extra 256 bytes leave room for the text that surrounds the details.
    char text[detail_size + 256];
    std::size_t used = 0;
    tm utc{};
    long microseconds = 0;
    platform::utc_now(utc, microseconds);
    append(text, sizeof text, used, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %d:%ld %s",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           microseconds, platform::process_id(), platform::thread_id(), function);
    if (call.has_session) append(text, sizeof text, used, " session=%lu", call.session);
    // "%.*s" copies at most call.used bytes and stops at a NUL, so a cut detail buffer ends where
    // its text ends.
    append(text, sizeof text, used, "%.*s", static_cast<int>(call.used), call.text);
    for (int i = 0; i < call.outs; ++i) {
        if (call.out_lengths[i] == nullptr) {
            append(text, sizeof text, used, " %s=null", call.out_names[i]);
        } else {
            // The length is read now, after the call, so it shows what the call wrote back.
            append(text, sizeof text, used,
                   call.out_buffers[i] == nullptr ? " %s=%lu(query)" : " %s=%lu", call.out_names[i],
                   *call.out_lengths[i]);
        }
    }
    const char* name = result_name(rv);
    if (name != nullptr) {
        append(text, sizeof text, used, " -> %s", name);
    } else {
        append(text, sizeof text, used, " -> 0x%lx", rv);
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    append(text, sizeof text, used, " %lldus", static_cast<long long>(us));
    // A full buffer loses its last byte to the newline. With a 1024-byte buffer, used drops from
    // 1024 to 1023, and the newline brings it back to 1024.
    if (used >= sizeof text) used = sizeof text - 1;  // a cut line still ends with its newline
    text[used++] = '\n';
    // The details are cleared before the descriptor check, so the next call starts empty even when
    // the trace is off.
    call.used = 0;
    call.outs = 0;
    call.has_session = false;
    const int fd = state::out_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    // The whole line goes to write_trace in a single call, with its length including the newline.
    platform::write_trace(fd, text, used);
}

}  // namespace halvesta::pkcs11::trace
