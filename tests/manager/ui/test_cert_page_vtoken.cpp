// The certificate page driven through its widgets on a virtual token, with the real management
// library and module (inside `tools/vtoken run`, under Xvfb). Certificates are put on the token
// through the library itself (a PKCS #12 with an RSA-2048 key, one with a P-256 key, a root
// certificate without a key), all made by openssl; then through the window: the tree shows
// them, the buttons follow the selection, the viewer opens, export gives the bytes openssl
// made, register and unregister show in the NSS database (certutil), a refused deletion logs
// out, refresh sees what another program wrote, and certificates and containers are deleted
// (the tree and pkcs11-tool agree). The slots run in order on the same token.
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/fields.h"
#include "manager/core/format_settings.h"
#include "manager/core/mgrlib_token_api.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/lang/language_paths.h"
#include "manager/lang/text_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "tests/manager/ui/fakes.h"
#include "tests/manager/ui/vtoken_helpers.h"
#include "tests/manager/ui/window_driver.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

namespace {

constexpr const char* user_pin = "user-pin-1";

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class cert_page_vtoken_test : public QObject {
    Q_OBJECT

    mgrlib_token_api api;
    text_table texts;
    recording_prompter messages;
    token_table table;
    std::unique_ptr<token_actions> actions;
    std::unique_ptr<main_window> w;
    QTemporaryDir folder;
    QString nssdb;
    QString chosen_file;
    int idx = 0;

    QString path(const char* name) const { return QDir(folder.path()).filePath(name); }
    void openssl(const QStringList& arguments) { QVERIFY(test::openssl(folder.path(), arguments)); }
    // A key and its self-signed certificate (`subject`), as PKCS #12 (`name`.p12) and the
    // certificate as DER (`name`.der).
    void make_identity(const QString& name, const QStringList& newkey, const QString& subject) {
        // An end-entity certificate: the default configuration would make it a CA.
        QFile config(path("end-entity.cnf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            "[req]\ndistinguished_name = dn\nx509_extensions = ee\n[dn]\n"
            "[ee]\nbasicConstraints = critical,CA:FALSE\n"
            "keyUsage = critical,digitalSignature\n");
        config.close();
        openssl(QStringList{"req", "-config", "end-entity.cnf", "-x509", "-newkey"} + newkey +
                QStringList{"-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-subj",
                            subject, "-days", "30"});
        openssl({"pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-out",
                 name + ".p12", "-passout", "pass:p12-secret"});
        openssl({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
    }
    // A self-signed CA certificate without its key on the token, as DER (`name`.der).
    void make_root(const QString& name, const QString& subject) {
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                 name + ".pem", "-subj", subject, "-days", "30", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
        openssl({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
    }
    void import_p12(const char* file, const char* container, int key_spec) {
        int count = 0;
        QCOMPARE(api.pkcs12_file_parse(path(file).toUtf8().constData(), "p12-secret", &count),
                 HMGR_OK);
        QCOMPARE(api.pkcs12_import_certificate(idx, container, key_spec, 0), HMGR_OK);
    }

    template <class W>
    W* find(const char* name) {
        return find_widget<W>(w.get(), name);
    }
    QTreeWidget* tree() { return find<QTreeWidget>("tvCert"); }
    bool enabled(const char* button) { return find<QPushButton>(button)->isEnabled(); }
    void click(const char* button) { click_button(w.get(), button); }
    // The top-level node whose text starts with `start` (null: none).
    QTreeWidgetItem* top(const QString& start) {
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            if (tree()->topLevelItem(i)->text(0).startsWith(start)) return tree()->topLevelItem(i);
        return nullptr;
    }
    QStringList top_texts() {
        QStringList out;
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            out << tree()->topLevelItem(i)->text(0);
        return out;
    }
    QString container_text(const char* name) { return name + texts.text(u"K_Cont"); }
    void select(QTreeWidgetItem* item) {
        QVERIFY(item != nullptr);
        tree()->setCurrentItem(item);
    }
    // Logged in through the login page; the certificate page shown.
    void log_in() {
        if (show_certificate_page(*w)) return;
        log_in_on_login_page(*w, QString::fromLatin1(user_pin));
        messages.shown.clear();
    }
    // Another program on the token (certutil loads our module from the database's module list,
    // pkcs11-tool loads it by name) ends its sessions, and the token's log-out with them: the
    // token's login is shared. The window logs in again afterwards, as its user would.
    run_result other_program(const QString& program, const QStringList& arguments) {
        const run_result r = run_program(program, arguments, {}, true);
        click("Aclogout");
        log_in();
        return r;
    }
    QString certutil_list() {
        return other_program(QStringLiteral("certutil"), {"-L", "-d", "sql:" + nssdb}).output;
    }
    // pkcs11-tool's list of the token's objects: how many of `kind` it shows.
    int objects(const char* kind) {
        const run_result r = other_program(
            QStringLiteral("pkcs11-tool"),
            {"--module", module_path(), "--login", "--pin", QString::fromLatin1(user_pin), "-O"});
        if (r.exit_code != 0) qWarning("%s", qPrintable(r.output));
        return static_cast<int>(r.output.count(QString::fromLatin1(kind)));
    }
    // A verb of tools/vtoken on this run's tokens.
    void vtoken(const QStringList& arguments) {
        const run_result r = vtoken_verb(arguments);
        QVERIFY2(r.exit_code == 0, qPrintable(r.output));
    }
    QDialog* open_viewer() {
        const QList<QDialog*> viewers = w->findChildren<QDialog*>(QStringLiteral("CertViewer"));
        for (QDialog* v : viewers)
            if (v->isVisible()) return v;
        return nullptr;
    }
    void close_viewers() {
        for (QDialog* v : w->findChildren<QDialog*>(QStringLiteral("CertViewer"))) v->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase() {
        nssdb = own_nss_store(folder.path());
        make_identity("rsa", {"rsa:2048"}, "/CN=Page RSA/O=Quorvex");
        make_identity("ecc", {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "/CN=Page ECC");
        make_root("root", "/CN=Page Root");
        make_root("extra", "/CN=Page Extra");

        QCOMPARE(api.init_pkcs11(module_path().toUtf8().constData()), HMGR_OK);
        std::vector<int> indices;
        QCOMPARE(find_tokens(api, indices), HMGR_OK);
        QCOMPARE(indices.size(), std::size_t{1});
        idx = indices[0];
        QCOMPARE(format_token(api, idx, QStringLiteral("cert page"), QString::fromLatin1(user_pin)),
                 HMGR_OK);
        int tries = 0;
        const int login = api.token_login(idx, user_pin, &tries);
        QVERIFY2(login == HMGR_OK || login == HMGR_DEFAULT_PIN, qPrintable(QString::number(login)));
        import_p12("rsa.p12", "rsa-container", HMGR_SPEC_EXCHANGE);
        import_p12("ecc.p12", "ecc-container", HMGR_SPEC_SIGNATURE);
        QCOMPARE(api.x509_import_certificate(idx, path("root.der").toUtf8().constData()), HMGR_OK);
        api.token_logout(idx);

        QTemporaryDir user;
        load_language(texts, QStringLiteral(HALVESTA_LANGUAGES_DIR), user.path());
        w = std::make_unique<main_window>(api, texts, table, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        w->set_file_chooser([this](const QString& suggested) {
            messages.shown << QStringLiteral("file:") + suggested;
            return chosen_file;
        });
        actions = std::make_unique<token_actions>(api, messages, texts, table);
        actions->set_provider(texts.text(u"PROVIDER_NAME").trimmed());
        w->set_actions(actions.get(), nullptr);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(w->enumerate());
        log_in();
    }
    void cleanupTestCase() {
        close_viewers();
        w.reset();
        actions.reset();
        api.uninit_pkcs11();
    }
    void init() { messages.shown.clear(); }

    void tree_shows_the_token() {
        QCOMPARE(tree()->topLevelItemCount(), 3);
        QCOMPARE(top_texts().filter(texts.text(u"K_Cont")).size(), 2);
        QTreeWidgetItem* rsa = top(container_text("rsa-container"));
        QVERIFY(rsa != nullptr);
        QCOMPARE(rsa->childCount(), 1);
        QTreeWidgetItem* exchange = rsa->child(0);
        QCOMPARE(exchange->text(0), texts.text(u"K_Cert_mode1"));
        QCOMPARE(exchange->childCount(), 3);
        QVERIFY2(exchange->child(0)->text(0).contains(QStringLiteral("CN=Page RSA")),
                 qPrintable(exchange->child(0)->text(0)));
        QCOMPARE(exchange->child(1)->text(0), texts.text(u"K_RSA_Pub") + "(RSA2048)");
        QCOMPARE(exchange->child(2)->text(0), texts.text(u"K_RSA_Pri") + "(RSA2048)");
        QTreeWidgetItem* ecc = top(container_text("ecc-container"));
        QVERIFY(ecc != nullptr);
        QCOMPARE(ecc->childCount(), 1);
        QCOMPARE(ecc->child(0)->text(0), texts.text(u"K_Cert_mode2"));
        QCOMPARE(ecc->child(0)->child(1)->text(0), texts.text(u"K_RSA_Pub") + "(ECC256)");
        QCOMPARE(ecc->child(0)->child(2)->text(0), texts.text(u"K_RSA_Pri") + "(ECC256)");
        // After the containers, the certificate without a key: its subject, a root.
        QTreeWidgetItem* root = tree()->topLevelItem(2);
        QVERIFY2(root->text(0).contains(QStringLiteral("CN=Page Root")), qPrintable(root->text(0)));
        QVERIFY(root->text(0).endsWith(QStringLiteral("(ROOT)")));
    }

    void buttons_follow_the_selection() {
        QTreeWidgetItem* rsa = top(container_text("rsa-container"));
        struct row {
            QTreeWidgetItem* node;
            bool list, del_cert, del;
        };
        const row rows[] = {
            {rsa, false, true, true},                        // a container
            {rsa->child(0), false, false, false},            // its certificate node
            {rsa->child(0)->child(0), true, true, false},    // the subject: the certificate
            {rsa->child(0)->child(1), false, false, false},  // a key
            {tree()->topLevelItem(2), true, true, false},    // stand-alone
        };
        for (const row& r : rows) {
            select(r.node);
            QCOMPARE(enabled("AcListCert"), r.list);
            QCOMPARE(enabled("AcOutput"), r.list);
            QCOMPARE(enabled("AcDelCert"), r.del_cert);
            QCOMPARE(enabled("AcDel"), r.del);
            QVERIFY(enabled("AcRegCert") && enabled("AcUnRegCert") && enabled("AcInputCert"));
        }
    }

    void viewer_opens() {
        select(top(container_text("rsa-container"))->child(0)->child(0));
        click("AcListCert");
        QDialog* viewer = open_viewer();
        QVERIFY(viewer != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        QVERIFY(viewer->findChild<QLineEdit*>("certSubject")->text().contains("CN=Page RSA"));
        QCOMPARE(viewer->findChild<QLineEdit*>("certVersion")->text(), QStringLiteral("3"));
        QCOMPARE(viewer->findChild<QLineEdit*>("certKind")->text(), QStringLiteral("end entity"));
        QVERIFY(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}$")
                    .match(viewer->findChild<QLineEdit*>("certValidTo")->text())
                    .hasMatch());
        const QString text = viewer->findChild<QPlainTextEdit*>("certText")->toPlainText();
        QVERIFY2(text.contains(QStringLiteral("Public-Key: (2048 bit)")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("CN = Page RSA")));
        close_viewers();
        // A double-click on the stand-alone root opens it too.
        QTreeWidgetItem* root = tree()->topLevelItem(2);
        select(root);
        emit tree()->itemDoubleClicked(root, 0);
        viewer = open_viewer();
        QVERIFY(viewer != nullptr);
        QCOMPARE(viewer->findChild<QLineEdit*>("certKind")->text(), QStringLiteral("root"));
        QCOMPARE(viewer->findChild<QLineEdit*>("certIssuer")->text(),
                 viewer->findChild<QLineEdit*>("certSubject")->text());
        close_viewers();
        QCOMPARE(messages.shown, QStringList());
    }

    void export_gives_the_same_bytes() {
        select(top(container_text("ecc-container"))->child(0)->child(0));
        chosen_file = path("ecc-export");  // no suffix: ".cer" is added
        click("AcOutput");
        QCOMPARE(messages.shown, (QStringList{"file:Page ECC.cer", texts.text(u"OutPut_OK")}));
        QCOMPARE(file_bytes(path("ecc-export.cer")), file_bytes(path("ecc.der")));
        messages.shown.clear();
        select(tree()->topLevelItem(2));
        chosen_file = path("root-export.cer");
        click("AcOutput");
        QCOMPARE(messages.shown.last(), texts.text(u"OutPut_OK"));
        QCOMPARE(file_bytes(path("root-export.cer")), file_bytes(path("root.der")));
        QVERIFY(!file_bytes(path("root.der")).isEmpty());
    }

    // The token pulled: a deletion says why it failed (with the code), and once the token is
    // back (found again, logged in again) it holds what it held.
    void pulled_token_says_so() {
        const QStringList before = top_texts();
        vtoken({"remove", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(api.token_reload_all_objects(idx) != HMGR_OK, 20000);
        messages.answer_yes = true;
        select(top(container_text("ecc-container")));
        click("AcDel");
        QCOMPARE(messages.shown.size(), 2);
        QVERIFY2(messages.shown[1].startsWith(texts.text(u"K_DEL_Error") +
                                              texts.text(u"K_ErrorCODE_Str") + " = 0x"),
                 qPrintable(messages.shown[1]));
        // Whatever the library still holds, the page's other actions end in a message or work.
        select(top(container_text("rsa-container"))->child(0)->child(0));
        chosen_file = path("pulled.cer");
        click("AcOutput");
        QVERIFY(!QFile::exists(chosen_file) ||
                file_bytes(chosen_file) == file_bytes(path("rsa.der")));
        click("Acrefresh");
        close_viewers();

        vtoken({"insert", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(w->enumerate(), 20000);
        idx = table.current()->index;
        log_in();
        QCOMPARE(top_texts(), before);
    }

    void register_and_unregister() {
        const QString provider = texts.text(u"PROVIDER_NAME").trimmed();
        click("AcRegCert");
        QCOMPARE(messages.shown, QStringList{texts.text(u"Change_Yes")});
        QString listing = certutil_list();
        QVERIFY2(listing.contains(provider + " - rsa-container - 1"), qPrintable(listing));
        QVERIFY2(listing.contains(provider + " - ecc-container - 2"), qPrintable(listing));
        QVERIFY2(listing.contains(QRegularExpression("Halvesta CA - Page Root .*CT,C,C")),
                 qPrintable(listing));
        messages.shown.clear();
        click("AcUnRegCert");
        QCOMPARE(messages.shown, QStringList{texts.text(u"Change_Yes")});
        listing = certutil_list();
        QVERIFY2(!listing.contains(provider + " - "), qPrintable(listing));
        QVERIFY2(listing.contains("Halvesta CA - Page Root"), qPrintable(listing));  // CAs stay
    }

    void refused_deletion_logs_out() {
        // Another program logged the token out behind the window's back: the token refuses.
        api.token_logout(idx);
        select(top(container_text("ecc-container")));
        messages.answer_yes = true;
        click("AcDel");
        QCOMPARE(messages.shown,
                 (QStringList{texts.text(u"K_DEL_YES_NO"), texts.text(u"P_Power_null")}));
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
        QVERIFY(!table.current()->logged_in());
        log_in();
        QVERIFY(top(container_text("ecc-container")) != nullptr);  // nothing deleted
    }

    void refresh_reads_the_token_again() {
        // Another program adds a certificate; the page shows it after a refresh.
        QCOMPARE(api.x509_import_certificate(idx, path("extra.der").toUtf8().constData()), HMGR_OK);
        QVERIFY(top(QStringLiteral("CN=Page Extra")) == nullptr);
        click("Acrefresh");
        QVERIFY(top(QStringLiteral("CN=Page Extra")) != nullptr);
        QCOMPARE(tree()->topLevelItemCount(), 4);
        QCOMPARE(messages.shown, QStringList());
    }

    void delete_a_certificate() {
        QCOMPARE(objects("Certificate Object"), 4);
        QCOMPARE(objects("Private Key Object"), 2);
        select(top(container_text("ecc-container"))->child(0)->child(0));
        messages.answer_yes = true;
        click("AcDelCert");
        QCOMPARE(messages.shown, QStringList{texts.text(u"K_DEL_YES_NO")});
        // The container stays with its keys, without a certificate node.
        QTreeWidgetItem* ecc = top(container_text("ecc-container"));
        QVERIFY(ecc != nullptr);
        QCOMPARE(ecc->childCount(), 0);
        QCOMPARE(objects("Certificate Object"), 3);
        QCOMPARE(objects("Private Key Object"), 2);
        // The remaining certificates were registered again.
        const QString listing = certutil_list();
        QVERIFY2(listing.contains(texts.text(u"PROVIDER_NAME").trimmed() + " - rsa-container - 1"),
                 qPrintable(listing));
        QVERIFY2(!listing.contains("ecc-container"), qPrintable(listing));
    }

    void delete_a_container() {
        select(top(container_text("rsa-container")));
        messages.answer_yes = true;
        click("AcDel");
        QCOMPARE(messages.shown, QStringList{texts.text(u"K_DEL_YES_NO")});
        QVERIFY2(top(container_text("rsa-container")) == nullptr,
                 qPrintable(top_texts().join('|')));
        QCOMPARE(objects("Certificate Object"), 2);
        QCOMPARE(objects("Private Key Object"), 1);
        QVERIFY(!certutil_list().contains("rsa-container"));
        // Declined: nothing happens.
        messages.shown.clear();
        messages.answer_yes = false;
        select(top(container_text("ecc-container")));
        click("AcDelCert");  // a container node: deletes the container
        QCOMPARE(messages.shown, QStringList{texts.text(u"K_DEL_YES_NO")});
        QVERIFY(top(container_text("ecc-container")) != nullptr);
    }

    void delete_everything_leaves_k_null_cont() {
        messages.answer_yes = true;
        select(top(container_text("ecc-container")));
        click("AcDelCert");
        // The two stand-alone certificates, one after the other.
        for (int round = 0; round < 2; ++round) {
            QTreeWidgetItem* alone = top(QStringLiteral("CN=Page"));
            QVERIFY(alone != nullptr);
            const QString text = alone->text(0);
            select(alone);
            QVERIFY(enabled("AcDelCert"));
            click("AcDelCert");  // the tree is rebuilt: `alone` is gone
            QVERIFY2(top(text) == nullptr,
                     qPrintable(messages.shown.join('|') + " / " + top_texts().join('|')));
        }
        QCOMPARE(top_texts(), QStringList{texts.text(u"K_Null_cont")});
        select(tree()->topLevelItem(0));
        QVERIFY(!enabled("AcDelCert") && !enabled("AcDel") && !enabled("AcListCert"));
        QCOMPARE(objects("Certificate Object"), 0);
        QCOMPARE(objects("Private Key Object"), 0);
        QCOMPARE(messages.shown.filter(texts.text(u"K_DEL_Error")), QStringList());
    }
};

QTEST_MAIN(cert_page_vtoken_test)
#include "test_cert_page_vtoken.moc"
