// The registry as an INI file: each section is a key path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."),
// each line in it a value. The file is HALVESTA_REGISTRY, or /etc/halvesta/registry.ini when
// that is not set. A missing file, key or value is "not found"; nothing here is an error.
//
// Value text, as in .reg files:
//   dword:0000000a        a 32-bit value (hex digits), read as 4 little-endian bytes
//   hex:10,00,ff          bytes
//   "text"                a string, read as its bytes without the quotes
//   anything else         the text as it stands
// Key paths and value names are compared without regard to ASCII case; ';' and '#' start a
// comment line; blank lines are ignored; a line that is none of these is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::platform {

inline constexpr const char* registry_env = "HALVESTA_REGISTRY";
inline constexpr const char* registry_default_path = "/etc/halvesta/registry.ini";
// Files larger than this are not read (a registry file is a few lines).
inline constexpr size_t registry_max_file_size = 1 << 20;

// A parsed registry file: key path (lower case) -> value name (lower case) -> bytes.
class registry_data {
public:
    static registry_data parse(std::string_view text);

    std::optional<std::vector<uint8_t>> value(std::string_view key,
                                              std::string_view name) const;
    size_t key_count() const noexcept { return keys_.size(); }

private:
    std::map<std::string, std::map<std::string, std::vector<uint8_t>>> keys_;
};

// The bytes of one value of the registry file in force, or nothing.
std::optional<std::vector<uint8_t>> registry_value(std::string_view key, std::string_view name);

// The registry file in force: HALVESTA_REGISTRY or the default path.
std::string registry_path();

}  // namespace halvesta::platform
