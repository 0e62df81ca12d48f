/*
 * Checks and normalises the directory and file name arguments of the minidriver and reads
 * container numbers out of certificate file names. The check functions first measure the caller's
 * C string with bounded_length, which stops one character past the limit, and then pass that view
 * to follows_name_rule, so an over-long name is refused without reading the rest of it.
 * lowercase_in_place writes into the caller's buffer. is_key_dir_name compares without regard to
 * case, so it gives the same answer before and after lowercasing.
 */
#include "minidriver/file_names.h"

#include <cstring>

namespace halvesta::minidriver {

namespace {

constexpr std::string_view forbidden = "\"*/:<>?\\|";
constexpr uint32_t container_count = 8;

// Length up to the NUL, but never counting past `limit` + 1 characters.
size_t bounded_length(const char* s, size_t limit) noexcept {
    size_t n = 0;
    while (n <= limit && s[n] != '\0') ++n;
    return n;
}

char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool follows_name_rule(std::string_view name) noexcept {
    if (name.empty() || name.size() > max_name_length) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 1-31 and the forbidden characters are refused. Bytes of 128 and above pass.
        if ((u >= 1 && u <= 31) || forbidden.find(c) != std::string_view::npos) return false;
    }
    return true;
}

name_verdict check_file_name(const char* name) noexcept {
    if (name == nullptr || *name == '\0') return name_verdict::bad_parameter;
    const size_t n = bounded_length(name, max_name_length);
    return follows_name_rule({name, n}) ? name_verdict::ok : name_verdict::invalid_name;
}

name_verdict check_dir_name(const char* name, bool empty_is_root) noexcept {
    if (name == nullptr) return name_verdict::ok;
    if (*name == '\0') return empty_is_root ? name_verdict::ok : name_verdict::bad_parameter;
    // The count stops at 17, so only 17 means over 16.
    const size_t n = bounded_length(name, max_dir_argument_length);
    // With empty_is_root, an over-long name does not stop here. It still fails the name rule,
    // since 17 > 8, and so gives invalid_name instead of bad_parameter.
    if (n > max_dir_argument_length && !empty_is_root) return name_verdict::bad_parameter;
    return follows_name_rule({name, n}) ? name_verdict::ok : name_verdict::invalid_name;
}

void lowercase_in_place(char* name) noexcept {
    if (name == nullptr) return;
    for (char* p = name; *p != '\0'; ++p) *p = lower(*p);
}

bool is_key_dir_name(const char* dir) noexcept {
    if (dir == nullptr) return false;
    constexpr std::string_view key_dir = "mscp";
    size_t i = 0;
    for (; i < key_dir.size(); ++i)
        if (lower(dir[i]) != key_dir[i]) return false;  // a NUL ends the match here
    return dir[i] == '\0';
}

bool names_cert_file(std::string_view name) noexcept {
    return name.find("kxc") != std::string_view::npos || name.find("ksc") != std::string_view::npos;
}

std::optional<cert_file_ref> cert_file_of(std::string_view name) noexcept {
    cert_file_ref ref;
    if (name.find("kxc") != std::string_view::npos)
        ref.usage = cert_usage_exchange;
    else if (name.find("ksc") != std::string_view::npos)
        ref.usage = cert_usage_signature;
    else
        return std::nullopt;
    // A name of only "kxc" or "ksc" has no digits to read.
    if (name.size() <= 3) return std::nullopt;
    uint32_t n = 0;
    size_t digits = 0;
    // Digits are read from index 3, wherever the "kxc" or "ksc" lies. "kxc03" gives container 3
    // and "kxc007" gives 7. "kxc8" gives nothing, and so does "kxc10", because the running value
    // reaches 10 at its second digit.
    for (size_t i = 3; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits) {
        n = n * 10 + static_cast<uint32_t>(name[i] - '0');
        if (n >= container_count) return std::nullopt;
    }
    // A non-digit at index 3, as in "kxcab", gives nothing.
    if (digits == 0) return std::nullopt;
    ref.container = n;
    return ref;
}

}  // namespace halvesta::minidriver
