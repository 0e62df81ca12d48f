/*
 * Reads containers and certificates from a token into fixed buffers and turns them into names and
 * token_cert values, never trusting a returned length beyond its buffer. Each certificate read
 * goes through take, which checks the length, and then describe, which asks the library what kind
 * of certificate it is. register_certificates uses these readers to walk every container and then
 * every stand-alone certificate. It routes each certificate to the user store by its kind, and the
 * first container failure gives back a coded result.
 */
#include "manager/core/token_certs.h"

#include <vector>

namespace halvesta::manager {

namespace {

// Fills `cert.info` from its bytes; a certificate the library cannot read keeps a zero info
// (an end-entity certificate with no subject).
void describe(token_api& api, token_cert& cert) {
    // A failed read is not described, so its info stays the zeroed default.
    if (cert.code != HMGR_OK) return;
    const auto* der = reinterpret_cast<const unsigned char*>(cert.der.constData());
    if (api.helper_get_cert_info2(der, static_cast<int>(cert.der.size()), &cert.info) != HMGR_OK)
        cert.info = halvesta_cert_info{};
}

// Takes `length` bytes of a read into `cert`, refusing a length the buffer cannot hold.
void take(token_cert& cert, int code, const std::vector<unsigned char>& buffer, int length) {
    // A length reported outside the buffer turns a successful read into HMGR_E_FAILED, so `der` is
    // never copied from past the buffer's end.
    if (code == HMGR_OK && (length < 0 || length > static_cast<int>(buffer.size())))
        code = HMGR_E_FAILED;
    cert.code = code;
    if (code == HMGR_OK)
        cert.der = QByteArray(reinterpret_cast<const char*>(buffer.data()), length);
}

}  // namespace

QStringList container_names(token_api& api, int index) {
    std::vector<char> buffer(HMGR_CONTAINER_LIST_SIZE, '\0');
    int length = HMGR_CONTAINER_LIST_SIZE;
    if (api.container_load_all(index, buffer.data(), &length) != HMGR_OK) return {};
    // An out-of-range reported length falls back to the whole buffer, which the zero fill keeps
    // NUL-terminated.
    if (length < 0 || length > HMGR_CONTAINER_LIST_SIZE) length = HMGR_CONTAINER_LIST_SIZE;
    QStringList names;
    qsizetype start = 0;
    // Emits a name only at each NUL, so empty runs are skipped and text after the last NUL is
    // dropped: "a\0\0b\0" with length 5 gives ["a", "b"].
    for (qsizetype i = 0; i < length; ++i) {
        if (buffer[static_cast<std::size_t>(i)] != '\0') continue;
        if (i > start) names << QString::fromUtf8(buffer.data() + start, i - start);
        start = i + 1;
    }
    return names;
}

token_cert container_cert(token_api& api, int index, const QString& container, int key_spec) {
    std::vector<unsigned char> buffer(HMGR_CERT_BUFFER);
    int length = HMGR_CERT_BUFFER;
    token_cert cert;
    // The call first: `length` is what it wrote.
    const int code = api.container_get_cert(index, container.toUtf8().constData(), key_spec,
                                            buffer.data(), &length);
    take(cert, code, buffer, length);
    describe(api, cert);
    return cert;
}

token_cert standalone_cert(token_api& api, int index, int number) {
    std::vector<unsigned char> buffer(HMGR_CERT_BUFFER);
    int length = HMGR_CERT_BUFFER;
    token_cert cert;
    const int code = api.token_get_cert(index, number, buffer.data(), &length);
    take(cert, code, buffer, length);
    describe(api, cert);
    return cert;
}

int register_certificates(token_api& api, int index, const QByteArray& provider) {
    for (const QString& name : container_names(api, index)) {
        const QByteArray utf8 = name.toUtf8();
        for (int key_spec = HMGR_SPEC_EXCHANGE; key_spec <= HMGR_SPEC_SIGNATURE; ++key_spec) {
            const token_cert cert = container_cert(api, index, name, key_spec);
            if (cert.code != HMGR_OK) continue;
            const auto* der = reinterpret_cast<const unsigned char*>(cert.der.constData());
            const int length = static_cast<int>(cert.der.size());
            const int code =
                cert.info.kind == HMGR_CERT_END_ENTITY
                    ? api.container_addcert_to_store(utf8.constData(), provider.constData(),
                                                     key_spec, length, der)
                    : api.helper_add_root_cert_to_store(cert.info.kind, der, length);
            // A store failure with code c stops everything: c + 10000 for key spec
            // HMGR_SPEC_EXCHANGE, c + 20000 for the other.
            if (code != HMGR_OK) return code + (key_spec == HMGR_SPEC_EXCHANGE ? 10000 : 20000);
        }
    }
    int count = 0;
    // Failing to count stand-alone certificates is not an error; the containers already went in.
    if (api.token_find_standalone_certs(index, &count) != HMGR_OK) return HMGR_OK;
    for (int i = 0; i < count; ++i) {
        const token_cert cert = standalone_cert(api, index, i);
        if (cert.code != HMGR_OK) continue;
        // The result is ignored, so stand-alone certificates never stop the loop or change the
        // returned code.
        api.helper_add_root_cert_to_store(
            cert.info.kind, reinterpret_cast<const unsigned char*>(cert.der.constData()),
            static_cast<int>(cert.der.size()));
    }
    return HMGR_OK;
}

}  // namespace halvesta::manager
