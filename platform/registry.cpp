/*
 * Parses registry text into lower-cased key paths, each mapping lower-cased value names to bytes,
 * and looks values up in the result. parse goes line by line: a header picks or creates a key, and
 * the name=value lines after it fill that key until the next header. parse_value chooses dword,
 * hex, quoted or raw text by the value's prefix.
 */
#include "platform/registry.h"

#include <iterator>

namespace halvesta::platform {
namespace {

// Only space, tab, CR and LF count, so CRLF files lose their CR here.
std::string_view trim(std::string_view s) noexcept {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII only; other bytes pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only s is lowered, so the prefix must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// "dword:" followed by 1-8 hex digits.
std::optional<std::vector<uint8_t>> parse_dword(std::string_view digits) {
    // Nine or more digits would overflow 32 bits.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    // Low byte first: "dword:1234" gives 34,12,00,00.
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// "hex:" followed by comma-separated two-digit bytes (possibly none).
std::optional<std::vector<uint8_t>> parse_hex(std::string_view list) {
    std::vector<uint8_t> out;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        // Each item needs exactly two digits, so "hex:1,2" fails. A trailing comma is accepted:
        // "10," gives {0x10}. An empty list gives no bytes.
        if (item.size() != 2) return std::nullopt;
        const int hi = hex_digit(item[0]), lo = hex_digit(item[1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::vector<uint8_t>> parse_value(std::string_view text) {
    if (starts_with_nocase(text, "dword:")) return parse_dword(trim(text.substr(6)));
    if (starts_with_nocase(text, "hex:")) return parse_hex(text.substr(4));
    // Quotes go only when both ends have one; a lone '"' is kept as text.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

registry_data registry_data::parse(std::string_view text) {
    registry_data out;
    std::map<std::string, std::vector<uint8_t>>* section = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The first character after trimming decides, so indented comments count too.
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            // A malformed header clears the section, so the values after it are dropped and do not
            // land in the earlier key.
            section = nullptr;
            if (line.size() < 2 || line.back() != ']') continue;
            const std::string_view key = trim(line.substr(1, line.size() - 2));
            // A repeated header reopens the same key, and later values overwrite earlier ones of
            // the same name.
            if (!key.empty()) section = &out.keys_[lower(key)];
            continue;
        }
        const size_t eq = line.find('=');
        // Lines before any valid header, or without '=', are skipped.
        if (!section || eq == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, eq));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        if (name.empty()) continue;
        // A value that fails to parse leaves any earlier value of that name in place.
        if (auto bytes = parse_value(trim(line.substr(eq + 1))))
            (*section)[lower(name)] = std::move(*bytes);
    }
    return out;
}

std::optional<std::vector<uint8_t>> registry_data::value(std::string_view key,
                                                         std::string_view name) const {
    // The key is trimmed and lowered as in parse, but the name is only lowered.
    const auto k = keys_.find(lower(trim(key)));
    if (k == keys_.end()) return std::nullopt;
    const auto v = k->second.find(lower(name));
    if (v == k->second.end()) return std::nullopt;
    return v->second;
}

}  // namespace halvesta::platform
