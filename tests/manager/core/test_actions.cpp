// The PIN and token administration actions over a fake management library: the edge cases, each
// action's checks in order, their messages, the library calls they make, and PINs overwritten.
#include "rig.h"

#include "manager/core/action_rules.h"
#include "manager/core/fields.h"
#include "manager/core/pin_text.h"

#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

// Decodes as UTF-8, so the multi-byte label literals become their characters.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

// Sets the flag in two places: in the fake that the library calls read, and in the table's record,
// which the rig enumerated before setup ran.
void uninitialise(rig& r) {
    r.token().info[HMGR_INFO_INITIALISED] = 0;
    r.table.current()->info[HMGR_INFO_INITIALISED] = 0;
}
// Sets both fields, matching what the fake login leaves after the last try is spent.
void lock_user(rig& r) {
    r.token().user.locked = true;
    r.token().user.tries_left = 0;
}
void lock_so(rig& r) {
    r.token().so.locked = true;
    r.token().so.tries_left = 0;
}
// Sets the flag directly. A successful format sets it too, as
// replug_lasts_until_a_token_is_removed shows.
void replug(rig& r) {
    r.table.set_replug_pending(true);
}

// The actions take the PIN by modifiable reference and empty it, so each helper hands over its own
// local copy.
action_outcome login_with(rig& r, const char* pin) {
    QString field = s(pin);
    return r.actions.login(field);
}
action_outcome change_user_pin(rig& r, const char* old_pin, const char* new1, const char* new2) {
    QString a = s(old_pin), b = s(new1), c = s(new2);
    return r.actions.set_user_pin(a, b, c);
}
action_outcome change_so_pin(rig& r, const char* old_pin, const char* new1, const char* new2) {
    QString a = s(old_pin), b = s(new1), c = s(new2);
    return r.actions.set_so_pin(a, b, c);
}
action_outcome unlock_with(rig& r, const char* so_pin, const char* new1, const char* new2) {
    QString a = s(so_pin), b = s(new1), c = s(new2);
    return r.actions.unlock(a, b, c);
}
action_outcome remote_with(rig& r, const char* new1, const char* new2, const char* response) {
    QString a = s(new1), b = s(new2), c = s(response);
    return r.actions.remote_unlock(a, b, c);
}
// The page's PINs differ from the token's and both fall within 8..32: "new-so-pin-1" is 12
// characters and "new-user-1" is 10.
format_page new_format_page() {
    format_page page;
    page.label = s("Bob");
    page.so_pin = s("new-so-pin-1");
    page.user_pin = s("new-user-1");
    return page;
}
action_outcome format_with(rig& r, format_page page = new_format_page()) {
    return r.actions.format(page);
}

// The calls that name a token, without the index: "token_login", ...
QStringList call_names(const rig& r) {
    // Keeps the text before '(', so "token_login(0)" becomes "token_login". A name without an
    // index is kept as it is.
    QStringList out;
    for (const QString& c : r.api.calls) out << c.section(QLatin1Char('('), 0, 0);
    return out;
}

}  // namespace

// Each *_data slot supplies rows to the slot of the same name, which QTest runs once per row.
class test_actions : public QObject {
    Q_OBJECT

private slots:
    void edge_cases_data();
    void edge_cases();
    void refusals_data();
    void refusals();
    void successes_data();
    void successes();
    void failures_data();
    void failures();
    void replug_lasts_until_a_token_is_removed();
    void enabling_rules();
    void challenge_and_response();
    void format_record();
    void pins_are_overwritten();
    void pin_buffers_are_wiped();
    void pins_are_never_logged();
};

// setup, action, the messages shown in order, calls that must not happen.
void test_actions::edge_cases_data() {
    QTest::addColumn<rig_step>("setup");
    QTest::addColumn<rig_action>("act");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("not_called");

    // The lock is read from the PIN state, so the action refuses without ever sending the PIN to
    // token_login.
    QTest::newRow("login to a locked user PIN")
        << rig_step(lock_user) << rig_action([](rig& r) { return login_with(r, "12345678"); })
        << QStringList{"K_Dead"} << QStringList{"token_login"};
    // The default flag makes the fake login return HMGR_DEFAULT_PIN. The action shows
    // K_DefaultUPINInfo, and the row excludes no call.
    QTest::newRow("login answered 432")
        << rig_step([](rig& r) { r.token().user.is_default = true; })
        << rig_action([](rig& r) { return login_with(r, "12345678"); })
        << QStringList{"K_DefaultUPINInfo"} << QStringList{};
    // Seven characters fall under the token's minimum of 8. UPIN_E2 has no entry in the text
    // source, so the "(8--32)" range is appended by the action.
    QTest::newRow("new user PIN of 7 on 8..32") << rig_step([](rig&) {}) << rig_action([](rig& r) {
        return change_user_pin(r, "12345678", "1234567", "1234567");
    }) << QStringList{"UPIN_E2(8--32)"} << QStringList{"token_login", "token_change_upin"};
    // Eleven characters of three bytes each make 33 UTF-8 bytes. The length limit counts bytes,
    // not characters.
    QTest::newRow("label of 11 three-byte characters")
        << rig_step([](rig& r) { r.log_in(); })
        << rig_action([](rig& r) { return r.actions.set_key_name(s("中文中文中文中文中文中")); })
        << QStringList{"K_Len_Error"} << QStringList{"token_set_label"};
    // The SO PIN from the dialog is still the default, so format stops before clearing the store
    // or formatting.
    QTest::newRow("format with the default SO PIN")
        << rig_step([](rig& r) {
               r.token().so.is_default = true;
               r.ask.so_pins.push_back(s("so-pin-2024"));
           })
        << rig_action([](rig& r) { return format_with(r); }) << QStringList{"K_DefaultUPINInfo"}
        << QStringList{"token_format", "remove_all_certs_from_store"};
}

