/*
 * Converts UTF-8 to UTF-16 with two MultiByteToWideChar calls: the first measures the length, the
 * second fills the string.
 */
#include "platform/wide_text_win.h"

#include <windows.h>

namespace halvesta::platform {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    // A zero count means the conversion failed, so empty comes back.
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

}  // namespace halvesta::platform
