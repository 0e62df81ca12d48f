// The OS lock behind a named mutex record, one per name and process, kept until exit: a robust
// pthread mutex in shared memory (named_mutex.cpp) or a kernel mutex (named_mutex_win.cpp).
// The record functions of named_mutex.h count the holds over it (named_mutex_record.cpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace halvesta::platform {

class os_mutex;

// The process's lock of this name, made or opened; null when the OS lock cannot be made.
os_mutex* open_os_mutex(std::string_view name);

// Waits up to `ms` milliseconds (wait_forever: no limit); holds nest per thread. A lock
// abandoned by a dead holder is released and waited for again if `release_abandoned`, else
// taken as it is. True once the calling thread holds it.
bool lock_os_mutex(os_mutex& m, uint32_t ms, bool release_abandoned);

// Releases one hold; false when the calling thread holds none.
bool unlock_os_mutex(os_mutex& m);

}  // namespace halvesta::platform
