// The certificate page's widgets over the fake library: the tree as core builds it, the buttons
// enabled by core's rules as the selection changes, and the buttons and the double-click
// reaching core's actions (the viewer, export through the window's file question, a failed
// deletion, refresh). The rules and actions themselves are core's (tests/manager/core).
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "tests/manager/ui/fakes.h"
#include "tests/manager/ui/window_driver.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

class cert_page_test : public QObject {
    Q_OBJECT

    fake_token_api api;
    map_texts texts;
    recording_prompter messages;
    std::unique_ptr<token_table> tokens;
    std::unique_ptr<token_actions> actions;
    std::unique_ptr<main_window> w;
    QTemporaryDir folder;

    template <class W>
    W* find(const char* name) {
        return find_widget<W>(w.get(), name);
    }
    QTreeWidget* tree() { return find<QTreeWidget>("tvCert"); }
    bool enabled(const char* name) { return find<QPushButton>(name)->isEnabled(); }
    void click(const char* name) { click_button(w.get(), name); }
    // The certificate page of token 0, logged in, with `containers`.
    void open_page(const std::vector<QByteArray>& containers) {
        api.tokens[0].containers = containers;
        QVERIFY(w->enumerate());
        tokens->current()->state = session_state::logged_in;
        w->select(token_node(w->tv, 0)->child(2));
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
    }
    // The subject node of container `n`'s exchange certificate.
    QTreeWidgetItem* subject(int n) { return tree()->topLevelItem(n)->child(0)->child(0); }
    QDialog* viewer() { return w->findChild<QDialog*>(QStringLiteral("CertViewer")); }

private slots:
    void init() {
        api = fake_token_api{};
        api.tokens = {fake_token{}};
        texts = map_texts{};
        messages = recording_prompter{};
        tokens = std::make_unique<token_table>();
        w = std::make_unique<main_window>(api, texts, *tokens, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        actions = std::make_unique<token_actions>(api, messages, texts, *tokens);
        actions->set_provider(QStringLiteral("provider"));
        w->set_actions(actions.get(), nullptr);
    }
    void cleanup() {
        w.reset();
        actions.reset();
        tokens.reset();
    }

    void nothing_on_the_token() {
        open_page({});
        QCOMPARE(tree()->topLevelItemCount(), 1);
        QCOMPARE(tree()->topLevelItem(0)->text(0), QStringLiteral("K_Null_cont"));
        tree()->setCurrentItem(tree()->topLevelItem(0));
        QVERIFY(!enabled("AcDelCert") && !enabled("AcDel") && !enabled("AcListCert") &&
                !enabled("AcOutput"));
        QVERIFY(enabled("AcRegCert") && enabled("AcUnRegCert") && enabled("AcInputCert"));
    }

    void buttons_follow_the_selection() {
        open_page({"alpha", "beta"});
        QVERIFY(!enabled("AcListCert") && !enabled("AcDelCert"));  // nothing selected
        struct row {
            QTreeWidgetItem* node;
            bool list, del_cert, del;
        };
        const row rows[] = {{tree()->topLevelItem(1), false, true, true},
                            {tree()->topLevelItem(1)->child(0), false, false, false},
                            {subject(1), true, true, false}};
        for (const row& r : rows) {
            tree()->setCurrentItem(r.node);
            QCOMPARE(enabled("AcListCert"), r.list);
            QCOMPARE(enabled("AcOutput"), r.list);
            QCOMPARE(enabled("AcDelCert"), r.del_cert);
            QCOMPARE(enabled("AcDel"), r.del);
        }
        // Logged out (the page's button): the login page, and nothing acts on the tree.
        click("Aclogout");
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
        QVERIFY(!enabled("AcListCert") && !enabled("AcDel") && !enabled("AcInputCert"));
    }

    // The fake's certificate is not DER: the viewer shows its fields and says the rest cannot
    // be read.
    void viewer_of_bytes_that_are_no_certificate() {
        open_page({"alpha"});
        tree()->setCurrentItem(subject(0));
        click("AcListCert");
        QDialog* v = viewer();
        QVERIFY(v != nullptr);
        QVERIFY(v->isVisible());
        QCOMPARE(v->findChild<QLineEdit*>("certSubject")->text(), QStringLiteral("CN=alpha"));
        QCOMPARE(v->findChild<QPlainTextEdit*>("certText")->toPlainText(),
                 QStringLiteral("K_GetKeyCert_Error"));
        QCOMPARE(messages.shown, QStringList());
        delete v;
        // A double-click on the node opens it too; on a key or certificate node it does not.
        emit tree()->itemDoubleClicked(subject(0), 0);
        QVERIFY(viewer() != nullptr);
        delete viewer();
        tree()->setCurrentItem(tree()->topLevelItem(0)->child(0));
        emit tree()->itemDoubleClicked(tree()->topLevelItem(0)->child(0), 0);
        QVERIFY(viewer() == nullptr);
    }

    void export_through_the_file_question() {
        open_page({"alpha"});
        QString asked;
        w->set_file_chooser([&](const QString& suggested) {
            asked = suggested;
            return folder.filePath(QStringLiteral("exported"));
        });
        tree()->setCurrentItem(subject(0));
        click("AcOutput");
        QCOMPARE(asked, QStringLiteral("alpha.cer"));
        QFile file(folder.filePath(QStringLiteral("exported.cer")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("alpha"));
        QCOMPARE(messages.shown, QStringList{"OutPut_OK"});
    }

    void failed_deletion_keeps_the_tree() {
        open_page({"alpha"});
        tree()->setCurrentItem(tree()->topLevelItem(0));
        messages.answer_yes = true;
        click("AcDel");
        QCOMPARE(messages.shown,
                 (QStringList{"K_DEL_YES_NO", "K_DEL_ErrorK_ErrorCODE_Str = 0x000003FE"}));
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
        QCOMPARE(tree()->topLevelItem(0)->text(0), QStringLiteral("alphaK_Cont"));
    }

    void refresh_reads_the_token_again() {
        open_page({"alpha"});
        api.tokens[0].containers = {"alpha", "gamma"};
        const int reloads = api.reloads;
        click("Acrefresh");
        QCOMPARE(api.reloads, reloads + 1);
        QCOMPARE(tree()->topLevelItemCount(), 2);
        QCOMPARE(tree()->topLevelItem(1)->text(0), QStringLiteral("gammaK_Cont"));
    }
};

QTEST_MAIN(cert_page_test)
#include "test_cert_page.moc"
