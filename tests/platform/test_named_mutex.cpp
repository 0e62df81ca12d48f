// The machine-wide named lock: naming, Windows-like ownership within a process, and its
// behaviour between processes (serialisation, a holder killed with SIGKILL, open to all users).
#include "platform/mutex_name.h"
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace halvesta::platform {
namespace {

std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return "Global\\halvesta_test_" + std::to_string(getpid()) + "_" + what + "_" +
           std::to_string(counter++);
}

// A record opened on a fresh name, closed and unlinked at the end of the test.
struct scoped_lock_name {
    explicit scoped_lock_name(const char* what) : name(unique_name(what)) {}
    ~scoped_lock_name() { unlink_named_mutex_object(name); }
    std::string name;
};

struct open_record {
    explicit open_record(const std::string& name) { EXPECT_EQ(create_named_mutex(&rec, name), 0); }
    ~open_record() { close_named_mutex(&rec); }
    named_mutex_record rec;
};

// A helper process; killed and reaped at the end of the test if still running.
class helper_process {
public:
    explicit helper_process(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        static std::string path = HOLDER_PATH;
        argv.push_back(path.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        args_ = std::move(args);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~helper_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) fclose(out_);
    }
    std::string read_line() {
        char line[64] = {};
        return out_ != nullptr && fgets(line, sizeof line, out_) != nullptr ? line : "";
    }
    void kill_hard() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int exit_code() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(NamedMutexName, MapsToDistinctSharedMemoryObjects) {
    struct row {
        const char* name;
        const char* object;
    };
    const row rows[] = {
        {"Global\\halvesta_pkcs11_mutex", "/halvesta-lock.halvesta_pkcs11_mutex"},
        {"Global\\PylcorTessivar Token 00 00", "/halvesta-lock.PylcorTessivar%20Token%2000%2000"},
        {"Local\\a", "/halvesta-lock.a"},
        {"a/b\\c", "/halvesta-lock.a%2Fb%5Cc"},
        {"a%2F", "/halvesta-lock.a%252F"},
    };
    for (const row& r : rows) EXPECT_EQ(named_mutex_object_name(r.name), r.object) << r.name;
    EXPECT_NE(named_mutex_object_name("a/b"), named_mutex_object_name("a_b"));

    const std::string long_a(300, 'x');
    const std::string long_b = long_a + "y";
    const std::string obj_a = named_mutex_object_name(long_a);
    EXPECT_LT(obj_a.size(), 255u);
    EXPECT_NE(obj_a, named_mutex_object_name(long_b));
    EXPECT_EQ(obj_a.find('/', 1), std::string::npos);
}

TEST(NamedMutex, RecordLifecycleAndRecursiveOwnership) {
    scoped_lock_name n("rec");
    EXPECT_EQ(create_named_mutex(nullptr, n.name), 0);
    named_mutex_record unopened;
    EXPECT_EQ(wait_named_mutex(&unopened, 0), -1);

    open_record r(n.name);
    EXPECT_EQ(r.rec.created, 1);
    EXPECT_EQ(create_named_mutex(&r.rec, n.name), 0);  // already created: no-op
    EXPECT_EQ(wait_named_mutex(&r.rec, 0), 1);
    EXPECT_EQ(wait_named_mutex(&r.rec, 0), 2);  // recursive for its owner
    release_named_mutex(&r.rec);
    EXPECT_EQ(r.rec.hold_count.load(), 1);

    // Another thread times out while we hold it, and gets it once we let go.
    open_record other(n.name);
    std::thread([&] { EXPECT_EQ(wait_named_mutex(&other.rec, 30), -1); }).join();
    release_named_mutex(&r.rec);
    release_named_mutex(&r.rec);  // no hold left: nothing happens
    EXPECT_EQ(r.rec.hold_count.load(), 0);
    std::thread([&] {
        EXPECT_EQ(wait_named_mutex(&other.rec, 1000), 1);
        release_named_mutex(&other.rec);
    }).join();
}

TEST(NamedMutex, CloseReleasesEveryHold) {
    scoped_lock_name n("close");
    open_record waiter(n.name);
    {
        open_record holder(n.name);
        ASSERT_EQ(wait_named_mutex(&holder.rec, 0), 1);
        ASSERT_EQ(wait_named_mutex(&holder.rec, 0), 2);
        close_named_mutex(&holder.rec);
        EXPECT_EQ(holder.rec.handle, nullptr);
        EXPECT_EQ(holder.rec.created, 0);
    }
    std::thread([&] {
        EXPECT_EQ(wait_named_mutex(&waiter.rec, 1000), 1);
        release_named_mutex(&waiter.rec);
    }).join();
}

TEST(NamedMutex, ThreadThatDiesHoldingItLeavesItAbandoned) {
    for (bool release_abandoned : {true, false}) {
        scoped_lock_name n("thread");
        open_record r(n.name);
        std::thread([&] { ASSERT_EQ(wait_named_mutex(&r.rec, 0), 1); }).join();
        open_record next(n.name);
        EXPECT_EQ(wait_named_mutex(&next.rec, 1000, release_abandoned), 1) << release_abandoned;
        release_named_mutex(&next.rec);
        // Usable as normal afterwards.
        EXPECT_EQ(wait_named_mutex(&next.rec, 0), 1);
        release_named_mutex(&next.rec);
    }
}

TEST(NamedMutexProcesses, SerialisesTwoProcesses) {
    scoped_lock_name n("count");
    const std::string file = testing::TempDir() + "halvesta_lock_count_" + std::to_string(getpid());
    std::remove(file.c_str());
    constexpr int rounds = 150;
    helper_process a({"count", n.name, file, std::to_string(rounds)});
    helper_process b({"count", n.name, file, std::to_string(rounds)});
    EXPECT_EQ(a.exit_code(), 0);
    EXPECT_EQ(b.exit_code(), 0);
    long total = 0;
    std::ifstream(file) >> total;
    EXPECT_EQ(total, 2 * rounds);  // any lost update means both were inside at once
    std::remove(file.c_str());
}

TEST(NamedMutexProcesses, HolderKilledWithSigkillDoesNotBlockTheNext) {
    scoped_lock_name n("kill");
    helper_process holder({"hold", n.name});
    ASSERT_EQ(holder.read_line(), "held\n");
    open_record r(n.name);
    EXPECT_EQ(wait_named_mutex(&r.rec, 20), -1);  // time-out while the holder lives
    holder.kill_hard();
    EXPECT_EQ(wait_named_mutex(&r.rec, wait_forever), 1);
    release_named_mutex(&r.rec);
}

// Thread ids are numbered per pid namespace: the main threads of two processes that are each
// process 1 of their own namespace have the same id. The lock must still know them apart
// (before, the second walked into the held lock as if it held it already).
TEST(NamedMutexProcesses, SameThreadIdInAnotherPidNamespaceDoesNotOwnIt) {
    scoped_lock_name n("pidns");
    helper_process holder({"--own-pid-namespace", "hold", n.name});
    const std::string first = holder.read_line();
    if (first == "no namespace\n") GTEST_SKIP() << "no right to make a pid namespace";
    ASSERT_EQ(first, "held\n");
    {
        helper_process prober({"--own-pid-namespace", "try", n.name, "50"});
        EXPECT_EQ(prober.read_line(), "timed out\n");
        EXPECT_EQ(prober.exit_code(), 0);
    }
    holder.kill_hard();
    helper_process next({"--own-pid-namespace", "try", n.name, std::to_string(wait_forever)});
    EXPECT_EQ(next.read_line(), "got\n");
    EXPECT_EQ(next.exit_code(), 0);
}

// Two processes with the same thread id in their own namespaces, each many times in and out.
TEST(NamedMutexProcesses, SerialisesProcessesOfDifferentPidNamespaces) {
    scoped_lock_name n("pidns_count");
    const std::string file =
        testing::TempDir() + "halvesta_lock_pidns_count_" + std::to_string(getpid());
    std::remove(file.c_str());
    constexpr int rounds = 150;
    helper_process a({"--own-pid-namespace", "count", n.name, file, std::to_string(rounds)});
    helper_process b({"--own-pid-namespace", "count", n.name, file, std::to_string(rounds)});
    const int status_a = a.exit_code();
    const int status_b = b.exit_code();
    if (status_a == 5 || status_b == 5) GTEST_SKIP() << "no right to make a pid namespace";
    EXPECT_EQ(status_a, 0);  // -1: ended by a signal
    EXPECT_EQ(status_b, 0);
    long total = 0;
    std::ifstream(file) >> total;
    EXPECT_EQ(total, 2 * rounds);
    std::remove(file.c_str());
}

TEST(NamedMutexProcesses, ObjectIsOpenToEveryUserWhateverTheUmask) {
    scoped_lock_name n("mode");
    const mode_t old = umask(077);
    { open_record r(n.name); }
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + named_mutex_object_name(n.name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace halvesta::platform
