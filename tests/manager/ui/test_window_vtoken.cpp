// The window driven through its widgets on a virtual token, with the real management library
// and module (inside `tools/vtoken run`, offscreen): the token found and shown, a wrong PIN and
// then the right one typed into the login page, the certificate page with the container and
// certificate a PKCS #12 file put there, the label changed from its page (the token keeps it),
// the remote unblock's challenge shown; then the user PIN changed from its page (pkcs11-tool logs
// in with it), the label seen by pkcs11-tool, wrong PINs down to a blocked PIN, unblocked with the
// SO PIN and remotely, and the token formatted from its page (a PIN action then asks for a
// re-plug). The slots run in order on the same token.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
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
#include "tests/manager/remote_response.h"
#include "tests/manager/ui/fakes.h"
#include "tests/manager/ui/vtoken_helpers.h"
#include "tests/manager/ui/window_driver.h"


using namespace halvesta::manager;
using namespace halvesta::manager::test;

namespace {

// The recorder, answering the format's question for the SO PIN with `so_pin`.
class so_pin_prompter : public recording_prompter {
public:
    QString so_pin;
    bool ask_so_pin(QString& pin) override {
        pin = so_pin;
        return !so_pin.isEmpty();
    }
};

}  // namespace

class window_vtoken_test : public QObject {
    Q_OBJECT

    mgrlib_token_api api;
    text_table texts;
    so_pin_prompter messages;
    token_table table;
    std::unique_ptr<token_actions> actions;
    std::unique_ptr<main_window> w;
    QTemporaryDir folder;

    template <class W>
    W* find(const char* name) {
        return find_widget<W>(w.get(), name);
    }
    void select_child(int child) { w->select(token_node(w->tv, 0)->child(child)); }
    void select_admin(int child) { w->select(token_node(w->tv, 0)->child(4)->child(child)); }
    // Types `text` into the empty field `name`.
    void type(const char* name, const QString& text) { type_into(w.get(), name, text); }
    void click(const char* name) { click_button(w.get(), name); }
    // The login page shown (logged out first when the token is logged in).
    void open_login_page() {
        select_child(2);
        if (w->RPC->currentIndex() == int(page_certs)) {
            click("Aclogout");
            select_child(2);
        }
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
    }
    // `pin` typed into the login page and Enter pressed: the messages shown.
    QStringList login_with(const QString& pin) {
        messages.shown.clear();
        type(halvesta::manager::fields::user_pin, pin);
        QTest::keyClick(find<QLineEdit>(halvesta::manager::fields::user_pin), Qt::Key_Return);
        return messages.shown;
    }
    QString wrong_pin_text(int tries) {
        return texts.text(u"K_PIN_Error") + u'\n' +
               texts.text(u"K_Try_Time").replace(QStringLiteral("%d"), QString::number(tries));
    }
    // Wrong PINs typed until the user PIN is blocked, each try's message checked.
    void block_the_user_pin(int tries) {
        open_login_page();
        for (int left = tries - 1; left > 0; --left)
            QCOMPARE(login_with(QStringLiteral("wrong-pin-0")), QStringList{wrong_pin_text(left)});
        QCOMPARE(login_with(QStringLiteral("wrong-pin-0")), QStringList{texts.text(u"K_Dead")});
    }
    // Logged in with `pin` through the login page, showing `expected`: the certificate page shows.
    void login_works(const QString& pin, const QStringList& expected = {}) {
        open_login_page();
        QCOMPARE(login_with(pin), expected);
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
        QVERIFY(table.current()->logged_in());
    }
    QString info_value(int row) { return find<QTreeWidget>("lv")->topLevelItem(row)->text(1); }

    // A key and its self-signed certificate made by openssl, imported into container
    // "window-container" (exchange half) from a PKCS #12 file.
    void import_certificate(int idx) {
        const QString dir = folder.path();
        const auto openssl = [&](const QStringList& arguments) {
            return test::openssl(dir, arguments);
        };
        QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                         "-out", "cert.pem", "-subj", "/CN=Window Test", "-days", "2"}));
        QVERIFY(openssl({"pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-out",
                         "id.p12", "-passout", "pass:p12-secret"}));
        int tries = 0, count = 0;
        // Fresh from the format the PIN is still the default (432): logged in all the same.
        const int login = api.token_login(idx, "user-pin-1", &tries);
        QVERIFY2(login == HMGR_OK || login == HMGR_DEFAULT_PIN, qPrintable(QString::number(login)));
        QCOMPARE(api.pkcs12_file_parse(QDir(dir).filePath("id.p12").toUtf8().constData(),
                                       "p12-secret", &count),
                 HMGR_OK);
        QCOMPARE(api.pkcs12_import_certificate(idx, "window-container", HMGR_SPEC_EXCHANGE, 0),
                 HMGR_OK);
        api.token_logout(idx);
    }

