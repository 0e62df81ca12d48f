// Helper process for the named lock tests.
//   hold NAME              take the lock, print "held", then sleep until killed
//   count NAME FILE N      N times under the lock: read the number in FILE, write it + 1
//   try NAME MS            wait up to MS ms for the lock; print "got" or "timed out"
// Given first, --own-pid-namespace runs the mode as process 1 of a new pid namespace (so that
// its main thread has thread id 1 there); without the right to make one it prints
// "no namespace" and ends with 5.
#include "platform/named_mutex.h"
#include "tests/platform/count_under_lock.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace halvesta::platform;

namespace {

// In the parent: makes the namespace, starts its first process and ends as that process
// ends (by its signal, or with its status). Returns only in that first process.
void enter_own_pid_namespace() {
    if (unshare(CLONE_NEWPID) != 0) {
        std::printf("no namespace\n");
        std::fflush(stdout);
        std::exit(5);
    }
    const pid_t child = fork();
    if (child < 0) std::exit(6);
    if (child == 0) {
        // Killing the parent (the test's handle on us) ends the child too. The tests kill
        // only after a line from the child, so the parent is alive here.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) std::_Exit(7);
        return;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {}
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    // Without the exit handlers, here as in the child: the leak checker of the sanitizer build
    // cannot stop the world once our children go into another pid namespace.
    std::fflush(nullptr);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
}

int run(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    named_mutex_record rec;
    if (create_named_mutex(&rec, argv[2]) != 0) return 3;
    if (mode == "hold") {
        if (wait_named_mutex(&rec, wait_forever) != 1) return 4;
        std::printf("held\n");
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (mode == "try" && argc == 4) {
        const auto ms = static_cast<uint32_t>(std::atol(argv[3]));
        const int held = wait_named_mutex(&rec, ms);
        std::printf(held == 1 ? "got\n" : "timed out\n");
        std::fflush(stdout);
        if (held == 1) release_named_mutex(&rec);
        return 0;
    }
    if (mode == "count" && argc == 5) {
        // Widen the race while the lock is held.
        return test::count_under_lock(rec, argv[3], std::atol(argv[4]), [] {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        });
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--own-pid-namespace") {
        enter_own_pid_namespace();
        const int rc = run(argc - 1, argv + 1);
        // Without the exit handlers: the leak checker cannot run as process 1 of a namespace.
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return run(argc, argv);
}
