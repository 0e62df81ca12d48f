#pragma once
// The PKCS#11 ABI of the platform the build is for, for the records this project hands to
// PKCS#11 callers beyond the standard's own (the vendor list and its records).
// - Linux: natural alignment; CK_ULONG is unsigned long, 8 bytes.
// - Windows: every structure packed to 1 byte; CK_ULONG is unsigned long, 4 bytes there.
// p11-kit's header applies the same rule to the standard's structures itself (it packs them
// when _WIN32 is defined), so both kinds of record follow one ABI.

#include <cstddef>

#if defined(_WIN32)
#define HALVESTA_P11_PACK_BEGIN _Pragma("pack(push, 1)")
#define HALVESTA_P11_PACK_END _Pragma("pack(pop)")
#else
#define HALVESTA_P11_PACK_BEGIN
#define HALVESTA_P11_PACK_END
#endif

namespace halvesta::platform {

#if defined(_WIN32)
inline constexpr bool p11_packed = true;
#else
inline constexpr bool p11_packed = false;
#endif

// Where the first function pointer of a function list begins: right after the 2-byte
// CK_VERSION when packed, at the next 8-byte boundary otherwise.
inline constexpr size_t p11_list_head = p11_packed ? 2 : 8;

}  // namespace halvesta::platform
