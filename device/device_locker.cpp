/*
 * Wraps the platform's named mutex calls in rq_mutex, which owns the mutex record only while the
 * mutex is open.
 */
#include "device/device_locker.h"

namespace halvesta::device {

int rq_mutex::open(std::string_view name) {
    if (record_ != nullptr) return 0;
    auto record = std::make_unique<platform::named_mutex_record>();
    int rc = platform::create_named_mutex(record.get(), name);
    if (rc != 0) return rc;
    // The record is kept only once creation succeeds, so a failed open leaves the mutex closed and
    // a later open tries again.
    record_ = std::move(record);
    return 0;
}

int rq_mutex::wait(uint32_t ms, bool release_abandoned) {
    return record_ == nullptr ? -1
                              : platform::wait_named_mutex(record_.get(), ms, release_abandoned);
}

void rq_mutex::release() {
    if (record_ != nullptr) platform::release_named_mutex(record_.get());
}

void rq_mutex::close() {
    if (record_ == nullptr) return;
    platform::close_named_mutex(record_.get());
    record_.reset();
}

}  // namespace halvesta::device
