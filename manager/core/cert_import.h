#pragma once
// The import after the dialog's OK, without widgets: the checks that come before any library
// call that writes, the library calls to make (one per certificate, in order), the container
// names of roots and CAs, and the failure message of a code. import_runner (cert_import_run.h)
// makes the calls on a worker thread.

#include <QString>
#include <QStringList>

#include <vector>

#include "manager/core/import_form.h"
#include "manager/core/token_api.h"

namespace halvesta::manager {

class text_source;

// One library call of an import.
struct import_step {
    enum class call { pkcs12, x509, x509_container, pkcs7 };
    call what = call::pkcs12;
    QString container;  // empty: x509_import_certificate (no container)
    int key_spec = HMGR_SPEC_EXCHANGE;
    int number = 0;  // certificate number in the parsed file
    QString path;    // X.509

    bool operator==(const import_step&) const = default;
};

// What the import will do: either a refusal (a message shown, nothing written) or the steps.
struct import_plan {
    QString refusal;
    std::vector<import_step> steps;
    bool single = true;  // one certificate in the file
};

// The container of a root or CA of a multi-certificate file: "ROOT-" or "CA-" and the first 16
// hexadecimal digits of the SHA-256 of the certificate. The same certificate always gets the
// same container, so importing a file twice finds it there and refuses.
QString chain_container_name(const QByteArray& der, int kind);

// Checks the request against the token `index`, whose containers are `names` (as the dialog
// listed them), and lists the calls. The file of `request` was parsed by the dialog's OK (the
// library keeps it). Refusals, in order: a new container named like an existing one
// ("K_Cont_Name_Error", before any library call); a half of the chosen container that holds a
// certificate already ("K_spec_mode1"/"K_spec_mode2"); a certificate of the file that is on the
// token already (already_there_message); a multi-certificate file with nothing to import
// ("I_CertFileError"). Only reads the token.
import_plan plan_import(token_api& api, int index, const QStringList& names,
                        const import_request& request, const text_source& texts);

// "K_Import_Error", the container ("K_Cont_Name": NAME) and which half holds the certificate.
QString already_there_message(const text_source& texts, const QString& container, int key_spec);

// The message of a failed import call: X.509 "I_ImportCer_Nullkey" (unless the token is full,
// gone or out of containers: those keep their own); 3 or 0x0A000030 "K_OutSpace_Error"; 100
// "P_ContMaxCount"; 27377 "P_UNservices"; any other "K_Import_Error" + "K_ErrorCODE_Str" +
// "  0x" + 8 hexadecimal digits.
QString import_failure_message(const text_source& texts, cert_file_kind kind, int code);

// Makes one call (on the worker thread).
int run_import_step(token_api& api, int index, const import_step& step);

}  // namespace halvesta::manager