// Each row builds a fresh rig, and setup runs after enumeration. informs() compares only the
// "inform:" entries and ignores questions. not_called is checked against names without their
// index.
void test_actions::edge_cases() {
    QFETCH(rig_step, setup);
    QFETCH(rig_action, act);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, not_called);
    rig r;
    setup(r);
    act(r);
    QCOMPARE(r.ask.informs(), shown);
    for (const QString& c : not_called) QVERIFY2(!call_names(r).contains(c), qPrintable(c));
}

// Each row breaks one or more checks: the first in the action's order is the one shown, and the
// action stops there (no library call that changes anything).
void test_actions::refusals_data() {
    QTest::addColumn<rig_step>("setup");
    QTest::addColumn<rig_action>("act");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("calls");

    // Actions shared by several rows. Each one passes every check except the one the row's setup
    // breaks.
    const rig_action login = [](rig& r) { return login_with(r, "12345678"); };
    const rig_action set_upin = [](rig& r) {
        return change_user_pin(r, "12345678", "abcdefgh", "abcdefgh");
    };
    const rig_action set_upin_differ = [](rig& r) {
        return change_user_pin(r, "12345678", "abcdefgh", "abcdefgX");
    };
    const rig_action set_sopin = [](rig& r) {
        return change_so_pin(r, "so-pin-2024", "so-pin-2025", "so-pin-2025");
    };
    const rig_action set_sopin_differ = [](rig& r) {
        return change_so_pin(r, "so-pin-2024", "so-pin-2025", "so-pin-2026");
    };
    const rig_action unlock = [](rig& r) {
        return unlock_with(r, "so-pin-2024", "abcdefgh", "abcdefgh");
    };
    const rig_action unlock_differ = [](rig& r) {
        return unlock_with(r, "so-pin-2024", "abcdefgh", "abcdefgX");
    };
    const rig_action key_name = [](rig& r) { return r.actions.set_key_name(s("Carol")); };
    const rig_action remote = [](rig& r) {
        return remote_with(r, "abcdefgh", "abcdefgh", "00112233");
    };
    // Applies a, then b. The row name says which of the two broken checks the action must report
    // first.
    const auto both = [](rig_step a, rig_step b) {
        return rig_step([a, b](rig& r) {
            a(r);
            b(r);
        });
    };
    const rig_step none = [](rig&) {};

    // AcLogin: initialised, locked (user), re-plug.
    QTest::newRow("login: uninitialised before re-plug")
        << both(uninitialise, replug) << login << "Init_Info" << QStringList{};
    // Login queries the PIN state and reports the lock before the re-plug check, so one library
    // call appears.
    QTest::newRow("login: locked before re-plug")
        << both(lock_user, replug) << login << "K_Dead" << QStringList{"token_get_pin_state(0)"};
    QTest::newRow("login: re-plug")
        << rig_step(replug) << login << "P_Plug" << QStringList{"token_get_pin_state(0)"};
    // AcSetUserPIN: initialised, re-plug, locked (user), confirm, range.
    QTest::newRow("set user PIN: uninitialised before re-plug")
        << both(uninitialise, replug) << set_upin << "Init_Info" << QStringList{};
    // Here the re-plug check comes before the PIN state is queried, so no call is made and the
    // lock goes unseen.
    QTest::newRow("set user PIN: re-plug before locked")
        << both(replug, lock_user) << set_upin << "P_Plug" << QStringList{};
    QTest::newRow("set user PIN: locked before confirm")
        << rig_step(lock_user) << set_upin_differ << "K_Dead"
        << QStringList{"token_get_pin_state(0)"};
    // "short" and "shorter" differ, and both are too short. The mismatch is reported, so
    // confirmation is checked before range.
    QTest::newRow("set user PIN: confirm before range") << none << rig_action([](rig& r) {
        return change_user_pin(r, "12345678", "short", "shorter");
    }) << "S_PIN_equal" << QStringList{"token_get_pin_state(0)"};
    // 33 characters, one over the token's maximum of 32.
    QTest::newRow("set user PIN: longer than the token's maximum")
        << none << rig_action([](rig& r) {
               const char* p = "123456789012345678901234567890123";
               return change_user_pin(r, "12345678", p, p);
           })
        << "UPIN_E2(8--32)" << QStringList{"token_get_pin_state(0)"};
    // The old PIN is checked by logging out and logging in. The failed login lowers the tries from
    // 10 to 9, which the message shows, and token_change_upin is never reached.
    QTest::newRow("set user PIN: wrong old PIN")
        << none
        << rig_action([](rig& r) { return change_user_pin(r, "87654321", "abcdefgh", "abcdefgh"); })
        << "K_OldCheck(9)"
        << QStringList{"token_get_pin_state(0)", "token_logout(0)", "token_login(0)"};
    // AcSetKeyName: locked (user), logged in, length.
    QTest::newRow("key name: locked before login")
        << rig_step(lock_user) << key_name << "K_Dead" << QStringList{"token_get_pin_state(0)"};
    // The PIN state is queried first, then the session is found not logged in.
    QTest::newRow("key name: not logged in")
        << none << key_name << "P_Power_null" << QStringList{"token_get_pin_state(0)"};
    // 32 ASCII bytes are refused, so the label limit lies below 32 bytes.
    QTest::newRow("key name: 32 ASCII characters")
        << rig_step([](rig& r) { r.log_in(); })
        << rig_action([](rig& r) { return r.actions.set_key_name(QString(32, QLatin1Char('x'))); })
        << "K_Len_Error" << QStringList{"token_get_pin_state(0)"};
    // The name is trimmed (the success row's "  Carol " is accepted), so blanks alone leave
    // nothing and are refused as a length error.
    QTest::newRow("key name: only blanks")
        << rig_step([](rig& r) { r.log_in(); })
        << rig_action([](rig& r) { return r.actions.set_key_name(s("   ")); }) << "K_Len_Error"
        << QStringList{"token_get_pin_state(0)"};
    // AcSetSOPIN: confirm, re-plug, initialised, locked (SO).
    QTest::newRow("set SO PIN: confirm before re-plug")
        << rig_step(replug) << set_sopin_differ << "S_PIN_equal" << QStringList{};
    QTest::newRow("set SO PIN: re-plug before uninitialised")
        << both(replug, uninitialise) << set_sopin << "P_Plug" << QStringList{};
    QTest::newRow("set SO PIN: uninitialised before locked")
        << both(uninitialise, lock_so) << set_sopin << "Init_Info" << QStringList{};
    QTest::newRow("set SO PIN: SO PIN locked")
        << rig_step(lock_so) << set_sopin << "K_Dead" << QStringList{"token_get_pin_state(0)"};
    // The old SO PIN is checked with token_login_so, which spends one try: 10 becomes 9.
    QTest::newRow("set SO PIN: wrong old SO PIN") << none << rig_action([](rig& r) {
        return change_so_pin(r, "so-pin-2000", "so-pin-2025", "so-pin-2025");
    }) << "K_OldCheck(9)" << QStringList{"token_get_pin_state(0)", "token_login_so(0)"};
    // AcUnlock: confirm, re-plug, initialised, SO locked, SO default.
    QTest::newRow("unlock: confirm before re-plug")
        << rig_step(replug) << unlock_differ << "S_PIN_equal" << QStringList{};
    QTest::newRow("unlock: re-plug before uninitialised")
        << both(replug, uninitialise) << unlock << "P_Plug" << QStringList{};
    QTest::newRow("unlock: uninitialised")
        << rig_step(uninitialise) << unlock << "Init_Info" << QStringList{};
    // Both hold, and the lock is the one reported.
    QTest::newRow("unlock: SO locked before default")
        << both(lock_so, [](rig& r) { r.token().so.is_default = true; }) << unlock << "K_Dead"
        << QStringList{"token_get_pin_state(0)"};
    // An SO PIN still at its default blocks unlock after the state query.
    QTest::newRow("unlock: SO PIN still the default")
        << rig_step([](rig& r) { r.token().so.is_default = true; }) << unlock << "K_DefaultUPINInfo"
        << QStringList{"token_get_pin_state(0)"};
    // AcRemoteUnlock: equal, re-plug, range.
    QTest::newRow("remote: differ before re-plug") << rig_step(replug) << rig_action([](rig& r) {
        return remote_with(r, "abcdefgh", "abcdefgX", "00");
    }) << "S_PIN_equal" << QStringList{};
    QTest::newRow("remote: re-plug") << rig_step(replug) << remote << "P_Plug" << QStringList{};
    // A six-character new PIN is under the minimum of 8.
    QTest::newRow("remote: new PIN of 6")
        << none << rig_action([](rig& r) { return remote_with(r, "abcdef", "abcdef", "00"); })
        << "UPIN_E2(8--32)" << QStringList{};
    // AcInit: SO PIN range, user PIN range, re-plug, label, question, SO locked, SO PIN dialog.
    QTest::newRow("format: SO PIN range before user PIN range")
        << rig_step(replug) << rig_action([](rig& r) {
               format_page p = new_format_page();
               p.so_pin = s("1234567");
               p.user_pin = s("1");
               return format_with(r, p);
           })
        << "SOPIN_E2" << QStringList{};
    QTest::newRow("format: user PIN range before re-plug")
        << rig_step(replug) << rig_action([](rig& r) {
               format_page p = new_format_page();
               p.user_pin = s("1234567");
               return format_with(r, p);
           })
        << "UPIN_E2" << QStringList{};
    // The 11-character SO PIN is measured against the page's so_pin_max of 10, not the token's
    // range.
    QTest::newRow("format: SO PIN above the page's maximum") << none << rig_action([](rig& r) {
        format_page p = new_format_page();
        p.so_pin_max = 10;
        p.so_pin = s("12345678901");
        return format_with(r, p);
    }) << "SOPIN_E2" << QStringList{};
    // The 40-character label would fail, but re-plug is checked first.
    QTest::newRow("format: re-plug before the label") << rig_step(replug) << rig_action([](rig& r) {
        format_page p = new_format_page();
        p.label = QString(40, QLatin1Char('x'));
        return format_with(r, p);
    }) << "P_Plug" << QStringList{};
    QTest::newRow("format: label of 33 bytes") << none << rig_action([](rig& r) {
        format_page p = new_format_page();
        p.label = s("中文中文中文中文中文中");
        return format_with(r, p);
    }) << "K_Len_Error" << QStringList{};
    // The lock is reported after the state query and before the SO PIN dialog, which is why no
    // answer is primed.
    QTest::newRow("format: SO PIN locked")
        << rig_step(lock_so) << rig_action([](rig& r) { return format_with(r); }) << "K_Dead"
        << QStringList{"token_get_pin_state(0)"};
    // The PIN entered in the dialog is tried with token_login_so and fails, spending a try: 10
    // becomes 9.
    QTest::newRow("format: wrong SO PIN")
        << rig_step([](rig& r) { r.ask.so_pins.push_back(s("so-pin-0000")); })
        << rig_action([](rig& r) { return format_with(r); }) << "K_OldCheck(9)"
        << QStringList{"token_get_pin_state(0)", "token_login_so(0)"};
    // No token at all.
    QTest::newRow("no token") << rig_step([](rig& r) { r.table.clear(); }) << login
                              << "K_Find_Error" << QStringList{};
}

