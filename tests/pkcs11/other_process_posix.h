#pragma once
// other_process.h on Linux: the copy forked and started from /proc/self/exe, its readiness told
// through a pipe ("/dev/fd/N"), held by its standard input.

#include "tests/pkcs11/probe.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvesta::pkcs11::probe {

// Runs this program again with `args` (args[0] is its name) and waits for it: its exit status,
// -1 when it did not end by itself.
inline int run_self(const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The other process's half of with_other_process: reports whether it is ready ('y' or 'n')
// through `ready_path`, then stays until the parent closes its input.
inline bool report_ready_and_stay(const char* ready_path, bool ready) {
    const int fd = ::open(ready_path, O_WRONLY);
    if (fd < 0 || ::write(fd, ready ? "y" : "n", 1) != 1) return false;
    ::close(fd);
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {}
    return true;
}

// Runs this program again as another process with `args` and the path of a pipe appended;
// once it reports ready (report_ready_and_stay), runs `body`, then closes the process's input
// and expects it to end cleanly. False when it did not report ready (body not run).
inline bool with_other_process(const std::vector<std::string>& args,
                               const std::function<void()>& body) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        ::dup2(hold[0], 0);
        std::vector<std::string> all = args;
        all.push_back("/dev/fd/" + std::to_string(ready[1]));
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    expect(held, "the other process did not get ready");
    if (held) body();
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the other process ended cleanly");
    ::close(ready[0]);
    return held;
}

}  // namespace halvesta::pkcs11::probe
