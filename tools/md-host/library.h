// Loading the minidriver library into md-host: dlopen on Linux, LoadLibrary on Windows (one
// source file each, chosen by CMake).
#pragma once

#include <string>

namespace halvesta::mdhost {

// The loaded library, or null with `error` saying why. Never unloaded: the library keeps
// process-wide state for the life of the process, as it does in the provider.
void* load_library(const std::string& path, std::string& error);
// A function of the library by name (null when it is not exported).
void* library_symbol(void* library, const char* name);

}  // namespace halvesta::mdhost
