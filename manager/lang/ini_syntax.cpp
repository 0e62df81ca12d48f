/*
 * Implements the INI rules declared in ini_syntax.h using standard C++ only. decode turns file
 * bytes into UTF-8 text, and encode turns UTF-8 back into the file's original encoding. Between
 * them, document::parse reads text for lookups, and with_value rebuilds text with one key changed.
 * split_lines and classify are shared by both paths, so reading and writing agree on what counts
 * as a header, an entry or a line end. Section and key names are matched by ASCII case folding,
 * through fold for map keys and same for direct comparison.
 */
#include "manager/lang/ini_syntax.h"

#include <limits>

namespace halvesta::manager::ini {
namespace {

constexpr char32_t replacement_char = 0xFFFD;

bool blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Compares without allocating, by the same ASCII-only lowering as fold, so with_value matches
// names exactly as a lookup after parse would.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void put_utf8(std::string& out, char32_t c) {
    // Assumes c is at most 0x10FFFF and not a surrogate; the only callers pass values checked by
    // next_utf8 or utf16_to_utf8, or U+FFFD.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void put_utf16(std::string& out, char32_t c, bool little) {
    const auto unit = [&](char16_t u) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += little ? lo : hi;
        out += little ? hi : lo;
    };
    if (c < 0x10000) {
        unit(static_cast<char16_t>(c));
    } else {
        // A code point above the BMP becomes a surrogate pair; for U+1F600, c becomes 0xF600,
        // giving units 0xD83D and 0xDC00|0x200 = 0xDE00.
        c -= 0x10000;
        unit(static_cast<char16_t>(0xD800 | (c >> 10)));
        unit(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

std::string utf16_to_utf8(std::span<const std::uint8_t> b, bool little) {
    std::string out;
    out.reserve(b.size());
    const auto unit_at = [&](std::size_t i) -> char32_t {
        return little ? static_cast<char32_t>(b[i] | (b[i + 1] << 8))
                      : static_cast<char32_t>((b[i] << 8) | b[i + 1]);
    };
    std::size_t i = 0;
    // The loop stops with one byte left over when the size is odd; that byte is reported after the
    // loop.
    for (; i + 1 < b.size(); i += 2) {
        const char32_t u = unit_at(i);
        // A high surrogate forms a pair only when a full second unit follows and is a low
        // surrogate; otherwise it falls through to U+FFFD.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            const char32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Lone low surrogates, and high surrogates without a partner, become U+FFFD, so the output
        // is always valid UTF-8.
        put_utf8(out, u >= 0xD800 && u < 0xE000 ? replacement_char : u);
    }
    if (i < b.size()) put_utf8(out, replacement_char);  // an odd last byte
    return out;
}

// One code point from the front of valid UTF-8, or nothing (then one byte is skipped).
std::optional<char32_t> next_utf8(std::string_view& s) {
    // Expects a non-empty view; encode only calls it while utf8 is not empty. Lead bytes C0 and C1
    // fall to the rejecting branch, which excludes two-byte overlong forms. For example, C3 A9
    // gives 0x03<<6 | 0x29 = 0xE9.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
        n = 1;
        c = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0) {
        n = 2;
        c = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        n = 3;
        c = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 < 0xF5) {
        n = 4;
        c = b0 & 0x07u;
    } else {
        s.remove_prefix(1);
        return std::nullopt;
    }
    if (s.size() < n) {
        s.remove_prefix(1);
        return std::nullopt;
    }
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            s.remove_prefix(1);
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3Fu);
    }
    // Three- and four-byte overlong forms are found only after decoding, as values small enough
    // for a shorter form. Surrogates and values past U+10FFFF are refused too.
    const bool overlong = (n == 3 && c < 0x800) || (n == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
        s.remove_prefix(1);
        return std::nullopt;
    }
    s.remove_prefix(n);
    return c;
}

// A line of a text: its content and the line end that followed it ("\r\n", "\n", or none for
// a last line without one). A CR before the LF belongs to the line end.
struct raw_line {
    std::string_view content;
    std::string_view end;
};

// Each returned view points into text, so the caller's buffer must outlive the lines. Empty text
// gives no lines, and a trailing "\n" does not produce an extra empty line.
std::vector<raw_line> split_lines(std::string_view text) {
    std::vector<raw_line> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            // A last line ending in a lone CR keeps that CR as its end, so concatenating every
            // content and end reproduces the text byte for byte.
            const bool cr = text.back() == '\r';
            lines.push_back({text.substr(0, text.size() - (cr ? 1 : 0)),
                             text.substr(text.size() - (cr ? 1 : 0))});
            break;
        }
        const std::size_t cut = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
        lines.push_back({text.substr(0, cut), text.substr(cut, lf + 1 - cut)});
        text.remove_prefix(lf + 1);
    }
    return lines;
}

