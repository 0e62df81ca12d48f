/*
 * Starts and watches the processes behind the manager benchmarks. spawn and wait_exit start a
 * program with its output redirected and reap it within a bound. x_server runs Xvfb and learns its
 * display from a pipe. manager_process starts the manager on that display and polls its tree file.
 * It is used as start(), then wait_for_tree or wait_quiet, then close(). ended() reaps a program
 * that dies during a wait and sets pid_ to -1, so the destructor only kills a program that is
 * still running.
 */
#include "bench/manager/manager_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace halvesta::bench {

namespace {

using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string, which the callers treat as not written yet.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointers point into `strings`, which must outlive the result. The closing nullptr ends the
// list as argv and envp require.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Our environment without the variables the manager gets from us.
std::vector<std::string> manager_environment(const manager_setup& setup) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // These four names are dropped so that the values below replace them rather than appear
        // twice. QT_QPA_PLATFORM gets no replacement, so the program receives no platform from us.
        if (name != "DISPLAY" && name != "QT_QPA_PLATFORM" && name != "HALVESTA_MANAGER_HOME" &&
            name != "XDG_RUNTIME_DIR")
            env.push_back(entry);
    }
    env.push_back("DISPLAY=" + setup.display);
    // close() finds the program's socket under this home folder.
    env.push_back("HALVESTA_MANAGER_HOME=" + setup.folder + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + setup.folder + "/xdg");  // quiets Qt's warning
    return env;
}

// Truncates to whole seconds, so 1500 ms prints "1 s".
std::string seconds(bench_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = log.empty() ? "/dev/null" : log.c_str();
    // stdout is appended to the log and stderr is duplicated onto it, so both streams land in one
    // file across runs.
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]. An empty `env` means the child gets our own environ.
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                     env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

int wait_exit(pid_t pid, bench_clock::duration limit) {
    const auto deadline = bench_clock::now() + limit;
    int status = 0;
    for (;;) {
        // Polls with WNOHANG every 2 ms so that the deadline can be checked. Death by a signal
        // reports -1, just as a timeout does.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (bench_clock::now() > deadline) {
            // After SIGKILL a blocking waitpid reaps the child, so no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Xvfb picks a free display and writes its number to the pipe (-displayfd).
x_server::x_server() {
    int fds[2];
    if (pipe(fds) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // Only the read end is close-on-exec. Xvfb keeps the write end it was told to write the
    // display to.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                  "-nolisten", "tcp", "-noreset"});
    // With our write end closed, the read sees end of file once Xvfb ends.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        failure_ = "Xvfb not found (package xvfb): the manager's benchmarks need an X server";
        return;
    }
    // The number and its newline come in two writes: read up to the newline, or Xvfb's second
    // write meets a closed pipe and it ends.
    const auto deadline = bench_clock::now() + 10s;
    std::string text;
    while (text.find('\n') == std::string::npos && text.size() < 16 &&
           bench_clock::now() < deadline) {
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        // poll reported data but no byte came, which means end of file, so Xvfb has ended.
        if (poll(&ready, 1, 100) == 1 && read(fds[0], &c, 1) != 1) break;  // Xvfb ended
        // c stays 0 when poll timed out, so nothing is appended on that turn.
        if (c != 0) text += c;
    }
    close(fds[0]);
    // Text without a newline counts as no answer. For example, "1" alone is dropped, while "12\n"
    // becomes "12" and gives display ":12".
    if (text.empty() || text.back() != '\n') text.clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) {
        failure_ = "Xvfb did not report a display within 10 s (it ended, or hangs)";
        // A hung Xvfb is stopped here. pid_ becomes -1 so the destructor does not signal it again.
        kill(pid_, SIGTERM);
        wait_exit(pid_, 5s);
        pid_ = -1;
        return;
    }
    display_ = ":" + text;
}

x_server::~x_server() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    wait_exit(pid_, 5s);
}

// setup_ is declared before tree_ and log_, so it is already moved in when they are built from it.
manager_process::manager_process(manager_setup setup)
    : setup_(std::move(setup)), tree_(setup_.tree_file), log_(setup_.folder + "/manager.log") {}

