#pragma once
// A process-wide object that is built on first use and never destroyed: code that runs in
// static destructors, or a thread still running at exit, may keep using it.

#include <utility>

namespace halvesta::device {

template <class T>
union never_destroyed {
    T value;

    template <class... Args>
    explicit never_destroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
    ~never_destroyed() {}
    never_destroyed(const never_destroyed&) = delete;
    never_destroyed& operator=(const never_destroyed&) = delete;
};

}  // namespace halvesta::device
