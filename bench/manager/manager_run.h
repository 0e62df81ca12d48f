#pragma once
// The token manager as a whole program for the benchmarks: an X server of our own (Xvfb), the
// program started on it with a user folder of the run and `--tree-file`, its tree file read
// while we wait, and "CLOSE" on its local socket to end it. Every wait is bounded; a failure is
// returned as text for SkipWithError.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvesta::bench {

using bench_clock = std::chrono::steady_clock;

// Starts argv (searched in PATH) with `env` (empty: ours) and its output appended to `log`
// (empty: dropped). -1 when it could not start.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::string& log = {});

// Waits up to `limit` for `pid` to end; its exit status, or -1 (killed, a signal, still running
// at the limit: then it gets SIGKILL and is reaped).
int wait_exit(pid_t pid, bench_clock::duration limit);

// Xvfb on a free display for the life of the object.
class x_server {
public:
    x_server();
    ~x_server();
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;
    const std::string& display() const { return display_; }  // ":N"; empty when failed
    const std::string& failure() const { return failure_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string failure_;
};

struct manager_setup {
    std::string program;  // halvesta_manager
    std::string module;   // the PKCS#11 module it loads
    std::string display;  // the X server's
    std::string folder;   // the user folder and the log go here
    // The tree file, on a tmpfs: the program syncs it to disk before it renames it into place,
    // and on a disk busy with builds that sync alone can take seconds. The user folder stays on
    // disk, as a user's is.
    std::string tree_file;
};

// One run of the manager. The destructor kills it when it is still running and removes the
// tree file.
class manager_process {
public:
    explicit manager_process(manager_setup setup);
    ~manager_process();
    manager_process(const manager_process&) = delete;
    manager_process& operator=(const manager_process&) = delete;

    // Starts the program (its tree file removed first). Empty, or what failed.
    std::string start();
    // Reads the tree file about every millisecond until `shows` holds for its text, calling
    // `each` between reads. Empty, or what failed (the program ended, `limit` passed: the
    // message names `what` was awaited).
    std::string wait_for_tree(const std::function<bool(const std::string&)>& shows,
                              const std::string& what, bench_clock::duration limit,
                              const std::function<void()>& each = {});
    // Waits until the tree file has not changed for `quiet` (the program's timers have run
    // out), at most `limit`. Empty, or what failed.
    std::string wait_quiet(bench_clock::duration quiet, bench_clock::duration limit);
    // "CLOSE" on the program's socket and its exit awaited. Empty, or what failed.
    std::string close();

    const std::string& log() const { return log_; }
    std::string tree_text() const;  // empty before the first write

private:
    std::string ended();

    manager_setup setup_;
    std::string tree_;
    std::string log_;
    pid_t pid_ = -1;
};

// The tree file's text shows a token node with this label.
bool tree_shows_token(const std::string& tree, const std::string& label);

}  // namespace halvesta::bench
