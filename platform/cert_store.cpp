/*
 * Keeps certificates and a PKCS#11 module list in an NSS SQL database folder, opening the database
 * anew for each public call and closing it before returning. Each certificate call takes
 * nss_mutex, then builds an nss_context that first locks the folder and then starts NSS on it
 * without its module list. Certificates are reached only through the internal key slot while that
 * context lives. The module list is handled separately, under the same mutex and folder lock,
 * through NSS's module-DB functions with no context opened.
 */
#include "platform/cert_store.h"

#include <cert.h>
#include <certdb.h>
#include <fcntl.h>
#include <nss.h>
#include <pk11pub.h>
#include <prprf.h>
#include <secmod.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
// NSS's module-list functions; their header has no C++ guard of its own.
extern "C" {
#include <utilpars.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace halvesta::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view nickname_separator = " - ";
constexpr std::string_view ca_prefix = "Halvesta CA";
constexpr const char* ca_trust = "CT,C,C";

// NSS keeps its contexts in process state: one store call at a time in this copy of the code,
// and across copies (the minidriver and the management library each link one) and processes by
// a lock on the database folder (flock, which SQLite's own fcntl locks do not see).
std::mutex nss_mutex;

// Holds an exclusive flock on the folder itself for its lifetime; a folder that cannot be opened
// or locked yields a false object rather than blocking further.
class folder_lock {
public:
    explicit folder_lock(const std::string& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
    ~folder_lock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// One opened database for the length of a call, without its module list, so only NSS's own
// token (the database) is there and no PKCS#11 module is loaded.
class nss_context {
public:
    // When the folder lock fails, context_ stays null, so the object tests false and nothing is
    // opened.
    nss_context(const std::string& dir, bool read_only) : folder_(dir) {
        if (!folder_) return;
        const std::string config = "sql:" + dir;
        // NOROOTINIT keeps the built-in roots out and NOMODDB skips pkcs11.txt, so only the
        // database's own token is loaded.
        PRUint32 flags = NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB;
        if (read_only) flags |= NSS_INIT_READONLY;
        context_ = NSS_InitContext(config.c_str(), "", "", "", nullptr, flags);
    }
    nss_context(const nss_context&) = delete;
    nss_context& operator=(const nss_context&) = delete;
    ~nss_context() {
        if (context_ != nullptr) NSS_ShutdownContext(context_);
    }
    explicit operator bool() const noexcept { return context_ != nullptr; }

private:
    // Declared before context_, so members are destroyed in reverse order: NSS shuts down while
    // the folder is still locked.
    folder_lock folder_;  // released after the context
    NSSInitContext* context_ = nullptr;
};

struct slot_release {
    void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
struct cert_release {
    void operator()(CERTCertificate* cert) const { CERT_DestroyCertificate(cert); }
};
struct list_release {
    void operator()(CERTCertList* list) const { CERT_DestroyCertList(list); }
};
struct text_release {
    void operator()(char* text) const { PORT_Free(text); }
};
using slot_ptr = std::unique_ptr<PK11SlotInfo, slot_release>;
using cert_ptr = std::unique_ptr<CERTCertificate, cert_release>;
using list_ptr = std::unique_ptr<CERTCertList, list_release>;
using text_ptr = std::unique_ptr<char, text_release>;

// The item points at the caller's bytes without copying, so the span must outlive every use of the
// item.
SECItem item_of(std::span<const uint8_t> der) {
    return SECItem{siBuffer, const_cast<unsigned char*>(der.data()),
                   static_cast<unsigned int>(der.size())};
}

bool database_exists(const std::string& dir) {
    std::error_code ec;
    // Only the SQL-format file counts; the error_code overload makes an unreadable folder count as
    // having no database instead of throwing.
    return fs::exists(fs::path(dir) / "cert9.db", ec);
}

// A database made here gets the empty password, so that nobody is asked for one.
bool ready_for_writing() {
    const slot_ptr slot(PK11_GetInternalKeySlot());
    if (!slot) return false;
    // A new database still needs user init; giving it the empty PIN makes it writable. An existing
    // database is left as it is.
    if (PK11_NeedUserInit(slot.get())) return PK11_InitPin(slot.get(), nullptr, "") == SECSuccess;
    return true;
}

// Each certificate of the database's own token with its nickname.
template <typename Visit>
void for_each_certificate(Visit&& visit) {
    // Must run inside an nss_context; the certificate list is destroyed when this returns, so
    // visit must not keep the pointers.
    const slot_ptr slot(PK11_GetInternalKeySlot());
    if (!slot) return;
    const list_ptr list(PK11_ListCertsInSlot(slot.get()));
    if (!list) return;
    // The list's links come first in each node (NSS's own list macros cast the same way).
    PRCList* const end = &list->list;
    for (PRCList* link = end->next; link != end; link = link->next) {
        CERTCertListNode* node = reinterpret_cast<CERTCertListNode*>(link);
        // A node's appData, when set, is the nickname it is listed under; nodes with neither that
        // nor a certificate nickname are skipped.
        const char* nickname = node->appData != nullptr ? static_cast<const char*>(node->appData)
                                                        : node->cert->nickname;
        if (nickname != nullptr) visit(std::string_view(nickname), node->cert);
    }
}

std::string hex_prefix(std::span<const uint8_t> bytes, size_t count) {
    std::string out;
    char pair[3];
    // Stops at whichever runs out first: bytes {0xab, 0x01} with count 4 give "ab01", and 20
    // digest bytes with count 4 give eight hex digits.
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

// "Halvesta CA - <common name> (<first bytes of the subject's SHA-1>)": one nickname per subject,
// as NSS requires.
std::optional<std::string> ca_nickname(std::span<const uint8_t> der) {
    SECItem item = item_of(der);
    // A temporary, non-permanent copy of the DER, used only to read the subject; it needs a live
    // NSS context, so callers make it inside one.
    const cert_ptr cert(
        CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
    if (!cert) return std::nullopt;
    const text_ptr common_name(CERT_GetCommonName(&cert->subject));
    // Falls back to the whole subject name, then to an empty name, when the certificate has no
    // common name.
    std::string name =
        common_name ? common_name.get() : (cert->subjectName != nullptr ? cert->subjectName : "");
    uint8_t digest[20] = {};
    if (PK11_HashBuf(SEC_OID_SHA1, digest, cert->derSubject.data,
                     static_cast<PRInt32>(cert->derSubject.len)) != SECSuccess)
        return std::nullopt;
    // Hashing the DER subject gives one nickname per subject, so two CAs with the same common name
    // but different subjects still differ.
    return std::string(ca_prefix) + std::string(nickname_separator) + name + " (" +
           hex_prefix(digest, 4) + ")";
}

}  // namespace

std::string cert_store::user_db_dir() {
    // An empty HALVESTA_NSSDB counts as unset; with no HOME the result is "/.pki/nssdb".
    if (const char* dir = std::getenv("HALVESTA_NSSDB"); dir != nullptr && *dir != '\0') return dir;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.pki/nssdb";
}

std::optional<cert_store> cert_store::open(const std::string& dir, bool create) {
    if (dir.empty()) return std::nullopt;
    // An existing database is returned without being opened or checked.
    if (database_exists(dir)) return cert_store(dir);
    if (!create) return std::nullopt;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // chmod runs even when the folder already existed, so a folder that had no database is
    // narrowed to 0700 too.
    if (ec || ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    std::lock_guard lock(nss_mutex);
    // Opening read-write with the folder lock held creates the database files; ready_for_writing
    // then sets the empty password.
    const nss_context context(dir, false);
    if (!context || !ready_for_writing()) return std::nullopt;
    return cert_store(dir);
}

std::string cert_store::user_nickname(std::string_view provider, std::string_view container,
                                      uint32_t key_spec) {
    // Provider "P", container "C" and key spec 2 give "P - C - 2", the form remove_provider
    // matches by prefix.
    return std::string(provider) + std::string(nickname_separator) + std::string(container) +
           std::string(nickname_separator) + std::to_string(key_spec);
}

std::vector<std::string> cert_store::nicknames() const {
    std::lock_guard lock(nss_mutex);
    std::vector<std::string> out;
    const nss_context context(dir_, true);
    if (!context) return out;
    for_each_certificate([&](std::string_view nickname, CERTCertificate*) {
        // A nickname can be listed more than once, so each is kept only the first time before
        // sorting.
        if (std::find(out.begin(), out.end(), nickname) == out.end()) out.emplace_back(nickname);
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::vector<uint8_t>> cert_store::certificate(std::string_view nickname) const {
    std::lock_guard lock(nss_mutex);
    const nss_context context(dir_, true);
    if (!context) return std::nullopt;
    std::optional<std::vector<uint8_t>> found;
    for_each_certificate([&](std::string_view name, CERTCertificate* cert) {
        // Only the first certificate under the nickname is returned; later ones are passed over.
        if (!found && name == nickname)
            found.emplace(cert->derCert.data, cert->derCert.data + cert->derCert.len);
    });
    return found;
}

bool cert_store::add_user_certificate(std::string_view provider, std::string_view container,
                                      uint32_t key_spec, std::span<const uint8_t> der) {
    // Empty inputs fail before the database is opened or locked.
    if (provider.empty() || container.empty() || der.empty()) return false;
    const std::string nickname = user_nickname(provider, container, key_spec);
    std::lock_guard lock(nss_mutex);
    const nss_context context(dir_, false);
    if (!context || !ready_for_writing()) return false;
    const slot_ptr slot(PK11_GetInternalKeySlot());
    SECItem item = item_of(der);
    // PR_FALSE imports without trust, so the certificate is only stored, not trusted.
    return slot && PK11_ImportDERCert(slot.get(), &item, CK_INVALID_HANDLE,
                                      const_cast<char*>(nickname.c_str()), PR_FALSE) == SECSuccess;
}

bool cert_store::add_ca_certificate(std::span<const uint8_t> der) {
    if (der.empty()) return false;
    std::lock_guard lock(nss_mutex);
    const nss_context context(dir_, false);
    if (!context || !ready_for_writing()) return false;
    // Made after the context is open, since ca_nickname needs NSS running.
    const auto nickname = ca_nickname(der);
    const slot_ptr slot(PK11_GetInternalKeySlot());
    SECItem item = item_of(der);
    if (!nickname || !slot ||
        PK11_ImportDERCert(slot.get(), &item, CK_INVALID_HANDLE,
                           const_cast<char*>(nickname->c_str()), PR_FALSE) != SECSuccess)
        return false;
    // The imported certificate is looked up again by its DER to get the stored copy whose trust is
    // then changed.
    const cert_ptr cert(CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item));
    CERTCertTrust trust{};
    if (!cert || CERT_DecodeTrustString(&trust, ca_trust) != SECSuccess) return false;
    return CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert.get(), &trust) == SECSuccess;
}

size_t cert_store::remove_provider(std::string_view provider) {
    if (provider.empty()) return 0;
    // The separator is part of the prefix, so provider "A" does not match nicknames of provider
    // "AB".
    const std::string prefix = std::string(provider) + std::string(nickname_separator);
    std::lock_guard lock(nss_mutex);
    const nss_context context(dir_, false);
    if (!context) return 0;
    std::vector<CERTCertificate*> doomed;
    for_each_certificate([&](std::string_view nickname, CERTCertificate* cert) {
        // References are duplicated because the listed certificates are freed when
        // for_each_certificate returns, before the deletions run.
        if (nickname.starts_with(prefix)) doomed.push_back(CERT_DupCertificate(cert));
    });
    size_t removed = 0;
    for (CERTCertificate* cert : doomed) {
        // Only the database's own token is open: nothing on a token goes with it.
        if (SEC_DeletePermCertificate(cert) == SECSuccess) ++removed;
        // Each duplicate is released whether or not its deletion succeeded.
        CERT_DestroyCertificate(cert);
    }
    return removed;
}

// The module list of the database (pkcs11.txt) is read and written with NSS's own module-DB
// functions, which load no module: NSS loading our module into a process that uses it would end
// that process's sessions (and its login) when the context closes.
namespace {

struct module_entry {
    std::string spec;  // as the list holds it
    std::string name;
    std::string library;
};

std::string module_db_parameters(const std::string& dir) {
    // The trailing space separates this from any parameters NSS appends.
    return "configdir='sql:" + dir + "' ";
}

std::string spec_value(const char* name, const char* spec) {
    char* value = NSSUTIL_ArgGetParamValue(name, spec);
    std::string out = value != nullptr ? value : "";
    PORT_Free(value);
    return out;
}

std::vector<module_entry> module_entries(const std::string& dir) {
    std::string parameters = module_db_parameters(dir);
    // FIND returns a null-terminated array of module spec strings, or null when none can be read;
    // the array goes back to NSS through RELEASE.
    char** specs =
        NSSUTIL_DoModuleDBFunction(SECMOD_MODULE_DB_FUNCTION_FIND, parameters.data(), nullptr);
    std::vector<module_entry> out;
    if (specs == nullptr) return out;
    for (char** spec = specs; *spec != nullptr; ++spec)
        out.push_back({*spec, spec_value("name", *spec), spec_value("library", *spec)});
    NSSUTIL_DoModuleDBFunction(SECMOD_MODULE_DB_FUNCTION_RELEASE, parameters.data(), specs);
    return out;
}

bool module_db_call(const std::string& dir, unsigned long function, std::string spec) {
    std::string parameters = module_db_parameters(dir);
    // Takes spec by value so it has a writable buffer for NSS's non-const parameter; success is a
    // non-null result.
    return NSSUTIL_DoModuleDBFunction(function, parameters.data(), spec.data()) != nullptr;
}

}  // namespace

bool cert_store::register_module(std::string_view name, const std::string& library) {
    if (name.empty() || library.empty()) return false;
    std::lock_guard lock(nss_mutex);
    const folder_lock folder(dir_);
    if (!folder) return false;
    // An entry with this name and library ends the call with no write; entries with this name and
    // another library are deleted one by one, and a failed deletion stops the call.
    for (const module_entry& entry : module_entries(dir_)) {
        if (entry.name != name) continue;
        if (entry.library == library) return true;
        if (!module_db_call(dir_, SECMOD_MODULE_DB_FUNCTION_DEL, entry.spec)) return false;
    }
    std::string name_text(name);
    std::string library_text(library);
    // The spec is allocated by NSS's printf allocator, so it is freed with PR_smprintf_free after
    // the ADD.
    char* spec = NSSUTIL_MkModuleSpec(library_text.data(), name_text.data(), nullptr, nullptr);
    if (spec == nullptr) return false;
    const bool added = module_db_call(dir_, SECMOD_MODULE_DB_FUNCTION_ADD, spec);
    PR_smprintf_free(spec);
    return added;
}

std::optional<std::string> cert_store::registered_module(std::string_view name) const {
    std::lock_guard lock(nss_mutex);
    const folder_lock folder(dir_);
    if (!folder) return std::nullopt;
    // The first entry with the name wins; the list is read under the folder lock so a concurrent
    // register_module is not seen half done.
    for (const module_entry& entry : module_entries(dir_))
        if (entry.name == name) return entry.library;
    return std::nullopt;
}

}  // namespace halvesta::platform
