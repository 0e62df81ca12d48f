#pragma once
// What the certificate viewer shows: the fields helper_get_cert_info2 gives, by language key,
// the whole certificate as text (OpenSSL's printout), and the name offered when it is saved.

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "manager/core/token_api.h"

namespace halvesta::manager {

struct cert_view_row {
    const char* name;       // the value field's object name
    const char* label_key;  // language key of its label; null: `label` below
    QString value;
};

// Subject, issuer, version, serial, valid from, valid to (dates as "%.4d-%.2d-%.2d") and kind.
QList<cert_view_row> cert_view_rows(const halvesta_cert_info& info);
// The kind row's label and value ("end entity", "root", "CA"): no language key names them.
QString cert_kind_label();
QString cert_kind_text(int kind);

// "YYYY-MM-DD" of the library as "%.4d-%.2d-%.2d"; a text that is not such a date, as it is.
QString validity_date(const char* text, std::size_t size);

// The certificate (exactly one DER certificate, nothing after it) as OpenSSL prints it; none
// when the bytes are not one.
std::optional<QString> certificate_text(const QByteArray& der);

// The file name offered when the certificate is saved: its subject's common name (characters a
// file name cannot hold replaced), else "certificate"; with ".cer".
QString suggested_file_name(const halvesta_cert_info& info);
// `path` with ".cer" added when it has no suffix (what the save dialog's default suffix does).
QString with_cer_suffix(const QString& path);

}  // namespace halvesta::manager
