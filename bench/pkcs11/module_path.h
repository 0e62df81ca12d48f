#pragma once
// The module a benchmark measures: the one built beside it, or the build that
// HALVESTA_BENCH_MODULE names (an older build, to compare two in one run; see bench/checks).

#include <cstdlib>

namespace halvesta::bench {

inline const char* module_path() {
    const char* other = std::getenv("HALVESTA_BENCH_MODULE");
    return other != nullptr && *other != '\0' ? other : HALVESTA_PKCS11_PATH;
}

}  // namespace halvesta::bench
