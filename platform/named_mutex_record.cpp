// The records of named_mutex.h: each counts the holds taken through it over the process's OS
// lock of its name (os_mutex.h), so that closing a record gives back what it took.
#include "platform/named_mutex.h"
#include "platform/os_mutex.h"

namespace halvesta::platform {

int create_named_mutex(named_mutex_record* rec, std::string_view name) {
    if (rec == nullptr || rec->created != 0) return 0;
    os_mutex* m = open_os_mutex(name);
    if (m == nullptr) return 3;
    rec->handle = m;
    rec->created = 1;
    return 0;
}

int wait_named_mutex(named_mutex_record* rec, uint32_t ms, bool release_abandoned) {
    if (rec == nullptr || rec->handle == nullptr) return -1;
    if (!lock_os_mutex(*rec->handle, ms, release_abandoned)) return -1;
    return rec->hold_count.fetch_add(1) + 1;
}

void release_named_mutex(named_mutex_record* rec) {
    if (rec == nullptr || rec->handle == nullptr) return;
    int32_t held = rec->hold_count.load();
    while (held > 0 && !rec->hold_count.compare_exchange_weak(held, held - 1)) {}
    if (held <= 0) return;
    if (!unlock_os_mutex(*rec->handle)) {
        rec->hold_count.fetch_add(1);  // not ours to release (another thread holds it)
    }
}

void close_named_mutex(named_mutex_record* rec) {
    if (rec == nullptr) return;
    for (int32_t n = rec->hold_count.load(); n > 0; --n) release_named_mutex(rec);
    rec->hold_count.store(0);
    rec->handle = nullptr;
    rec->created = 0;
}

}  // namespace halvesta::platform
