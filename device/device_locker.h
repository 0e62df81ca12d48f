#pragma once
// Locks that the device layer takes by name: an abstract locker and its implementation over a
// machine-wide named mutex record.

#include "platform/named_mutex.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace halvesta::device {

// Owns one named mutex record while the mutex is open.
class rq_mutex {
public:
    rq_mutex() = default;
    ~rq_mutex() { close(); }
    rq_mutex(const rq_mutex&) = delete;
    rq_mutex& operator=(const rq_mutex&) = delete;

    // Creates the record and the mutex once; 0, or the creation error (3).
    int open(std::string_view name);
    // New hold count, or -1 on time-out or failure.
    int wait(uint32_t ms, bool release_abandoned = true);
    void release();
    // Releases every hold, closes the mutex and frees the record.
    void close();
    bool is_open() const { return record_ != nullptr; }

private:
    std::unique_ptr<platform::named_mutex_record> record_;
};

class device_locker {
public:
    virtual ~device_locker() = default;
    virtual int open(std::string_view) { return 1; }
    virtual int wait(uint32_t) { return 1; }
    virtual int release() { return 1; }
    virtual int close() { return 1; }
};

class device_mutex_locker final : public device_locker {
public:
    int open(std::string_view name) override { return mutex_.open(name); }
    int wait(uint32_t ms) override { return mutex_.wait(ms); }
    int release() override {
        mutex_.release();
        return 0;
    }
    int close() override {
        mutex_.close();
        return 0;
    }
    bool is_open() const { return mutex_.is_open(); }

private:
    rq_mutex mutex_;
};

}  // namespace halvesta::device
