#pragma once
// Module-wide state: the initialized flag, the module lock in force and the single core.
// One instance per process, made on first use and ended (not freed) at exit or unload. A child
// process made by fork starts with a new, uninitialized instance (see start_over_in_child).

#include "pkcs11/core.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/module_lock.h"

#include <mutex>
#include <shared_mutex>

namespace halvesta::pkcs11 {

class module {
public:
    static module& instance();

    module(const module&) = delete;
    module& operator=(const module&) = delete;

    CK_RV initialize(CK_VOID_PTR pInitArgs);
    CK_RV finalize(CK_VOID_PTR pReserved);
    CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot);

    // Runs body(core) under the module lock. CKR_CRYPTOKI_NOT_INITIALIZED while the library is
    // not initialized; CKR_GENERAL_ERROR when the lock cannot be taken (the body never runs
    // unprotected).
    template <class Body>
    CK_RV locked(Body&& body) {
        std::shared_lock state(state_);
        if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
        mutex guard(lock_);
        if (!guard.held()) return CKR_GENERAL_ERROR;
        return body(core_);
    }

    // The slot monitor's step: the hot-plug update under the module lock, skipped once the
    // library is being finalized.
    void locked_hot_plug_update();

private:
    module();
    ~module();
    // Ends the instance for good (the process or the library is ending); its memory stays.
    void end() noexcept;

    // The pointer instance() reads: made on first use, deleted at unload.
    static module*& current();
    // The fork handler of the child: the parent's instance and device state are left as they
    // are (their threads did not come along, their PC/SC handles and locks belong to the
    // parent), never used, closed or destroyed here; the child gets an uninitialized instance
    // and empty device state, so its C_Initialize starts afresh with PC/SC contexts of its own.
    static void start_over_in_child() noexcept;

    // Under the state lock, while initializing: fills the token list, starts the monitor.
    void enumerate_tokens();

    // Initialize and finalize run one at a time. state_ is held shared by every call and
    // exclusively while initialize or finalize change the flag or the lock, so no call is
    // inside the module lock when it is created or destroyed.
    std::mutex lifecycle_;
    std::shared_mutex state_;
    bool initialized_ = false;
    bool ended_ = false;
    module_lock lock_;
    Pkcs11Core core_;
    module* inherited_ = nullptr;  // in a forked child: the parent's instance, kept as it was
};

}  // namespace halvesta::pkcs11
