#pragma once
// The probe client's platform seam on Linux: the module loaded with dlopen, a $VTOKEN verb run
// by the shell.

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace halvesta::pkcs11::client::host {

inline void* load_library(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    return handle;
}

inline void* find_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

// Two pages, the first readable and writable, the second not to be touched: `page` is set to
// the page size.
inline char* map_with_guard(std::size_t& page) {
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* base =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap");
    if (mprotect(static_cast<char*>(base) + page, page, PROT_NONE) != 0) {
        munmap(base, 2 * page);
        throw std::runtime_error("mprotect");
    }
    return static_cast<char*>(base);
}

inline void unmap_with_guard(char* base, std::size_t page) {
    munmap(base, 2 * page);
}

// `tool verb [arg]`'s exit status (-1 when it did not end by itself).
inline int run_tool(const std::string& tool, const std::string& verb, const std::string& arg) {
    const std::string command = tool + " " + verb + (arg.empty() ? "" : " " + arg);
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

}  // namespace halvesta::pkcs11::client::host
