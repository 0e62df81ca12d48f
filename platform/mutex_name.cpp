#include "platform/mutex_name.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>

namespace halvesta::platform {
namespace {

// The layout of the object goes with the name: objects of an earlier layout (a mutex of the
// recursive kind) are left to the processes that made them.
constexpr std::string_view object_prefix = "/halvesta-lock.";
constexpr size_t max_object_name = 200;  // well below NAME_MAX with room for the prefix
constexpr size_t kept_before_hash = 160;

bool plain_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

uint64_t fnv1a(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string_view strip_namespace(std::string_view name) {
    for (std::string_view ns : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (name.starts_with(ns)) return name.substr(ns.size());
    }
    return name;
}

}  // namespace

std::string named_mutex_object_name(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char ch : strip_namespace(name)) {
        auto c = static_cast<unsigned char>(ch);
        if (plain_byte(c)) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    if (encoded.size() > max_object_name) {
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx",
                      static_cast<unsigned long long>(fnv1a(encoded)));
        encoded = encoded.substr(0, kept_before_hash) + tail;
    }
    return std::string(object_prefix) + encoded;
}

bool unlink_named_mutex_object(std::string_view name) {
    return shm_unlink(named_mutex_object_name(name).c_str()) == 0;
}

}  // namespace halvesta::platform
