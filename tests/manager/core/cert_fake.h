#pragma once
// A management library with certificates in memory, for the import's tests: container halves
// holding certificate bytes, files the test describes (their password and certificates),
// imports that write into the halves (or fail as scripted), and a gate that holds an import on
// its worker thread until the test lets it go. Calls are serialised by one lock, as the library
// serialises them; the gate waits outside it.

#include <QFile>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "tests/manager/core/fakes.h"

namespace halvesta::manager::testing {

struct fake_cert {
    QByteArray der;
    int kind = HMGR_CERT_END_ENTITY;
};

struct fake_file {
    std::string password;  // PKCS #12 only
    std::vector<fake_cert> certs;
};

class cert_token_api : public fake_token_api {
public:
    // Container halves: (container, key spec) -> certificate bytes.
    std::map<std::pair<std::string, int>, QByteArray> halves;
    std::vector<QByteArray> standalone;
    // Files by path; a path that is not here does not parse (HMGR_E_FILE).
    std::map<std::string, fake_file> files;
    // x509_get_certificate_container: the container half holding each certificate's key.
    std::map<QByteArray, std::pair<std::string, int>> key_places;
    // The next import calls give these codes (writing nothing) instead of their work.
    std::deque<int> import_results;
    // Import calls, e.g. "pkcs12(0,name,1,#0)", "x509(0,path)".
    QStringList imports;
    int store_adds = 0;
    bool without_file_bytes = false;  // *_file_get_cert answer as an older library

    // Holding imports: while held, an import call waits (outside the lock) until released.
    void hold() {
        std::lock_guard lock(gate_mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(gate_mutex_);
            held_ = false;
        }
        gate_.notify_all();
    }
    bool waiting() {
        std::lock_guard lock(gate_mutex_);
        return waiting_;
    }

    void add_container(const std::string& name) { tokens[0].containers.push_back(name); }

    int container_load_all(int idx, char* names, int* length) override {
        std::lock_guard lock(mutex_);
        return fake_token_api::container_load_all(idx, names, length);
    }
    int token_reload_all_objects(int idx) override {
        std::lock_guard lock(mutex_);
        return fake_token_api::token_reload_all_objects(idx);
    }
    int container_get_cert(int, const char* name, int key_spec, unsigned char* cert,
                           int* length) override {
        std::lock_guard lock(mutex_);
        const auto it = halves.find({name, key_spec});
        if (it == halves.end()) return HMGR_E_NO_CERTIFICATE;
        return copy(it->second, cert, length);
    }
    int token_find_standalone_certs(int, int* count) override {
        std::lock_guard lock(mutex_);
        *count = static_cast<int>(standalone.size());
        return 0;
    }
    int token_get_cert(int, int index, unsigned char* cert, int* length) override {
        std::lock_guard lock(mutex_);
        if (index < 0 || index >= static_cast<int>(standalone.size())) return HMGR_E_NO_CERTIFICATE;
        return copy(standalone[static_cast<std::size_t>(index)], cert, length);
    }
    int container_addcert_to_store(const char*, const char*, int, int,
                                   const unsigned char*) override {
        std::lock_guard lock(mutex_);
        ++store_adds;
        return 0;
    }
    int helper_add_root_cert_to_store(int, const unsigned char*, int) override {
        std::lock_guard lock(mutex_);
        ++store_adds;
        return 0;
    }
    int helper_get_cert_info2(const unsigned char* der, int length,
                              halvesta_cert_info* info) override {
        std::lock_guard lock(mutex_);
        *info = halvesta_cert_info{};
        const QByteArray bytes(reinterpret_cast<const char*>(der), length);
        for (const auto& [path, file] : files)
            for (const fake_cert& c : file.certs)
                if (c.der == bytes) info->kind = c.kind;
        std::snprintf(info->subject, sizeof info->subject, "CN=%s", bytes.constData());
        return 0;
    }
    int pkcs12_file_parse(const char* path, const char* password, int* count) override {
        std::lock_guard lock(mutex_);
        parsed_ = nullptr;
        const auto it = files.find(path);
        if (it == files.end()) return HMGR_E_FILE;
        if (it->second.password != password) return HMGR_E_PASSWORD;
        parsed_ = &it->second;
        *count = static_cast<int>(parsed_->certs.size());
        return 0;
    }
    int p7b_file_parse(const char* path, int* count) override {
        return pkcs12_file_parse(path, "", count);
    }
    int pkcs12_file_get_certinfo(int number, int* kind) override {
        std::lock_guard lock(mutex_);
        const fake_cert* c = numbered(number);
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
        const fake_cert* c = numbered(number);
        if (c == nullptr) return HMGR_E_NO_CERTIFICATE;
        return copy(c->der, cert, length);
    }
    int p7b_file_get_cert(int number, unsigned char* cert, int* length) override {
        return pkcs12_file_get_cert(number, cert, length);
    }
    int pkcs12_import_certificate(int idx, const char* container, int key_spec,
                                  int number) override {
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
            const QByteArray der = file_bytes(path);
            if (der.isEmpty()) return HMGR_E_FILE;
            const auto place = key_places.find(der);
            if (place != key_places.end())
                return put(place->second.first, place->second.second, der);
            standalone.push_back(der);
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
                          return put(container, key_spec, der);
                      });
    }
    int x509_get_certificate_container(int, const unsigned char* der, int length, int* key_spec,
                                       char* name) override {
        std::lock_guard lock(mutex_);
        const auto it = key_places.find(QByteArray(reinterpret_cast<const char*>(der), length));
        if (it == key_places.end()) return HMGR_E_NO_KEY;
        *key_spec = it->second.second;
        std::snprintf(name, HMGR_CONTAINER_NAME_SIZE, "%s", it->second.first.c_str());
        return 0;
    }

