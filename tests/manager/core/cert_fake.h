#pragma once
// The fake library with certificates in memory, for the certificate page's and the import's
// tests: containers whose halves hold a certificate and keys, certificates outside containers,
// the store calls logged and counted; files the test describes (their password and
// certificates), imports that write into the halves (or fail as scripted), and a gate that holds
// an import on its worker thread until the test lets it go. Calls are serialised by one lock, as
// the library serialises them; the gate waits outside it.
//
// helper_get_cert_info2 knows a file's certificate (its kind from the file, its subject "CN="
// and its bytes) and the bytes fake_cert makes ("CN=alice|0": the subject, '|' and the kind
// digit); other bytes do not parse.

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "tests/manager/core/fakes.h"

namespace halvesta::manager::testing {

// Key size and type reported by container_get_pubkey and container_get_prikey when the half has
// that key.
struct fake_key {
    int bits = 2048;
    int type = HMGR_KEY_RSA;
};

// One half of a container. The cert string is what container_get_cert returns, and each optional
// key being absent makes its getter give HMGR_E_NO_KEY.
struct fake_half {
    std::string cert;  // empty: no certificate
    std::optional<fake_key> pub, pri;
};

// A fake certificate of `kind` for `subject`, padded with '#' to `size` bytes when larger.
inline std::string fake_cert(const std::string& subject, int kind = HMGR_CERT_END_ENTITY,
                             std::size_t size = 0) {
    // The kind becomes one character, for example kind 0 gives "alice|0". The
    // helper_get_cert_info2 fallback reads that digit back with text[bar + 1] - '0'.
    std::string der = subject + '|' + char('0' + kind);
    // For example, fake_cert("a", 0, 6) gives "a|0###". A size at or below the natural length adds
    // nothing.
    if (der.size() < size) der.append(size - der.size(), '#');
    return der;
}

// A certificate in a file the test describes.
struct file_cert {
    QByteArray der;
    int kind = HMGR_CERT_END_ENTITY;
};

// The password is compared exactly by pkcs12_file_parse. p7b_file_parse passes "", so a file meant
// to parse as P7B needs an empty password here.
struct fake_file {
    std::string password;  // PKCS #12 only
    std::vector<file_cert> certs;
};

// The bytes of the certificates the import's tests put in their files.
inline const QByteArray ee_der = "end-entity certificate";
// These bytes must differ from each other, because helper_get_cert_info2 and key_places look
// certificates up by their bytes.
inline const QByteArray ca_der = "CA certificate";
inline const QByteArray root_der = "root certificate";

// A file in `dir` holding `bytes` (default: its name): its path.
inline QString write_test_file(const QTemporaryDir& dir, const QString& name,
                               const QByteArray& bytes = {}) {
    // Writing the name by default gives every file distinct content, so different files never
    // collide in byte lookups.
    const QString path = dir.filePath(name);
    QFile f(path);
    // Aborts the test at once rather than letting later calls fail with HMGR_E_FILE for a reason
    // the test never set up.
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    // The QFile closes when it leaves scope, so the bytes are on disk before the path is returned.
    f.write(bytes.isEmpty() ? name.toUtf8() : bytes);
    return path;
}

class cert_token_api : public fake_token_api {
public:
    // The halves of each container by name (exchange, signature), the same for every token.
    std::map<std::string, std::array<fake_half, 2>> halves;
    // Certificates outside containers, addressed by their position in this vector.
    std::vector<std::string> standalone;
    // Lets the reported count disagree with the vector. token_get_cert still checks against the
    // real size, so positions past it give HMGR_E_NO_CERTIFICATE.
    std::optional<int> claimed_standalone;  // token_find_standalone_certs: this count instead
    // Counts both kinds of store call, so a test can check how many reached the store without
    // parsing calls.
    int store_adds = 0;
    // Files by path; a path that is not here does not parse (HMGR_E_FILE).
    std::map<std::string, fake_file> files;
    // x509_get_certificate_container: the container half holding each certificate's key.
    std::map<QByteArray, std::pair<std::string, int>> key_places;
    // The next import calls give these codes (writing nothing) instead of their work.
    std::deque<int> import_results;
    // Import calls, e.g. "pkcs12(0,name,1,#0)", "x509(0,path)".
    QStringList imports;
    // Only the file get-cert calls check this, and they return HMGR_E_NOT_SUPPORTED before looking
    // at any parsed file.
    bool without_file_bytes = false;  // *_file_get_cert answer as an older library

