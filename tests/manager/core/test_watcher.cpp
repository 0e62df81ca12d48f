// Device events from PC/SC reader events over the fake PC/SC layer: which readers count, cards
// and readers that come and go, a service that stops and starts again, and a prompt stop.
#include "manager/core/device_watcher.h"
#include "platform/testing/fake_pcsc.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvesta::manager;
using halvesta::platform::pcsc_override;
using halvesta::platform::testing::fake_pcsc;
using halvesta::platform::testing::pcsc_call;

namespace {

const QString token0 = QStringLiteral("PylcorTessivar Token 00 00");
const QString token1 = QStringLiteral("PylcorTessivar Token 00 01");
const std::string other = "Generic Reader 00 00";

constexpr int wait_ms = 10000;  // a limit for waits on a state, never a measure

// The events in order as "+reader" (arrival) and "-reader" (removal).
struct event_log {
    QStringList events;
    explicit event_log(device_watcher& w) {
        QObject::connect(&w, &device_watcher::arrival,
                         [this](const QString& r) { events << QLatin1Char('+') + r; });
        QObject::connect(&w, &device_watcher::removal,
                         [this](const QString& r) { events << QLatin1Char('-') + r; });
    }
};

}  // namespace

class test_watcher : public QObject {
    Q_OBJECT

private slots:
    void cards_and_readers_that_come_and_go();
    void other_readers_do_not_count();
    void the_filter_is_a_setting();
    void service_stops_and_starts();
    void no_busy_loop_while_the_service_is_down();
    void stop_ends_the_wait();
    void a_restart_reports_present_tokens_again();
    void events_reach_the_watchers_thread();
};

void test_watcher::cards_and_readers_that_come_and_go() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), true);
    device_watcher watcher;
    event_log log(watcher);
    watcher.start();
    // A token present at start is an arrival.
    QTRY_COMPARE_WITH_TIMEOUT(log.events, QStringList{"+" + token0}, wait_ms);

    fake.remove_card(token0.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 2, wait_ms);
    fake.insert_card(token0.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 3, wait_ms);
    // A token plugged in shows itself as a new reader with its card; pulled, the reader goes.
    fake.add_reader(token1.toStdString(), true);
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 4, wait_ms);
    fake.remove_reader(token1.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 5, wait_ms);
    // An empty token reader that goes is no removal.
    fake.add_reader("PylcorTessivar Token 00 02", false);
    fake.remove_reader("PylcorTessivar Token 00 02");
    fake.remove_card(token0.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 6, wait_ms);
    QCOMPARE(log.events, (QStringList{"+" + token0, "-" + token0, "+" + token0, "+" + token1,
                                      "-" + token1, "-" + token0}));
    watcher.stop();
    QCOMPARE(fake.open_contexts(), size_t{0});
}

void test_watcher::other_readers_do_not_count() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), false);
    device_watcher watcher;
    event_log log(watcher);
    watcher.start();
    QVERIFY(fake.wait_for_watcher(std::chrono::milliseconds(wait_ms)));
    fake.add_reader(other, true);
    fake.remove_card(other);
    fake.insert_card(other);
    // A token event after them is the first thing seen.
    fake.insert_card(token0.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.events, QStringList{"+" + token0}, wait_ms);
}

void test_watcher::the_filter_is_a_setting() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), true);
    fake.add_reader(other, true);
    device_watcher watcher(QStringLiteral("Generic"));
    QCOMPARE(watcher.reader_filter(), QStringLiteral("Generic"));
    event_log log(watcher);
    watcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.events, QStringList{"+" + QString::fromStdString(other)},
                              wait_ms);
    QCOMPARE(device_watcher().reader_filter(), QStringLiteral("PylcorTessivar"));

    // The setting in the user's settings file, and its default.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("UserConfig.ini"));
    QCOMPARE(reader_filter_setting(path), QStringLiteral("PylcorTessivar"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[APPConfig]\nLanguageID=1033\nReaderFilter=Generic Reader\n");
    file.close();
    QCOMPARE(reader_filter_setting(path), QStringLiteral("Generic Reader"));
}

void test_watcher::service_stops_and_starts() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), true);
    device_watcher watcher;
    watcher.set_retry_pauses(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    event_log log(watcher);
    watcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 1, wait_ms);
    for (int round = 0; round < 3; ++round) {
        fake.stop_service();
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 2 + 2 * round, wait_ms);
        QCOMPARE(log.events.last(), "-" + token0);
        fake.start_service();
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 3 + 2 * round, wait_ms);
        QCOMPARE(log.events.last(), "+" + token0);
    }
    watcher.stop();
    QCOMPARE(fake.open_contexts(), size_t{0});
}

void test_watcher::no_busy_loop_while_the_service_is_down() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.stop_service();
    device_watcher watcher;
    // The pause doubles from 50 ms: ten attempts would take 25 s, a spinning thread a moment.
    watcher.set_retry_pauses(std::chrono::milliseconds(50), std::chrono::seconds(60));
    watcher.start();
    QTRY_VERIFY_WITH_TIMEOUT(fake.calls(pcsc_call::establish) >= 3, wait_ms);
    QVERIFY(fake.calls(pcsc_call::establish) < 10);
    // Stopping while it pauses does not wait for the pause.
    watcher.stop();
    QVERIFY(!watcher.running());
}

void test_watcher::stop_ends_the_wait() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), true);
    for (int round = 0; round < 20; ++round) {
        device_watcher watcher;
        watcher.start();
        // Stopped at shifted moments: before its first wait, and while it waits.
        if (round % 2 == 1) QVERIFY(fake.wait_for_watcher(std::chrono::milliseconds(wait_ms)));
        watcher.stop();
        QVERIFY(!watcher.running());
    }
    QCOMPARE(fake.open_contexts(), size_t{0});
    // Destroyed while running: the destructor stops it.
    auto watcher = std::make_unique<device_watcher>();
    watcher->start();
    watcher.reset();
    QCOMPARE(fake.open_contexts(), size_t{0});
}

void test_watcher::a_restart_reports_present_tokens_again() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), true);
    device_watcher watcher;
    event_log log(watcher);
    watcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 1, wait_ms);
    watcher.stop();
    watcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(log.events, (QStringList{"+" + token0, "+" + token0}), wait_ms);
}

// The signals are emitted in the thread the watcher lives in, so direct connections are safe.
void test_watcher::events_reach_the_watchers_thread() {
    fake_pcsc fake;
    pcsc_override use(fake);
    fake.add_reader(token0.toStdString(), true);
    device_watcher watcher;
    QThread* seen = nullptr;
    connect(
        &watcher, &device_watcher::arrival, &watcher, [&] { seen = QThread::currentThread(); },
        Qt::DirectConnection);
    watcher.start();
    QTRY_VERIFY_WITH_TIMEOUT(seen != nullptr, wait_ms);
    QCOMPARE(seen, QThread::currentThread());
}

QTEST_GUILESS_MAIN(test_watcher)
#include "test_watcher.moc"
