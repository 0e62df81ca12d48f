#pragma once
// Token 1's process killed at a known moment (its pid, /proc, a signal). Linux only: under Wine
// a Windows program gets no handle on the Unix token process it would kill.

#include "tests/pkcs11/probe.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace halvesta::pkcs11::probe {

// Kills token 1's process at once (SIGKILL by the pid the harness recorded, only when that
// process is the token), so the kill lands at a known moment; `vtoken kill-token` afterwards
// finishes the removal.
inline void kill_token_now() {
    const char* run_dir = std::getenv("VTOKEN_RUN_DIR");
    if (run_dir == nullptr) return;
    std::ifstream pid_file(std::string(run_dir) + "/token-1.pid");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string process;
    if (std::getline(comm, process) && process == "halvesta-token") ::kill(pid, SIGKILL);
}

// Runs `call` with token 1 killed `at` after the call starts; the token is inserted again
// afterwards (a fresh card session). Returns the call's result.
inline CK_RV with_token_pulled(const std::function<CK_RV()>& call, std::chrono::microseconds at) {
    std::thread killer([at] {
        std::this_thread::sleep_for(at);
        kill_token_now();
    });
    const CK_RV rv = call();
    killer.join();
    client::vtoken("kill-token", "1");
    client::vtoken("insert", "1");
    return rv;
}

}  // namespace halvesta::pkcs11::probe
