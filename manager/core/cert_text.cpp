/*
 * Turns the library's certificate fields into viewer rows and text. Fixed-size C strings are read
 * only up to their first NUL or their size, and dates are zero-padded. A DER blob is printed by
 * OpenSSL through a memory BIO, and a save name is taken from the subject's first CN.
 */
#include "manager/core/cert_text.h"

#include <memory>

#include <QFileInfo>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace halvesta::manager {

namespace {

QString bounded(const char* text, std::size_t size) {
    // qstrnlen stops at the array size, so a field that fills its buffer without a terminating NUL
    // is cut at the buffer's end.
    return QString::fromUtf8(text, static_cast<qsizetype>(qstrnlen(text, size)));
}

struct bio_free {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct x509_free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};

}  // namespace

QString validity_date(const char* text, std::size_t size) {
    const QString s = bounded(text, size);
    static const QRegularExpression date(QStringLiteral("^(\\d{1,4})-(\\d{1,2})-(\\d{1,2})$"));
    const QRegularExpressionMatch m = date.match(s);
    if (!m.hasMatch()) return s;
    // For example, "5-3-7" becomes "0005-03-07"; text with any other shape is returned unchanged
    // above.
    return QString::asprintf("%.4d-%.2d-%.2d", m.captured(1).toInt(), m.captured(2).toInt(),
                             m.captured(3).toInt());
}

QString cert_kind_label() {
    return QStringLiteral("Kind");
}

QString cert_kind_text(int kind) {
    switch (kind) {
        case HMGR_CERT_ROOT: return QStringLiteral("root");
        case HMGR_CERT_CA: return QStringLiteral("CA");
        default: return QStringLiteral("end entity");
    }
}

QList<cert_view_row> cert_view_rows(const halvesta_cert_info& info) {
    return {
        {"certSubject", "K_Cert_Name", bounded(info.subject, sizeof info.subject)},
        {"certIssuer", "K_Cert_issure", bounded(info.issuer, sizeof info.issuer)},
        {"certVersion", "K_Cert_Ver", QString::number(info.version)},
        {"certSerial", "K_Cert_Serial", bounded(info.serial, sizeof info.serial)},
        {"certValidFrom", "K_Cert_begin", validity_date(info.valid_from, sizeof info.valid_from)},
        {"certValidTo", "K_Cert_End", validity_date(info.valid_to, sizeof info.valid_to)},
        {"certKind", nullptr, cert_kind_text(info.kind)},
    };
}

std::optional<QString> certificate_text(const QByteArray& der) {
    if (der.isEmpty()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    const unsigned char* const end = p + der.size();
    std::unique_ptr<X509, x509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // p must have advanced exactly to end, so bytes trailing one certificate also reject the
    // input. The OpenSSL error queue is cleared so that no stale error reaches later calls.
    if (!cert || p != end) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::unique_ptr<BIO, bio_free> out(BIO_new(BIO_s_mem()));
    if (!out || X509_print_ex(out.get(), cert.get(), XN_FLAG_ONELINE, 0) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before out is
    // freed on return.
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length <= 0 || data == nullptr) return std::nullopt;
    return QString::fromUtf8(data, static_cast<qsizetype>(length));
}

QString suggested_file_name(const halvesta_cert_info& info) {
    const QString subject = bounded(info.subject, sizeof info.subject);
    // RFC 2253 form: "CN=name,O=...": the first CN's value, escapes left as they are.
    static const QRegularExpression cn(QStringLiteral("(?:^|,)\\s*CN=((?:\\\\.|[^,])*)"));
    // A subject without CN gives an empty capture, which falls to "certificate" below.
    // "CN=a\,b,O=x" yields "a\,b", whose backslash is then replaced, giving "a_,b".
    QString name = cn.match(subject).captured(1).trimmed();
    static const QRegularExpression bad(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1f]"));
    name.replace(bad, QStringLiteral("_"));
    // "." and ".." are not usable file names, so they also get the default.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("certificate");
    return name + QStringLiteral(".cer");
}

QString with_cer_suffix(const QString& path) {
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty()) return path;
    return path + QStringLiteral(".cer");
}

}  // namespace halvesta::manager
