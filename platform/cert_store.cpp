#include "platform/cert_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/registry.h"

namespace halvesta::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* der_ext = ".der";
constexpr const char* prov_ext = ".prov";
constexpr const char* prov_section = "KeyProvInfo";
constexpr size_t max_name = 64;
constexpr uintmax_t max_file = 1 << 20;

std::optional<std::vector<uint8_t>> read_all(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec || size > max_file) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
}

bool write_all(const fs::path& p, std::span<const uint8_t> bytes) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c != '"' && c != '\n' && c != '\r') out += c;
    }
    return out + "\"";
}

std::string dword_text(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
    return buffer;
}

uint32_t dword_of(const std::optional<std::vector<uint8_t>>& bytes) {
    uint32_t v = 0;
    if (!bytes) return 0;
    for (size_t i = 0; i < bytes->size() && i < 4; ++i) v |= uint32_t{(*bytes)[i]} << (8 * i);
    return v;
}

std::string text_of(const std::optional<std::vector<uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

std::string encode_key_prov_info(const key_prov_info& info) {
    std::string out = std::string("[") + prov_section + "]\n";
    out += "Container = " + quoted_text(info.container) + "\n";
    out += "Provider = " + quoted_text(info.provider) + "\n";
    out += "ProvType = " + dword_text(info.provider_type) + "\n";
    out += "KeySpec = " + dword_text(info.key_spec) + "\n";
    out += "Flags = " + dword_text(info.flags) + "\n";
    return out;
}

std::optional<key_prov_info> decode_key_prov_info(std::string_view text) {
    const registry_data data = registry_data::parse(text);
    const auto provider = data.value(prov_section, "Provider");
    if (!provider) return std::nullopt;
    key_prov_info info;
    info.provider = text_of(provider);
    info.container = text_of(data.value(prov_section, "Container"));
    info.provider_type = dword_of(data.value(prov_section, "ProvType"));
    info.key_spec = dword_of(data.value(prov_section, "KeySpec"));
    info.flags = dword_of(data.value(prov_section, "Flags"));
    return info;
}

fs::path cert_store::user_my_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".local" / "share";
    }
    return base / "halvesta" / "certstore" / "MY";
}

std::optional<cert_store> cert_store::open(const fs::path& dir, bool create) {
    std::error_code ec;
    if (create) {
        fs::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0700);
    }
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return cert_store(dir);
}

bool cert_store::valid_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > max_name || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::vector<std::string> cert_store::names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != der_ext) continue;
        const std::string stem = p.stem().string();
        if (valid_name(stem)) out.push_back(stem);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool cert_store::add(std::string_view name, std::span<const uint8_t> der,
                     const std::optional<key_prov_info>& info) {
    if (!valid_name(name)) return false;
    const std::string stem(name);
    std::error_code ec;
    if (info) {
        const std::string text = encode_key_prov_info(*info);
        if (!write_all(dir_ / (stem + prov_ext),
                       {reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
            return false;
    } else {
        fs::remove(dir_ / (stem + prov_ext), ec);
    }
    return write_all(dir_ / (stem + der_ext), der);
}

std::optional<std::vector<uint8_t>> cert_store::certificate(std::string_view name) const {
    if (!valid_name(name)) return std::nullopt;
    return read_all(dir_ / (std::string(name) + der_ext));
}

std::optional<key_prov_info> cert_store::provider_info(std::string_view name) const {
    if (!valid_name(name)) return std::nullopt;
    const auto bytes = read_all(dir_ / (std::string(name) + prov_ext));
    if (!bytes) return std::nullopt;
    return decode_key_prov_info(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                 bytes->size()));
}

bool cert_store::remove(std::string_view name) {
    if (!valid_name(name)) return false;
    std::error_code ec;
    const bool had = fs::remove(dir_ / (std::string(name) + der_ext), ec);
    fs::remove(dir_ / (std::string(name) + prov_ext), ec);
    return had;
}

}  // namespace halvesta::platform
