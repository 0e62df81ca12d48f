#pragma once
// The fake library with certificates: containers whose halves hold a certificate and keys,
// certificates outside containers, and the store calls logged. A fake certificate's bytes are
// its subject, '|' and its kind digit ("CN=alice|0"); helper_get_cert_info2 reads them back.

#include <algorithm>
#include <map>

#include "fakes.h"

namespace halvesta::manager::testing {

// Size and type reported by the key getters when that key is present in the half.
struct fake_key {
    int bits = 2048;
    int type = HMGR_KEY_RSA;
};

// An absent optional key makes its getter return HMGR_E_NO_KEY.
struct fake_half {
    std::string cert;  // empty: no certificate
    std::optional<fake_key> pub, pri;
};

// A fake certificate of `kind` for `subject`, padded with '#' to `size` bytes when larger.
inline std::string fake_cert(const std::string& subject, int kind = HMGR_CERT_END_ENTITY,
                             std::size_t size = 0) {
    // One character holds the kind, which helper_get_cert_info2 reads back as text[bar + 1] - '0'.
    std::string der = subject + '|' + char('0' + kind);
    // For example, fake_cert("a", 0, 6) gives "a|0###".
    if (der.size() < size) der.append(size - der.size(), '#');
    return der;
}

class cert_token_api : public fake_token_api {
public:
    // The halves of each container by name (exchange, signature), the same for every token.
    std::map<std::string, std::array<fake_half, 2>> halves;
    std::vector<std::string> standalone;
    // token_get_cert still checks positions against the real vector size.
    std::optional<int> claimed_standalone;  // token_find_standalone_certs: this count instead

    int container_get_cert(int idx, const char* name, int key_spec, unsigned char* cert,
                           int* length) override {
        return run("container_get_cert", idx, [&] {
            const fake_half* h = half(name, key_spec);
            if (h == nullptr || h->cert.empty()) return HMGR_E_NO_CERTIFICATE;
            return put_cert(h->cert, cert, length);
        });
    }
    int container_get_pubkey(int idx, const char* name, int key_spec, int* bits,
                             int* type) override {
        // The member pointer selects the public or private key for the shared key().
        return key(idx, name, key_spec, &fake_half::pub, bits, type);
    }
    int container_get_prikey(int idx, const char* name, int key_spec, int* bits,
                             int* type) override {
        return key(idx, name, key_spec, &fake_half::pri, bits, type);
    }
    int container_delete(int idx, const char* name) override {
        calls << QStringLiteral("container_delete(%1,%2)").arg(idx).arg(QLatin1String(name));
        return run("container_delete", -1, [&] {
            auto& list = tokens[static_cast<std::size_t>(idx)].containers;
            list.erase(std::remove(list.begin(), list.end(), std::string(name)), list.end());
            // Every entry with that name is removed from that token's list, along with the halves
            // shared by all tokens.
            halves.erase(name);
            return 0;
        });
    }
    int container_delete_cert(int idx, const char* name, int key_spec) override {
        calls << QStringLiteral("container_delete_cert(%1,%2,%3)")
                     .arg(idx)
                     .arg(QLatin1String(name))
                     .arg(key_spec);
        return run("container_delete_cert", -1, [&] {
            fake_half* h = half(name, key_spec);
            if (h == nullptr || h->cert.empty()) return HMGR_E_NO_CERTIFICATE;
            // Only the certificate is cleared. The keys stay in the half.
            h->cert.clear();
            return 0;
        });
    }
    int token_find_standalone_certs(int idx, int* count) override {
        return run("token_find_standalone_certs", idx, [&] {
            *count = claimed_standalone.value_or(static_cast<int>(standalone.size()));
            return 0;
        });
    }
    int token_get_cert(int idx, int number, unsigned char* cert, int* length) override {
        return run("token_get_cert", idx, [&] {
            if (number < 0 || number >= static_cast<int>(standalone.size()))
                return HMGR_E_NO_CERTIFICATE;
            return put_cert(standalone[static_cast<std::size_t>(number)], cert, length);
        });
    }
    int token_delete_cert(int idx, int number) override {
        calls << QStringLiteral("token_delete_cert(%1,%2)").arg(idx).arg(number);
        return run("token_delete_cert", -1, [&] {
            if (number < 0 || number >= static_cast<int>(standalone.size()))
                return HMGR_E_NO_CERTIFICATE;
            // Later certificates shift down one position after a delete.
            standalone.erase(standalone.begin() + number);
            return 0;
        });
    }
    int container_addcert_to_store(const char* name, const char* provider, int key_spec, int,
                                   const unsigned char*) override {
        calls << QStringLiteral("store_add(%1,%2,%3)")
                     .arg(QLatin1String(name), QLatin1String(provider))
                     .arg(key_spec);
        return run("container_addcert_to_store", -1, [] { return 0; });
    }
    int helper_add_root_cert_to_store(int kind, const unsigned char*, int) override {
        calls << QStringLiteral("store_add_root(%1)").arg(kind);
        return run("helper_add_root_cert_to_store", -1, [] { return 0; });
    }
    int helper_get_cert_info2(const unsigned char* der, int length,
                              halvesta_cert_info* info) override {
        const std::string text(reinterpret_cast<const char*>(der),
                               static_cast<std::size_t>(length));
        const std::size_t bar = text.find('|');
        // Rejects bytes without '|' and bytes with nothing after it. For "CN=alice|0", bar is 8
        // and the kind is 0.
        if (bar == std::string::npos || bar + 1 >= text.size()) return HMGR_E_FILE_FORMAT;
        *info = halvesta_cert_info{};
        const std::string subject = text.substr(0, bar);
        // The copy leaves room for the terminator, which the zeroed struct provides.
        std::memcpy(info->subject, subject.data(),
                    std::min(subject.size(), sizeof info->subject - 1));
        info->kind = text[bar + 1] - '0';
        return HMGR_OK;
    }

private:
    fake_half* half(const char* name, int key_spec) {
        auto it = halves.find(name);
        if (it == halves.end() || key_spec < 1 || key_spec > 2) return nullptr;
        // key_spec 1 maps to index 0 (exchange) and 2 to index 1 (signature). Other values give
        // nullptr.
        return &it->second[static_cast<std::size_t>(key_spec - 1)];
    }
    static int put_cert(const std::string& der, unsigned char* out, int* length) {
        // *length gives the capacity on entry and the written size on return. A certificate that
        // does not fit writes nothing.
        if (static_cast<int>(der.size()) > *length) return HMGR_E_ARGUMENTS;
        std::memcpy(out, der.data(), der.size());
        *length = static_cast<int>(der.size());
        return 0;
    }
    int key(int idx, const char* name, int key_spec, std::optional<fake_key> fake_half::*which,
            int* bits, int* type) {
        fake_half* h = half(name, key_spec);
        // Reports HMGR_E_NO_KEY for a missing container, a bad key_spec or an absent key alike.
        if (h == nullptr || !(h->*which)) return HMGR_E_NO_KEY;
        (void)idx;
        *bits = (h->*which)->bits;
        *type = (h->*which)->type;
        return 0;
    }
};

}  // namespace halvesta::manager::testing
