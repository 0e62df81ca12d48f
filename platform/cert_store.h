// The current user's certificate store "MY" as a directory, shared by the minidriver's
// card-removal watcher and the manager's library: $XDG_DATA_HOME/halvesta/certstore/MY/ (or
// ~/.local/share/... without XDG_DATA_HOME). One certificate is two files with the same stem:
// NAME.der (the DER certificate) and, when it has one, NAME.prov (its key provider
// information, an INI file read with the registry parser):
//
//   [KeyProvInfo]
//   Container = "le-1234"
//   Provider = "Microsoft Base Smart Card Crypto Provider"
//   ProvType = dword:00000001
//   KeySpec = dword:00000001
//   Flags = dword:00000000
//
// A store directory that does not exist is a store that cannot be opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::platform {

struct key_prov_info {
    std::string container;
    std::string provider;
    uint32_t provider_type = 0;
    uint32_t key_spec = 0;
    uint32_t flags = 0;
    bool operator==(const key_prov_info&) const = default;
};

// The text of a .prov file and back; nothing when the text has no provider name.
std::string encode_key_prov_info(const key_prov_info& info);
std::optional<key_prov_info> decode_key_prov_info(std::string_view text);

class cert_store {
public:
    // The per-user "MY" store's directory.
    static std::filesystem::path user_my_path();
    // Opens the store at `dir`; with `create`, makes the directory (mode 0700) first.
    static std::optional<cert_store> open(const std::filesystem::path& dir, bool create);
    static std::optional<cert_store> open_user_my(bool create) {
        return open(user_my_path(), create);
    }

    const std::filesystem::path& path() const noexcept { return dir_; }

    // The stems of the certificates, sorted.
    std::vector<std::string> names() const;
    // Adds or replaces a certificate. Names are 1-64 characters of [A-Za-z0-9._-], not
    // starting with '.'; the files are written whole (temporary file, then rename).
    bool add(std::string_view name, std::span<const uint8_t> der,
             const std::optional<key_prov_info>& info);
    std::optional<std::vector<uint8_t>> certificate(std::string_view name) const;
    std::optional<key_prov_info> provider_info(std::string_view name) const;
    // Removes the certificate and its provider information; true when it was there.
    bool remove(std::string_view name);

    static bool valid_name(std::string_view name) noexcept;

private:
    explicit cert_store(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

}  // namespace halvesta::platform