// calls must match the whole log in order, which proves nothing after the refusing check was
// called.
void test_actions::refusals() {
    QFETCH(rig_step, setup);
    QFETCH(rig_action, act);
    QFETCH(QString, shown);
    QFETCH(QStringList, calls);
    rig r;
    setup(r);
    const action_outcome out = act(r);
    QCOMPARE(r.ask.informs(), QStringList{shown});
    QCOMPARE(r.api.calls, calls);
    QVERIFY(!out.done);
}

// page is -1 in rows that expect no page change. state is the session state read as an int: 2 is
// what log_in sets, and 1 is the state after logout.
void test_actions::successes_data() {
    QTest::addColumn<rig_step>("setup");
    QTest::addColumn<rig_action>("act");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("cleared");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("state");

    const rig_step none = [](rig&) {};
    // Login is bracketed by a logout before it and an object reload after it. It clears the PIN
    // field and opens the certificates page.
    QTest::newRow("AcLogin") << none << rig_action([](rig& r) { return login_with(r, "12345678"); })
                             << QStringList{}
                             << QStringList{"token_get_pin_state(0)", "token_logout(0)",
                                            "token_login(0)", "token_reload_all_objects(0)"}
                             << QStringList{fields::user_pin} << pages::certificates << 2;
    // No call is made. The state of 1 shows that the rig starts out not logged in.
    QTest::newRow("AcCancel") << none << rig_action([](rig& r) { return r.actions.cancel(); })
                              << QStringList{} << QStringList{} << QStringList{fields::user_pin}
                              << -1 << 1;
    QTest::newRow("Aclogout") << rig_step([](rig& r) { r.log_in(); })
                              << rig_action([](rig& r) { return r.actions.logout(); })
                              << QStringList{} << QStringList{"token_logout(0)"} << QStringList{}
                              << pages::login << 1;
    // The old PIN is checked by logging in, and the session is logged out before the change. It
    // therefore ends in state 1, though it started logged in.
    QTest::newRow("AcSetUserPIN") << rig_step([](rig& r) { r.log_in(); }) << rig_action([](rig& r) {
        return change_user_pin(r, "12345678", "abcdefgh", "abcdefgh");
    }) << QStringList{"K_Set_Yes"}
                                  << QStringList{"token_get_pin_state(0)", "token_logout(0)",
                                                 "token_login(0)", "token_logout(0)",
                                                 "token_change_upin(0)"}
                                  << QStringList{fields::old_user_pin, fields::new_user_pin1,
                                                 fields::new_user_pin2}
                                  << -1 << 1;
    // The right login returns HMGR_DEFAULT_PIN, and the change still goes ahead with the same
    // calls.
    QTest::newRow("AcSetUserPIN from the default PIN")
        << rig_step([](rig& r) { r.token().user.is_default = true; })
        << rig_action([](rig& r) { return change_user_pin(r, "12345678", "abcdefgh", "abcdefgh"); })
        << QStringList{"K_Set_Yes"}
        << QStringList{"token_get_pin_state(0)", "token_logout(0)", "token_login(0)",
                       "token_logout(0)", "token_change_upin(0)"}
        << QStringList{fields::old_user_pin, fields::new_user_pin1, fields::new_user_pin2} << -1
        << 1;
    // The trimmed name is set, and the session stays logged in.
    QTest::newRow("AcSetKeyName") << rig_step([](rig& r) { r.log_in(); }) << rig_action([](rig& r) {
        return r.actions.set_key_name(s("  Carol "));
    }) << QStringList{"K_Set_Yes"} << QStringList{"token_get_pin_state(0)", "token_set_label(0)"}
                                  << QStringList{} << -1 << 2;
    // The SO login also checks the old SO PIN. The session is logged out only after the change.
    QTest::newRow("AcSetSOPIN") << rig_step([](rig& r) { r.log_in(); }) << rig_action([](rig& r) {
        return change_so_pin(r, "so-pin-2024", "so-pin-2025", "so-pin-2025");
    }) << QStringList{"Change_Yes"}
                                << QStringList{"token_get_pin_state(0)", "token_login_so(0)",
                                               "token_change_sopin(0)", "token_logout(0)"}
                                << QStringList{fields::old_so_pin, fields::new_so_pin1,
                                               fields::new_so_pin2}
                                << -1 << 1;
    // No SO login: the SO PIN travels in token_set_upin. A locked user PIN does not block unlock.
    QTest::newRow("AcUnlock") << rig_step([](rig& r) {
        r.log_in();
        lock_user(r);
    }) << rig_action([](rig& r) { return unlock_with(r, "so-pin-2024", "abcdefgh", "abcdefgh"); })
                              << QStringList{"Change_Yes"}
                              << QStringList{"token_get_pin_state(0)", "token_logout(0)",
                                             "token_set_upin(0)", "token_logout(0)"}
                              << QStringList{fields::unlock_so_pin, fields::unlock_user_pin1,
                                             fields::unlock_user_pin2}
                              << -1 << 1;
    // Only the library call is made. The PIN state is not queried.
    QTest::newRow("AcRemoteUnlock")
        << rig_step([](rig& r) { r.log_in(); }) << rig_action([](rig& r) {
               return remote_with(r, "abcdefgh", "abcdefgh", "00112233445566778899AABBCCDDEEFF");
           })
        << QStringList{"P_UnlockOK"} << QStringList{"token_remote_unlock_upin(0)"}
        << QStringList{fields::remote_user_pin1, fields::remote_user_pin2, fields::response} << -1
        << 1;
    // After the format the action enumerates again (find, connect, info, containers) and opens the
    // token-info page. Store certificates are removed before the format.
    QTest::newRow("AcInit") << rig_step([](rig& r) {
        r.log_in();
        r.ask.so_pins.push_back(s("so-pin-2024"));
    }) << rig_action([](rig& r) { return format_with(r); })
                            << QStringList{"Change_Yes"}
                            << QStringList{"token_get_pin_state(0)", "token_login_so(0)",
                                           "token_logout(0)",        "remove_all_certs_from_store",
                                           "token_format(0)",        "token_find",
                                           "token_connect(0)",       "token_get_info(0)",
                                           "container_load_all(0)"}
                            << QStringList{} << pages::token_info << 1;
    // An uninitialised token skips the PIN state query and the SO PIN dialog. No answer is primed,
    // and an empty queue would cancel.
    QTest::newRow("AcInit on a factory token")
        << rig_step(uninitialise) << rig_action([](rig& r) { return format_with(r); })
        << QStringList{"Change_Yes"}
        << QStringList{"token_logout(0)",      "remove_all_certs_from_store",
                       "token_format(0)",      "token_find",
                       "token_connect(0)",     "token_get_info(0)",
                       "container_load_all(0)"}
        << QStringList{} << pages::token_info << 1;
}

