// The actions through the real stack (tools/vtoken, one factory token) with the management
// library and our module: a format and the re-plug it asks for, logins with the default PIN and
// wrong PINs counted down to a blocked PIN, PIN and label changes, unblocking with the SO PIN and
// remotely, and a token pulled before an action. The slots run in order on the same token.
#include "fakes.h"
#include "manager/core/device_controller.h"
#include "manager/core/device_watcher.h"
#include "manager/core/init_config_file.h"
#include "manager/core/mgrlib_token_api.h"
#include "manager/core/token_actions.h"

#include "tests/manager/remote_response.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;
using halvesta::manager::test::remote_response;

namespace {

constexpr int wait_ms = 60000;  // a limit for waits on a state, never a measure

bool vtoken(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(qEnvironmentVariable("VTOKEN"), args);
    return p.waitForFinished(wait_ms) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

int so_tries(token_api& api, int idx) {
    int tries = -1, max = 0, locked = 0, is_default = 0;
    api.token_get_pin_state(idx, 0, &tries, &max, &locked, &is_default);
    return tries;
}

// Whether a label can be set right now without logging in (true only while someone is).
bool label_settable_without_login(token_api& api, int idx) {
    char label[HMGR_SET_LABEL_SIZE] = "probe";
    return api.token_set_label(idx, label) == HMGR_OK;
}

}  // namespace

class test_actions_vtoken : public QObject {
    Q_OBJECT

    mgrlib_token_api api;
    recording_prompter ask;
    map_text_source texts;
    token_table table;
    QTemporaryDir program_folder, user_folder;
    init_config_file config{program_folder.path(), user_folder.path()};
    token_actions actions{api, ask, texts, table};
    device_controller controller{api, table, ask, texts};
    device_watcher watcher;

