/*
 * Windows bodies of the trace calls, through the CRT's _open and _write, the Win32 process and
 * thread ids, and std::chrono's system clock.
 */
#include "platform/trace_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <chrono>

namespace halvesta::platform {

int open_trace_file(const char* path) noexcept {
    // _O_BINARY stops the CRT from turning newlines into CRLF; _O_NOINHERIT keeps the descriptor
    // out of child processes.
    return ::_open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
}

void write_trace(int fd, const char* text, std::size_t size) noexcept {
    (void)::_write(fd, text, static_cast<unsigned>(size));
}

int process_id() noexcept {
    return static_cast<int>(GetCurrentProcessId());
}

long thread_id() noexcept {
    return static_cast<long>(GetCurrentThreadId());
}

void utc_now(std::tm& utc, long& microseconds) noexcept {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    gmtime_s(&utc, &seconds);
    // The remainder keeps only the sub-second part: 1,700,000,000,250,000 microseconds since the
    // epoch gives 250000.
    microseconds = static_cast<long>(
        duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
}

}  // namespace halvesta::platform
