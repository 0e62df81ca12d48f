// `AcInputCert` end to end: the window (under Xvfb) with the real management library and module
// on a virtual token (inside `tools/vtoken run`). PKCS #12 files made by `openssl pkcs12
// -export` (RSA-2048 and P-256) imported into new containers through the dialog (and registered
// in an NSS store of the test's own), then their keys
// sign through the module (pkcs11-tool) and OpenSSL verifies with the certificate; a chain .p7b
// (its CA and root in containers named from the certificates); a .crt whose key is in a
// container goes back there, one whose key is nowhere stands alone; the same .pfx twice is
// refused before anything is written; bad input (wrong password, an empty .p7b, a .cer that is
// none, a file that vanishes before OK, a ninth container); and the token pulled in the middle of
// imports at shifted moments: the window stays usable and the token holds a whole import or none.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "manager/core/cert_import.h"
#include "manager/core/format_settings.h"
#include "manager/core/mgrlib_token_api.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_certs.h"
#include "manager/core/token_table.h"
#include "manager/lang/language_paths.h"
#include "manager/lang/text_table.h"
#include "manager/ui/cert_import_flow.h"
#include "manager/ui/import_dialog.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "tests/manager/ui/fakes.h"
#include "tests/manager/ui/vtoken_helpers.h"
#include "tests/manager/ui/window_driver.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

namespace {

const QString user_pin = QStringLiteral("user-pin-1");
const QString p12_password = QStringLiteral("p12-secret");

// CKA_ID of the key in `key_pem`: SHA-1 of the RSA modulus or of the EC point, hexadecimal.
QString key_id(const QString& key_pem) {
    FILE* f = std::fopen(QFile::encodeName(key_pem).constData(), "r");
    if (f == nullptr) return {};
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr) return {};
    QByteArray bytes;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        bytes.resize(BN_num_bytes(n));
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(n);
    } else {
        unsigned char point[133];
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        bytes = QByteArray(reinterpret_cast<const char*>(point), static_cast<qsizetype>(length));
    }
    EVP_PKEY_free(key);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.constData()),
         static_cast<size_t>(bytes.size()), digest);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

}  // namespace

class import_vtoken_test : public QObject {
    Q_OBJECT

    mgrlib_token_api api;
    text_table texts;
    recording_prompter messages;
    token_table table;
    std::unique_ptr<token_actions> actions;
    std::unique_ptr<main_window> w;
    QTemporaryDir dir;
    // What the dialog runner does: browse to `path`, type `password`, the container (`fresh`
    // name, else as proposed), then OK (the dialog's own checks may refuse).
    struct answer {
        QString path;
        QString password;
        QString fresh;
        bool all = false;
        bool vanish = false;  // the file is removed before OK
    };
    answer next;
    int dialogs = 0;
    bool accepted = false;  // the last dialog's answer

    QString file(const QString& name) const { return QDir(dir.path()).filePath(name); }
    template <class W>
    W* find(const char* name) {
        return find_widget<W>(w.get(), name);
    }
    // Logged in through the login page; the certificate page shown.
    void login() {
        if (show_certificate_page(*w)) return;
        log_in_on_login_page(*w, user_pin);
        find<QPushButton>("AcInputCert")->setEnabled(true);  // the page's rule enables it then
    }
    // One import through the window: the messages shown and the finished code.
    std::pair<QStringList, int> import(const answer& a) {
        messages.shown.clear();
        next = a;
        QSignalSpy done(&w->importer(), &cert_import_flow::finished);
        const int before = dialogs;
        QTest::mouseClick(find<QPushButton>("AcInputCert"), Qt::LeftButton);
        if (dialogs == before) return {{"(no dialog)"}, -2};
        // A refusal in the dialog ends without `finished`.
        if (!accepted) return {messages.shown, -3};
        if (done.isEmpty() && !done.wait(60000)) return {messages.shown, -4};
        return {messages.shown, done.at(0).at(0).toInt()};
    }
    QStringList containers() { return container_names(api, table.current()->index); }
    bool half_whole(const QString& container, int key_spec) {
        int bits = 0, type = 0;
        return container_cert(api, table.current()->index, container, key_spec).code == HMGR_OK &&
               api.container_get_prikey(table.current()->index, container.toUtf8().constData(),
                                        key_spec, &bits, &type) == HMGR_OK;
    }
    QString message(const char* key) { return texts.text(QString::fromLatin1(key)); }

