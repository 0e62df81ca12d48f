/*
 * Turns an import request into a plan of steps, refusing early where the code can tell it would
 * fail or duplicate, and then runs single steps through the token API. For an X.509 file, the plan
 * is one step, with or without a container. For PKCS#7 and PKCS#12 files, plan_import reads each
 * certificate by number to learn its kind and bytes. End-entity certificates go to the requested
 * container half, and chain certificates go to a container named from their digest. Any
 * certificate already held in a half of a listed container refuses the whole plan. run_import_step
 * then maps one planned step to the matching import call.
 */
#include "manager/core/cert_import.h"

#include <QCryptographicHash>
#include <QFile>

#include <optional>

#include "manager/core/token_certs.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager {

namespace {

// X.509 is the only kind imported from its path; PKCS#7 and PKCS#12 certificates are taken by
// number from the already parsed file.
bool from_file(const import_request& request) {
    return request.kind != cert_file_kind::x509;
}

// Kind and bytes of certificate `number` of the parsed file; `code` the first failure.
struct file_cert {
    int code = HMGR_OK;
    int kind = HMGR_CERT_END_ENTITY;
    QByteArray der;
};

// Two calls: one for the kind, one for the bytes into an HMGR_CERT_BUFFER-sized buffer. A returned
// length outside 1 to HMGR_CERT_BUFFER becomes HMGR_E_FAILED, so der stays empty unless code is
// HMGR_OK.
file_cert read_file_cert(token_api& api, cert_file_kind kind, int number) {
    file_cert out;
    const bool p7b = kind == cert_file_kind::pkcs7;
    out.code = p7b ? api.p7b_file_get_certinfo(number, &out.kind)
                   : api.pkcs12_file_get_certinfo(number, &out.kind);
    if (out.code != HMGR_OK) return out;
    QByteArray buffer(HMGR_CERT_BUFFER, '\0');
    int length = HMGR_CERT_BUFFER;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    out.code = p7b ? api.p7b_file_get_cert(number, bytes, &length)
                   : api.pkcs12_file_get_cert(number, bytes, &length);
    if (out.code == HMGR_OK && (length <= 0 || length > HMGR_CERT_BUFFER)) out.code = HMGR_E_FAILED;
    if (out.code == HMGR_OK) out.der = buffer.left(length);
    return out;
}

// A container half of the token holding exactly `der`.
struct place {
    QString container;
    int key_spec = 0;
};

// Tries every listed name with each key spec from HMGR_SPEC_EXCHANGE through HMGR_SPEC_SIGNATURE
// inclusive. The first exact byte match wins, and unreadable halves are passed over.
std::optional<place> where_on_token(token_api& api, int index, const QStringList& names,
                                    const QByteArray& der) {
    for (const QString& name : names) {
        for (int key_spec = HMGR_SPEC_EXCHANGE; key_spec <= HMGR_SPEC_SIGNATURE; ++key_spec) {
            const token_cert cert = container_cert(api, index, name, key_spec);
            if (cert.code == HMGR_OK && cert.der == der) return place{name, key_spec};
        }
    }
    return std::nullopt;
}

import_step::call call_of(cert_file_kind kind) {
    return kind == cert_file_kind::pkcs7 ? import_step::call::pkcs7 : import_step::call::pkcs12;
}

}  // namespace

// ROOT- for root certificates and CA- for any other kind, followed by the first 8 bytes of the
// SHA-256 digest as 16 uppercase hex digits. The same certificate always gets the same name.
QString chain_container_name(const QByteArray& der, int kind) {
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256);
    const QString prefix = kind == HMGR_CERT_ROOT ? QStringLiteral("ROOT-") : QStringLiteral("CA-");
    return prefix + QString::fromLatin1(digest.left(8).toHex().toUpper());
}

QString already_there_message(const text_source& texts, const QString& container, int key_spec) {
    return texts.text(u"K_Import_Error") + u'\n' + texts.text(u"K_Cont_Name") +
           QStringLiteral(": ") + container + u'\n' +
           texts.text(key_spec == HMGR_SPEC_EXCHANGE ? u"K_spec_mode1" : u"K_spec_mode2");
}