    QStringList shown_by(const std::function<action_outcome()>& act, bool* done = nullptr) {
        ask.log.clear();
        const action_outcome out = act();
        if (done != nullptr) *done = out.done;
        return ask.informs();
    }
    int idx() const { return table.current()->index; }
    // The login action on a copy of `pin` (the action empties the copy it is given).
    QStringList login(QString pin, bool* done = nullptr) {
        return shown_by([&] { return actions.login(pin); }, done);
    }
    // Pulls token 1 (`how`: remove or kill-token), runs `meanwhile` before any event is handled,
    // and waits until the removal has been.
    void pull(const char* how, const std::function<void()>& meanwhile = {}) {
        QSignalSpy removals(&watcher, &device_watcher::removal);
        QVERIFY(vtoken({QString::fromLatin1(how), "1"}));
        if (meanwhile) meanwhile();
        QTRY_COMPARE_WITH_TIMEOUT(removals.count(), 1, wait_ms);
    }
    // Puts token 1 back and waits until the table holds it again and no timer runs.
    void put_back() {
        QSignalSpy arrivals(&watcher, &device_watcher::arrival);
        QVERIFY(vtoken({"insert", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(arrivals.count(), 1, wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(
            !controller.arrival_delay().isActive() && !controller.find_timer().isActive(), wait_ms);
        QCOMPARE(table.count(), 1);
    }

private slots:
    void initTestCase();
    void a_factory_token_is_formatted();
    void the_format_asks_for_a_replug();
    void logins_count_down_to_a_blocked_pin();
    void pins_and_label_change();
    void no_so_login_outlives_its_action();
    void unblock_with_the_so_pin();
    void remote_unblock();
    void a_second_format_asks_for_the_so_pin();
    void a_pulled_token_is_no_wrong_pin();
    void cleanupTestCase();
};

void test_actions_vtoken::initTestCase() {
    actions.set_init_config_file(&config);
    actions.set_provider(QStringLiteral("Halvesta test provider"));
    qputenv("HALVESTA_NSSDB", user_folder.filePath(QStringLiteral("nssdb")).toUtf8());
    connect(&watcher, &device_watcher::arrival, &controller, &device_controller::on_arrival);
    connect(&watcher, &device_watcher::removal, &controller, &device_controller::on_removal);
    QVERIFY(controller.start_library(qEnvironmentVariable("HALVESTA_BUILD_DIR") +
                                     QStringLiteral("/pkcs11/libhalvesta_pkcs11.so")));
    QCOMPARE(table.count(), 1);
    watcher.start();
}

void test_actions_vtoken::a_factory_token_is_formatted() {
    QVERIFY(!table.current()->initialised());
    QString pin = QStringLiteral("whatever-1");
    QCOMPARE(login(pin), QStringList{"Init_Info"});

    format_page page = format_page_defaults(nullptr);
    page.label = QStringLiteral("Alice");
    page.so_pin = QStringLiteral("so-secret-1");
    page.user_pin = QStringLiteral("default-pin-1");
    page.user_pin_tries = 3;
    bool done = false;
    // A factory token has no SO PIN to ask for.
    QCOMPARE(shown_by([&] { return actions.format(page); }, &done), QStringList{"Change_Yes"});
    QVERIFY(done);
    QVERIFY(!ask.log.contains(QStringLiteral("so_pin")));
    QCOMPARE(table.count(), 1);
    QVERIFY(table.current()->initialised());
    QCOMPARE(table.current()->label, QStringLiteral("Alice"));
    const std::optional<init_config> written = config.read();
    QVERIFY(written.has_value());
    QCOMPARE(written->label, QStringLiteral("Alice"));
    QCOMPARE(written->user_pin_tries, 3);
    QVERIFY(written->default_so_pin.isEmpty() && written->default_user_pin.isEmpty());
}

void test_actions_vtoken::the_format_asks_for_a_replug() {
    QVERIFY(table.replug_pending());
    QString pin = QStringLiteral("default-pin-1");
    QCOMPARE(login(pin), QStringList{"P_Plug"});
    pull("remove");
    QVERIFY(!table.replug_pending());
    put_back();
}

void test_actions_vtoken::logins_count_down_to_a_blocked_pin() {
    bool done = false;
    QString pin = QStringLiteral("default-pin-1");
    // The default PIN logs in, with its warning first.
    QCOMPARE(login(pin, &done), QStringList{"K_DefaultUPINInfo"});
    QVERIFY(done);
    QVERIFY(table.current()->logged_in());
    pin = QStringLiteral("wrong-pin-1");
    QCOMPARE(login(pin), QStringList{"K_PIN_Error\nK_Try_Time(2)"});
    QVERIFY(!table.current()->logged_in());
    pin = QStringLiteral("default-pin-1");
    QCOMPARE(login(pin, &done), QStringList{"K_DefaultUPINInfo"});
    QVERIFY(done);
}

void test_actions_vtoken::pins_and_label_change() {
    QString old_pin = QStringLiteral("default-pin-1"), new1 = QStringLiteral("user-pin-2345"),
            new2 = new1;
    QCOMPARE(shown_by([&] { return actions.set_user_pin(old_pin, new1, new2); }),
             QStringList{"K_Set_Yes"});
    QString pin = QStringLiteral("user-pin-2345");
    bool done = false;
    QCOMPARE(login(pin, &done), QStringList{});
    QVERIFY(done);
    QCOMPARE(shown_by([&] { return actions.set_key_name(QStringLiteral(" ラベル ")); }),
             QStringList{"K_Set_Yes"});
    QCOMPARE(table.current()->label, QStringLiteral("ラベル"));
    QCOMPARE(controller.enumerate().ok, true);
    QCOMPARE(table.current()->label, QStringLiteral("ラベル"));
    // Eleven three-byte characters are refused before the token is asked.
    table.current()->state = session_state::logged_in;
    QCOMPARE(shown_by([&] { return actions.set_key_name(QString(11, QChar(0x3042))); }),
             QStringList{"K_Len_Error"});
}

// An SO login made for an action ends with it, whatever came of the action.
void test_actions_vtoken::no_so_login_outlives_its_action() {
    // First: an SO login does let a label be set, so the probe below can see one left behind.
    int tries = 0;
    QCOMPARE(api.token_login_so(idx(), "so-secret-1", &tries), HMGR_OK);
    QVERIFY(label_settable_without_login(api, idx()));
    api.token_logout(idx());
    QVERIFY(!label_settable_without_login(api, idx()));

    QString old_so = QStringLiteral("so-secret-1"), new1 = QStringLiteral("so-secret-2"),
            new2 = new1;
    QCOMPARE(shown_by([&] { return actions.set_so_pin(old_so, new1, new2); }),
             QStringList{"Change_Yes"});
    QVERIFY(!label_settable_without_login(api, idx()));
    // A change the token refuses (new SO PIN too short for the token) after a good SO login.
    old_so = QStringLiteral("so-secret-2");
    new1 = new2 = QStringLiteral("short");
    const QStringList refused = shown_by([&] { return actions.set_so_pin(old_so, new1, new2); });
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.first().startsWith(QStringLiteral("K_Set_NoK_ErrorCODE_Str 0x")),
             qPrintable(refused.first()));
    QVERIFY(!label_settable_without_login(api, idx()));
}

void test_actions_vtoken::unblock_with_the_so_pin() {
    QString pin = QStringLiteral("wrong-pin-2");
    QCOMPARE(login(pin), QStringList{"K_PIN_Error\nK_Try_Time(2)"});
    QCOMPARE(login(pin), QStringList{"K_PIN_Error\nK_Try_Time(1)"});
    QCOMPARE(login(pin), QStringList{"K_Dead"});
    pin = QStringLiteral("user-pin-2345");
    QCOMPARE(login(pin), QStringList{"K_Dead"});

    // A wrong SO PIN costs exactly one SO try.
    const int before = so_tries(api, idx());
    QString so = QStringLiteral("so-secret-x"), new1 = QStringLiteral("user-pin-6789"), new2 = new1;
    QCOMPARE(shown_by([&] { return actions.unlock(so, new1, new2); }), QStringList{"SOPIN_Error"});
    QCOMPARE(so_tries(api, idx()), before - 1);
    so = QStringLiteral("so-secret-2");
    new1 = new2 = QStringLiteral("user-pin-6789");
    QCOMPARE(shown_by([&] { return actions.unlock(so, new1, new2); }), QStringList{"Change_Yes"});
    QVERIFY(!label_settable_without_login(api, idx()));
    pin = QStringLiteral("user-pin-6789");
    bool done = false;
    login(pin, &done);
    QVERIFY(done);
}

void test_actions_vtoken::remote_unblock() {
    QString pin = QStringLiteral("wrong-pin-3");
    for (int i = 0; i < 3; ++i) login(pin);
    QCOMPARE(ask.informs(), QStringList{"K_Dead"});

    QString new1 = QStringLiteral("remote-pin-1"), new2 = new1,
            response = QString(32, QLatin1Char('0'));
    action_outcome challenge = actions.request();
    QCOMPARE(challenge.challenge.size(), 32);
    QCOMPARE(shown_by([&] { return actions.remote_unlock(new1, new2, response); }).first(),
             QStringLiteral("P_UnlockError(%1)").arg(HMGR_E_PIN_INCORRECT));
    challenge = actions.request();
    QVERIFY(challenge.done);
    new1 = new2 = QStringLiteral("remote-pin-1");
    response = remote_response("so-secret-2", challenge.challenge);
    QCOMPARE(shown_by([&] { return actions.remote_unlock(new1, new2, response); }),
             QStringList{"P_UnlockOK"});
    pin = QStringLiteral("remote-pin-1");
    bool done = false;
    login(pin, &done);
    QVERIFY(done);
}

void test_actions_vtoken::a_second_format_asks_for_the_so_pin() {
    const std::optional<init_config> defaults = config.read();
    QVERIFY(defaults.has_value());
    format_page page = format_page_defaults(&*defaults);
    QCOMPARE(page.label, QStringLiteral("Alice"));
    page.label = QStringLiteral("Bob");
    page.so_pin = QStringLiteral("so-secret-3");
    page.user_pin = QStringLiteral("default-pin-3");
    // No: nothing happens.
    ask.yes_no_answers = {false};
    QCOMPARE(shown_by([&] { return actions.format(page); }), QStringList{});
    // A wrong SO PIN is refused with the tries left.
    page.so_pin = QStringLiteral("so-secret-3");
    page.user_pin = QStringLiteral("default-pin-3");
    ask.so_pins = {QStringLiteral("so-secret-x")};
    const int tries = so_tries(api, idx());
    QCOMPARE(shown_by([&] { return actions.format(page); }),
             QStringList{QStringLiteral("K_OldCheck(%1)").arg(tries - 1)});
    page.so_pin = QStringLiteral("so-secret-3");
    page.user_pin = QStringLiteral("default-pin-3");
    ask.so_pins = {QStringLiteral("so-secret-2")};
    QCOMPARE(shown_by([&] { return actions.format(page); }), QStringList{"Change_Yes"});
    QCOMPARE(table.current()->label, QStringLiteral("Bob"));
    QVERIFY(table.replug_pending());
    QVERIFY(!label_settable_without_login(api, idx()));
}

// A token that leaves before an action: the message names the failure, never a wrong or blocked
// PIN.
void test_actions_vtoken::a_pulled_token_is_no_wrong_pin() {
    table.set_replug_pending(false);
    // Killed with the table still naming it (no event handled yet).
    QStringList shown;
    pull("kill-token", [&] { shown = login(QStringLiteral("default-pin-3")); });
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.first().startsWith(QStringLiteral("K_Set_NoK_ErrorCODE_Str = 0x")),
             qPrintable(shown.first()));
    put_back();
    bool done = false;
    QCOMPARE(login(QStringLiteral("default-pin-3"), &done), QStringList{"K_DefaultUPINInfo"});
    QVERIFY(done);
}

void test_actions_vtoken::cleanupTestCase() {
    watcher.stop();
    controller.stop_library();
}

QTEST_GUILESS_MAIN(test_actions_vtoken)
#include "test_actions_vtoken.moc"