private:
    template <class F>
    int import(const QString& call, F body) {
        {
            std::unique_lock gate(gate_mutex_);
            waiting_ = held_;
            gate_.wait(gate, [&] { return !held_; });
            waiting_ = false;
        }
        std::lock_guard lock(mutex_);
        imports << call;
        if (!import_results.empty()) {
            const int rv = import_results.front();
            import_results.pop_front();
            return rv;
        }
        return body();
    }
    const fake_cert* numbered(int number) const {
        if (parsed_ == nullptr || number < 0 || number >= static_cast<int>(parsed_->certs.size()))
            return nullptr;
        return &parsed_->certs[static_cast<std::size_t>(number)];
    }
    int put_numbered(const char* container, int key_spec, int number) {
        const fake_cert* c = numbered(number);
        if (c == nullptr) return HMGR_E_NOT_PARSED;
        return put(container, key_spec, c->der);
    }
    int put(const std::string& container, int key_spec, const QByteArray& der) {
        auto& names = tokens[0].containers;
        const bool exists = std::find(names.begin(), names.end(), container) != names.end();
        if (!exists && names.size() >= HMGR_CONTAINER_MAX) return HMGR_CONTAINERS_FULL;
        if (halves.count({container, key_spec}) != 0) return HMGR_E_CONTAINER_EXISTS;
        if (!exists) names.push_back(container);
        halves[{container, key_spec}] = der;
        return 0;
    }
    static QByteArray file_bytes(const char* path) {
        QFile f(QString::fromUtf8(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static int copy(const QByteArray& der, unsigned char* out, int* length) {
        if (*length < der.size()) return HMGR_E_ARGUMENTS;
        std::memcpy(out, der.constData(), static_cast<std::size_t>(der.size()));
        *length = static_cast<int>(der.size());
        return 0;
    }

    std::mutex mutex_;
    const fake_file* parsed_ = nullptr;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool held_ = false;
    bool waiting_ = false;
};

}  // namespace halvesta::manager::testing
