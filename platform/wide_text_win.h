// UTF-8 text as the UTF-16 the Windows API's W functions take (names of mutexes, registry keys
// and values, certificate stores and friendly names).
#pragma once

#include <string>
#include <string_view>

namespace halvesta::platform {

// Empty for empty or malformed text.
std::wstring wide(std::string_view utf8);

}  // namespace halvesta::platform
