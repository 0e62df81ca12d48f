#pragma once
// How a machine-wide lock name maps to the POSIX shared-memory object that carries it.

#include <string>
#include <string_view>

namespace halvesta::platform {

// "/halvesta-lock." + the name without a leading "Global\" (or "Local\"), with every byte
// outside [A-Za-z0-9._-] written as %XX so that distinct names never share an object. Names too
// long for the file system keep a prefix and end in a hash of the whole name.
std::string named_mutex_object_name(std::string_view name);

// Removes the shared-memory object of `name` (tests clean up with it). True if it existed.
bool unlink_named_mutex_object(std::string_view name);

}  // namespace halvesta::platform
