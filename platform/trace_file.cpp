/*
 * POSIX bodies of the trace calls: open with owner-only mode 0600, write, getpid, the kernel
 * thread id from gettid, and CLOCK_REALTIME split into UTC calendar time and microseconds.
 */
#include "platform/trace_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace halvesta::platform {

int open_trace_file(const char* path) noexcept {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void write_trace(int fd, const char* text, std::size_t size) noexcept {
    ssize_t written = 0;
    // Retries only when a signal interrupted the write; any other failure is dropped.
    do {
        written = ::write(fd, text, size);
    } while (written < 0 && errno == EINTR);
}

int process_id() noexcept {
    return static_cast<int>(::getpid());
}

long thread_id() noexcept {
    return static_cast<long>(::syscall(SYS_gettid));
}

void utc_now(std::tm& utc, long& microseconds) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    gmtime_r(&now.tv_sec, &utc);
    microseconds = now.tv_nsec / 1000;
}

}  // namespace halvesta::platform
