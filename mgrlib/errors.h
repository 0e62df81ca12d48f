#pragma once
// The library's one error type: every failure inside is an `error` with a reason; the exported
// functions turn it into the interface's int code (codes.cpp) and nothing else leaves them.

#include "pkcs11/cryptoki.h"

#include <exception>

namespace halvesta::mgrlib {

enum class errc {
    default_pin,
    no_space,
    containers_full,
    rsa1024_refused,
    not_permitted,
    failed,
    arguments,
    not_initialised,
    module_load,
    no_vendor_list,
    no_token,
    token_removed,
    pin_incorrect,
    pin_locked,
    pin_len,
    label_len,
    no_container,
    container_exists,
    no_certificate,
    no_key,
    file,
    file_format,
    password,
    not_parsed,
    unsupported_key,
    store,
    not_supported,
    not_formatted,
    cd_range,
    key_exists,
};

class error : public std::exception {
public:
    explicit error(errc reason) noexcept : reason_(reason) {}
    errc reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return "halvesta_mgrlib error"; }

private:
    errc reason_;
};

[[noreturn]] inline void fail(errc reason) {
    throw error(reason);
}
inline void require(bool condition, errc reason) {
    if (!condition) fail(reason);
}

// The interface code of a reason (codes.cpp): the one mapping at the C edge.
int code_of(errc reason) noexcept;
// The reason of a module result other than CKR_OK (codes.cpp): the one mapping at the module
// edge. Callers with a more precise reading (a full token vs. all containers used) decide first.
errc reason_of(CK_RV rv) noexcept;
// Throws the reason of rv unless it is CKR_OK.
inline void check(CK_RV rv) {
    if (rv != CKR_OK) fail(reason_of(rv));
}

}  // namespace halvesta::mgrlib
