// The current user's certificate store: the NSS shared database that browsers and mail clients
// read (sql:$HOME/.pki/nssdb; HALVESTA_NSSDB names another folder), written through NSS's own
// library. Shared by the management library (registering a token's certificates) and the
// minidriver's card-removal watcher (taking them out again).
//
// - An end-entity certificate of a token container is kept under the nickname
//   "<provider> - <container> - <key spec>", without trust of its own: its private key stays on
//   the token, which applications find through our PKCS#11 module registered in the same
//   database (register_module).
// - Roots and CAs are kept as trusted CAs ("CT,C,C") under "Halvesta CA - <subject>".
// - remove_provider takes out exactly the certificates whose nickname begins with
//   "<provider> - ": what add_user_certificate put in for that provider.
// Every call opens the database, does its work and closes it again (NSS contexts are process
// state); calls are serialised in the process and, by a lock on the folder, with every other
// user of this code. No call loads a PKCS#11 module: certificate work opens the database
// without its module list, and the module list is written with NSS's module-DB functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::platform {

class cert_store {
public:
    // The user's database folder: $HALVESTA_NSSDB, else $HOME/.pki/nssdb.
    static std::string user_db_dir();
    // The store in `dir`. With `create`, a missing folder (mode 0700) and database (empty
    // password, as `certutil -N --empty-password`) are made; without, a folder that holds no
    // database is no store.
    static std::optional<cert_store> open(const std::string& dir, bool create);
    static std::optional<cert_store> open_user(bool create) { return open(user_db_dir(), create); }

    const std::string& dir() const noexcept { return dir_; }

    static std::string user_nickname(std::string_view provider, std::string_view container,
                                     uint32_t key_spec);

    // The database's own certificates by nickname, sorted.
    std::vector<std::string> nicknames() const;
    std::optional<std::vector<uint8_t>> certificate(std::string_view nickname) const;

    // Adds (or keeps) an end-entity certificate of a token container.
    bool add_user_certificate(std::string_view provider, std::string_view container,
                              uint32_t key_spec, std::span<const uint8_t> der);
    // Adds a root or CA certificate as a trusted CA.
    bool add_ca_certificate(std::span<const uint8_t> der);
    // Removes the certificates added for `provider`; the number removed.
    size_t remove_provider(std::string_view provider);

    // Registers the PKCS#11 module `library` under `name` in the database's module list
    // (pkcs11.txt), once; a module of that name with another library is replaced. The module is
    // not loaded here (NSS closing its sessions would end this process's own sessions and
    // login); applications that open the database load it.
    bool register_module(std::string_view name, const std::string& library);
    // The library registered under `name`; nothing when none is.
    std::optional<std::string> registered_module(std::string_view name) const;

private:
    explicit cert_store(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace halvesta::platform