    // Holding imports: while held, an import call waits (outside the lock) until released.
    void hold() {
        std::lock_guard lock(gate_mutex_);
        // Only imports that start after this call wait. An import already past the gate carries
        // on.
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(gate_mutex_);
            // The flag is cleared under the lock and the notify comes after the lock is dropped. A
            // waiter that wakes then sees held_ false and can take the mutex at once.
            held_ = false;
        }
        gate_.notify_all();
    }
    // Becomes true only once an import has reached the gate while it was held. A test can poll
    // this to know the worker thread is blocked before it calls release.
    bool waiting() {
        std::lock_guard lock(gate_mutex_);
        return waiting_;
    }

    // Containers are only ever listed on token 0, and put adds imported containers to the same
    // list.
    void add_container(const std::string& name) { tokens[0].containers.push_back(name); }

    int container_load_all(int idx, char* names, int* length) override {
        // The inherited calls are wrapped only to take the same lock, so they cannot interleave
        // with an import running on another thread.
        std::lock_guard lock(mutex_);
        return fake_token_api::container_load_all(idx, names, length);
    }
    int token_reload_all_objects(int idx) override {
        std::lock_guard lock(mutex_);
        return fake_token_api::token_reload_all_objects(idx);
    }
    int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                           int* length) override {
        std::lock_guard lock(mutex_);
        return run("container_get_cert", idx, [&] {
            const fake_half* h = half(name, key_spec);
            // A missing container, a key_spec outside 1..2 and an empty half all give the same
            // error.
            if (h == nullptr || h->cert.empty()) return HMGR_E_NO_CERTIFICATE;
            return put_cert(h->cert, cert, length);
        });
    }
    int container_get_pubkey(int idx, const char* name, int key_spec, int* bits,
                             int* type) override {
        // The member pointer chooses which optional key key() reads, so the public and private
        // getters share one path.
        return key(idx, name, key_spec, &fake_half::pub, bits, type);
    }
    int container_get_prikey(int idx, const char* name, int key_spec, int* bits,
                             int* type) override {
        return key(idx, name, key_spec, &fake_half::pri, bits, type);
    }
    int container_delete(int idx, const char* name) override {
        std::lock_guard lock(mutex_);
        // The call is logged before run, so it is recorded even when run's outcome is something
        // other than the body's result.
        calls << QStringLiteral("container_delete(%1,%2)").arg(idx).arg(QLatin1String(name));
        return run("container_delete", -1, [&] {
            auto& list = tokens[static_cast<std::size_t>(idx)].containers;
            // Removes every entry with that name from the token's list. The halves entry is shared
            // by all tokens, so it goes too.
            list.erase(std::remove(list.begin(), list.end(), std::string(name)), list.end());
            halves.erase(name);
            return 0;
        });
    }
    int container_delete_cert(int idx, const char* name, int key_spec) override {
        std::lock_guard lock(mutex_);
        calls << QStringLiteral("container_delete_cert(%1,%2,%3)")
                     .arg(idx)
                     .arg(QLatin1String(name))
                     .arg(key_spec);
        return run("container_delete_cert", -1, [&] {
            fake_half* h = half(name, key_spec);
            if (h == nullptr || h->cert.empty()) return HMGR_E_NO_CERTIFICATE;
            // Only the certificate is cleared. The half's keys stay, so the container still
            // reports its keys afterwards.
            h->cert.clear();
            return 0;
        });
    }
    int token_find_standalone_certs(int idx, int* count) override {
        std::lock_guard lock(mutex_);
        return run("token_find_standalone_certs", idx, [&] {
            *count = claimed_standalone.value_or(static_cast<int>(standalone.size()));
            return 0;
        });
    }
    int token_get_cert(int idx, int number, unsigned char* cert, int* length) override {
        std::lock_guard lock(mutex_);
        return run("token_get_cert", idx, [&] {
            if (number < 0 || number >= static_cast<int>(standalone.size()))
                return HMGR_E_NO_CERTIFICATE;
            return put_cert(standalone[static_cast<std::size_t>(number)], cert, length);
        });
    }
    int token_delete_cert(int idx, int number) override {
        std::lock_guard lock(mutex_);
        calls << QStringLiteral("token_delete_cert(%1,%2)").arg(idx).arg(number);
        return run("token_delete_cert", -1, [&] {
            if (number < 0 || number >= static_cast<int>(standalone.size()))
                return HMGR_E_NO_CERTIFICATE;
            // Later certificates move down one place. With ["a","b"], deleting 0 makes "b" number
            // 0.
            standalone.erase(standalone.begin() + number);
            return 0;
        });
    }
    int container_addcert_to_store(const char* name, const char* provider, int key_spec, int,
                                   const unsigned char*) override {
        std::lock_guard lock(mutex_);
        // Every store request is counted before run, whatever run returns.
        ++store_adds;
        calls << QStringLiteral("store_add(%1,%2,%3)")
                     .arg(QLatin1String(name), QLatin1String(provider))
                     .arg(key_spec);
        return run("container_addcert_to_store", -1, [] { return 0; });
    }
    int helper_add_root_cert_to_store(int kind, const unsigned char*, int) override {
        std::lock_guard lock(mutex_);
        ++store_adds;
        calls << QStringLiteral("store_add_root(%1)").arg(kind);
        return run("helper_add_root_cert_to_store", -1, [] { return 0; });
    }
    int helper_get_cert_info2(const unsigned char* der, int length,
                              halvesta_cert_info* info) override {
        std::lock_guard lock(mutex_);
        const QByteArray bytes(reinterpret_cast<const char*>(der), length);
        // Certificates the test put in files are matched first, by their exact bytes. Their
        // subject is "CN=" followed by those bytes, which snprintf cuts to the field's size.
        for (const auto& [path, file] : files)
            for (const file_cert& c : file.certs)
                if (c.der == bytes) {
                    *info = halvesta_cert_info{};
                    info->kind = c.kind;
                    std::snprintf(info->subject, sizeof info->subject, "CN=%s", bytes.constData());
                    return HMGR_OK;
                }
        const std::string text = bytes.toStdString();
        const std::size_t bar = text.find('|');
        // This catches bytes with no '|' and bytes ending in '|'. For "CN=alice|0", bar is 8 and
        // the kind is 0.
        if (bar == std::string::npos || bar + 1 >= text.size()) return HMGR_E_FILE_FORMAT;
        *info = halvesta_cert_info{};
        const std::string subject = text.substr(0, bar);
        // The copy stops one byte short of the field. The zeroed struct supplies the terminator,
        // even when a long subject is cut.
        std::memcpy(info->subject, subject.data(),
                    std::min(subject.size(), sizeof info->subject - 1));
        info->kind = text[bar + 1] - '0';
        return HMGR_OK;
    }
    int pkcs12_file_parse(const char* path, const char* password, int* count) override {
        std::lock_guard lock(mutex_);
        // Clearing this first means a failed parse leaves nothing parsed. Numbered calls after it
        // fail instead of reading an earlier file.
        parsed_ = nullptr;
        const auto it = files.find(path);
        if (it == files.end()) return HMGR_E_FILE;
        if (it->second.password != password) return HMGR_E_PASSWORD;
        // This points into the files map. It stays valid while that entry is not erased.
        parsed_ = &it->second;
        *count = static_cast<int>(parsed_->certs.size());
        return 0;
    }
    int p7b_file_parse(const char* path, int* count) override {
        return pkcs12_file_parse(path, "", count);
    }
    int pkcs12_file_get_certinfo(int number, int* kind) override {
        std::lock_guard lock(mutex_);
        const file_cert* c = numbered(number);
        // The two errors tell "no parse yet" apart from "number out of range".
        if (c == nullptr) return parsed_ == nullptr ? HMGR_E_NOT_PARSED : HMGR_E_NO_CERTIFICATE;
        *kind = c->kind;
        return 0;
    }
    int p7b_file_get_certinfo(int number, int* kind) override {
        return pkcs12_file_get_certinfo(number, kind);
    }
    int pkcs12_file_get_cert(int number, unsigned char* cert, int* length) override {
        std::lock_guard lock(mutex_);
        if (without_file_bytes) return HMGR_E_NOT_SUPPORTED;
        const file_cert* c = numbered(number);
        if (c == nullptr) return HMGR_E_NO_CERTIFICATE;
        return put_cert(c->der.toStdString(), cert, length);
    }
    int p7b_file_get_cert(int number, unsigned char* cert, int* length) override {
        return pkcs12_file_get_cert(number, cert, length);
    }
    int pkcs12_import_certificate(int idx, const char* container, int key_spec,
                                  int number) override {
        // The logged text records the token, container, key spec and file position. For example,
        // "pkcs12(0,name,1,#0)" is the first certificate into the exchange half.
        return import(QStringLiteral("pkcs12(%1,%2,%3,#%4)")
                          .arg(idx)
                          .arg(QString::fromUtf8(container))
                          .arg(key_spec)
                          .arg(number),
                      [&] { return put_numbered(container, key_spec, number); });
    }
    int p7b_import_certificate(int idx, const char* container, int key_spec, int number) override {
        return import(QStringLiteral("p7b(%1,%2,%3,#%4)")
                          .arg(idx)
                          .arg(QString::fromUtf8(container))
                          .arg(key_spec)
                          .arg(number),
                      [&] { return put_numbered(container, key_spec, number); });
    }
    int x509_import_certificate(int idx, const char* path) override {
        return import(QStringLiteral("x509(%1,%2)").arg(idx).arg(QString::fromUtf8(path)), [&] {
            // An unreadable file and an empty file both give empty bytes, and so both give
            // HMGR_E_FILE.
            const QByteArray der = file_bytes(path);
            if (der.isEmpty()) return HMGR_E_FILE;
            const auto place = key_places.find(der);
            // When the test has mapped these bytes to a container half, the certificate goes
            // there, the same way the library would pair it with its key. Otherwise it becomes a
            // standalone certificate.
            if (place != key_places.end())
                return put(place->second.first, place->second.second, der);
            standalone.push_back(der.toStdString());
            return 0;
        });
    }
    int x509_import_container_certificate(int idx, const char* container, int key_spec,
                                          const char* path) override {
        return import(QStringLiteral("x509c(%1,%2,%3,%4)")
                          .arg(idx)
                          .arg(QString::fromUtf8(container))
                          .arg(key_spec)
                          .arg(QString::fromUtf8(path)),
                      [&] {
                          const QByteArray der = file_bytes(path);
                          if (der.isEmpty()) return HMGR_E_FILE;
                          // Unlike x509_import_certificate, the caller names the half, so
                          // key_places is not consulted.
                          return put(container, key_spec, der);
                      });
    }
    int x509_get_certificate_container(int, const unsigned char* der, int length, int* key_spec,
                                       char* name) override {
        std::lock_guard lock(mutex_);
        const auto it = key_places.find(QByteArray(reinterpret_cast<const char*>(der), length));
        if (it == key_places.end()) return HMGR_E_NO_KEY;
        *key_spec = it->second.second;
        // A container name longer than HMGR_CONTAINER_NAME_SIZE - 1 is cut short and still
        // terminated.
        std::snprintf(name, HMGR_CONTAINER_NAME_SIZE, "%s", it->second.first.c_str());
        return 0;
    }

