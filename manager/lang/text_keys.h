#pragma once
// The language vocabulary as data: the 226 keys of a language file's "Caption" section in the
// order they are loaded, each with the text the program shows when no language file is there
// (simplified Chinese, some English), and the four integer switches of the same section.

#include <array>
#include <cstddef>
#include <string_view>

namespace halvesta::manager {

struct text_key {
    std::string_view name;
    std::string_view builtin;  // UTF-8
};

inline constexpr std::size_t text_key_count = 226;
extern const std::array<text_key, text_key_count> text_keys;

// A switch of the language file: shows or hides one action of the certificate page.
struct switch_key {
    std::string_view name;
    int file_default;  // when a loaded file lacks it; with no file every switch is 0
};

inline constexpr std::array<switch_key, 4> switch_keys = {{
    {"config_Cert_Del", 0},     // AcDelCert
    {"config_Cert_Input", 0},   // AcInputCert
    {"config_Cert_Output", 1},  // AcOutput
    {"config_Cont_Del", 0},     // AcDel
}};

// The section of a language file that holds the texts and switches.
inline constexpr std::string_view caption_section = "Caption";

}  // namespace halvesta::manager
