#pragma once
// The process-wide secure-messaging flag: while it is on, the command managers built from then
// on send the commands that have a protected form with secure messaging. It is written only
// through secure_messaging_scope (and cleared by every successful connect), so no path can
// leave it on past the scope that needed it.

#include <cstdint>

namespace halvesta::device {

class device_base;

// Sets the flag for its lifetime and puts back the value it found when it ends, on every
// path. set() changes the flag within the scope (formatting switches it as its steps go).
class secure_messaging_scope {
public:
    explicit secure_messaging_scope(bool on = true) noexcept;
    ~secure_messaging_scope();
    secure_messaging_scope(const secure_messaging_scope&) = delete;
    secure_messaging_scope& operator=(const secure_messaging_scope&) = delete;

    void set(bool on) noexcept;

private:
    static void store(int32_t flag) noexcept;
    friend uint32_t vexaapi_connect_device(const char* reader, device_base** device);

    int32_t before_;
};

// The flag as the command managers read it.
int32_t vexaapi_secure_messaging();

}  // namespace halvesta::device
