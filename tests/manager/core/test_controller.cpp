// The find countdown that device arrival and removal drive, and the library's start and stop.
// The timers' slots are called directly (no waiting on the clock); one case lets the real timers
// run and waits on the state they reach.
#include "rig.h"

#include <QSignalSpy>
#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

// Marks every fake token absent so the fake API stops finding them. The table's existing entries
// are left as they are; plug_all is the reverse.
void unplug_all(rig& r) {
    for (fake_token& t : r.api.tokens) t.present = false;
}
void plug_all(rig& r) {
    for (fake_token& t : r.api.tokens) t.present = true;
}

}  // namespace

class test_controller : public QObject {
    Q_OBJECT

private slots:
    // The find timer is the only repeating timer, ticking once a second. The arrival delay (100
    // ms), the initialisation check (400 ms) and the close timer (500 ms) each fire once.
    void timers_as_set_up();
    void events_count_once_the_library_is_initialised();
    void arrival_polls_until_a_token_answers();
    void the_countdown_ends_the_polling();
    void removal_of_one_of_two_tokens();
    void removal_with_every_token_there();
    void real_timers_find_a_plugged_token();
    void library_start_and_stop();
    void library_that_fails_to_load();
};

void test_controller::timers_as_set_up() {
    rig r;
    QCOMPARE(r.controller.find_timer().interval(), 1000);
    QVERIFY(!r.controller.find_timer().isSingleShot());
    QCOMPARE(r.controller.arrival_delay().interval(), 100);
    QVERIFY(r.controller.arrival_delay().isSingleShot());
    QCOMPARE(r.controller.init_check_timer().interval(), 400);
    QVERIFY(r.controller.init_check_timer().isSingleShot());
    QCOMPARE(r.controller.close_timer().interval(), 500);
    QVERIFY(r.controller.close_timer().isSingleShot());
}

// Until the library is initialised, arrival, removal and start_finding do nothing. The countdown
// stays 0, no timer starts, the replug flag keeps its value and no API call is made.
void test_controller::events_count_once_the_library_is_initialised() {
    rig r;
    r.table.set_library_initialised(false);
    r.table.set_replug_pending(true);
    unplug_all(r);
    r.controller.on_arrival();
    r.controller.on_removal();
    r.controller.start_finding();
    QCOMPARE(r.controller.countdown(), 0);
    QVERIFY(!r.controller.arrival_delay().isActive());
    QVERIFY(!r.controller.find_timer().isActive());
    QVERIFY(r.table.replug_pending());
    QCOMPARE(r.api.calls, QStringList{});
}

// The first token reports that it is not initialised. Finding it later is therefore expected to
// raise the "Init_Info" message.
void test_controller::arrival_polls_until_a_token_answers() {
    rig r;
    r.api.tokens.front().info[HMGR_INFO_INITIALISED] = 0;
    unplug_all(r);
    QSignalSpy closes(&r.controller, &device_controller::close_import_dialog);
    QSignalSpy changes(&r.controller, &device_controller::tokens_changed);

    r.controller.on_arrival();
    // Arrival only sets the countdown to 300 and starts the short arrival delay. Polling begins
    // when start_finding runs, called here directly in place of the delay firing.
    QCOMPARE(r.controller.countdown(), 300);
    QVERIFY(r.controller.arrival_delay().isActive());
    QVERIFY(!r.controller.find_timer().isActive());
    r.controller.start_finding();
    QVERIFY(r.controller.find_timer().isActive());

    r.controller.tick();  // nothing answers yet: the import dialog closes, polling goes on
    r.controller.tick();
    // Each fruitless tick takes one off the countdown, from 300 to 298, and emits
    // close_import_dialog once.
    QCOMPARE(r.controller.countdown(), 298);
    QCOMPARE(closes.count(), 2);
    QVERIFY(r.controller.find_timer().isActive());
    QCOMPARE(r.table.count(), 0);

    plug_all(r);
    r.controller.tick();  // found: the polling stops and the initialisation check runs
    QVERIFY(!r.controller.find_timer().isActive());
    QCOMPARE(closes.count(), 2);
    QCOMPARE(r.table.count(), 1);
    QCOMPARE(r.ask.informs(), QStringList{"Init_Info"});
    // By now tokens_changed has fired three times, and its last argument is true once a token is
    // listed.
    QCOMPARE(changes.count(), 3);
    QCOMPARE(changes.last().at(0).toBool(), true);
}

void test_controller::the_countdown_ends_the_polling() {
    // With two tokens, removal starts the find timer at once, with no arrival delay and a
    // countdown of 2. Each empty tick takes one off, and reaching 0 stops the timer.
    rig r([](rig& x) { x.api.tokens.resize(2); });
    unplug_all(r);
    QSignalSpy closes(&r.controller, &device_controller::close_import_dialog);
    r.controller.on_removal();
    QCOMPARE(r.controller.countdown(), 2);
    QVERIFY(r.controller.find_timer().isActive());
    r.controller.tick();
    QCOMPARE(r.controller.countdown(), 1);
    QVERIFY(r.controller.find_timer().isActive());
    r.controller.tick();
    QCOMPARE(r.controller.countdown(), 0);
    QVERIFY(!r.controller.find_timer().isActive());
    // Both ticks closed the import dialog. Since nothing was found, no token was listed and no
    // message was shown.
    QCOMPARE(closes.count(), 2);
    QCOMPARE(r.table.count(), 0);
    QCOMPARE(r.ask.informs(), QStringList{});
}