// A success must set done and report exactly the listed cleared fields and page.
void test_actions::successes() {
    QFETCH(rig_step, setup);
    QFETCH(rig_action, act);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, cleared);
    QFETCH(int, page);
    QFETCH(int, state);
    rig r;
    setup(r);
    const action_outcome out = act(r);
    QCOMPARE(r.ask.informs(), shown);
    QCOMPARE(r.api.calls, calls);
    QCOMPARE(out.clear_fields, cleared);
    QCOMPARE(out.show_page, page);
    QVERIFY(out.done);
    QCOMPARE(static_cast<int>(r.table.current()->state), state);
}

// Library failures: the message names the code (hexadecimal in the "K_ErrorCODE_Str" forms,
// decimal in "P_GenError" and "P_UnlockError"), and a failure that says nothing about the PIN is
// never shown as a wrong or blocked PIN.
void test_actions::failures_data() {
    QTest::addColumn<rig_step>("setup");
    QTest::addColumn<rig_action>("act");
    QTest::addColumn<QString>("shown");

    // Queues one code, so the first call of that function returns it and later calls run normally.
    const auto fail = [](const char* call, int code) {
        return rig_step([call, code](rig& r) { r.api.script[call].push_back(code); });
    };
    const rig_action login = [](rig& r) { return login_with(r, "12345678"); };
    // One wrong login lowers the tries from 10 to 9.
    QTest::newRow("login: wrong PIN")
        << rig_step([](rig&) {}) << rig_action([](rig& r) { return login_with(r, "87654321"); })
        << s("K_PIN_Error\nK_Try_Time(9)");
    // The wrong PIN spends the last try and locks the PIN, so K_Dead replaces the wrong-PIN
    // message.
    QTest::newRow("login: last try spent")
        << rig_step([](rig& r) { r.token().user.tries_left = 1; })
        << rig_action([](rig& r) { return login_with(r, "87654321"); }) << s("K_Dead");
    // The fake reports 0 tries for a bad length, yet 10 is shown: the count is the tries the PIN
    // still has, not the login's answer.
    QTest::newRow("login: PIN of a length the token cannot take")
        << rig_step([](rig&) {}) << rig_action([](rig& r) { return login_with(r, "1234"); })
        << s("K_PIN_Error\nK_Try_Time(10)");
    // "short" fails the fake's length check, so no try is spent and 10 is shown.
    QTest::newRow("format: SO PIN of 5 in the dialog")
        << rig_step([](rig& r) { r.ask.so_pins.push_back(s("short")); })
        << rig_action([](rig& r) { return format_with(r); }) << s("K_OldCheck(10)");
    // HMGR_E_TOKEN_REMOVED is shown as 0x000003EF. The request row shows the same code in decimal,
    // as 1007.
    QTest::newRow("login: token pulled") << fail("token_login", HMGR_E_TOKEN_REMOVED) << login
                                         << s("K_Set_NoK_ErrorCODE_Str = 0x000003EF");
    QTest::newRow("login: PIN state unreadable")
        << fail("token_get_pin_state", HMGR_E_NO_TOKEN) << login
        << s("K_Set_NoK_ErrorCODE_Str = 0x000003EE");
    QTest::newRow("set user PIN: change refused")
        << fail("token_change_upin", HMGR_E_FAILED)
        << rig_action([](rig& r) { return change_user_pin(r, "12345678", "abcdefgh", "abcdefgh"); })
        << s("K_Set_NoK_ErrorCODE_Str = 0x000003E9");
    // The scripted code skips the body, and the earlier right login restored 10 tries, so the
    // count shown is 10.
    QTest::newRow("set user PIN: change says wrong PIN")
        << fail("token_change_upin", HMGR_E_PIN_INCORRECT)
        << rig_action([](rig& r) { return change_user_pin(r, "12345678", "abcdefgh", "abcdefgh"); })
        << s("K_OldCheck(10)");
    QTest::newRow("key name: refused") << rig_step([](rig& r) {
        r.log_in();
        r.api.script["token_set_label"].push_back(HMGR_NOT_PERMITTED);
    }) << rig_action([](rig& r) { return r.actions.set_key_name(s("Carol")); })
                                       << s("K_Set_NoK_ErrorCODE_Str = 0x00000101");
    // The code is a PIN-length code, yet the change failure is shown as an error code, not as a
    // PIN message.
    QTest::newRow("set SO PIN: change refused")
        << fail("token_change_sopin", HMGR_E_PIN_LEN) << rig_action([](rig& r) {
               return change_so_pin(r, "so-pin-2024", "so-pin-2025", "so-pin-2025");
           })
        << s("K_Set_NoK_ErrorCODE_Str 0x000003F2");
    // The fake compares the SO PIN and returns HMGR_E_PIN_INCORRECT. No try is spent, so no count
    // is shown.
    QTest::newRow("unlock: wrong SO PIN") << rig_step([](rig&) {}) << rig_action([](rig& r) {
        return unlock_with(r, "so-pin-0000", "abcdefgh", "abcdefgh");
    }) << s("SOPIN_Error");
    QTest::newRow("unlock: SO PIN blocked by it")
        << fail("token_set_upin", HMGR_E_PIN_LOCKED)
        << rig_action([](rig& r) { return unlock_with(r, "so-pin-2024", "abcdefgh", "abcdefgh"); })
        << s("K_Dead");
    QTest::newRow("unlock: token pulled")
        << fail("token_set_upin", HMGR_E_TOKEN_REMOVED)
        << rig_action([](rig& r) { return unlock_with(r, "so-pin-2024", "abcdefgh", "abcdefgh"); })
        << s("Change_NoK_ErrorCODE_Str = 0x000003EF");
    // The same code as 0x000003EF above, shown in decimal through the "%d" in P_GenError.
    QTest::newRow("request: refused")
        << fail("token_get_challenge", HMGR_E_TOKEN_REMOVED)
        << rig_action([](rig& r) { return r.actions.request(); }) << s("P_GenError(1007)");
    // HMGR_E_FAILED appears as 1001 here and as 0x000003E9 in the rows above.
    QTest::newRow("remote unlock: refused")
        << fail("token_remote_unlock_upin", HMGR_E_FAILED)
        << rig_action([](rig& r) { return remote_with(r, "abcdefgh", "abcdefgh", "00"); })
        << s("P_UnlockError(1001)");
    QTest::newRow("format: refused") << rig_step([](rig& r) {
        r.ask.so_pins.push_back(s("so-pin-2024"));
        r.api.script["token_format"].push_back(HMGR_E_FAILED);
    }) << rig_action([](rig& r) { return format_with(r); })
                                     << s("Change_NoK_ErrorCODE_Str = 0x000003E9");
    // The code is not a PIN code, so the failed SO login is shown as an error, not as a wrong PIN.
    QTest::newRow("format: SO login fails otherwise") << rig_step([](rig& r) {
        r.ask.so_pins.push_back(s("so-pin-2024"));
        r.api.script["token_login_so"].push_back(HMGR_E_TOKEN_REMOVED);
    }) << rig_action([](rig& r) { return format_with(r); })
                                                      << s("K_Set_NoK_ErrorCODE_Str = 0x000003EF");
}

