// The machine-wide named lock: a robust, process-shared pthread mutex in a POSIX shared-memory
// object. Robustness gives the "abandoned" case: when a holder dies, the next locker gets
// EOWNERDEAD instead of waiting for ever.
//
// The shared mutex is of the normal kind; recursion is counted here, per process. A mutex of
// the recursive kind knows its owner only by the thread id in its lock word, and thread ids are
// numbered per pid namespace: a thread in another pid namespace (another container, another
// sandbox) with the same id would take the held lock as its own, both would be inside at once,
// and both would link the mutex into their robust lists through its shared fields, each
// writing its own addresses there for the other to follow.
#include "platform/named_mutex.h"

#include "platform/mutex_name.h"
#include "platform/os_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace halvesta::platform {

namespace {

constexpr uint32_t block_magic = 0x484C5632;  // "HLV2": a mutex of the normal kind

struct shared_block {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

// Closes a file descriptor on every path.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Holds flock on the object while it is sized and initialised, so that two processes opening
// it at once never both initialise the mutex; the kernel drops it if we die meanwhile.
class flock_guard {
public:
    explicit flock_guard(int fd) : fd_(fd) {
        int rc = 0;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        ok_ = rc == 0;
    }
    ~flock_guard() {
        if (ok_) ::flock(fd_, LOCK_UN);
    }
    flock_guard(const flock_guard&) = delete;
    flock_guard& operator=(const flock_guard&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

bool init_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

shared_block* map_block(const std::string& object) {
    fd_guard fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return nullptr;
    // Open to every user whatever the umask; fails harmlessly when another user owns it.
    (void)::fchmod(fd.get(), 0666);
    flock_guard lock(fd.get());
    if (!lock.ok()) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    if (static_cast<size_t>(st.st_size) < sizeof(shared_block) &&
        ::ftruncate(fd.get(), static_cast<off_t>(sizeof(shared_block))) != 0) {
        return nullptr;
    }
    void* mem =
        ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mem == MAP_FAILED) return nullptr;
    auto* block = static_cast<shared_block*>(mem);
    if (__atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) != block_magic) {
        if (!init_mutex(&block->mutex)) {
            ::munmap(mem, sizeof(shared_block));
            return nullptr;
        }
        __atomic_store_n(&block->magic, block_magic, __ATOMIC_RELEASE);
    }
    return block;
}

// Identifies a thread of this process for as long as the process lives: unlike pthread_self()
// and the kernel thread id, never handed to a later thread once this one has ended.
uint64_t this_thread_token() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t token = next.fetch_add(1);
    return token;
}

}  // namespace

// One mapping per name and process, kept until exit: a thread may still hold the mutex when
// its last record closes, and the robust list of that thread points into the mapping. The
// owning thread and its depth of recursion are kept here, in the process.
class os_mutex {
public:
    explicit os_mutex(shared_block* block) : block_(block) {}

    // The new depth, or -1 on time-out or failure.
    int lock(uint32_t ms, bool release_abandoned);
    // False when the calling thread does not hold the mutex.
    bool unlock();

private:
    shared_block* block_;
    std::atomic<uint64_t> owner_{0};  // this_thread_token() of the holder, 0 for none
    int depth_ = 0;                   // touched by the holder only
};

os_mutex* open_os_mutex(std::string_view name) {
    static std::mutex registry_lock;
    static auto* registry = new std::map<std::string, os_mutex*>;  // lives until exit
    std::string object = named_mutex_object_name(name);
    std::lock_guard<std::mutex> guard(registry_lock);
    auto it = registry->find(object);
    if (it != registry->end()) return it->second;
    shared_block* block = map_block(object);
    if (block == nullptr) return nullptr;
    auto* m = new os_mutex(block);
    registry->emplace(object, m);
    return m;
}

namespace {

timespec deadline_after(uint32_t ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

// A thread that died holding the mutex left owner_ at its token, which no live thread has.
int os_mutex::lock(uint32_t ms, bool release_abandoned) {
    const uint64_t self = this_thread_token();
    if (owner_.load(std::memory_order_relaxed) == self) return ++depth_;
    pthread_mutex_t* m = &block_->mutex;
    const timespec deadline = deadline_after(ms);
    for (;;) {
        int rc = ms == wait_forever ? pthread_mutex_lock(m)
                                    : pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
        if (rc == EOWNERDEAD) {
            // A holder died: the state it guarded is unknown, but the lock itself is sound.
            pthread_mutex_consistent(m);
            if (release_abandoned) {
                pthread_mutex_unlock(m);
                continue;
            }
            rc = 0;
        }
        if (rc != 0) return -1;  // time-out, unrecoverable or failed wait
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return depth_;
    }
}

bool os_mutex::unlock() {
    if (owner_.load(std::memory_order_relaxed) != this_thread_token()) return false;
    if (--depth_ > 0) return true;
    owner_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&block_->mutex);
    return true;
}

bool lock_os_mutex(os_mutex& m, uint32_t ms, bool release_abandoned) {
    return m.lock(ms, release_abandoned) >= 0;
}

bool unlock_os_mutex(os_mutex& m) {
    return m.unlock();
}

}  // namespace halvesta::platform
