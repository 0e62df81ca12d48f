/*
 * Loads the library with dlopen and finds its functions with dlsym.
 */
#include "tools/md-host/library.h"

#include <dlfcn.h>

namespace halvesta::mdhost {

void* load_library(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here rather than at a first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) error = dlerror();
    return library;
}

void* library_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

}  // namespace halvesta::mdhost