enum class kind { blank, comment, header, entry, other };

struct line_info {
    kind what = kind::blank;
    std::string_view name;   // header: the section name; entry: the key
    std::string_view value;  // entry: the value
    // with_value reuses indent to keep a rewritten entry's leading blanks.
    std::size_t indent = 0;  // leading blanks
};

line_info classify(std::string_view line) {
    line_info info;
    while (info.indent < line.size() && blank(line[info.indent])) ++info.indent;
    const std::string_view rest = line.substr(info.indent);
    if (rest.empty()) return info;
    if (rest.front() == ';') {
        info.what = kind::comment;
    } else if (rest.front() == '[') {
        // Uses the last ']', so "[a]b]" names "a]b"; anything after it, such as a trailing
        // comment, is dropped. Because rest starts with '[', close is at least 1 and the substring
        // bounds hold.
        const std::size_t close = rest.rfind(']');
        if (close == std::string_view::npos) {
            info.what = kind::other;
        } else {
            info.what = kind::header;
            info.name = trim(rest.substr(1, close - 1));
        }
    } else if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
        info.what = kind::entry;
        info.name = trim(rest.substr(0, eq));
        info.value = trim(rest.substr(eq + 1));
    } else {
        info.what = kind::other;
    }
    return info;
}

}  // namespace

std::optional<decoded> decode(std::span<const std::uint8_t> bytes) {
    // The limit counts every byte, BOM included. A UTF-8 BOM is removed, but the bytes are copied
    // unchecked, so invalid UTF-8 passes through to the parser.
    if (bytes.size() > max_file_size) return std::nullopt;
    decoded out;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        out.from = encoding::utf8_bom;
        bytes = bytes.subspan(3);
    } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        out.from = encoding::utf16le;
        out.utf8 = utf16_to_utf8(bytes.subspan(2), true);
        return out;
    } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        out.from = encoding::utf16be;
        out.utf8 = utf16_to_utf8(bytes.subspan(2), false);
        return out;
    }
    out.utf8.assign(bytes.begin(), bytes.end());
    return out;
}

std::string encode(std::string_view utf8, encoding to) {
    switch (to) {
        case encoding::utf8: return std::string(utf8);
        case encoding::utf8_bom: return "\xEF\xBB\xBF" + std::string(utf8);
        case encoding::utf16le:
        case encoding::utf16be: break;
    }
    const bool little = to == encoding::utf16le;
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    out.reserve(2 + utf8.size() * 2);
    while (!utf8.empty()) put_utf16(out, next_utf8(utf8).value_or(replacement_char), little);
    return out;
}

std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

document document::parse(std::string_view utf8) {
    document doc;
    // Keeps sections_ and first_entry_ at the same length, so one index serves both. emplace
    // leaves an existing key alone, which makes the first section of a repeated name win.
    const auto open = [&doc](std::string_view name) {
        doc.sections_.push_back({std::string(name), {}});
        doc.first_entry_.emplace_back();
        doc.first_section_.emplace(fold(name), doc.sections_.size() - 1);
    };
    // Opens the nameless section first, so entries before any header have somewhere to go.
    open("");
    for (const raw_line& line : split_lines(utf8)) {
        const line_info info = classify(line.content);
        if (info.what == kind::header) {
            open(info.name);
        } else if (info.what == kind::entry) {
            section& s = doc.sections_.back();
            // A repeated key is still stored in entries, but emplace keeps the map pointing at its
            // first occurrence, and find returns that one.
            doc.first_entry_.back().emplace(fold(info.name), s.entries.size());
            s.entries.push_back({std::string(info.name), std::string(info.value)});
        }
    }
    return doc;
}

const std::string* document::find(std::string_view section_name, std::string_view key) const {
    const auto s = first_section_.find(fold(section_name));
    if (s == first_section_.end()) return nullptr;
    // first_entry_ is indexed by the same section index the name map stores, set together in open.
    const auto& keys = first_entry_[s->second];
    const auto k = keys.find(fold(key));
    if (k == keys.end()) return nullptr;
    // The pointer stays valid only as long as this document is neither changed nor destroyed.
    return &sections_[s->second].entries[k->second].value;
}