// A failure clears no field, and the window keeps what was typed.
void test_actions::failures() {
    QFETCH(rig_step, setup);
    QFETCH(rig_action, act);
    QFETCH(QString, shown);
    rig r;
    setup(r);
    const action_outcome out = act(r);
    QCOMPARE(r.ask.informs(), QStringList{shown});
    QVERIFY(!out.done);
    QVERIFY(out.clear_fields.isEmpty());
}

// The fake format leaves the PINs unchanged, so the test writes the new ones itself. Every PIN
// action, format included, is then refused with P_Plug.
void test_actions::replug_lasts_until_a_token_is_removed() {
    rig r;
    r.ask.so_pins.push_back(s("so-pin-2024"));
    QVERIFY(format_with(r).done);
    QVERIFY(r.table.replug_pending());
    r.token().user.value = "new-user-1";
    r.token().so.value = "new-so-pin-1";
    r.ask.log.clear();
    const QList<rig_action> pin_actions{
        [](rig& x) { return login_with(x, "new-user-1"); },
        [](rig& x) { return change_user_pin(x, "new-user-1", "abcdefgh", "abcdefgh"); },
        [](rig& x) { return change_so_pin(x, "new-so-pin-1", "so-pin-2025", "so-pin-2025"); },
        [](rig& x) { return unlock_with(x, "new-so-pin-1", "abcdefgh", "abcdefgh"); },
        [](rig& x) { return remote_with(x, "abcdefgh", "abcdefgh", "00"); },
        [](rig& x) { return format_with(x); },
    };
    for (const rig_action& act : pin_actions) QVERIFY(!act(r).done);
    QCOMPARE(r.ask.informs(), QStringList(pin_actions.size(), s("P_Plug")));

    // Another token's removal (this one answers) clears the flag too; the countdown does not run.
    r.controller.on_removal();
    QVERIFY(!r.table.replug_pending());
    // The remaining token still answers, so the removal clears the flag without starting the find
    // countdown.
    QVERIFY(!r.controller.find_timer().isActive());
    r.ask.log.clear();
    QVERIFY(login_with(r, "new-user-1").done);
    QCOMPARE(r.ask.informs(), QStringList{});
}