// Planning makes no changes to the token: it reads the file and the containers and returns either
// steps or a refusal.
import_plan plan_import(token_api& api, int index, const QStringList& names,
                        const import_request& request, const text_source& texts) {
    import_plan plan;
    // A fresh container may not reuse a listed name. An existing container is refused when the
    // chosen half already holds a certificate, with that half's text.
    if (request.choice == container_choice::fresh && names.contains(request.container)) {
        plan.refusal = texts.text(u"K_Cont_Name_Error");
        return plan;
    }
    if (request.choice == container_choice::existing &&
        container_cert(api, index, request.container, request.key_spec).code == HMGR_OK) {
        plan.refusal =
            texts.text(request.key_spec == HMGR_SPEC_EXCHANGE ? u"K_spec_mode1" : u"K_spec_mode2");
        return plan;
    }
    if (!from_file(request)) {
        import_step step;
        step.what = request.choice == container_choice::none ? import_step::call::x509
                                                             : import_step::call::x509_container;
        if (step.what == import_step::call::x509_container) step.container = request.container;
        step.key_spec = request.key_spec;
        step.path = request.path;
        plan.steps.push_back(step);
        return plan;
    }
    // A file holding one certificate treats it as the end entity whatever kind it reports.
    plan.single = request.count == 1;
    for (int number = 0; number < request.count; ++number) {
        const file_cert cert = read_file_cert(api, request.kind, number);
        // A library without the bytes by number: the plain steps, without the checks.
        const bool known = cert.code == HMGR_OK;
        // HMGR_E_NOT_SUPPORTED leaves known false and keeps planning. Any other read failure
        // discards the steps so far and refuses with the import failure text.
        if (!known && cert.code != HMGR_E_NOT_SUPPORTED) {
            plan.refusal = import_failure_message(texts, request.kind, cert.code);
            plan.steps.clear();
            return plan;
        }
        const bool end_entity = plan.single || cert.kind == HMGR_CERT_END_ENTITY;
        // Chain certificates are skipped unless import_all is set. For example, a
        // three-certificate PKCS#12 file without import_all plans only its end-entity
        // certificates.
        if (!end_entity && !request.import_all) continue;
        import_step step;
        step.what = call_of(request.kind);
        step.number = number;
        step.container = end_entity ? request.container : chain_container_name(cert.der, cert.kind);
        step.key_spec = end_entity ? request.key_spec : HMGR_SPEC_SIGNATURE;
        // A chain certificate whose bytes couldn't be read has no digest to name a container from,
        // so it is dropped.
        if (!end_entity && !known) continue;  // no name to give it
        if (known) {
            if (const auto there = where_on_token(api, index, names, cert.der)) {
                plan.refusal = already_there_message(texts, there->container, there->key_spec);
                plan.steps.clear();
                return plan;
            }
        }
        plan.steps.push_back(step);
    }
    // When every certificate was skipped, the plan refuses with I_CertFileError rather than
    // returning no steps silently.
    if (plan.steps.empty()) plan.refusal = texts.text(u"I_CertFileError");
    return plan;
}

// Space and container-count codes win for every file kind. Other X.509 failures, except a removed
// token, show I_ImportCer_Nullkey. The last case prints the code as 8 uppercase hex digits: 0x1A
// gives 0000001A.
QString import_failure_message(const text_source& texts, cert_file_kind kind, int code) {
    switch (code) {
        case HMGR_NO_SPACE:
        case HMGR_NO_SPACE_ALT: return texts.text(u"K_OutSpace_Error");
        case HMGR_CONTAINERS_FULL: return texts.text(u"P_ContMaxCount");
        default: break;
    }
    if (kind == cert_file_kind::x509 && code != HMGR_E_TOKEN_REMOVED)
        return texts.text(u"I_ImportCer_Nullkey");
    if (code == HMGR_RSA1024_REFUSED) return texts.text(u"P_UNservices");
    return texts.text(u"K_Import_Error") + texts.text(u"K_ErrorCODE_Str") + QStringLiteral("  0x") +
           QStringLiteral("%1").arg(static_cast<uint>(code), 8, 16, QLatin1Char('0')).toUpper();
}

// The container goes to the API as UTF-8 and the path in the file system's encoding. A value
// outside the four enumerators returns HMGR_E_ARGUMENTS.
int run_import_step(token_api& api, int index, const import_step& step) {
    const QByteArray container = step.container.toUtf8();
    const QByteArray path = QFile::encodeName(step.path);
    switch (step.what) {
        case import_step::call::pkcs12:
            return api.pkcs12_import_certificate(index, container.constData(), step.key_spec,
                                                 step.number);
        case import_step::call::pkcs7:
            return api.p7b_import_certificate(index, container.constData(), step.key_spec,
                                              step.number);
        case import_step::call::x509: return api.x509_import_certificate(index, path.constData());
        case import_step::call::x509_container:
            return api.x509_import_container_certificate(index, container.constData(),
                                                         step.key_spec, path.constData());
    }
    return HMGR_E_ARGUMENTS;
}

}  // namespace halvesta::manager
