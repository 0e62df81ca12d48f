#pragma once
// What a child process made by fork must not use of its parent's device state: the devices and
// their PC/SC handles, the kept PC/SC context, the card notifier and its event queue, the
// secure-messaging flag. pcsc-lite contexts are not shared across fork (a call on an inherited
// one would talk on the parent's connection to the service, and releasing it would end the
// parent's context), and the parent's threads did not come along. Each part is forgotten
// without closing anything: the objects stay reachable for ever and are never used again.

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

}  // namespace halvesta::device
