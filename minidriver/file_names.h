// Names of minidriver directories and files: the name rule, lowercasing, and what a
// certificate file's name says about its container. Pure functions over the caller's text;
// the entry points map the verdicts to their codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvesta::minidriver {

inline constexpr size_t max_name_length = 8;         // a file or directory on the card
inline constexpr size_t max_dir_argument_length = 16;  // longer directory arguments: bad parameter

enum class name_verdict : uint8_t {
    ok,
    bad_parameter,  // missing or empty where a name is required, or a directory over 16
    invalid_name,   // the name rule: 1-8 characters, no control or forbidden character
};

// The name rule alone: 1-8 characters, none of 1-31 and none of " * / : < > ? \ |.
bool follows_name_rule(std::string_view name) noexcept;

// A file name argument: null or empty is a bad parameter, then the name rule.
name_verdict check_file_name(const char* name) noexcept;

// A directory argument. Null is the root (ok). Empty is a bad parameter unless
// `empty_is_root` (file creation); more than 16 characters a bad parameter; then the rule.
name_verdict check_dir_name(const char* name, bool empty_is_root = false) noexcept;

// ASCII letters to lower case, in place (up to the terminating NUL).
void lowercase_in_place(char* name) noexcept;

// A root directory argument: null or empty.
inline bool is_root(const char* dir) noexcept {
    return dir == nullptr || *dir == '\0';
}

// Whether a directory argument names "mscp" (ASCII case ignored).
bool is_key_dir_name(const char* dir) noexcept;

// A container certificate file: "kxc" anywhere in the name means the exchange certificate,
// "ksc" the signature certificate; the container is the decimal number after the first three
// characters. Usage 1 exchange, 2 signature.
struct cert_file_ref {
    uint32_t usage = 0;
    uint32_t container = 0;
};
inline constexpr uint32_t cert_usage_exchange = 1;
inline constexpr uint32_t cert_usage_signature = 2;

// Nothing for a name without "kxc"/"ksc", and for one whose number is not a container (0-7):
// such a file has no container flag to keep.
std::optional<cert_file_ref> cert_file_of(std::string_view name) noexcept;
// Whether the name concerns a certificate flag at all ("kxc" or "ksc" in it).
bool names_cert_file(std::string_view name) noexcept;

}  // namespace halvesta::minidriver
