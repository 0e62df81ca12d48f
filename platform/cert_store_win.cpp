// The current user's certificate store on Windows: the system store "MY" through Crypt32 (the
// store Windows applications read), with the same nicknames as on Linux kept as each
// certificate's friendly name. Roots go to the user's "Root" store and other CAs to "CA", under
// "Halvesta CA - <subject>". A store name takes the place of the NSS folder: `dir()` is "MY".
// There is no module list on Windows (applications find a certificate's key through the smart
// card provider), so register_module has nothing to write.
#include "platform/cert_store.h"
#include "platform/wide_text_win.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <functional>

namespace halvesta::platform {
namespace {

constexpr std::string_view nickname_separator = " - ";
constexpr std::string_view ca_prefix = "Halvesta CA";

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// One opened system store of the current user (its registry store, which is what "MY" holds
// for the user: deletions through the system-store collection did not last under Wine), closed
// on every path.
class system_store {
public:
    system_store(const std::string& name, bool create)
        : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER |
                                   (create ? 0 : CERT_STORE_OPEN_EXISTING_FLAG),
                               wide(name).c_str())) {}
    ~system_store() {
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    system_store(const system_store&) = delete;
    system_store& operator=(const system_store&) = delete;
    explicit operator bool() const { return store_ != nullptr; }
    HCERTSTORE get() const { return store_; }

    // Calls `f(friendly name, certificate)` for each certificate; `f` returns false to stop.
    void each(const std::function<bool(const std::string&, PCCERT_CONTEXT)>& f) const {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store_, c)) != nullptr) {
            if (!f(friendly_name(c), c)) {
                CertFreeCertificateContext(c);
                return;
            }
        }
    }

    static std::string friendly_name(PCCERT_CONTEXT c) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) ||
            size < sizeof(wchar_t)) {
            return {};
        }
        std::wstring name(size / sizeof(wchar_t), L'\0');
        if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, name.data(), &size))
            return {};
        while (!name.empty() && name.back() == L'\0') name.pop_back();
        return utf8(name);
    }

    // Adds (or replaces) `der` under `nickname`.
    bool add(std::span<const uint8_t> der, const std::string& nickname) const {
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
            return false;
        }
        const std::wstring name = wide(nickname);
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<BYTE*>(const_cast<wchar_t*>(name.c_str()))};
        const bool ok = CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0,
                                                          &blob) != 0;
        CertFreeCertificateContext(added);
        return ok;
    }

private:
    HCERTSTORE store_;
};

}  // namespace

std::string cert_store::user_db_dir() {
    return "MY";
}

std::optional<cert_store> cert_store::open(const std::string& dir, bool create) {
    const system_store store(dir, create);
    if (!store) return std::nullopt;
    return cert_store(dir);
}

std::string cert_store::user_nickname(std::string_view provider, std::string_view container,
                                      uint32_t key_spec) {
    return std::string(provider) + std::string(nickname_separator) + std::string(container) +
           std::string(nickname_separator) + std::to_string(key_spec);
}

std::vector<std::string> cert_store::nicknames() const {
    std::vector<std::string> out;
    const system_store store(dir_, false);
    if (!store) return out;
    store.each([&](const std::string& name, PCCERT_CONTEXT) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::vector<uint8_t>> cert_store::certificate(std::string_view nickname) const {
    std::optional<std::vector<uint8_t>> found;
    const system_store store(dir_, false);
    if (!store) return found;
    store.each([&](const std::string& name, PCCERT_CONTEXT c) {
        if (name != nickname) return true;
        found.emplace(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        return false;
    });
    return found;
}

bool cert_store::add_user_certificate(std::string_view provider, std::string_view container,
                                      uint32_t key_spec, std::span<const uint8_t> der) {
    const system_store store(dir_, true);
    return store && store.add(der, user_nickname(provider, container, key_spec));
}

bool cert_store::add_ca_certificate(std::span<const uint8_t> der) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    if (c == nullptr) return false;
    const bool self_signed = CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Subject,
                                                        &c->pCertInfo->Issuer) != 0;
    wchar_t subject[256] = {};
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, 256);
    CertFreeCertificateContext(c);
    const system_store store(self_signed ? "Root" : "CA", true);
    return store && store.add(der, std::string(ca_prefix) + std::string(nickname_separator) +
                                       utf8(subject));
}

size_t cert_store::remove_provider(std::string_view provider) {
    const std::string prefix = std::string(provider) + std::string(nickname_separator);
    const system_store store(dir_, false);
    if (!store) return 0;
    std::vector<PCCERT_CONTEXT> doomed;
    store.each([&](const std::string& name, PCCERT_CONTEXT c) {
        if (name.compare(0, prefix.size(), prefix) == 0)
            doomed.push_back(CertDuplicateCertificateContext(c));
        return true;
    });
    size_t removed = 0;
    for (PCCERT_CONTEXT c : doomed) {
        if (CertDeleteCertificateFromStore(c)) ++removed;  // frees c either way
    }
    return removed;
}

// No module list on Windows: nothing to register, nothing registered.
bool cert_store::register_module(std::string_view, const std::string&) {
    return true;
}

std::optional<std::string> cert_store::registered_module(std::string_view) const {
    return std::nullopt;
}

}  // namespace halvesta::platform
