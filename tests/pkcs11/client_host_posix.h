#pragma once
// The probe client's platform seam on Linux: the module loaded with dlopen, a $VTOKEN verb run
// by the shell.

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdlib>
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

// `tool verb [arg]`'s exit status (-1 when it did not end by itself).
inline int run_tool(const std::string& tool, const std::string& verb, const std::string& arg) {
    const std::string command = tool + " " + verb + (arg.empty() ? "" : " " + arg);
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvesta::pkcs11::client::host
