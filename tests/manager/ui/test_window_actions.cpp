// The window's buttons and Enter keys reach core's actions, each button follows its enabling
// rule, and what an action returns is applied: fields emptied, the page shown, the tree built
// again, the challenge shown. The rules themselves are core's (tests/manager/core).
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/init_config_file.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "tests/manager/ui/fakes.h"
#include "tests/manager/ui/window_driver.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

// Each slot drives a fresh window over a fake token with one container, "alpha", through widgets
// found by object name, then checks the fake's counters and the messages that were shown.
class window_actions_test : public QObject {
    Q_OBJECT

    fake_token_api api;
    // Messages are compared against bare keys such as K_Set_Yes, so each expected string below is
    // a key as it stands.
    map_texts texts;
    // Records every message shown, in order; a slot compares the whole list, so an extra message
    // fails the check.
    recording_prompter messages;
    std::unique_ptr<token_table> tokens;  // new per test: flags such as re-plug start clear
    // Built after the window so that `set_actions` can hand it over; it refers to the same
    // `tokens` table the window was given.
    std::unique_ptr<token_actions> actions;
    std::unique_ptr<main_window> w;

    // Looks a widget up by object name under the current window, so `w` must already be built.
    template <class W>
    W* find(const char* name) {
        return find_widget<W>(w.get(), name);
    }
    // The node of token 0 at `child` (-1: the token itself), `grandchild` below it.
    void select(int child, int grandchild = -1) {
        QTreeWidgetItem* item = token_node(w->tv, 0);
        if (child >= 0) item = item->child(child);
        if (grandchild >= 0) item = item->child(grandchild);
        w->select(item);
    }

private slots:
    // Runs before every slot, so no slot sees the fake's counters, messages or table flags left by
    // another one.
    void init() {
        api = fake_token_api{};
        api.tokens = {fake_token{}};
        api.tokens[0].containers = {"alpha"};
        texts = map_texts{};
        messages = recording_prompter{};
        tokens = std::make_unique<token_table>();
        // The window holds on to `api`, `texts` and `*tokens`, which is why `cleanup` resets the
        // window before the table.
        w = std::make_unique<main_window>(api, texts, *tokens, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        actions = std::make_unique<token_actions>(api, messages, texts, *tokens);
        w->set_actions(actions.get(), nullptr);
    }
    // Tears down in reverse order of dependency: the window uses the actions, and both use the
    // table.
    void cleanup() {
        w.reset();
        actions.reset();
        tokens.reset();
    }

    void login_by_enter_shows_certificates() {
        QVERIFY(w->enumerate());
        select(2);
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
        auto* pin = find<QLineEdit>("edtUPIN");
        // Shorter than the token's minimum (8): the button stays off and Enter does nothing.
        QTest::keyClicks(pin, QStringLiteral("user-pi"));
        QVERIFY(!find<QPushButton>("AcLogin")->isEnabled());
        QTest::keyClick(pin, Qt::Key_Return);
        QCOMPARE(api.logins, 0);
        // Appending three characters gives "user-pin-1", ten characters, which passes the minimum
        // of 8 and turns the button on.
        QTest::keyClicks(pin, QStringLiteral("n-1"));
        QVERIFY(find<QPushButton>("AcLogin")->isEnabled());
        QTest::keyClick(pin, Qt::Key_Return);
        QCOMPARE(api.logins, 1);
        QCOMPARE(messages.shown, QStringList());
        // A successful login empties the PIN field, moves to the certificate page and fills the
        // tree from the container.
        QCOMPARE(pin->text(), QString());
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
        QVERIFY(tokens->current()->logged_in());
        QCOMPARE(find<QTreeWidget>("tvCert")->topLevelItemCount(), 1);
        // Log out: the login page again.
        QTest::mouseClick(find<QPushButton>("Aclogout"), Qt::LeftButton);
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
        QVERIFY(!tokens->current()->logged_in());
    }

    void wrong_pin_stays_on_login() {
        QVERIFY(w->enumerate());
        select(2);
        auto* pin = find<QLineEdit>("edtUPIN");
        QTest::keyClicks(pin, QStringLiteral("wrong-pin"));
        QTest::mouseClick(find<QPushButton>("AcLogin"), Qt::LeftButton);
        // One message, starting with the PIN error key; any further text after it is not checked
        // here.
        QCOMPARE(messages.shown.size(), 1);
        QVERIFY(messages.shown[0].startsWith(QStringLiteral("K_PIN_Error")));
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
    }

    void label_needs_login() {
        QVERIFY(w->enumerate());
        select(1);
        // The button starts off while the field is empty.
        QVERIFY(!find<QPushButton>("AcSetKeyName")->isEnabled());
        QTest::keyClicks(find<QLineEdit>("edtKeyName"), QStringLiteral("new name"));
        // With text typed the button acts, but core refuses because nobody is logged in: one
        // message, and no label reaches the fake.
        QTest::mouseClick(find<QPushButton>("AcSetKeyName"), Qt::LeftButton);
        QCOMPARE(messages.shown, QStringList{QStringLiteral("P_Power_null")});
        QCOMPARE(api.last_label, QByteArray());
    }

    void label_renames_the_node() {
        QVERIFY(w->enumerate());
        // Setting the state directly skips a login, so the fake's login counter is not touched.
        tokens->current()->state = session_state::logged_in;
        select(1);
        // The surrounding spaces are trimmed before the label is written: the fake gets "renamed",
        // and the tree node shows the same.
        QTest::keyClicks(find<QLineEdit>("edtKeyName"), QStringLiteral("  renamed  "));
        QTest::mouseClick(find<QPushButton>("AcSetKeyName"), Qt::LeftButton);
        QCOMPARE(messages.shown, QStringList{QStringLiteral("K_Set_Yes")});
        QCOMPARE(api.last_label, QByteArray("renamed"));
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("renamed"));
    }

