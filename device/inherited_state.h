#pragma once
// What a child process made by fork must not use of its parent's device state: the devices and
// their PC/SC handles, the kept PC/SC context, the card notifier and its event queue, the
// secure-messaging flag. pcsc-lite contexts are not shared across fork (a call on an inherited
// one would talk on the parent's connection to the service, and releasing it would end the
// parent's context), and the parent's threads did not come along. Each part is forgotten
// without closing anything: the objects stay reachable for ever and are never used again.

#include <atomic>

namespace halvesta::device {

// All of it. Only in the child, while it has a single thread (a fork handler).
void forget_inherited_state() noexcept;

// The parts, each beside its state.
void forget_inherited_devices();
void forget_inherited_context();
void forget_inherited_card_events();
void forget_inherited_event_queue();
void forget_inherited_secure_messaging();

// Keeps an abandoned object reachable (leak checkers see it as held, nothing frees it).
void keep_for_ever(const void* object);

// A process-wide object made on first use and never destroyed (a thread still running at exit
// may use it). No guard variable: a function-local static that another thread was initialising
// at the moment of a fork would stay "in progress" in the child for ever, and the child's first
// use would wait on it. Declare instances constinit at namespace scope.
template <class T>
class process_instance {
public:
    constexpr process_instance() noexcept = default;
    process_instance(const process_instance&) = delete;
    process_instance& operator=(const process_instance&) = delete;

    T& get() {
        T* current = pointer_.load(std::memory_order_acquire);
        if (current != nullptr) return *current;
        T* made = new T;
        if (pointer_.compare_exchange_strong(current, made, std::memory_order_acq_rel))
            return *made;
        // Another thread's came first. Ours is kept, not destroyed: a destructor may act on
        // process-wide state (the device manager's releases the kept PC/SC context).
        keep_for_ever(made);
        return *current;
    }
    // In a forked child: a new object takes the parent's place, which stays reachable.
    void replace_in_child() {
        T* made = new T;
        if (T* old = pointer_.exchange(made, std::memory_order_acq_rel)) keep_for_ever(old);
    }

private:
    std::atomic<T*> pointer_{nullptr};
};

}  // namespace halvesta::device