// login_enabled holds the length to the record's user PIN minimum (7 fails against 8). A default
// record still needs at least one character. unlock_enabled holds its second argument to the SO
// minimum (9 fails against 10) and the third and fourth to the user minimum.
void test_actions::enabling_rules() {
    token_record t;
    t.info[HMGR_INFO_USER_PIN_MIN] = 8;
    t.info[HMGR_INFO_SO_PIN_MIN] = 10;
    QVERIFY(!login_enabled(nullptr, 20));
    QVERIFY(!login_enabled(&t, 7));
    QVERIFY(login_enabled(&t, 8));
    token_record no_minimum;
    QVERIFY(!login_enabled(&no_minimum, 0));
    QVERIFY(login_enabled(&no_minimum, 1));
    QVERIFY(cancel_enabled() && logout_enabled() && request_enabled());
    QVERIFY(!set_user_pin_enabled(7) && set_user_pin_enabled(8));
    QVERIFY(!set_so_pin_enabled(7) && set_so_pin_enabled(8));
    QVERIFY(!set_key_name_enabled(0) && set_key_name_enabled(1));
    QVERIFY(!init_enabled(0) && init_enabled(1));
    QVERIFY(!remote_unlock_enabled(5, 6) && !remote_unlock_enabled(6, 5) &&
            remote_unlock_enabled(6, 6));
    QVERIFY(!unlock_enabled(nullptr, 10, 8, 8));
    QVERIFY(!unlock_enabled(&t, 9, 8, 8));
    QVERIFY(!unlock_enabled(&t, 10, 7, 8));
    QVERIFY(!unlock_enabled(&t, 10, 8, 7));
    QVERIFY(unlock_enabled(&t, 10, 8, 8));
}

