// The disc-image page and the update button in the window over a fake library (offscreen): the
// browse dialog's filter and answer, the page while a write runs (fields and buttons disabled,
// the bar in KB, the busy cursor) and after it (the PIN gone), closing the window mid-write
// (logged out, no message) or mid-update (cancelled), the update button shown only with an
// update behind it.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "fakes.h"
#include "manager/core/disc_image_write.h"
#include "manager/core/token_table.h"
#include "manager/core/update_check.h"
#include "manager/core/update_files.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "window_driver.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

Q_DECLARE_METATYPE(halvesta::manager::update_check::outcome)

class window_disc_test : public QObject {
    Q_OBJECT

    fake_token_api api;
    map_texts texts;
    recording_prompter messages;
    token_table table;
    QTemporaryDir folder;
    QStringList filters;  // what the open-file dialog was given

    std::unique_ptr<main_window> make_window(const QString& answer) {
        api.tokens = {fake_token{}};
        api.tokens[0].cd_sectors = 1024;
        auto w = std::make_unique<main_window>(api, texts, table, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        w->set_open_file_chooser([this, answer](const QString& filter) {
            filters << filter;
            return answer;
        });
        if (!w->enumerate()) qFatal("no token");
        w->select(token_node(w->tv, 0)->child(4)->child(3));
        return w;
    }
    QString image(qsizetype size) {
        const QString path = folder.filePath(QStringLiteral("image.iso"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, 'i')) != size) return {};
        return path;
    }

private slots:
    void init() {
        messages.shown.clear();
        messages.captions.clear();
        filters.clear();
    }

    void browse_sets_the_path() {
        auto w = make_window(QStringLiteral("/media/disc.iso"));
        QCOMPARE(w->RPC->currentIndex(), int(page_disc_image));
        click_button(w.get(), "AcBrowseISO");
        QCOMPARE(filters, QStringList{QStringLiteral("ISO File (*.iso)")});
        QCOMPARE(find_widget<QLineEdit>(w.get(), "edtISOPath")->text(),
                 QStringLiteral("/media/disc.iso"));
        // A cancelled dialog keeps the path.
        w->set_open_file_chooser([](const QString&) { return QString(); });
        click_button(w.get(), "AcBrowseISO");
        QCOMPARE(find_widget<QLineEdit>(w.get(), "edtISOPath")->text(),
                 QStringLiteral("/media/disc.iso"));
    }

    // While a 200 KB image is written: the page's inputs wait, the bar counts KB, the cursor is
    // busy; afterwards all is back and the PIN is gone from its field.
    void page_while_writing() {
        auto w = make_window(image(200 * 1024));
        click_button(w.get(), "AcBrowseISO");
        type_into(w.get(), "edtISOUPin", QStringLiteral("user-pin-1"));
        QSignalSpy finished(&w->disc_writer(), &disc_image_write::finished);
        click_button(w.get(), "AcDownISO");
        QVERIFY(w->disc_writer().busy());
        QCOMPARE(find_widget<QLineEdit>(w.get(), "edtISOUPin")->text(), QString());
        for (const char* name : {"edtISOUPin", "edtISOPath", "AcBrowseISO", "AcDownISO"})
            QVERIFY2(!find_widget<QWidget>(w.get(), name)->isEnabled(), name);
        auto* bar = find_widget<QProgressBar>(w.get(), "PBDownISO");
        QVERIFY(!bar->isHidden());
        QCOMPARE(bar->maximum(), 200);
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 128, 5000);
        QVERIFY(finished.wait(10000));
        QCOMPARE(messages.shown, QStringList{QStringLiteral("ISO_Down_Yes")});
        QVERIFY(bar->isHidden());
        QVERIFY(QApplication::overrideCursor() == nullptr);
        QVERIFY(find_widget<QWidget>(w.get(), "edtISOUPin")->isEnabled());
        QVERIFY(!find_widget<QWidget>(w.get(), "AcDownISO")->isEnabled());  // no PIN now
        type_into(w.get(), "edtISOUPin", QStringLiteral("user-pin-1"));
        QVERIFY(find_widget<QWidget>(w.get(), "AcDownISO")->isEnabled());
        QCOMPARE(api.tokens[0].cd.left(200 * 1024), QByteArray(200 * 1024, 'i'));
    }

    // Closing the window (or losing it) mid-write logs out and tells nothing.
    void closed_mid_write() {
        for (const bool destroy : {false, true}) {
            auto w = make_window(image(512 * 1024));
            click_button(w.get(), "AcBrowseISO");
            type_into(w.get(), "edtISOUPin", QStringLiteral("user-pin-1"));
            QSignalSpy finished(&w->disc_writer(), &disc_image_write::finished);
            const int logouts_before = api.logouts;
            int logouts = -1;
            // Right after the first piece, before the second is stored.
            connect(&w->disc_writer(), &disc_image_write::progress, this, [&](qint64 done, qint64) {
                if (done != 64) return;
                logouts = api.logouts;
                if (destroy)
                    QTimer::singleShot(0, this, [&] { w.reset(); });
                else
                    w->close();
            });
            click_button(w.get(), "AcDownISO");
            QTRY_VERIFY_WITH_TIMEOUT(
                logouts >= 0 && (destroy ? w == nullptr : !w->disc_writer().busy()), 5000);
            QVERIFY(logouts > logouts_before);  // the one before the login
            if (!destroy) QCOMPARE(finished.size(), 1);
            QCOMPARE(api.logouts, logouts + 1);
            QCOMPARE(messages.shown, QStringList());
            QVERIFY(QApplication::overrideCursor() == nullptr);
            QTest::qWait(300);  // no piece after the end
            QVERIFY(api.tokens[0].cd.mid(64 * 1024, 1024) != QByteArray(1024, 'i'));
        }
    }

    // The update button: hidden without an update, shown with one; busy while it runs; closing
    // the window cancels it (a server that accepts and never answers).
    void update_button() {
        auto w = make_window(QString());
        QVERIFY(find_widget<QWidget>(w.get(), "AcUpdate")->isHidden());
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const QString updates = update::folder_in(folder.path());
        QVERIFY(QDir().mkpath(updates));
        QFile client(QDir(updates).filePath(QStringLiteral("ClientConfig.txt")));
        QVERIFY(client.open(QIODevice::WriteOnly));
        client.write(
            QStringLiteral("[Mgr]\nVersion=1.0\n[URL]\nVersionFile=http://127.0.0.1:%1/v\n")
                .arg(silent.serverPort())
                .toUtf8());
        client.close();
        update_check updater(updates, texts, messages);
        w->set_updater(&updater);
        w->select(w->tv->topLevelItem(1));
        auto* button = find_widget<QPushButton>(w.get(), "AcUpdate");
        QVERIFY(!button->isHidden());
        QSignalSpy finished(&updater, &update_check::finished);
        click_button(w.get(), "AcUpdate");
        QVERIFY(!button->isEnabled());
        QVERIFY(!find_widget<QProgressBar>(w.get(), "PBSystem")->isHidden());
        QVERIFY(!find_widget<QWidget>(w.get(), "AcMore")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 5000);
        w->close();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished.front().front().value<update_check::outcome>(),
                 update_check::outcome::cancelled);
        QVERIFY(button->isEnabled());
        QVERIFY(find_widget<QProgressBar>(w.get(), "PBSystem")->isHidden());
        QCOMPARE(messages.shown, QStringList());
    }
};

QTEST_MAIN(window_disc_test)
#include "test_window_disc.moc"
