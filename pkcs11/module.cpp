// Library initialisation and finalisation, and the wait for slot events.
#include "pkcs11/module.h"

#include "crypto/warm_up.h"

#include "pkcs11/slots/device_port.h"
#include "platform/process_end.h"

#include <pthread.h>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace halvesta::pkcs11 {

namespace {

constexpr auto wait_poll = std::chrono::milliseconds(300);

// 0 to 4: how many of the four mutex functions the application gave.
int mutex_function_count(const CK_C_INITIALIZE_ARGS& args) {
    return (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) +
           (args.LockMutex != nullptr) + (args.UnlockMutex != nullptr);
}

void destroy_lock(module_lock& lock) {
    if (lock.present && lock.fns.destroy != nullptr) lock.fns.destroy(lock.handle);
    lock = {};
}

}  // namespace

module& module::instance() {
    return *current();
}

namespace {
module** fork_slot = nullptr;  // the instance pointer, once the fork handler may use it
}  // namespace

// The holder is made on first use, after the device port that the first instance binds (so it
// ends before the port); the handler is registered once the pointer is in place. At exit (or
// unload) the holder ends the instance but keeps its memory: programs call C_Finalize from
// their own exit handlers (OpenSSL's cleanup does for the modules its providers load), and
// those may run after this one. They find an instance that is not initialized and answers at
// once, instead of a destroyed one whose locks they would wait on for ever.
module*& module::current() {
    struct holder {
        module* current = new module;
        holder() {
            fork_slot = &current;
            pthread_atfork(nullptr, nullptr, &module::start_over_in_child);
        }
        ~holder() {
            if (!platform::process_is_ending()) current->end();
        }
    };
    static holder the_holder;
    return the_holder.current;
}

// Runs in the child with a single thread. The parent's instance stays reachable through the new
// one and is never destroyed: its destructor would join threads that do not exist here and
// close handles that the parent still uses.
void module::start_over_in_child() noexcept {
    if (fork_slot == nullptr || *fork_slot == nullptr) return;
    module* parent = *fork_slot;
    parent->core_.port().forget_inherited();
    try {
        auto* fresh = new module;
        fresh->inherited_ = parent;
        *fork_slot = fresh;
    } catch (...) {
        // Without memory the child keeps the parent's instance (its C_Initialize says so).
    }
}

module::module() :core_(system_device_port()) {
    core_.set_locked_update([this] { locked_hot_plug_update(); });
}

module::~module() {
    end();
}

// The end of the process, or an application that unloads us without C_Finalize: calls are shut
// out for good, the monitor thread is ended, the core closes the tokens and sessions of a
// library still initialized, and the lock goes last. Later calls answer at once (C_Initialize
// with CKR_GENERAL_ERROR, every other CKR_CRYPTOKI_NOT_INITIALIZED).
void module::end() noexcept {
    std::lock_guard lifecycle(lifecycle_);
    bool was_initialized = false;
    {
        std::unique_lock state(state_);
        if (ended_) return;
        ended_ = true;
        was_initialized = initialized_;
        initialized_ = false;
    }
    core_.signal_finalize();
    core_.stop_slot_monitor();
    if (was_initialized) {
        std::unique_lock state(state_);
        mutex guard(lock_);
        try {
            core_.close_everything();
        } catch (...) {
            // Nothing is left to tell: the process or the library is ending.
        }
    }
    destroy_lock(lock_);
}

CK_RV module::initialize(CK_VOID_PTR pInitArgs) {
    std::lock_guard lifecycle(lifecycle_);
    std::unique_lock state(state_);
    if (ended_) return CKR_GENERAL_ERROR;
    if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;

    lock_functions fns = default_lock_functions();
    if (pInitArgs != nullptr) {
        const auto& args = *static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        if (args.pReserved != nullptr) return CKR_ARGUMENTS_BAD;
        int given = mutex_function_count(args);
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
        // With none given the defaults serve, whatever the flags say.
        if (given == 4)
            fns = {args.CreateMutex, args.DestroyMutex, args.LockMutex, args.UnlockMutex};
    }

    destroy_lock(lock_);  // a lock left from before
    void* handle = nullptr;
    // Without its lock the library would run unserialised: refuse instead.
    if (fns.create(&handle) != CKR_OK) return CKR_CANT_LOCK;
    lock_ = {fns, handle, true};
    initialized_ = true;
    enumerate_tokens();
    return CKR_OK;
}

// A caller that knows its slot id may use it without C_GetSlotList first: the token list is
// filled now and the slot monitor follows insertions and removals from here on. A failed
// enumeration leaves the list empty (C_GetSlotList tries again); a monitor thread that cannot
// be created is started by a later slot call. The monitor's first update waits for the state
// lock, which initialize holds until it returns. Meanwhile a thread of its own readies OpenSSL
// (crypto/warm_up.h) and is joined before initialize returns: no thread of ours uses OpenSSL
// after that, so a program that exits at once never races OpenSSL's own clean-up.
void module::enumerate_tokens() {
    std::thread warm;
    try {
        warm = std::thread(crypto::warm_up);
    } catch (const std::system_error&) {
        // No thread: the first cryptographic step readies OpenSSL itself.
    }
    struct joined_at_return {
        std::thread& thread;
        ~joined_at_return() {
            if (thread.joinable()) thread.join();
        }
    } join_warm{warm};
    bool listed = false;
    {
        mutex guard(lock_);
        if (guard.held()) {
            core_.token_mgr().refresh(core_.port());
            listed = true;
        }
    }
    if (listed) core_.ensure_slot_monitor();
}

// Order: calls are shut out first, then the monitor thread is ended (its update needs the
// state lock, so none of ours is held meanwhile), then tokens and sessions are closed under
// the module lock, and the lock is destroyed last.
CK_RV module::finalize(CK_VOID_PTR pReserved) {
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::lock_guard lifecycle(lifecycle_);
    {
        std::unique_lock state(state_);
        if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
        initialized_ = false;
    }
    core_.signal_finalize();
    core_.stop_slot_monitor();

    std::unique_lock state(state_);
    {
        mutex guard(lock_);
        core_.close_everything();
    }
    destroy_lock(lock_);
    return CKR_OK;
}

void module::locked_hot_plug_update() {
    std::shared_lock state(state_);
    if (!initialized_) return;
    mutex guard(lock_);
    if (!guard.held()) return;
    core_.run_hot_plug_update();
}

// The monitor thread is (re)started on every look at the queue: a notifier that ended, or a
// stale end-of-monitor event left from an earlier finalize, must not leave a blocking wait
// without events. It is started under the state lock but outside the module lock, as stopping
// it waits for a hot-plug update that needs the module lock.
CK_RV module::wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot) {
    uint64_t epoch = 0;
    {
        std::shared_lock state(state_);
        if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
        if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
        epoch = core_.finalize_epoch();
    }
    for (;;) {
        const uint64_t seen = core_.wake_count();
        int32_t event = no_event;
        {
            std::shared_lock state(state_);
            if (!initialized_ || core_.finalize_epoch() != epoch) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            core_.start_slot_monitor([this] { locked_hot_plug_update(); });
            mutex guard(lock_);
            if (!guard.held()) return CKR_GENERAL_ERROR;
            event = core_.token_mgr().take_event();
        }
        if (event != no_event) {
            *pSlot = static_cast<CK_SLOT_ID>(event);
            return CKR_OK;
        }
        if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
        core_.wait_for_wake(seen, wait_poll);
    }
}

}  // namespace halvesta::pkcs11
