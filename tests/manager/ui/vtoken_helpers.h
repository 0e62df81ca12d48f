#pragma once
// Helpers of the window's end-to-end tests on virtual tokens: programs run beside the window
// (openssl, pkcs11-tool, certutil, the verbs of tools/vtoken), the module's tokens listed and
// formatted, and an NSS store of the test's own for the registrations.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <vector>

#include "manager/core/format_settings.h"
#include "manager/core/token_api.h"

namespace halvesta::manager::test {

struct run_result {
    int exit_code = -1;  // -1: it did not end normally within two minutes
    QString output;      // standard output and error together
};

inline QString module_path() {
    return qEnvironmentVariable("HALVESTA_BUILD_DIR") + "/pkcs11/libhalvesta_pkcs11.so";
}

// `program` in a process of its own, in `dir` when given. `loads_module`: the program loads our
// module (pkcs11-tool, certutil); in the ASan build the module brings its runtime into a program
// that is not instrumented, and that program's own leaks are not ours.
inline run_result run_program(const QString& program, const QStringList& arguments,
                              const QString& dir = {}, bool loads_module = false) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!dir.isEmpty()) p.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
#if defined(__SANITIZE_ADDRESS__)
    if (loads_module)
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   QStringLiteral("verify_asan_link_order=0:detect_leaks=0"));
#endif
    (void)loads_module;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    run_result out;
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) return out;
    out.exit_code = p.exitCode();
    out.output = QString::fromUtf8(p.readAll());
    return out;
}

// openssl in `dir`: whether it succeeded (its output is warned when not).
inline bool openssl(const QString& dir, const QStringList& arguments) {
    const run_result r = run_program(QStringLiteral("openssl"), arguments, dir);
    if (r.exit_code != 0)
        qWarning("openssl %s: %s", qPrintable(arguments.join(u' ')), qPrintable(r.output));
    return r.exit_code == 0;
}

// pkcs11-tool on our module.
inline run_result pkcs11_tool(const QStringList& arguments) {
    return run_program(QStringLiteral("pkcs11-tool"),
                       QStringList{QStringLiteral("--module"), module_path()} + arguments, {},
                       true);
}

// A verb of tools/vtoken on this run's tokens, e.g. {"remove", "1"}.
inline run_result vtoken_verb(const QStringList& arguments) {
    return run_program(qEnvironmentVariable("VTOKEN"), arguments);
}

// The registrations of this process go to an NSS store in `folder` (certutil reads it), not to
// the user's: its path.
inline QString own_nss_store(const QString& folder) {
    const QString path = folder + QStringLiteral("/nssdb");
    qputenv("HALVESTA_NSSDB", path.toUtf8());
    return path;
}

// The tokens the library finds, into `indices`: the library's code.
inline int find_tokens(token_api& api, std::vector<int>& indices) {
    int found[HMGR_TOKEN_LIST_MAX];
    int count = HMGR_TOKEN_LIST_MAX;
    const int rv = api.token_find(found, &count);
    indices.assign(found, found + (rv == HMGR_OK ? count : 0));
    return rv;
}

// Token `idx` formatted as `label` with `user_pin` and the SO PIN "so-pin-2024": the library's
// code.
inline int format_token(token_api& api, int idx, const QString& label, const QString& user_pin) {
    format_page page;
    page.label = label;
    page.so_pin = QStringLiteral("so-pin-2024");
    page.user_pin = user_pin;
    const halvesta_format_settings settings = build_format_settings(page, QString());
    return api.token_format(idx, &settings);
}

}  // namespace halvesta::manager::test
