// The registry in force on Windows: the system registry itself, read with RegGetValueW. A key
// path begins with its root key's name ("HKEY_LOCAL_MACHINE\SOFTWARE\..."); the value's bytes
// come back as the INI layer gives them: a DWORD as 4 little-endian bytes, a string as its
// UTF-8 text without the terminating NUL, anything else as stored. A missing key or value, an
// unknown root or an oversized value is "not found".
#include "platform/registry.h"
#include "platform/wide_text_win.h"

#include <windows.h>

#include <array>
#include <cstring>

namespace halvesta::platform {
namespace {

struct root_key {
    std::string_view name;
    HKEY key;
};

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<uint8_t> utf8(const wchar_t* text, size_t length) {
    const int size = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, size, reinterpret_cast<char*>(out.data()), n,
                            nullptr, nullptr);
    return out;
}

}  // namespace

std::string registry_path() {
    return "the Windows registry";
}

std::optional<std::vector<uint8_t>> registry_value(std::string_view key, std::string_view name) {
    const std::array<root_key, 5> roots{{
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKEY_USERS", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    }};
    const size_t slash = key.find('\\');
    const std::string_view root_name = key.substr(0, slash);
    const std::string_view sub = slash == std::string_view::npos ? std::string_view{} : key.substr(slash + 1);
    HKEY root = nullptr;
    for (const auto& r : roots) {
        if (same_nocase(r.name, root_name)) root = r.key;
    }
    if (root == nullptr) return std::nullopt;
    const std::wstring sub_w = wide(sub);
    const std::wstring name_w = wide(name);

    DWORD type = 0;
    DWORD size = 0;
    if (RegGetValueW(root, sub_w.c_str(), name_w.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                     nullptr, &size) != ERROR_SUCCESS ||
        size > registry_max_file_size) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(size);
    if (RegGetValueW(root, sub_w.c_str(), name_w.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                     bytes.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    bytes.resize(size);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return utf8(text.data(), text.size());
    }
    return bytes;
}

}  // namespace halvesta::platform
