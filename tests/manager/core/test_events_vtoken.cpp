// Device events and the find countdown through the real stack (tools/vtoken: pcscd, vpcd, two
// halvesta-token processes), with the management library and our module behind the table.
// Tokens pulled and put back, a token in a reader of another name, pcscd restarted: the watcher
// reports each, and the countdown brings the table to what is plugged in.
#include "fakes.h"
#include "manager/core/device_controller.h"
#include "manager/core/device_watcher.h"
#include "manager/core/mgrlib_token_api.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

const QString reader1 = QStringLiteral("PylcorTessivar Token 00 00");
const QString reader2 = QStringLiteral("PylcorTessivar Token 00 01");
constexpr int wait_ms = 60000;  // a limit for waits on a state, never a measure

// Runs a verb of the harness (remove 1, insert 1, pcscd-restart, ...); true when it worked.
bool vtoken(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(qEnvironmentVariable("VTOKEN"), args);
    return p.waitForFinished(wait_ms) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

QString module_path() {
    return qEnvironmentVariable("HALVESTA_BUILD_DIR") +
           QStringLiteral("/pkcs11/libhalvesta_pkcs11.so");
}

struct event_log {
    QStringList events;
    explicit event_log(device_watcher& w) {
        QObject::connect(&w, &device_watcher::arrival,
                         [this](const QString& r) { events << QLatin1Char('+') + r; });
        QObject::connect(&w, &device_watcher::removal,
                         [this](const QString& r) { events << QLatin1Char('-') + r; });
    }
    // The events after the first `from`, sorted (two readers' events may come in either order).
    QStringList since(qsizetype from) const {
        QStringList out = events.mid(from);
        out.sort();
        return out;
    }
};

}  // namespace

class test_events_vtoken : public QObject {
    Q_OBJECT

private slots:
    void watcher_follows_the_tokens();
    void watcher_survives_pcscd_restarts();
    void countdown_follows_the_tokens();
};

void test_events_vtoken::watcher_follows_the_tokens() {
    device_watcher watcher;
    event_log log(watcher);
    watcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.since(0), (QStringList{"+" + reader1, "+" + reader2}), wait_ms);
    for (int round = 0; round < 3; ++round) {
        qsizetype from = log.events.size();
        QVERIFY(vtoken({"remove", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(log.since(from), QStringList{"-" + reader1}, wait_ms);
        // A token in a reader without the filter's name is no event; the next token event is.
        QVERIFY(vtoken({"insert-foreign"}));
        QVERIFY(vtoken({"remove-foreign"}));
        from = log.events.size();
        QVERIFY(vtoken({"insert", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(log.since(from), QStringList{"+" + reader1}, wait_ms);
        from = log.events.size();
        QVERIFY(vtoken({"kill-token", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(log.since(from), QStringList{"-" + reader2}, wait_ms);
        from = log.events.size();
        QVERIFY(vtoken({"insert", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(log.since(from), QStringList{"+" + reader2}, wait_ms);
    }
    watcher.stop();
    QVERIFY(!watcher.running());
}

void test_events_vtoken::watcher_survives_pcscd_restarts() {
    device_watcher watcher;
    event_log log(watcher);
    watcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 2, wait_ms);
    for (int round = 0; round < 3; ++round) {
        const qsizetype from = log.events.size();
        QVERIFY(vtoken({"pcscd-restart"}));
        // Both tokens leave with the old daemon and come back with the new one.
        QTRY_COMPARE_WITH_TIMEOUT(
            log.since(from),
            (QStringList{"+" + reader1, "+" + reader2, "-" + reader1, "-" + reader2}), wait_ms);
    }
    watcher.stop();
}

void test_events_vtoken::countdown_follows_the_tokens() {
    mgrlib_token_api api;
    recording_prompter ask;
    map_text_source texts;
    token_table table;
    device_controller controller(api, table, ask, texts);
    device_watcher watcher;
    connect(&watcher, &device_watcher::arrival, &controller, &device_controller::on_arrival);
    connect(&watcher, &device_watcher::removal, &controller, &device_controller::on_removal);
    QVERIFY(controller.start_library(module_path()));
    QCOMPARE(table.count(), 2);
    watcher.start();
    for (int round = 0; round < 2; ++round) {
        // One of two tokens pulled: re-enumerated after a tick, one token left.
        QVERIFY(vtoken({round == 0 ? "remove" : "kill-token", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(table.count(), 1, wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.find_timer().isActive(), wait_ms);
        QVERIFY(vtoken({"insert", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(table.count(), 2, wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.find_timer().isActive(), wait_ms);
        // Both pulled: the countdown of two ticks ends with an empty table and stops.
        QVERIFY(vtoken({"remove", "1"}));
        QVERIFY(vtoken({"remove", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(table.count(), 0, wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.find_timer().isActive(), wait_ms);
        QVERIFY(vtoken({"insert", "1"}));
        QVERIFY(vtoken({"insert", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(table.count(), 2, wait_ms);
    }
    // Two tokens read through the library, each its own.
    QVERIFY(!table.at(0).serial.isEmpty());
    QVERIFY(table.at(0).serial != table.at(1).serial);
    watcher.stop();
    controller.stop_library();
}

QTEST_GUILESS_MAIN(test_events_vtoken)
#include "test_events_vtoken.moc"
