#pragma once
// The token's key containers through the vendor functions.

#include "mgrlib/state.h"

#include <string>
#include <vector>

namespace halvesta::mgrlib {

std::vector<std::string> container_names(library_state& state, int idx);

struct half_info {
    CK_ULONG key_bits = 0;
    bool has_certificate = false;
};
// One half of a container (M_GetContainerInfo); throws no_container.
half_info container_half(library_state& state, int idx, const std::string& name, CK_ULONG key_spec);

// Checks a container name (1-64 bytes) and key key_spec (1 or 2).
void check_container_args(const char* name, int key_spec);

}  // namespace halvesta::mgrlib
