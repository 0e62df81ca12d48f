// The card-removal watcher: one per process, from the library's load to its unload, on a
// thread of its own with its own PC/SC context. When a card of the accepted-card table leaves a
// reader, it deletes from the user's certificate store every certificate bound to the base
// smart card provider.
#pragma once

namespace halvesta::minidriver {

// The library's load and unload hooks.
void watcher_create_and_start() noexcept;
void watcher_stop_and_destroy() noexcept;
// CardAcquireContext: starts the watcher's thread again if it has ended.
void watcher_ensure_running() noexcept;

}  // namespace halvesta::minidriver
