#pragma once
// Probe helpers built on POSIX processes (fork, pipes, /proc, signals): another copy of the
// probe as a second application, and token 1's process killed at a known moment. Linux only:
// under Wine a Windows program gets no handle on the Unix token process it would kill.

#include "tests/pkcs11/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halvesta::pkcs11::probe {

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

// Kills token 1's process at once (SIGKILL by the pid the harness recorded, only when that
// process is the token), so the kill lands at a known moment; `vtoken kill-token` afterwards
// finishes the removal.
inline void kill_token_now() {
    const char* run_dir = std::getenv("VTOKEN_RUN_DIR");
    if (run_dir == nullptr) return;
    std::ifstream pid_file(std::string(run_dir) + "/token-1.pid");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string process;
    if (std::getline(comm, process) && process == "halvesta-token") ::kill(pid, SIGKILL);
}

// Runs `call` with token 1 killed `at` after the call starts; the token is inserted again
// afterwards (a fresh card session). Returns the call's result.
inline CK_RV with_token_pulled(const std::function<CK_RV()>& call, std::chrono::microseconds at) {
    std::thread killer([at] {
        std::this_thread::sleep_for(at);
        kill_token_now();
    });
    const CK_RV rv = call();
    killer.join();
    client::vtoken("kill-token", "1");
    client::vtoken("insert", "1");
    return rv;
}

}  // namespace halvesta::pkcs11::probe
