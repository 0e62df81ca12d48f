// The machine-wide named lock on Windows: a kernel mutex object of that name. Its security
// descriptor has a null DACL, so every user's processes may open it; Windows itself gives the
// "abandoned" case (WAIT_ABANDONED: a holder died, the waiter now owns the mutex). Kernel
// mutexes are recursive per thread, so each hold is one wait and each release one
// ReleaseMutex.
#include "platform/named_mutex.h"
#include "platform/os_mutex.h"
#include "platform/wide_text_win.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace halvesta::platform {

// One handle per name and process, kept until exit (a thread may still hold the mutex when its
// last record closes).
class os_mutex {
public:
    explicit os_mutex(HANDLE handle) : handle_(handle) {}

    // True once the calling thread holds the mutex.
    bool lock(uint32_t ms, bool release_abandoned);
    // False when the calling thread does not hold the mutex.
    bool unlock() { return ReleaseMutex(handle_) != 0; }

private:
    HANDLE handle_;
};

namespace {

HANDLE create_open_mutex(const std::wstring& name) {
    // A null DACL (not an empty one): full access for everyone.
    SECURITY_DESCRIPTOR sd{};
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
    if (!SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) return nullptr;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    HANDLE h = CreateMutexW(&sa, FALSE, name.c_str());
    // Another user made it first and we may not create in its place: open what is there.
    if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    return h;
}

}  // namespace

os_mutex* open_os_mutex(std::string_view name) {
    static std::mutex registry_lock;
    static auto* registry = new std::map<std::wstring, os_mutex*>;  // lives until exit
    const std::wstring key = wide(name);
    if (key.empty()) return nullptr;
    std::lock_guard<std::mutex> guard(registry_lock);
    auto it = registry->find(key);
    if (it != registry->end()) return it->second;
    HANDLE h = create_open_mutex(key);
    if (h == nullptr) return nullptr;
    auto* m = new os_mutex(h);
    registry->emplace(key, m);
    return m;
}

bool os_mutex::lock(uint32_t ms, bool release_abandoned) {
    const DWORD timeout = ms == wait_forever ? INFINITE : static_cast<DWORD>(ms);
    for (;;) {
        const DWORD rc = WaitForSingleObject(handle_, timeout);
        if (rc == WAIT_OBJECT_0) return true;
        if (rc != WAIT_ABANDONED) return false;  // time-out or failed wait
        // A holder died holding it: we own the mutex now, the state it guarded is unknown.
        if (!release_abandoned) return true;
        ReleaseMutex(handle_);
    }
}

bool lock_os_mutex(os_mutex& m, uint32_t ms, bool release_abandoned) {
    return m.lock(ms, release_abandoned);
}

bool unlock_os_mutex(os_mutex& m) {
    return m.unlock();
}

}  // namespace halvesta::platform
