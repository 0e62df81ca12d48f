#pragma once
// A lock named machine-wide: it serialises threads of this process and other processes,
// every user may open it, and a holder that dies while holding it leaves it "abandoned"
// (the next waiter gets it and is told so) instead of locked for ever.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace halvesta::platform {

inline constexpr uint32_t wait_forever = 0xFFFFFFFFu;

class os_mutex;  // the OS object behind a record (opaque)

// One named mutex as the device layer and the module lock keep it.
struct named_mutex_record {
    os_mutex* handle = nullptr;
    int32_t created = 0;                 // 1 once the mutex exists
    std::atomic<int32_t> hold_count{0};  // holds taken through this record
};

// Creates or opens the mutex `name` (e.g. "Global\\halvesta_pkcs11_mutex").
// 0 on success and for a null or already created record; 3 when the OS lock cannot be made.
int create_named_mutex(named_mutex_record* rec, std::string_view name);

// Waits up to `ms` milliseconds (wait_forever: no limit). When the lock was abandoned by a dead
// holder it is released and waited for again if `release_abandoned`, else taken as it is.
// Returns the new hold count, or -1 on time-out or failure.
int wait_named_mutex(named_mutex_record* rec, uint32_t ms, bool release_abandoned = true);

// Releases one hold if the record holds any.
void release_named_mutex(named_mutex_record* rec);

// Releases every hold, then closes the OS lock. The record itself stays with its owner.
void close_named_mutex(named_mutex_record* rec);

}  // namespace halvesta::platform