    // A key (RSA-2048 or P-256) with its self-signed certificate: NAME.key, NAME.pem, NAME.crt
    // (DER) and NAME.p12.
    bool identity(const QString& name, bool ec) {
        QStringList key = ec ? QStringList{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}
                             : QStringList{"-newkey", "rsa:2048"};
        return openssl(dir.path(),
                       QStringList{"req", "-x509"} + key +
                           QStringList{"-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                                       "-subj", "/CN=Import " + name, "-days", "2"}) &&
               openssl(dir.path(),
                       {"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".crt"}) &&
               openssl(dir.path(),
                       {"pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-out",
                        name + ".p12", "-passout", "pass:" + p12_password});
    }
    // The key's signature through the module, verified by OpenSSL with the certificate.
    void signs(const QString& name, const QString& mechanism) {
        QFile data(file("data.bin"));
        QVERIFY(data.open(QIODevice::WriteOnly));
        data.write(QByteArray(100, 'd'));
        data.close();
        QStringList args{"--module", module_path(),      "--login", "--pin",
                         user_pin,   "--sign",           "--id",    key_id(file(name + ".key")),
                         "-m",       mechanism,          "-i",      file("data.bin"),
                         "-o",       file(name + ".sig")};
        if (mechanism.startsWith("ECDSA"))
            args << "--signature-format"
                 << "openssl";
        const run_result sign = run_program(QStringLiteral("pkcs11-tool"), args, {}, true);
        QVERIFY2(sign.exit_code == 0, qPrintable(sign.output));
        QVERIFY(openssl(dir.path(), {"x509", "-in", name + ".pem", "-pubkey", "-noout", "-out",
                                     name + ".pub"}));
        const run_result verify =
            run_program(QStringLiteral("openssl"), {"dgst", "-sha256", "-verify", file(name + ".pub"),
                                            "-signature", file(name + ".sig"), file("data.bin")});
        QVERIFY2(verify.output.contains("Verified OK"), qPrintable(verify.output));
    }

private slots:
    void initTestCase() {
        // The registration after each import writes this store, not the user's.
        own_nss_store(dir.path());
        QVERIFY(identity("rsa", false));
        QVERIFY(identity("p256", true));
        QVERIFY(identity("lonely", false));
        QVERIFY(identity("pulled", false));
        // A root and a CA signed by it, as a .p7b.
        QFile ext(file("ext.cnf"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        ext.close();
        QVERIFY(
            openssl(dir.path(), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                 "root.key", "-out", "root.pem", "-subj", "/CN=Import Root",
                                 "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE"}));
        QVERIFY(openssl(dir.path(), {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                                     "-out", "ca.csr", "-subj", "/CN=Import CA"}));
        QVERIFY(openssl(dir.path(), {"x509", "-req", "-in", "ca.csr", "-CA", "root.pem", "-CAkey",
                                     "root.key", "-set_serial", "2", "-days", "2", "-extfile",
                                     "ext.cnf", "-extensions", "ca", "-out", "ca.pem"}));
        QVERIFY(openssl(dir.path(), {"crl2pkcs7", "-nocrl", "-certfile", "ca.pem", "-certfile",
                                     "root.pem", "-outform", "DER", "-out", "chain.p7b"}));
        QVERIFY(openssl(dir.path(), {"crl2pkcs7", "-nocrl", "-out", "empty.p7b"}));
        QFile junk(file("junk.cer"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("this is no certificate\n");
        junk.close();

        QCOMPARE(api.init_pkcs11(module_path().toUtf8().constData()), HMGR_OK);
        std::vector<int> indices;
        QCOMPARE(find_tokens(api, indices), HMGR_OK);
        QCOMPARE(indices.size(), std::size_t{1});
        QCOMPARE(format_token(api, indices[0], QStringLiteral("import test"), user_pin), HMGR_OK);

        QTemporaryDir user;
        load_language(texts, QStringLiteral(HALVESTA_LANGUAGES_DIR), user.path());
        w = std::make_unique<main_window>(api, texts, table, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        actions = std::make_unique<token_actions>(api, messages, texts, table);
        w->set_actions(actions.get(), nullptr);
        w->show();
        w->importer().set_file_chooser([this](QWidget*, const QString&) { return next.path; });
        w->importer().set_dialog_runner([this](import_dialog& d) {
            ++dialogs;
            QTest::mouseClick(d.btnLoad, Qt::LeftButton);
            if (d.edtpwd->isEnabled()) QTest::keyClicks(d.edtpwd, next.password);
            if (!next.fresh.isEmpty()) {
                QTest::mouseClick(d.rb1, Qt::LeftButton);
                d.edtContname->clear();
                QTest::keyClicks(d.edtContname, next.fresh);
            }
            if (next.all) d.cbselectAll->setChecked(true);
            if (next.vanish) QFile::remove(next.path);
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
            accepted = d.result() == QDialog::Accepted;
            return accepted;
        });
        QVERIFY(w->enumerate());
        login();
    }
    void cleanupTestCase() {
        w.reset();
        actions.reset();
        api.uninit_pkcs11();
    }

    void pkcs12_into_new_containers() {
        for (const char* name : {"rsa", "p256"}) {
            const QString container = QStringLiteral("c-%1").arg(QLatin1String(name));
            const auto [shown, code] =
                import({file(QLatin1String(name) + ".p12"), p12_password, container});
            QCOMPARE(code, 0);
            QCOMPARE(shown, QStringList{});
            QVERIFY(containers().contains(container));
            QVERIFY(half_whole(container, HMGR_SPEC_EXCHANGE));
            // The rebuilt tree shows it.
            auto* tree = find<QTreeWidget>("tvCert");
            bool listed = false;
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                listed = listed || tree->topLevelItem(i)->text(0).contains(container);
            QVERIFY2(listed, name);
        }
        // Registered once afterwards: the store lists both certificates.
        const run_result store =
            run_program(QStringLiteral("certutil"), {"-d", "sql:" + file("nssdb"), "-L"});
        QVERIFY2(store.output.contains("Import rsa") && store.output.contains("Import p256"),
                 qPrintable(store.output));
    }

    void same_pfx_twice_is_refused() {
        const QStringList before = containers();
        const auto [shown, code] = import({file("rsa.p12"), p12_password, "c-again"});
        QCOMPARE(code, -1);
        QCOMPARE(shown, QStringList{already_there_message(texts, "c-rsa", HMGR_SPEC_EXCHANGE)});
        QCOMPARE(containers(), before);
    }

    void bad_input_is_told_and_changes_nothing() {
        const QStringList before = containers();
        struct row {
            answer a;
            QString message;
        };
        const row rows[] = {
            {{file("p256.p12"), "wrong password", "c-bad"}, message("I_CertPINError")},
            {{file("empty.p7b"), {}, {}}, message("I_CertFileError")},
            {{file("junk.cer"), {}, {}}, message("I_ImportCer_Nullkey")},
            {{file("gone.p12"), p12_password, "c-gone", false, true}, message("I_SelectCert")},
        };
        QFile::copy(file("p256.p12"), file("gone.p12"));
        for (const row& r : rows) {
            const auto [shown, code] = import(r.a);
            QVERIFY2(!shown.isEmpty(), qPrintable(r.a.path));
            QCOMPARE(shown.first(), r.message);
            QCOMPARE(containers(), before);
        }
        QVERIFY(find<QPushButton>("AcInputCert")->isEnabled());
    }

    void chain_p7b_into_containers_of_its_own() {
        const auto [shown, code] = import({file("chain.p7b"), {}, {}, true});
        QCOMPARE(shown, QStringList{});
        QCOMPARE(code, 0);
        QFile ca(file("ca.pem")), root(file("root.pem"));
        QVERIFY(ca.open(QIODevice::ReadOnly) && root.open(QIODevice::ReadOnly));
        const auto der = [](QFile& pem) {
            const QString text = QString::fromLatin1(pem.readAll());
            const QString body = text.section("-----", 2, 2);
            return QByteArray::fromBase64(body.toLatin1());
        };
        const QString ca_name = chain_container_name(der(ca), HMGR_CERT_CA);
        const QString root_name = chain_container_name(der(root), HMGR_CERT_ROOT);
        QVERIFY2(containers().contains(ca_name), qPrintable(containers().join(',')));
        QVERIFY(containers().contains(root_name));
        QCOMPARE(container_cert(api, 0, ca_name, HMGR_SPEC_SIGNATURE).code, HMGR_OK);
        // Again: refused, nothing doubled.
        const QStringList before = containers();
        const auto [again, again_code] = import({file("chain.p7b"), {}, {}, true});
        QCOMPARE(again_code, -1);
        QCOMPARE(again, QStringList{already_there_message(texts, ca_name, HMGR_SPEC_SIGNATURE)});
        QCOMPARE(containers(), before);
    }

    void crt_back_to_its_key_or_standalone() {
        QCOMPARE(api.container_delete_cert(0, "c-rsa", HMGR_SPEC_EXCHANGE), HMGR_OK);
        QCOMPARE(container_cert(api, 0, "c-rsa", HMGR_SPEC_EXCHANGE).code, HMGR_E_NO_CERTIFICATE);
        // Its key is in c-rsa: preselected there, and it lands there.
        auto [shown, code] = import({file("rsa.crt"), {}, {}});
        QCOMPARE(shown, QStringList{});
        QCOMPARE(code, 0);
        QVERIFY(half_whole("c-rsa", HMGR_SPEC_EXCHANGE));
        // A key nowhere: "none", stand-alone.
        int before = 0;
        QCOMPARE(api.token_find_standalone_certs(0, &before), HMGR_OK);
        std::tie(shown, code) = import({file("lonely.crt"), {}, {}});
        QCOMPARE(shown, QStringList{});
        QCOMPARE(code, 0);
        int after = 0;
        QCOMPARE(api.token_find_standalone_certs(0, &after), HMGR_OK);
        QCOMPARE(after, before + 1);
    }

    // The token pulled at shifted moments of an RSA-2048 import: the window stays usable; after
    // it comes back the container is whole or absent.
    void token_pulled_mid_import() {
        const QString vtoken = qEnvironmentVariable("VTOKEN");
        QVERIFY(!vtoken.isEmpty());
        int whole = 0, absent = 0;
        for (const int delay_ms : {0, 15, 40, 80, 150}) {
            const QString container = QStringLiteral("pulled-%1").arg(delay_ms);
            const QStringList held = containers();
            messages.shown.clear();
            next = {file("pulled.p12"), p12_password, container};
            QSignalSpy done(&w->importer(), &cert_import_flow::finished);
            QTest::mouseClick(find<QPushButton>("AcInputCert"), Qt::LeftButton);
            QTest::qWait(delay_ms);
            QProcess kill;
            kill.start(vtoken, {"kill-token", "1"});
            // The window's loop runs while the verb and the import go on.
            QTRY_VERIFY_WITH_TIMEOUT(kill.state() == QProcess::NotRunning, 60000);
            QVERIFY2(kill.exitStatus() == QProcess::NormalExit && kill.exitCode() == 0,
                     kill.readAllStandardError().constData());
            QVERIFY(!done.isEmpty() || done.wait(60000));
            QVERIFY(!w->importer().busy());
            QVERIFY(find<QPushButton>("AcInputCert")->isEnabled());
            QCOMPARE(run_program(vtoken, {"insert", "1"}).exit_code, 0);
            // Found again and logged in through the window: the clean-up of the cut import runs.
            QTRY_VERIFY_WITH_TIMEOUT(w->enumerate(), 20000);
            login();
            if (containers().contains(container)) {
                QVERIFY2(half_whole(container, HMGR_SPEC_EXCHANGE), qPrintable(container));
                ++whole;
                QCOMPARE(api.container_delete(0, container.toUtf8().constData()), HMGR_OK);
            } else {
                ++absent;
            }
            for (const QString& name : held) QVERIFY(containers().contains(name));  // kept
        }
        qInfo("pulled imports: %d whole, %d absent", whole, absent);
    }

    // Eight containers: a ninth is refused with its message, nothing changes; the window stays
    // usable.
    void full_token() {
        QStringList made;
        for (int i = 0; containers().size() < HMGR_CONTAINER_MAX; ++i) {
            const QString name = QStringLiteral("filler-%1").arg(i);
            QCOMPARE(api.container_create_new(0, name.toUtf8().constData()), HMGR_OK);
            made << name;
        }
        const QStringList before = containers();
        QVERIFY(identity("ninth", true));
        const auto [full, full_code] = import({file("ninth.p12"), p12_password, "c-ninth"});
        QCOMPARE(full_code, HMGR_CONTAINERS_FULL);
        QCOMPARE(full, QStringList{message("P_ContMaxCount")});
        QCOMPARE(containers(), before);
        QVERIFY(find<QPushButton>("AcInputCert")->isEnabled());
        for (const QString& name : made)
            QCOMPARE(api.container_delete(0, name.toUtf8().constData()), HMGR_OK);
    }

    // Last: pkcs11-tool's login ends the library's.
    void imported_keys_sign() {
        signs("rsa", "SHA256-RSA-PKCS");
        signs("p256", "ECDSA-SHA256");
    }
};

QTEST_MAIN(import_vtoken_test)
#include "test_import_vtoken.moc"
