#pragma once
// The manager's INI files (language files, the language catalogue, the settings files) with the
// semantics of the Windows profile reader the files were written for. Standard C++ only, so the
// fuzz target links it alone; ini_file.h puts Qt types around it.
//
// Bytes: UTF-8 with or without BOM, UTF-16LE or UTF-16BE with BOM; files over max_file_size
// are refused. Lines end in LF or CRLF.
// Lines, after leading blanks (space, tab) are skipped:
//   ";..."              a comment
//   "[name]..."         a section header; the name lies between '[' and the last ']', trimmed;
//                       a '[' line without ']' is ignored
//   "key=value"         an entry: the key is the text before the first '=', the value all
//                       after it; both trimmed of blanks, nothing else (commas, semicolons,
//                       inner spaces and quotes stay as written)
//   anything else       ignored
// Section names and keys compare without regard to ASCII case. When a section name occurs
// twice only its first section is read; when a key occurs twice in it the first one counts.
// Entries before any header belong to the section "" (which no lookup by a name reaches).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvesta::manager::ini {

// Settings files are a few kilobytes; anything larger is not one.
inline constexpr std::size_t max_file_size = std::size_t{1} << 20;

enum class encoding { utf8, utf8_bom, utf16le, utf16be };

struct decoded {
    std::string utf8;  // the text; invalid UTF-16 units become U+FFFD
    encoding from = encoding::utf8;
};

// The file's bytes as UTF-8 text; nothing when there are more than max_file_size bytes.
std::optional<decoded> decode(std::span<const std::uint8_t> bytes);
// UTF-8 text as bytes of the given encoding (with its BOM). Invalid UTF-8 becomes U+FFFD in
// the UTF-16 forms and stays as it is in the UTF-8 ones.
std::string encode(std::string_view utf8, encoding to);

// ASCII upper case to lower case, other bytes as they are.
std::string fold(std::string_view s);

// A parsed file: sections in file order, each with its entries in file order.
class document {
public:
    struct entry {
        std::string key;
        std::string value;
    };
    struct section {
        std::string name;
        std::vector<entry> entries;
    };

    static document parse(std::string_view utf8);

    // The value of `key` in `section`, or nothing.
    const std::string* find(std::string_view section_name, std::string_view key) const;
    // Every section in file order (a repeated name appears each time it occurs).
    const std::vector<section>& sections() const noexcept { return sections_; }
    // Whether a section of this name exists.
    bool has_section(std::string_view name) const;

private:
    std::vector<section> sections_;
    // fold(name) -> its first section; per section, fold(key) -> its first entry
    std::unordered_map<std::string, std::size_t> first_section_;
    std::vector<std::unordered_map<std::string, std::size_t>> first_entry_;
};

// The integer a profile reader takes from a value: optional blanks, an optional sign, then the
// leading decimal digits (clamped to the int range); nothing when there is no digit.
std::optional<int> leading_integer(std::string_view value);

// Whether a section name, key and value can be written without changing the file's structure:
// no line breaks or NULs anywhere; section and key not empty and without blanks at their ends;
// no ']' in the section; the key without '=' and not starting with '[' or ';'. (Blanks at the
// ends of a value are written but, as with any value, not read back.)
bool writable(std::string_view section, std::string_view key, std::string_view value);

// The text with `key` in `section` set to `value` and everything else kept: the first entry of
// the key in the first section of the name is rewritten as "key=value" (its key spelling kept);
// a missing key is added after the section's last entry or comment; a missing section is added
// at the end. New lines use the text's first line ending (LF when it has none).
// Precondition: writable(section, key, value).
std::string with_value(std::string_view utf8, std::string_view section, std::string_view key,
                       std::string_view value);

}  // namespace halvesta::manager::ini