manager_process::~manager_process() {
    if (pid_ >= 0) {
        // Reached when close() never ran, for example after a failure in the middle of a
        // benchmark.
        kill(pid_, SIGKILL);
        wait_exit(pid_, 5s);
    }
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing, for example when the file is
    // absent.
    std::filesystem::remove(tree_, ignored);
}

std::string manager_process::start() {
    // Removing the old file keeps the waits from reading the previous run's tree.
    std::filesystem::remove(tree_);
    std::filesystem::create_directories(setup_.folder + "/xdg");
    // Owner-only permissions, as Qt expects of XDG_RUNTIME_DIR.
    std::filesystem::permissions(setup_.folder + "/xdg", std::filesystem::perms::owner_all);
    pid_ = spawn({setup_.program, "--module", setup_.module, "--tree-file", tree_},
                 manager_environment(setup_), log_);
    return pid_ < 0 ? "could not start " + setup_.program : "";
}

std::string manager_process::tree_text() const {
    return read_file(tree_);
}

// Empty while the program runs, else how it ended (and it is reaped).
std::string manager_process::ended() {
    int status = 0;
    if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) != pid_) return "";
    pid_ = -1;
    return "the manager ended early (status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ", log " + log_ + ")";
}

std::string manager_process::wait_for_tree(const std::function<bool(const std::string&)>& shows,
                                           const std::string& what, bench_clock::duration limit,
                                           const std::function<void()>& each) {
    const auto deadline = bench_clock::now() + limit;
    for (;;) {
        // The tree is checked first, so text that already matches wins even if the program has
        // just ended.
        if (shows(tree_text())) return "";
        if (std::string why = ended(); !why.empty()) return why;
        if (bench_clock::now() > deadline)
            return "the tree file did not show " + what + " within " + seconds(limit) + " (" +
                   tree_ + ")";
        // `each` runs between reads. For example, PlugToNode uses it to notice when `vtoken
        // insert` exits.
        if (each) each();
        std::this_thread::sleep_for(1ms);
    }
}

std::string manager_process::wait_quiet(bench_clock::duration quiet, bench_clock::duration limit) {
    const auto deadline = bench_clock::now() + limit;
    // `changed` starts now, so an unchanged file ends the wait after `quiet`. Each change resets
    // it: with quiet at 2 s and a change at 1.5 s, the wait returns no earlier than 3.5 s.
    std::string last = tree_text();
    auto changed = bench_clock::now();
    while (bench_clock::now() - changed < quiet) {
        if (std::string why = ended(); !why.empty()) return why;
        if (bench_clock::now() > deadline)
            return "the tree file still changed after " + seconds(limit);
        std::this_thread::sleep_for(10ms);
        if (std::string now = tree_text(); now != last) {
            last = std::move(now);
            changed = bench_clock::now();
        }
    }
    return "";
}

std::string manager_process::close() {
    const std::string path = setup_.folder + "/home/TQuorvexHalvestaE_Mgr.socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path, which is copied in whole below.
    if (path.size() >= sizeof address.sun_path) return "socket path too long: " + path;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool sent =
        s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        write(s, "CLOSE", 5) == 5;
    if (s >= 0) ::close(s);
    if (!sent) return "could not send CLOSE to " + path;
    // wait_exit has reaped the program or killed it at the limit, so pid_ is cleared in either
    // case.
    const int status = wait_exit(pid_, 10s);
    pid_ = -1;
    if (status != 0) return "the manager did not end with status 0 after CLOSE (log " + log_ + ")";
    return "";
}

// With label "bench", this matches "tv[0]:   bench\n" but not "...]:   bench2\n", because the
// newline must follow the label directly.
bool tree_shows_token(const std::string& tree, const std::string& label) {
    // A token node: "tv[N]:" and the label indented by two spaces under the tokens root.
    return tree.find("]:   " + label + "\n") != std::string::npos;
}

}  // namespace halvesta::bench