// Sixteen bytes, 0xA0 to 0xAF, come back as 32 upper-case hex digits.
void test_actions::challenge_and_response() {
    rig r;
    const action_outcome out = r.actions.request();
    QVERIFY(out.done);
    QCOMPARE(out.challenge, s("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));

    // Pairs as bytes; a pair that is not hexadecimal is 00; an odd last digit is left out; at
    // most 64 characters are read.
    QVERIFY(remote_with(r, "abcdefgh", "abcdefgh", "0aB1zz3").done);
    QCOMPARE(r.api.response, (std::vector<unsigned char>{0x0A, 0xB1, 0x00}));
    // The fake keeps the whole PIN buffer, so the NUL padding after the PIN is compared too.
    QCOMPARE(r.api.remote_pin, std::string("abcdefgh") + std::string(24, '\0'));
    // Of 70 digits only 64 are read, giving 32 bytes of 0x11.
    QVERIFY(remote_with(r, "abcdefgh", "abcdefgh", QByteArray(70, '1').constData()).done);
    QCOMPARE(r.api.response, std::vector<unsigned char>(32, 0x11));
}

// The settings are read from the record handed to token_format: trimmed label, manufacturer cut to
// its field, try counts clamped (0 gives 1, 99 gives 15), and the fixed restricted and cd_option
// values.
void test_actions::format_record() {
    rig r;
    r.token().manufacturer = "Quorvex Manufacturing Company of Far Away";
    // Enumerates again so the table's record carries the long manufacturer that format copies.
    r.table.enumerate(r.api);
    r.ask.so_pins.push_back(s("so-pin-2024"));
    format_page page = new_format_page();
    page.label = s("  Bob  ");
    page.issuer = s("Issuer");
    page.user_pin_tries = 0;
    page.so_pin_tries = 99;
    QVERIFY(format_with(r, page).done);
    QVERIFY(r.api.formatted.has_value());
    const halvesta_format_settings& f = *r.api.formatted;
    QCOMPARE(sizeof f, std::size_t{164});
    QCOMPARE(QByteArray(f.label, 32), QByteArray("Bob").leftJustified(32, '\0'));
    // 41 characters are cut to 32 bytes that fill the field with no NUL.
    QCOMPARE(QByteArray(f.manufacturer, 32), QByteArray("Quorvex Manufacturing Company of"));
    QCOMPARE(QByteArray(f.issuer, 32), QByteArray("Issuer").leftJustified(32, '\0'));
    QCOMPARE(QByteArray(f.so_pin, 32), QByteArray("new-so-pin-1").leftJustified(32, '\0'));
    QCOMPARE(QByteArray(f.user_pin, 32), QByteArray("new-user-1").leftJustified(32, '\0'));
    QCOMPARE(int(f.user_pin_tries), 1);
    QCOMPARE(int(f.so_pin_tries), 15);
    QCOMPARE(int(f.restricted), 0xFF);
    QCOMPARE(int(f.cd_option), 0);
    QCOMPARE(r.api.removed_provider, std::string("Halvesta provider"));

    // With no provider name nothing is removed from the store (an empty prefix matches all).
    rig bare;
    bare.actions.set_provider(QString());
    bare.ask.so_pins.push_back(s("so-pin-2024"));
    QVERIFY(format_with(bare).done);
    QVERIFY(!bare.api.calls.contains(QStringLiteral("remove_all_certs_from_store")));

    // A text cut to its field keeps whole characters.
    char field[32];
    // The 31 ASCII bytes fit, and the three-byte character does not fit the one byte left, so it
    // is dropped whole and the rest is NUL-padded.
    put_text_field(field, sizeof field, s("abcdefghijklmnopqrstuvwxyz12345中"), sizeof field);
    QCOMPARE(QByteArray(field, 32),
             QByteArray("abcdefghijklmnopqrstuvwxyz12345").leftJustified(32, '\0'));
}

void test_actions::pins_are_overwritten() {
    // A string that is the only owner of its characters is overwritten in place; one that shares
    // them leaves them to the other owner (an edit field clears its own).
    QString only = s("secret-pin");
    overwrite_text(only);
    // The length is kept and every character becomes NUL.
    QCOMPARE(only, QString(10, QChar(0)));
    QString mine = s("secret-pin");
    const QString other = mine;
    overwrite_text(mine);
    QCOMPARE(other, s("secret-pin"));

    // The window's copies come back empty, whatever the action made of them.
    rig r;
    // Wiped on success as well.
    QString pin = s("12345678");
    QVERIFY(r.actions.login(pin).done);
    QVERIFY(pin.isEmpty());
    QString a = s("87654321"), b = s("abcdefgh"), c = s("abcdefgX");
    // Refused because the new PINs differ, yet all three copies are still emptied.
    r.actions.set_user_pin(a, b, c);
    QVERIFY(a.isEmpty() && b.isEmpty() && c.isEmpty());
    format_page page = new_format_page();
    // Format is refused at the re-plug check, and the page's PINs are still wiped.
    r.table.set_replug_pending(true);
    r.actions.format(page);
    QVERIFY(page.so_pin.isEmpty() && page.user_pin.isEmpty());
}

// The buffer's storage after its destructor ran holds no byte of the PIN.
void test_actions::pin_buffers_are_wiped() {
    // Places the object in a local buffer, so its bytes can still be read after the destructor.
    // Heap memory could not be inspected this way once freed.
    alignas(pin_text) unsigned char storage[sizeof(pin_text)];
    auto* pin = new (storage) pin_text(s("secret-pin-42"));
    QCOMPARE(pin->size(), 13);
    QCOMPARE(QByteArray(pin->c_str()), QByteArray("secret-pin-42"));
    pin->~pin_text();
    const QByteArray left(reinterpret_cast<const char*>(storage), sizeof storage);
    // Checks two pieces, so a wipe that left either half would fail.
    QVERIFY(!left.contains("secret"));
    QVERIFY(!left.contains("pin-42"));
}

namespace {
// A QtMessageHandler is a plain function with no context, so the captured text goes to a
// namespace-level list.
QStringList captured_messages;
void capture(QtMsgType, const QMessageLogContext&, const QString& message) {
    captured_messages << message;
}
}  // namespace

// Whatever the actions do, no PIN shows in a message of the program's log.
void test_actions::pins_are_never_logged() {
    captured_messages.clear();
    // The previous handler is restored before the checks, so the list stops growing while it is
    // scanned.
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    rig r;
    login_with(r, "12345678");
    login_with(r, "wrong-pin-77");
    change_user_pin(r, "12345678", "new-pin-5555", "new-pin-5555");
    change_so_pin(r, "so-pin-2024", "so-pin-9999", "so-pin-9999");
    unlock_with(r, "so-pin-9999", "unlocked-666", "unlocked-666");
    remote_with(r, "remote-pin-1", "remote-pin-1", "00");
    r.ask.so_pins.push_back(s("so-pin-9999"));
    format_with(r);
    qInstallMessageHandler(previous);
    for (const QString& m : captured_messages) {
        // Also covers the format page's PINs, which reach the library through format_with.
        for (const char* pin :
             {"12345678", "wrong-pin-77", "new-pin-5555", "so-pin-2024", "so-pin-9999",
              "unlocked-666", "remote-pin-1", "new-so-pin-1", "new-user-1"})
            QVERIFY2(!m.contains(QLatin1String(pin)), qPrintable(m));
    }
}

// Runs the tests under a QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(test_actions)
#include "test_actions.moc"
