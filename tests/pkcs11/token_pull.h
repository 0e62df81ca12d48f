#pragma once
// A call with token 1's process killed at a set moment of it (the kill itself is the client's:
// a signal from this process on Linux, a shell's builtins under Wine, which start later).

#include "tests/pkcs11/probe.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace halvesta::pkcs11::probe {

// Runs `call` with token 1 killed `at` after the call starts; the token is inserted again
// afterwards (a fresh card session). Returns the call's result.
inline CK_RV with_token_pulled(const std::function<CK_RV()>& call, std::chrono::microseconds at) {
    std::thread killer([at] {
        std::this_thread::sleep_for(at);
        client::host::kill_token_now();
    });
    const CK_RV rv = call();
    killer.join();
    client::vtoken("kill-token", "1");
    client::vtoken("insert", "1");
    return rv;
}

}  // namespace halvesta::pkcs11::probe
