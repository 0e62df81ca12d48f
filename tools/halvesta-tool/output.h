#pragma once
// The one output writer: a small tree of values printed as text (default) or JSON.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvesta::tool {

struct value;
using object = std::vector<std::pair<std::string, value>>;  // keys in insertion order
using array = std::vector<value>;

struct value {
    std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<object>,
                 std::shared_ptr<array>>
        v;

    value() = default;
    value(bool b) : v(b) {}
    value(int i) : v(int64_t{i}) {}
    value(int64_t i) : v(i) {}
    value(std::string s) : v(std::move(s)) {}
    value(const char* s) : v(std::string(s)) {}
    static value make_object() { value x; x.v = std::make_shared<object>(); return x; }
    static value make_array() { value x; x.v = std::make_shared<array>(); return x; }

    // For objects: appends a key; for arrays: appends an element. Returns the added value.
    value& set(const std::string& key, value item);
    value& push(value item);
};

std::string to_json(const value& v);
std::string to_text(const value& v);
std::string json_string(const std::string& s);

}  // namespace halvesta::tool
