/*
 * Loads the library with LoadLibraryA and finds functions with GetProcAddress, reporting a failed
 * load by its GetLastError code.
 */
#include "tools/md-host/library.h"

#include <windows.h>

#include <cstring>

namespace halvesta::mdhost {

void* load_library(const std::string& path, std::string& error) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (!library) error = "LoadLibrary error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) {
    const FARPROC function = GetProcAddress(static_cast<HMODULE>(library), name);
    void* address = nullptr;
    static_assert(sizeof address == sizeof function);
    // FARPROC is a function pointer, so it is copied bitwise into a void*, and the assert first
    // checks that their sizes match.
    std::memcpy(&address, &function, sizeof address);
    return address;
}

}  // namespace halvesta::mdhost