private:
    fake_half* half(const char* name, int key_spec) {
        auto it = halves.find(name);
        // The token index is not involved, so every token sees the same halves. key_spec 1 selects
        // index 0 (exchange) and 2 selects index 1 (signature).
        if (it == halves.end() || key_spec < 1 || key_spec > 2) return nullptr;
        return &it->second[static_cast<std::size_t>(key_spec - 1)];
    }
    static int put_cert(const std::string& der, unsigned char* out, int* length) {
        // *length is the buffer's capacity on entry and the bytes written on return. For example,
        // 10 bytes into capacity 8 gives HMGR_E_ARGUMENTS and writes nothing.
        if (static_cast<int>(der.size()) > *length) return HMGR_E_ARGUMENTS;
        std::memcpy(out, der.data(), der.size());
        *length = static_cast<int>(der.size());
        return 0;
    }
    int key(int idx, const char* name, int key_spec, std::optional<fake_key> fake_half::*which,
            int* bits, int* type) {
        std::lock_guard lock(mutex_);
        fake_half* h = half(name, key_spec);
        if (h == nullptr || !(h->*which)) return HMGR_E_NO_KEY;
        (void)idx;
        *bits = (h->*which)->bits;
        *type = (h->*which)->type;
        return 0;
    }

    template <class F>
    int import(const QString& call, F body) {
        {
            // The wait happens before mutex_ is taken, so other calls keep running while this
            // import is held.
            std::unique_lock gate(gate_mutex_);
            waiting_ = held_;
            // The predicate guards against spurious wakeups. It also lets an import through at
            // once if release came first.
            gate_.wait(gate, [&] { return !held_; });
            waiting_ = false;
        }
        std::lock_guard lock(mutex_);
        // Scripted failures are logged too, so the test sees every attempt.
        imports << call;
        if (!import_results.empty()) {
            // Scripted codes are used first in, first out, one per import, and the body never runs
            // for them.
            const int rv = import_results.front();
            import_results.pop_front();
            return rv;
        }
        return body();
    }
    const file_cert* numbered(int number) const {
        if (parsed_ == nullptr || number < 0 || number >= static_cast<int>(parsed_->certs.size()))
            return nullptr;
        return &parsed_->certs[static_cast<std::size_t>(number)];
    }
    int put_numbered(const char* container, int key_spec, int number) {
        const file_cert* c = numbered(number);
        // Any failed lookup is reported as HMGR_E_NOT_PARSED, whether nothing was parsed or the
        // number was out of range.
        if (c == nullptr) return HMGR_E_NOT_PARSED;
        return put(container, key_spec, c->der);
    }
    // An import's certificate into a half: a new container within the token's limit, a half
    // without a certificate.
    int put(const std::string& container, int key_spec, const QByteArray& der) {
        if (key_spec < 1 || key_spec > 2) return HMGR_E_ARGUMENTS;
        auto& names = tokens[0].containers;
        const bool exists = std::find(names.begin(), names.end(), container) != names.end();
        // The limit only applies to a container that does not exist yet. Adding a half to an
        // existing container always passes this check.
        if (!exists && names.size() >= HMGR_CONTAINER_MAX) return HMGR_CONTAINERS_FULL;
        // operator[] creates an empty pair of halves for a new name. The name list itself only
        // changes once the half is known to be free.
        fake_half& h = halves[container][static_cast<std::size_t>(key_spec - 1)];
        if (!h.cert.empty()) return HMGR_E_CONTAINER_EXISTS;
        // The container is listed only on success. A failed put never adds a name.
        if (!exists) names.push_back(container);
        h.cert = der.toStdString();
        return 0;
    }
    static QByteArray file_bytes(const char* path) {
        QFile f(QString::fromUtf8(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // This lock covers halves, standalone, files, parsed_ and the counters.
    std::mutex mutex_;
    // Set only by a successful parse, and read by numbered.
    const fake_file* parsed_ = nullptr;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool held_ = false;
    // Reset to false once the import passes the gate.
    bool waiting_ = false;
};

}  // namespace halvesta::manager::testing