void test_controller::removal_of_one_of_two_tokens() {
    rig r([](rig& x) {
        x.api.tokens.resize(2);
        x.api.tokens[1].label = "Bob";
    });
    QCOMPARE(r.table.count(), 2);
    // The flag is set beforehand so the check below proves that removal clears it.
    r.table.set_replug_pending(true);
    r.api.tokens[0].present = false;
    r.controller.on_removal();
    QVERIFY(!r.table.replug_pending());
    QVERIFY(r.controller.find_timer().isActive());
    QCOMPARE(r.controller.countdown(), 2);
    // The first query that fails is enough.
    QCOMPARE(r.api.calls, QStringList{"token_get_info(0)"});
    r.controller.tick();  // one tick re-enumerates
    QVERIFY(!r.controller.find_timer().isActive());
    // Only the token that is still present survives the re-enumeration, and it becomes the current
    // one.
    QCOMPARE(r.table.count(), 1);
    QCOMPARE(r.table.current()->label, QStringLiteral("Bob"));
}

// When every token still answers, removal queries each one in turn and starts no polling. The
// table keeps both entries.
void test_controller::removal_with_every_token_there() {
    rig r([](rig& x) { x.api.tokens.resize(2); });
    r.controller.on_removal();
    QCOMPARE(r.api.calls, (QStringList{"token_get_info(0)", "token_get_info(1)"}));
    QVERIFY(!r.controller.find_timer().isActive());
    QCOMPARE(r.table.count(), 2);
}

// The real arrival delay and find timer run here, with QTRY waiting up to ten seconds. The table
// is cleared first, so a count of 1 means the token was found again. A single tokens_changed shows
// it answered on the first tick.
void test_controller::real_timers_find_a_plugged_token() {
    rig r;
    unplug_all(r);
    r.table.clear();
    QSignalSpy changes(&r.controller, &device_controller::tokens_changed);
    plug_all(r);
    r.controller.on_arrival();
    QTRY_COMPARE_WITH_TIMEOUT(r.table.count(), 1, 10000);
    QVERIFY(!r.controller.find_timer().isActive());
    QCOMPARE(changes.count(), 1);
}

// The parts are built by hand rather than with rig. This lets the controller be destroyed inside
// the scope while the fake API lives on to count calls afterwards.
void test_controller::library_start_and_stop() {
    fake_token_api api;
    recording_prompter ask;
    map_text_source texts;
    token_table table;
    api.tokens.front().info[HMGR_INFO_INITIALISED] = 0;
    {
        device_controller controller(api, table, ask, texts);
        QSignalSpy changes(&controller, &device_controller::tokens_changed);
        // Starting the library enumerates at once and emits tokens_changed once. The
        // initialisation message waits for the single-shot check timer, so it appears only later.
        QVERIFY(controller.start_library(QStringLiteral("libhalvesta_pkcs11.so")));
        QVERIFY(table.library_initialised());
        QCOMPARE(table.count(), 1);
        QCOMPARE(changes.count(), 1);
        QVERIFY(controller.init_check_timer().isActive());
        QCOMPARE(ask.informs(), QStringList{});
        QTRY_COMPARE_WITH_TIMEOUT(ask.informs(), QStringList{"Init_Info"}, 10000);

        // Stopping calls uninit_pkcs11 once and clears the library flag. After that, arrival no
        // longer starts the delay.
        controller.stop_library();
        QVERIFY(!table.library_initialised());
        QCOMPARE(api.calls_named("uninit_pkcs11").size(), 1);
        controller.on_arrival();
        QVERIFY(!controller.arrival_delay().isActive());
    }
    // Destroying the controller does not unload the library twice.
    QCOMPARE(api.calls_named("uninit_pkcs11").size(), 1);
}

void test_controller::library_that_fails_to_load() {
    fake_token_api api;
    recording_prompter ask;
    map_text_source texts;
    token_table table;
    // init_pkcs11 is scripted to fail with a module-load error.
    api.script["init_pkcs11"] = {HMGR_E_MODULE_LOAD};
    device_controller controller(api, table, ask, texts);
    QSignalSpy closing(&controller, &device_controller::close_requested);
    // A failed start returns false and arms the close timer. The error message and close_requested
    // both wait for that timer, and no other API call follows init_pkcs11.
    QVERIFY(!controller.start_library(QStringLiteral("missing.so")));
    QVERIFY(!table.library_initialised());
    QVERIFY(controller.close_timer().isActive());
    QCOMPARE(ask.informs(), QStringList{});
    QTRY_COMPARE_WITH_TIMEOUT(closing.count(), 1, 10000);
    QCOMPARE(ask.informs(), QStringList{"K_pkcs11Init_Error"});
    QCOMPARE(api.calls, QStringList{"init_pkcs11"});
}

// QTRY waits and the real timers need the event loop, which this main function sets up without a
// GUI.
QTEST_GUILESS_MAIN(test_controller)
#include "test_controller.moc"
