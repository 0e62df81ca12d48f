// The import dialog's widgets follow core's rules (compact start, browse by kind, drops, radio
// buttons, the password length label, OK's checks with their message boxes), and `AcInputCert`
// in the window: the dialog with the node's container, the calls on the worker while the window
// stays responsive and the page's actions are disabled, the progress bar, then the tree rebuilt,
// the objects reloaded, the certificates registered, and a failure's message.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include "manager/core/token_table.h"
#include "manager/ui/cert_import_flow.h"
#include "manager/ui/import_dialog.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/pages/cert_page.h"
#include "tests/manager/core/cert_fake.h"
#include "tests/manager/ui/window_driver.h"

using namespace halvesta::manager;
using halvesta::manager::test::find_widget;
using halvesta::manager::testing::ca_der;
using halvesta::manager::testing::cert_token_api;
using halvesta::manager::testing::ee_der;
using halvesta::manager::testing::write_test_file;
using halvesta::manager::testing::map_text_source;
using halvesta::manager::testing::recording_prompter;

// init() builds a fresh fake API, token table and window for every test, and cleanup() tears them
// down. The window's importer gets a dialog runner and a file chooser from this class. The runner
// counts each dialog in `dialogs`, applies `fill` to it and reports acceptance from d.result().
// Because of this, tests drive the dialog's buttons from `fill` and then check what the flow did
// on the fake API.
class import_test : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Held by unique_ptr so init() can rebuild it for each test and cleanup() can destroy it after
    // the window.
    std::unique_ptr<cert_token_api> api;
    map_text_source texts;
    recording_prompter messages;
    // The window is constructed over *tokens, so cleanup() resets the window before the table.
    std::unique_ptr<token_table> tokens;
    std::unique_ptr<main_window> w;
    // Both the dialog's browse callback and the importer's file chooser return this. An empty
    // value means a cancelled browse, as the end of dialog_names_and_compact_start shows.
    QString chosen;  // what the browse seam answers
    // Only the callback given in dialog() records it; the importer's chooser ignores its filter.
    QString filter_seen;
    // Counts runner calls. Tests use it to show that a second start while busy, or a start without
    // login, opens no dialog.
    int dialogs = 0;
    // What the dialog runner does with the dialog (then it answers whether it was accepted).
    std::function<void(import_dialog&)> fill;

    // init() registers id.pfx's password and parts in api->files under its path. The file itself
    // is written empty here; it only has to exist.
    QString file(const QString& name, const QByteArray& bytes = {}) {
        return write_test_file(dir, name, bytes);
    }
    template <class W>
    W* find(const char* name) {
        return find_widget<W>(w.get(), name);
    }
    // The dialog has no parent. Its browse callback records the filter it was given and answers
    // `chosen`.
    std::unique_ptr<import_dialog> dialog(const QStringList& containers, const QString& selected) {
        return std::make_unique<import_dialog>(nullptr, *api, texts, messages, containers, selected,
                                               [this](QWidget*, const QString& filter) {
                                                   filter_seen = filter;
                                                   return chosen;
                                               });
    }
    // The certificate page of the logged-in token, "alpha" selected.
    void open_cert_page() {
        QVERIFY(w->enumerate());
        // The state is set directly on the table's current token, with no login call, so the page
        // accepts an import.
        tokens->current()->state = session_state::logged_in;
        // Child 2 of the first token node is the node that shows page_certs, as the next
        // comparison checks.
        w->select(token_node(w->tv, 0)->child(2));
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
        auto* tree = find<QTreeWidget>("tvCert");
        QVERIFY(tree->topLevelItemCount() >= 1);
        tree->setCurrentItem(tree->topLevelItem(0));
        // The page's enabling rule is the page's; here the button is simply on.
        find<QPushButton>("AcInputCert")->setEnabled(true);
    }
    // Browse to `path`, type `password`, choose a new container `name` (empty: as it is), OK.
    void fill_with(const QString& path, const QString& password, const QString& name = {}) {
        // `fill` runs later, inside the runner, after fill_with has returned. The arguments are
        // therefore copied, and `this` is captured for `chosen`.
        fill = [=, this](import_dialog& d) {
            chosen = path;
            // The browse comes first because edtpwd stays disabled until a .pfx is loaded, as
            // dialog_names_and_compact_start checks.
            QTest::mouseClick(d.btnLoad, Qt::LeftButton);
            QTest::keyClicks(d.edtpwd, password);
            if (!name.isEmpty()) {
                // rb1 is the new-container choice. Selecting it enables edtContname, and OK then
                // needs a name.
                QTest::mouseClick(d.rb1, Qt::LeftButton);
                QTest::keyClicks(d.edtContname, name);
            }
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        };
    }
    // Returns column 0 of each top-level item of tvCert. The import test joins these texts and
    // searches them for the new container.
    QStringList tree_texts() {
        QStringList out;
        auto* tree = find<QTreeWidget>("tvCert");
        for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
        return out;
    }

