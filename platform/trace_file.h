#pragma once
// The few OS calls a call trace needs: an append-only file, process and thread ids, and the
// time in UTC. Each OS has its own file (trace_file.cpp, trace_file_win.cpp).

#include <cstddef>
#include <ctime>

namespace halvesta::platform {

// Opens `path` for appending (made with owner-only access, not inherited by child processes);
// -1 when it cannot be opened.
int open_trace_file(const char* path) noexcept;
// Writes all of `text` to a file opened above (a failed write is dropped: tracing never fails
// the traced call).
void write_trace(int fd, const char* text, std::size_t size) noexcept;
int process_id() noexcept;
long thread_id() noexcept;
// The current time in UTC and its microseconds.
void utc_now(std::tm& utc, long& microseconds) noexcept;

}  // namespace halvesta::platform