    void challenge_is_shown() {
        QVERIFY(w->enumerate());
        select(3);
        QCOMPARE(w->RPC->currentIndex(), int(page_remote));
        QTest::mouseClick(find<QPushButton>("AcRequest"), Qt::LeftButton);
        // The challenge from the fake api is shown as upper-case hex text.
        QCOMPARE(find<QLineEdit>("edtChallenge")->text(),
                 QStringLiteral("000102030405060708090A0B0C0D0E0F"));
        // Both new PINs need 6 characters before the unblock button acts.
        QVERIFY(!find<QPushButton>("AcRemoteUnlock")->isEnabled());
        QTest::keyClicks(find<QLineEdit>("edtRemoteUPin1"), QStringLiteral("123456"));
        QVERIFY(!find<QPushButton>("AcRemoteUnlock")->isEnabled());
        QTest::keyClicks(find<QLineEdit>("edtRemoteUPin2"), QStringLiteral("123456"));
        QVERIFY(find<QPushButton>("AcRemoteUnlock")->isEnabled());
    }

    void format_rebuilds_and_asks_for_replug() {
        // With the initialised entry at zero, the only message expected is the success one.
        api.tokens[0].info[HMGR_INFO_INITIALISED] = 0;
        QVERIFY(w->enumerate());
        select(4, 0);
        QCOMPARE(w->RPC->currentIndex(), int(page_format));
        // The built-in defaults (no "Initconfig.ini").
        QCOMPARE(find<QLineEdit>("edtInitLabel")->text(), QStringLiteral("Halvesta"));
        find<QLineEdit>("edtInitLabel")->setText(QStringLiteral("formatted"));
        find<QLineEdit>("edtInitSOPin")->setText(QStringLiteral("so-pin-2024"));
        find<QLineEdit>("edtInitUPin")->setText(QStringLiteral("user-pin-1"));
        QTest::mouseClick(find<QPushButton>("AcInit"), Qt::LeftButton);
        QCOMPARE(messages.shown, QStringList{QStringLiteral("Change_Yes")});
        QCOMPARE(api.formats, 1);
        // Enumerated again: the tree is new, the first token's information shown.
        QCOMPARE(w->RPC->currentIndex(), int(page_info));
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("formatted"));
        // Until the token is unplugged, PIN actions ask for it.
        messages.shown.clear();
        select(2);
        QTest::keyClicks(find<QLineEdit>("edtUPIN"), QStringLiteral("user-pin-1"));
        QTest::mouseClick(find<QPushButton>("AcLogin"), Qt::LeftButton);
        QCOMPARE(messages.shown, QStringList{QStringLiteral("P_Plug")});
    }

    // An SO PIN still the default: the unblock refuses and the node shown before comes back.
    void unblock_with_default_so_pin_goes_back() {
        api.tokens[0].default_pin = 1;
        QVERIFY(w->enumerate());
        // The label node is selected first, so it is the node the window returns to when the
        // unblock is refused.
        select(1);
        select(4, 2);
        QCOMPARE(w->RPC->currentIndex(), int(page_unlock));
        QTest::keyClicks(find<QLineEdit>("edtUnlockSOPin"), QStringLiteral("so-pin-2024"));
        QTest::keyClicks(find<QLineEdit>("edtUnlockUPin1"), QStringLiteral("new-pin-22"));
        QVERIFY(!find<QPushButton>("AcUnlock")->isEnabled());
        QTest::keyClicks(find<QLineEdit>("edtUnlockUPin2"), QStringLiteral("new-pin-22"));
        QVERIFY(find<QPushButton>("AcUnlock")->isEnabled());
        // Enter in the last PIN field runs the unblock, just as the button would.
        QTest::keyClick(find<QLineEdit>("edtUnlockUPin2"), Qt::Key_Return);
        QCOMPARE(messages.shown, QStringList{QStringLiteral("K_DefaultUPINInfo")});
        QCOMPARE(w->tv->currentItem(), token_node(w->tv, 0)->child(1));
        QCOMPARE(w->RPC->currentIndex(), int(page_label));
    }

    // The format page opens with "Initconfig.ini" of the program folder: each value in its field.
    void format_page_takes_initconfig() {
        // The program folder holds the file and the user folder stays empty, so the values can
        // only come from the program folder's copy.
        QTemporaryDir program, user;
        QFile file(QDir(program.path()).filePath(QStringLiteral("Initconfig.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "[InitData]\nLabelName=from file\ndefault_sopin=so-default-1\n"
            "default_upin=user-default-1\nuPinRetryTimes=7\nsoPinRetryTimes=4\n");
        file.close();
        const init_config_file defaults(program.path(), user.path());
        w->set_actions(actions.get(), &defaults);
        QVERIFY(w->enumerate());
        select(4, 0);
        QCOMPARE(find<QLineEdit>("edtInitLabel")->text(), QStringLiteral("from file"));
        QCOMPARE(find<QLineEdit>("edtInitSOPin")->text(), QStringLiteral("so-default-1"));
        QCOMPARE(find<QLineEdit>("edtInitUPin")->text(), QStringLiteral("user-default-1"));
        QCOMPARE(find<QSpinBox>("seUPinTries")->value(), 7);
        QCOMPARE(find<QSpinBox>("seSOPinTries")->value(), 4);
        w->set_actions(actions.get(), nullptr);
    }

    // With no token, enumerating fails and the PIN buttons stay off.
    void without_token_nothing_acts() {
        api.tokens.clear();
        QVERIFY(!w->enumerate());
        for (const char* name : {"AcLogin", "AcUnlock"})
            QVERIFY2(!find<QPushButton>(name)->isEnabled(), name);
        // The clicks on Request and Cancel have no effect: no login reaches the fake and no
        // challenge is shown.
        QTest::mouseClick(find<QPushButton>("AcRequest"), Qt::LeftButton);
        QTest::mouseClick(find<QPushButton>("AcCancel"), Qt::LeftButton);
        QCOMPARE(api.logins, 0);
        QCOMPARE(find<QLineEdit>("edtChallenge")->text(), QString());
    }
};

// Builds `main`, which runs the slots in order with `init` and `cleanup` around each one. The moc
// include is needed because a Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(window_actions_test)
#include "test_window_actions.moc"