private slots:
    void initTestCase() {
        QCOMPARE(api.init_pkcs11(module_path().toUtf8().constData()), HMGR_OK);
        // A formatted token: label "window test", user PIN "user-pin-1".
        std::vector<int> indices;
        QCOMPARE(find_tokens(api, indices), HMGR_OK);
        QCOMPARE(indices.size(), std::size_t{1});
        QCOMPARE(format_token(api, indices[0], QStringLiteral("window test"),
                              QStringLiteral("user-pin-1")),
                 HMGR_OK);
        import_certificate(indices[0]);

        QTemporaryDir user;
        load_language(texts, QStringLiteral(HALVESTA_LANGUAGES_DIR), user.path());
        w = std::make_unique<main_window>(api, texts, table, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        actions = std::make_unique<token_actions>(api, messages, texts, table);
        w->set_actions(actions.get(), nullptr);
    }
    void cleanupTestCase() {
        w.reset();
        actions.reset();
        api.uninit_pkcs11();
    }
    void init() { messages.shown.clear(); }

    void token_found_and_shown() {
        QVERIFY(w->enumerate());
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("window test"));
        QCOMPARE(w->RPC->currentIndex(), int(page_info));
        QCOMPARE(info_value(0), QStringLiteral("window test"));
        QCOMPARE(info_value(5), QStringLiteral("10"));  // tries left
    }

    void login_through_the_page() {
        select_child(2);
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
        QCOMPARE(find<QLabel>("lblLoginKeyName")->text(), QStringLiteral("window test"));
        auto* pin = find<QLineEdit>("edtUPIN");
        QTest::keyClicks(pin, QStringLiteral("wrong-pin-1"));
        QTest::keyClick(pin, Qt::Key_Return);
        QCOMPARE(messages.shown.size(), 1);
        QVERIFY2(messages.shown[0].startsWith(texts.text(u"K_PIN_Error")),
                 qPrintable(messages.shown[0]));
        QVERIFY2(messages.shown[0].contains(u'9'), qPrintable(messages.shown[0]));
        QCOMPARE(w->RPC->currentIndex(), int(page_login));

        messages.shown.clear();
        pin->clear();
        QTest::keyClicks(pin, QStringLiteral("user-pin-1"));
        QTest::keyClick(pin, Qt::Key_Return);
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
        QVERIFY(table.current()->logged_in());
        QCOMPARE(pin->text(), QString());
        auto* certs = find<QTreeWidget>("tvCert");
        QCOMPARE(certs->topLevelItemCount(), 1);
        QCOMPARE(certs->topLevelItem(0)->text(0), "window-container" + texts.text(u"K_Cont"));
        QCOMPARE(certs->topLevelItem(0)->childCount(), 1);
        // openssl's self-signed certificate is a CA of its own: a root.
        QCOMPARE(certs->topLevelItem(0)->child(0)->text(0),
                 texts.text(u"K_Cert_mode1") + "(ROOT)");
        const QString subject = certs->topLevelItem(0)->child(0)->child(0)->text(0);
        QVERIFY2(subject.contains(QStringLiteral("CN=Window Test")), qPrintable(subject));
    }

    void label_through_the_page() {
        select_child(1);
        auto* label = find<QLineEdit>("edtKeyName");
        QTest::keyClicks(label, QStringLiteral("renamed token"));
        QTest::mouseClick(find<QPushButton>("AcSetKeyName"), Qt::LeftButton);
        QCOMPARE(messages.shown, QStringList{texts.text(u"K_Set_Yes")});
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("renamed token"));
        // The token keeps it: enumerated again, the tree and the list say so.
        QVERIFY(w->enumerate());
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("renamed token"));
        QCOMPARE(info_value(0), QStringLiteral("renamed token"));
        QCOMPARE(info_value(5), QStringLiteral("10"));  // the right PIN gave the tries back
    }

    void challenge_shown() {
        select_child(3);
        QTest::mouseClick(find<QPushButton>("AcRequest"), Qt::LeftButton);
        const QString challenge = find<QLineEdit>("edtChallenge")->text();
        QCOMPARE(challenge.size(), 32);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(challenge).hasMatch());
        QCOMPARE(messages.shown, QStringList());
    }

    void label_seen_by_pkcs11_tool() {
        const run_result run = pkcs11_tool({QStringLiteral("-L")});
        QCOMPARE(run.exit_code, 0);
        QVERIFY2(run.output.contains(QStringLiteral("renamed token")), qPrintable(run.output));
    }

    void user_pin_through_the_page() {
        select_child(0);
        QCOMPARE(w->RPC->currentIndex(), int(page_user_pin));
        namespace f = halvesta::manager::fields;
        type(f::old_user_pin, QStringLiteral("user-pin-1"));
        type(f::new_user_pin1, QStringLiteral("user-pin-2"));
        type(f::new_user_pin2, QStringLiteral("user-pin-2"));
        click("AcSetUserPIN");
        QCOMPARE(messages.shown, QStringList{texts.text(u"K_Set_Yes")});
        const run_result run = pkcs11_tool(
            {QStringLiteral("--login"), QStringLiteral("--pin"), QStringLiteral("user-pin-2"),
             QStringLiteral("-O")});
        QVERIFY2(run.exit_code == 0, qPrintable(run.output));
        // The old PIN is gone.
        const run_result old = pkcs11_tool(
            {QStringLiteral("--login"), QStringLiteral("--pin"), QStringLiteral("user-pin-1"),
             QStringLiteral("-O")});
        QVERIFY2(old.exit_code != 0, qPrintable(old.output));
        login_works(QStringLiteral("user-pin-2"));  // and the tries are back to ten
    }

    void wrong_pins_down_to_a_blocked_pin() {
        block_the_user_pin(10);
        // Blocked: the right PIN is refused too.
        QCOMPARE(login_with(QStringLiteral("user-pin-2")), QStringList{texts.text(u"K_Dead")});
        QVERIFY(!table.current()->logged_in());
    }

    void unblock_with_the_so_pin() {
        select_admin(2);
        QCOMPARE(w->RPC->currentIndex(), int(page_unlock));
        namespace f = halvesta::manager::fields;
        type(f::unlock_so_pin, QStringLiteral("so-pin-2024"));
        type(f::unlock_user_pin1, QStringLiteral("user-pin-3"));
        type(f::unlock_user_pin2, QStringLiteral("user-pin-3"));
        click("AcUnlock");
        QCOMPARE(messages.shown, QStringList{texts.text(u"Change_Yes")});
        // A PIN the SO set is one the user has to change: it logs in with the warning.
        login_works(QStringLiteral("user-pin-3"), {texts.text(u"K_DefaultUPINInfo")});
    }

    void remote_unblock() {
        block_the_user_pin(10);
        select_child(3);
        QCOMPARE(w->RPC->currentIndex(), int(page_remote));
        messages.shown.clear();
        click("AcRequest");
        namespace f = halvesta::manager::fields;
        const QString challenge = find<QLineEdit>(f::challenge)->text();
        QCOMPARE(challenge.size(), 32);
        type(f::response, remote_response("so-pin-2024", challenge));
        type(f::remote_user_pin1, QStringLiteral("remote-pin-1"));
        type(f::remote_user_pin2, QStringLiteral("remote-pin-1"));
        click("AcRemoteUnlock");
        QCOMPARE(messages.shown, QStringList{texts.text(u"P_UnlockOK")});
        login_works(QStringLiteral("remote-pin-1"), {texts.text(u"K_DefaultUPINInfo")});
    }

    // Last: the token is formatted and asks for a re-plug the test does not make.
    void format_through_the_page() {
        select_admin(0);
        QCOMPARE(w->RPC->currentIndex(), int(page_format));
        namespace f = halvesta::manager::fields;
        type(f::init_label, QStringLiteral("formatted"));
        type(f::init_so_pin, QStringLiteral("so-pin-2025"));
        type(f::init_user_pin, QStringLiteral("user-pin-9"));
        messages.answer_yes = true;
        messages.so_pin = QStringLiteral("so-pin-2024");
        click("AcInit");
        // Asked first (a formatted token), then done.
        QCOMPARE(messages.shown,
                 QStringList({texts.text(u"K_Init_Info") + u'\n' + texts.text(u"K_Init_try"),
                              texts.text(u"Change_Yes")}));
        QVERIFY(table.replug_pending());
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("formatted"));
        // A PIN action now asks for the token to be plugged again, and the token is not asked.
        open_login_page();
        QCOMPARE(login_with(QStringLiteral("user-pin-9")), QStringList{texts.text(u"P_Plug")});
        QVERIFY(!table.current()->logged_in());
    }
};

QTEST_MAIN(window_vtoken_test)
#include "test_window_vtoken.moc"
