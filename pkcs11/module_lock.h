#pragma once
// The module lock: the four mutex functions in force (the application's, or our defaults over
// the machine-wide named mutex) with the lock handle they made, and the `mutex` scope guard.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

inline constexpr const char* module_mutex_name = "Global\\halvesta_pkcs11_mutex";

struct lock_functions {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
};

// The defaults: a process- and machine-wide lock named module_mutex_name. Their CreateMutex
// gives CKR_GENERAL_ERROR when the OS lock cannot be made; their LockMutex gives
// CKR_GENERAL_ERROR when a wait fails outright (never loops on such a failure).
lock_functions default_lock_functions();

// The lock in force. `present` is false while no lock was created; an application's
// CreateMutex may hand back any value, NULL included, so the handle alone does not tell.
struct module_lock {
    lock_functions fns;
    void* handle = nullptr;
    bool present = false;
};

// Holds the module lock for its lifetime. When the lock exists but LockMutex fails, held() is
// false and nothing is released at the end: callers must not go on unprotected.
class mutex {
public:
    explicit mutex(const module_lock& lock);
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    virtual ~mutex();

    bool held() const { return held_; }

private:
    CK_UNLOCKMUTEX unlock_ = nullptr;
    void* handle_ = nullptr;
    bool held_ = true;
    bool must_unlock_ = false;
};

}  // namespace halvesta::pkcs11
