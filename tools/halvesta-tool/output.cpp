// Text and JSON forms of a value tree. JSON strings escape quotes, backslashes and every control
// byte; other bytes pass as they are (the library's texts are UTF-8).
#include "tools/halvesta-tool/output.h"

#include <cstdio>

namespace halvesta::tool {

// Appends without checking for the key, so setting a key twice keeps both entries in order;
// std::get throws std::bad_variant_access if this value is not an object.
value& value::set(const std::string& key, value item) {
    auto& obj = *std::get<std::shared_ptr<object>>(v);
    obj.emplace_back(key, std::move(item));
    return obj.back().second;
}

// Like set, for arrays: std::get throws if this value is not an array.
value& value::push(value item) {
    auto& arr = *std::get<std::shared_ptr<array>>(v);
    arr.push_back(std::move(item));
    return arr.back();
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// Visited recursively over the variant, writing compact JSON with no whitespace; integers are
// written as 64-bit decimals.
struct json_writer {
    std::string out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(const std::string& s) { out += json_string(s); }
    void operator()(const std::shared_ptr<object>& o) {
        out += "{";
        bool first = true;
        for (const auto& [k, item] : *o) {
            if (!first) out += ",";
            first = false;
            out += json_string(k) + ":";
            std::visit(*this, item.v);
        }
        out += "}";
    }
    void operator()(const std::shared_ptr<array>& a) {
        out += "[";
        for (size_t i = 0; i < a->size(); ++i) {
            if (i != 0) out += ",";
            std::visit(*this, (*a)[i].v);
        }
        out += "]";
    }
};

// Control bytes in text output are shown as '?' so that a label cannot move the terminal.
std::string printable(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// A null value, or any other non-scalar, shows as "-".
std::string scalar_text(const value& v) {
    if (std::holds_alternative<bool>(v.v)) return std::get<bool>(v.v) ? "yes" : "no";
    if (std::holds_alternative<int64_t>(v.v)) return std::to_string(std::get<int64_t>(v.v));
    if (std::holds_alternative<std::string>(v.v)) return printable(std::get<std::string>(v.v));
    return "-";
}

bool is_scalar(const value& v) {
    return !std::holds_alternative<std::shared_ptr<object>>(v.v) &&
           !std::holds_alternative<std::shared_ptr<array>>(v.v);
}

void text(const value& v, const std::string& indent, std::string& out);

// The first key takes first_indent so an array item starts with "- " and its later keys line up
// under it, two spaces deeper.
void text_object(const object& o, const std::string& indent, const std::string& first_indent,
                 std::string& out) {
    bool first = true;
    for (const auto& [k, item] : o) {
        out += first ? first_indent : indent;
        first = false;
        if (is_scalar(item)) {
            out += k + ": " + scalar_text(item) + "\n";
        } else {
            out += k + ":\n";
            text(item, indent + "  ", out);
        }
    }
}

void text(const value& v, const std::string& indent, std::string& out) {
    if (auto o = std::get_if<std::shared_ptr<object>>(&v.v)) {
        text_object(**o, indent, indent, out);
    } else if (auto a = std::get_if<std::shared_ptr<array>>(&v.v)) {
        // An empty array shows "(none)"; a non-object item is shown through scalar_text, so a
        // nested array prints as "- -".
        if ((*a)->empty()) out += indent + "(none)\n";
        for (const value& item : **a) {
            if (auto io = std::get_if<std::shared_ptr<object>>(&item.v))
                text_object(**io, indent + "  ", indent + "- ", out);
            else
                out += indent + "- " + scalar_text(item) + "\n";
        }
    } else {
        out += indent + scalar_text(v) + "\n";
    }
}

}  // namespace

std::string to_json(const value& v) {
    json_writer w;
    std::visit(w, v.v);
    // Ends with a newline so the output prints as a complete line.
    return w.out + "\n";
}

std::string to_text(const value& v) {
    std::string out;
    text(v, "", out);
    return out;
}

}  // namespace halvesta::tool