private slots:
    void init() {
        api = std::make_unique<cert_token_api>();
        api->add_container("alpha");
        // halves[...][0] holds half 1. crt_without_key_lands_standalone reads half 2 from index 1.
        api->halves["alpha"][0].cert = "alpha's certificate";
        api->files[dir.filePath("id.pfx").toStdString()] = {"pw", {{ee_der, 0}, {ca_der, 2}}};
        file("id.pfx");
        // Reset so that informs() holds only this test's message boxes.
        messages = recording_prompter{};
        filter_seen.clear();
        dialogs = 0;
        fill = nullptr;
        tokens = std::make_unique<token_table>();
        w = std::make_unique<main_window>(*api, texts, *tokens, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        // The runner's return value is the dialog's result. A dialog that `fill` never accepts
        // counts as cancelled.
        w->importer().set_dialog_runner([this](import_dialog& d) {
            ++dialogs;
            if (fill) fill(d);
            return d.result() == QDialog::Accepted;
        });
        w->importer().set_file_chooser([this](QWidget*, const QString&) { return chosen; });
    }
    // release() is the same call the busy test uses to let a held import go on. It runs before the
    // window is destroyed. The window then goes before the table and the fake it was built over.
    void cleanup() {
        api->release();
        w.reset();
        tokens.reset();
        api.reset();
    }

    void dialog_names_and_compact_start() {
        auto d = dialog({"alpha"}, "alpha");
        QCOMPARE(d->objectName(), QStringLiteral("TIMForm"));
        QCOMPARE(d->windowTitle(), QStringLiteral("Main_Form_btn_Import"));
        for (const char* name : {"edtpwd", "cbselectAll", "rbNone", "rb1", "edtContname",
                                 "btnRandom", "rb2", "cbContName", "rb3", "rb4"}) {
            auto* widget = d->findChild<QWidget*>(QString::fromLatin1(name));
            QVERIFY2(widget != nullptr, name);
            QVERIFY2(!widget->accessibleName().isEmpty(), name);
        }
        QCOMPARE(d->rb1->text(), QStringLiteral("Import_Form_RBtn_New"));
        QCOMPARE(d->cbselectAll->text(), QStringLiteral("P_Cert_SelectALL"));
        d->show();
        QVERIFY(d->edtFile->isVisible() && d->btnOK->isVisible() && d->btnCancel->isVisible());
        // Compact start: only the path, OK and Cancel are visible, and OK and the password stay
        // off until a file is chosen.
        QVERIFY(!d->gbContainer->isVisible() && !d->gbUsage->isVisible());
        QVERIFY(!d->btnOK->isEnabled() && !d->edtpwd->isEnabled());
        QVERIFY(d->edtFile->isReadOnly());
        QCOMPARE(d->edtContname->maxLength(), 40);
        // Browse: the filter, then the file's kind decides.
        chosen = file("n.crt");
        QTest::mouseClick(d->btnLoad, Qt::LeftButton);
        QCOMPARE(filter_seen, QStringLiteral("Cert file (*.pfx *.p12 *.p7b *.cer *.crt)"));
        QVERIFY(d->gbContainer->isVisible());
        // For a .crt the container group shows "none" as the checked choice, rb3 and rb4 are
        // disabled, and OK is enabled with no password.
        QVERIFY(d->rbNone->isVisible() && d->rbNone->isChecked());
        QVERIFY(!d->rb3->isEnabled() && !d->rb4->isEnabled());
        QVERIFY(d->btnOK->isEnabled());
        chosen = dir.filePath("id.pfx");
        QTest::mouseClick(d->btnLoad, Qt::LeftButton);
        // For a .pfx "none" is hidden, the existing-container choice rb2 becomes the default, and
        // the password field comes on.
        QVERIFY(!d->rbNone->isVisible());
        QVERIFY(d->rb2->isChecked() && d->cbContName->isEnabled() && !d->edtContname->isEnabled());
        QVERIFY(d->edtpwd->isEnabled());
        QTest::mouseClick(d->rb1, Qt::LeftButton);
        QVERIFY(d->edtContname->isEnabled() && d->btnRandom->isEnabled());
        // With rb1 and no name yet, OK is off. btnRandom fills the name field, 38 characters here,
        // and that enables OK.
        QVERIFY(!d->btnOK->isEnabled());
        QTest::mouseClick(d->btnRandom, Qt::LeftButton);
        QCOMPARE(d->edtContname->text().size(), 38);
        QVERIFY(d->btnOK->isEnabled());
        // Cancelled browse changes nothing.
        chosen.clear();
        QTest::mouseClick(d->btnLoad, Qt::LeftButton);
        QCOMPARE(d->edtFile->text(), dir.filePath("id.pfx"));
    }

    void drops_onto_the_path_field() {
        auto d = dialog({"alpha"}, "alpha");
        d->show();
        // Qt events do not take ownership of their mime data, so the test deletes it itself after
        // both events are sent.
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(file("x.crt")), QUrl::fromLocalFile(file("y.cer")),
                       QUrl::fromLocalFile(dir.filePath("missing.pfx"))});
        // As a drag does it: enter, then drop.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(d->edtFile, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(d->edtFile, &drop);
        delete mime;
        // Of the three URLs, missing.pfx does not exist. The field is expected to end up at y.cer,
        // the later of the two existing files.
        QCOMPARE(d->edtFile->text(), dir.filePath("y.cer"));
        // y.cer is not a .pfx, so the password field stays off.
        QVERIFY(!d->edtpwd->isEnabled());
        QVERIFY(!d->gbContainer->isVisible());  // the groups are as they were
        QVERIFY(d->btnOK->isEnabled());         // an existing container is chosen
        // drop_files takes the same route as a drop, without events. A .pfx turns the password
        // field on.
        d->drop_files({dir.filePath("id.pfx")});
        QVERIFY(d->edtpwd->isEnabled());
    }

    void password_length_while_focused() {
        auto d = dialog({}, {});
        d->show();
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        chosen = dir.filePath("id.pfx");
        QTest::mouseClick(d->btnLoad, Qt::LeftButton);
        // QTRY is used because focus reaches edtpwd only after the load's events are processed.
        QTRY_VERIFY(d->edtpwd->hasFocus());
        QTest::keyClicks(d->edtpwd, QStringLiteral("abcd"));
        QCOMPARE(d->lblPwdLen->text(), QStringLiteral("4"));
        d->btnRandom->setFocus();
        // The length label is cleared once focus leaves the password field.
        QTRY_COMPARE(d->lblPwdLen->text(), QString());
    }

    void ok_refusals_are_message_boxes() {
        auto d = dialog({}, {});
        chosen = dir.filePath("id.pfx");
        QTest::mouseClick(d->btnLoad, Qt::LeftButton);
        QTest::keyClicks(d->edtpwd, QStringLiteral("wrong"));
        QTest::mouseClick(d->rb1, Qt::LeftButton);
        QTest::keyClicks(d->edtContname, QStringLiteral("new"));
        // Wrong password: an I_CertPINError box appears, and the dialog stays open and unaccepted.
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
        QCOMPARE(messages.informs(), QStringList{"I_CertPINError"});
        QCOMPARE(d->result(), int(QDialog::Rejected));
        // The file is removed before the next OK so the path check fails with I_SelectCert.
        QFile::remove(dir.filePath("id.pfx"));  // the file vanishes before OK
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
        QCOMPARE(messages.informs().last(), QStringLiteral("I_SelectCert"));
        // The file is written again. Its entry in api->files is keyed by path, so "pw" is still
        // its password.
        file("id.pfx");
        d->edtpwd->clear();
        QTest::keyClicks(d->edtpwd, QStringLiteral("pw"));
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(d->request().container, QStringLiteral("new"));
        // Count 2 matches the two parts registered for id.pfx in init().
        QCOMPARE(d->request().count, 2);
    }

    void import_runs_off_the_interface_thread() {
        open_cert_page();
        fill_with(dir.filePath("id.pfx"), "pw", "fresh");
        // hold() makes the fake's import wait until release(). waiting() reports that the call has
        // been reached, so the busy state is observed in the middle of the call.
        api->hold();
        QSignalSpy done(&w->importer(), &cert_import_flow::finished);
        auto* button = find<QPushButton>("AcInputCert");
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(dialogs, 1);
        QTRY_VERIFY(api->waiting());
        // Busy: the page's actions are off, the bar moves, the action cannot start again.
        QVERIFY(w->importer().busy());
        QVERIFY(!button->isEnabled() && !find<QPushButton>("Aclogout")->isEnabled());
        QVERIFY(!find<QTreeWidget>("tvCert")->isEnabled());
        auto* bar = find<QProgressBar>("PBCert");
        QVERIFY(!bar->isHidden());
        QTRY_VERIFY(bar->value() >= 10);
        // A start while busy must open no second dialog.
        w->importer().start();
        QCOMPARE(dialogs, 1);
        api->release();
        QTRY_COMPARE(done.size(), 1);
        // The finished signal's first argument is 0 on success.
        QCOMPARE(done.at(0).at(0).toInt(), 0);
        QCOMPARE(api->imports, QStringList{"pkcs12(0,fresh,1,#0)"});
        QVERIFY(api->calls.contains("token_reload_all_objects(0)"));
        QVERIFY(api->store_adds > 0);
        QVERIFY(button->isEnabled() && find<QPushButton>("Aclogout")->isEnabled());
        QVERIFY(find<QTreeWidget>("tvCert")->isEnabled());
        QVERIFY(bar->isHidden());
        QVERIFY(tree_texts().join('|').contains("fresh"));
        QCOMPARE(messages.informs(), QStringList{});
    }

    // A result of 0 leaves api->import_results as set in init(). `calls` is 0 for rows that are
    // refused before any import call is made.
    void failures_and_refusals_data() {
        QTest::addColumn<QString>("name");  // the new container (empty: the node's)
        QTest::addColumn<int>("result");    // the import call's code
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("calls");  // import calls made
        // "alpha" already exists, so the new name is refused before any import.
        QTest::newRow("taken name") << "alpha" << 0 << "K_Cont_Name_Error" << 0;
        // With no name, the selected container "alpha" is kept. init() gave its half 0 a
        // certificate.
        QTest::newRow("taken half") << QString() << 0 << "K_spec_mode1" << 0;
        QTest::newRow("full token") << "n" << 3 << "K_OutSpace_Error" << 1;
        QTest::newRow("8 containers") << "n" << 100 << "P_ContMaxCount" << 1;
        QTest::newRow("RSA-1024") << "n" << 27377 << "P_UNservices" << 1;
        QTest::newRow("token pulled")
            << "n" << int(HMGR_E_TOKEN_REMOVED) << "K_Import_ErrorK_ErrorCODE_Str  0x000003EF" << 1;
    }
    void failures_and_refusals() {
        QFETCH(QString, name);
        QFETCH(int, result);
        QFETCH(QString, message);
        QFETCH(int, calls);
        open_cert_page();
        fill_with(dir.filePath("id.pfx"), "pw", name);
        if (result != 0) api->import_results = {result};
        QSignalSpy done(&w->importer(), &cert_import_flow::finished);
        QTest::mouseClick(find<QPushButton>("AcInputCert"), Qt::LeftButton);
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(messages.informs(), QStringList{message});
        QCOMPARE(api->imports.size(), calls);
        // On failure, nothing is reloaded and no certificate is registered.
        QVERIFY(!api->calls.contains("token_reload_all_objects(0)"));
        QCOMPARE(api->store_adds, 0);
        QVERIFY(find<QPushButton>("AcInputCert")->isEnabled());
    }

    // Edge case: a ".crt" whose key is in no container offers "none" and lands
    // stand-alone.
    void crt_without_key_lands_standalone() {
        open_cert_page();
        const QString crt = file("lonely.crt", "lonely certificate");
        // Capturing by reference holds because the runner calls `fill` during the mouse click,
        // before this function goes on.
        fill = [&](import_dialog& d) {
            chosen = crt;
            QTest::mouseClick(d.btnLoad, Qt::LeftButton);
            QVERIFY(d.rbNone->isChecked());
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        };
        QSignalSpy done(&w->importer(), &cert_import_flow::finished);
        QTest::mouseClick(find<QPushButton>("AcInputCert"), Qt::LeftButton);
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(api->imports, QStringList{"x509(0," + crt + ")"});
        QCOMPARE(api->standalone, std::vector<std::string>{"lonely certificate"});
        QCOMPARE(messages.informs(), QStringList{});
        // Its key in beta/2: that container and half are chosen, and it lands there.
        api->add_container("beta");
        const QString placed = file("placed.crt", "placed certificate");
        // key_places ties the certificate's content to container "beta" and half 2, which the
        // dialog shows as rb2 (existing) and rb4.
        api->key_places["placed certificate"] = {"beta", 2};
        fill = [&](import_dialog& d) {
            chosen = placed;
            QTest::mouseClick(d.btnLoad, Qt::LeftButton);
            QVERIFY(d.rb2->isChecked() && d.rb4->isChecked());
            QCOMPARE(d.cbContName->currentText(), QStringLiteral("beta"));
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        };
        QTest::mouseClick(find<QPushButton>("AcInputCert"), Qt::LeftButton);
        QTRY_COMPARE(done.size(), 2);
        QCOMPARE(api->imports.last(), "x509c(0,beta,2," + placed + ")");
        // Half 2 is stored at index 1 of halves["beta"].
        QCOMPARE(api->halves["beta"][1].cert, std::string("placed certificate"));
    }

    // The device controller's close_import_dialog (the token gone) closes an open dialog.
    void dialog_closed_when_the_token_goes() {
        open_cert_page();
        bool was_visible = false;
        fill = [&](import_dialog& d) {
            d.show();
            was_visible = d.isVisible();
            // close_dialog hides the shown dialog. Its result is then not Accepted, so no import
            // follows.
            w->importer().close_dialog();
            QVERIFY(!d.isVisible());
        };
        QTest::mouseClick(find<QPushButton>("AcInputCert"), Qt::LeftButton);
        QVERIFY(was_visible);
        QCOMPARE(dialogs, 1);
        QCOMPARE(api->imports, QStringList{});
        // A second call with no dialog open must have no effect.
        w->importer().close_dialog();  // none open: nothing
    }

    void nothing_without_login_or_when_cancelled() {
        QVERIFY(w->enumerate());
        w->importer().start();  // not logged in
        QCOMPARE(dialogs, 0);
        tokens->current()->state = session_state::logged_in;
        // With `fill` unset, the dialog is never accepted, so the runner reports a cancel and no
        // import call is made.
        w->importer().start();  // cancelled
        QCOMPARE(dialogs, 1);
        QCOMPARE(api->imports, QStringList{});
        QCOMPARE(messages.informs(), QStringList{});
    }
};

// QTEST_MAIN creates the application object that the window and dialogs need.
QTEST_MAIN(import_test)
#include "test_import.moc"
