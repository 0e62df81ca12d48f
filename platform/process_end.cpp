/*
 * A single process-wide flag that is only ever set, published with release and read with acquire.
 */
#include "platform/process_end.h"

#include <atomic>

namespace halvesta::platform {
namespace {
std::atomic<bool> ending{false};
}  // namespace

bool process_is_ending() noexcept {
    return ending.load(std::memory_order_acquire);
}

void note_process_ending() noexcept {
    ending.store(true, std::memory_order_release);
}

}  // namespace halvesta::platform
