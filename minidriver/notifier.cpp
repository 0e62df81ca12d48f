// The card-removal watcher (being written).
#include "minidriver/notifier.h"

namespace halvesta::minidriver {

void watcher_create_and_start() noexcept {}
void watcher_stop_and_destroy() noexcept {}
void watcher_ensure_running() noexcept {}

}  // namespace halvesta::minidriver