bool document::has_section(std::string_view name) const {
    return first_section_.contains(fold(name));
}

std::optional<int> leading_integer(std::string_view value) {
    value = trim(value);
    bool negative = false;
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // Digits stop being added once n reaches 2^31, so a long digit run cannot overflow. Clamping
    // to exactly 2^31 lets "-99999999999" become INT_MIN, while a positive value is lowered to
    // INT_MAX. For example, "  -12abc" gives -12 and "+" gives nothing.
    constexpr long long cap = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    long long n = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        if (n < cap) n = n * 10 + (value[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    if (n > cap) n = cap;
    if (negative) return static_cast<int>(-n);
    return static_cast<int>(n >= cap ? cap - 1 : n);
}

bool writable(std::string_view section, std::string_view key, std::string_view value) {
    const auto breaks = [](std::string_view s) {
        // The explicit length of 3 keeps the NUL in the set, which a C string literal would cut
        // off.
        return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    if (breaks(section) || breaks(key) || breaks(value)) return false;
    if (section.empty() || trim(section) != section || section.find(']') != std::string_view::npos)
        return false;
    if (key.empty() || trim(key) != key || key.find('=') != std::string_view::npos) return false;
    // A key starting with '[' or ';' would be read back as a header or a comment instead of an
    // entry. A '=' in the value is allowed because the key ends at the first '='.
    return key.front() != '[' && key.front() != ';';
}

std::string with_value(std::string_view utf8, std::string_view section, std::string_view key,
                       std::string_view value) {
    const std::vector<raw_line> lines = split_lines(utf8);
    std::string_view eol = "\n";
    // Only the first line's ending decides the style of new lines; a text with mixed endings keeps
    // its other lines unchanged.
    if (!lines.empty() && lines.front().end == "\r\n") eol = "\r\n";
    const std::string entry = std::string(key) + "=" + std::string(value);

    // Where the text changes: line `at` is replaced by `replacement` (or, when `insert`, the new
    // text goes before line `at`).
    std::size_t at = lines.size();
    bool insert = true;
    std::string replacement;

    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const line_info info = classify(lines[i].content);
        // The section name is matched trimmed, like headers are. The key needs no trim because
        // writable forbids blanks at its ends.
        if (info.what == kind::header && same(info.name, trim(section))) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        bool content = false;
        for (const raw_line& l : lines)
            content = content || classify(l.content).what != kind::blank;
        // A missing section goes at the end, after a separating line ending when the text has any
        // non-blank line. For example, "a=1" becomes "a=1\n\n[S]\nk=v\n".
        replacement = std::string(content ? eol : "") + "[" + std::string(trim(section)) + "]" +
                      std::string(eol) + entry + std::string(eol);
    } else {
        std::size_t last = header;
        for (std::size_t i = header + 1; i < lines.size(); ++i) {
            const line_info info = classify(lines[i].content);
            if (info.what == kind::header) break;
            // last tracks the header or the last non-blank line of the section. A new entry
            // therefore goes before the blank lines that precede the next header.
            if (info.what != kind::blank) last = i;
            if (info.what == kind::entry && same(info.name, key)) {
                at = i;
                insert = false;
                // Only the first matching entry is rewritten, and its indent and key spelling are
                // kept. A later duplicate stays, but reading still takes the first.
                replacement = std::string(lines[i].content.substr(0, info.indent)) +
                              std::string(info.name) + "=" + std::string(value);
                break;
            }
        }
        if (insert) {
            at = last + 1;
            replacement = entry + std::string(eol);
        }
    }

    std::string out;
    out.reserve(utf8.size() + replacement.size() + 2);
    // The loop runs one step past the last line so that an insertion at lines.size() is written. A
    // replaced line keeps its original line end.
    for (std::size_t i = 0; i <= lines.size(); ++i) {
        if (i == at) {
            out += replacement;
            if (!insert) {
                out += lines[i].end;
                continue;
            }
        }
        if (i == lines.size()) break;
        out += lines[i].content;
        // A last line without a line end gets one when something follows it.
        const bool open_end = lines[i].end.find('\n') == std::string_view::npos;
        // This applies only when appending at the very end. A bare last line then gets eol, and a
        // lone CR end is widened to CRLF, so the appended text starts on a new line.
        if (open_end && at == lines.size())
            out += lines[i].end.empty() ? eol : std::string_view("\r\n");
        else
            out += lines[i].end;
    }
    return out;
}

}  // namespace halvesta::manager::ini
