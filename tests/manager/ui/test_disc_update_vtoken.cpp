// The disc-image page and the update button driven through the window on a virtual token with
// the real management library and module (inside `tools/vtoken run --tokens 2 --cd-sectors 1024`,
// under
// Xvfb): a 1 MiB and a 65 KiB + 1 byte image written from page 10 and read back sector by sector
// (the tail of the last sector zeros, the sectors past it untouched), a wrong PIN that writes
// nothing, an image larger than the CD area refused, the token pulled or killed at shifted
// moments of a write (the window stays usable, the stored pieces stay, every other sector old or
// new); then the update against python3's http.server on loopback: a newer version downloaded
// with progress on `PBSystem`, its SHA-256 checked and the setup started with "/upgrade"; the
// same version; the server down; a 404; a wrong hash, not started. With a second token: a write
// whose token left never lands on the token that took its index.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/disc_image_write.h"
#include "manager/core/format_settings.h"
#include "manager/core/mgrlib_token_api.h"
#include "manager/core/token_table.h"
#include "manager/core/update_check.h"
#include "manager/core/update_files.h"
#include "manager/lang/language_paths.h"
#include "manager/lang/text_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/program_options.h"
#include "tests/manager/core/web_server.h"
#include "tests/manager/ui/fakes.h"
#include "tests/manager/ui/vtoken_helpers.h"
#include "tests/manager/ui/window_driver.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;
using halvesta::manager::testing::closed_port;
using halvesta::manager::testing::web_server;

Q_DECLARE_METATYPE(halvesta::manager::disc_image_write::outcome)
Q_DECLARE_METATYPE(halvesta::manager::update_check::outcome)

namespace {

constexpr int sector = HMGR_CD_SECTOR_SIZE;
constexpr int cd_sectors = 1024;  // the run's --cd-sectors
constexpr int wait_ms = 60000;
const char* const user_pin = "user-pin-1";

QByteArray random_bytes(qsizetype size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>(generator.bounded(256));
    return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// `$VTOKEN verb 1`, waited for.
bool vtoken(const char* verb) {
    return vtoken_verb({QLatin1String(verb), QStringLiteral("1")}).exit_code == 0;
}

}  // namespace

class disc_update_test : public QObject {
    Q_OBJECT

    mgrlib_token_api api;
    text_table texts;
    recording_prompter messages;
    token_table table;
    std::unique_ptr<main_window> w;
    std::unique_ptr<update_check> updater;
    QTemporaryDir folder;  // images, the user folder, the web folder
    QString chosen;        // the open-file dialog's next answer
    QList<qint64> bar;     // the disc image's progress (KB done), as the page showed it

    int idx() { return table.current()->index; }
    // The position of the token written to ("disc test"): a token put back may come after the
    // other one.
    int disc_token() {
        for (int i = 0; i < table.count(); ++i)
            if (table.at(i).label == u"disc test") return i;
        qFatal("the token \"disc test\" is not listed");
    }
    // Token 1 put back: the module lists it once its slot monitor has seen the card (the window
    // enumerates as the refresh button would, until both are there).
    void both_listed() {
        QTRY_VERIFY_WITH_TIMEOUT(w->enumerate() && table.count() == 2, wait_ms);
    }
    // Page 10 of "disc test", which is the current token from then on.
    void open_disc_page() {
        w->select(token_node(w->tv, disc_token())->child(4)->child(3));
        QCOMPARE(w->RPC->currentIndex(), int(page_disc_image));
    }
    QString image_file(const QString& name, const QByteArray& bytes) {
        const QString path = folder.filePath(name);
        return write_file(path, bytes) ? path : QString();
    }
    // The whole CD area as the token gives it.
    QByteArray read_cd() {
        QByteArray out(qsizetype{cd_sectors} * sector, '\0');
        const int rv =
            api.token_read_cd(idx(), 0, cd_sectors, reinterpret_cast<unsigned char*>(out.data()));
        if (rv != HMGR_OK) qWarning("token_read_cd: %d", rv);
        return out;
    }
    // The image chosen with "Browse...", `pin` typed, `AcDownISO` clicked: how it ended.
    disc_image_write::outcome write_image(const QString& path, const QString& pin,
                                          const std::function<void(qint64)>& at_progress = {}) {
        open_disc_page();
        messages.shown.clear();
        messages.captions.clear();
        bar.clear();
        chosen = path;
        click_button(w.get(), "AcBrowseISO");
        type_into(w.get(), "edtISOUPin", pin);
        QSignalSpy finished(&w->disc_writer(), &disc_image_write::finished);
        QMetaObject::Connection c =
            connect(&w->disc_writer(), &disc_image_write::progress, this, [&](qint64 done, qint64) {
                bar << done;
                if (at_progress) at_progress(done);
            });
        click_button(w.get(), "AcDownISO");
        // The PIN is not left in the page.
        if (!find_widget<QLineEdit>(w.get(), "edtISOUPin")->text().isEmpty())
            qWarning("the PIN stayed in its field");
        const bool ended = !finished.isEmpty() || finished.wait(wait_ms);
        disconnect(c);
        if (!ended) qFatal("the disc image write did not end");
        return finished.front().front().value<disc_image_write::outcome>();
    }
    QString failure_text(int code) {
        return texts.text(u"ISo_Down_No") + QStringLiteral("(ErrorCode = 0x") +
               QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')).toUpper() + u')';
    }

private slots:
    void initTestCase() {
        QCOMPARE(api.init_pkcs11(module_path().toUtf8().constData()), HMGR_OK);
        std::vector<int> indices;
        QCOMPARE(find_tokens(api, indices), HMGR_OK);
        QCOMPARE(indices.size(), std::size_t{2});
        for (std::size_t i = 0; i < indices.size(); ++i) {
            QCOMPARE(format_token(api, indices[i],
                                  i == 0 ? QStringLiteral("disc test") : QStringLiteral("second"),
                                  QString::fromLatin1(user_pin)),
                     HMGR_OK);
            int sectors = 0;
            QCOMPARE(api.token_get_cd_info(indices[i], &sectors), HMGR_OK);
            QCOMPARE(sectors, cd_sectors);
        }

        QTemporaryDir user;
        load_language(texts, QStringLiteral(HALVESTA_LANGUAGES_DIR), user.path());
        w = std::make_unique<main_window>(api, texts, table, QString(), QStringLiteral("1"));
        w->set_prompter(&messages);
        w->set_open_file_chooser([this](const QString& filter) {
            if (filter != QStringLiteral("ISO File (*.iso)"))
                qWarning("filter %s", qPrintable(filter));
            return chosen;
        });
        updater = std::make_unique<update_check>(update::folder_in(folder.filePath("home")), texts,
                                                 messages);
        w->set_updater(updater.get());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(w->enumerate());
    }
    void cleanupTestCase() {
        w.reset();
        updater.reset();
        api.uninit_pkcs11();
    }

    // Page 10 under "Administration": its widgets named for tests and screen readers, the PIN
    // hidden, the button enabled by the PIN's minimum length and a path.
    void page_and_its_rule() {
        open_disc_page();
        for (const char* name :
             {"edtISOUPin", "edtISOPath", "AcBrowseISO", "AcDownISO", "PBDownISO"})
            QVERIFY2(!find_widget<QWidget>(w.get(), name)->accessibleName().trimmed().isEmpty(),
                     name);
        QCOMPARE(find_widget<QLineEdit>(w.get(), "edtISOUPin")->accessibleName(),
                 texts.text(u"Admin_label_UPIN"));
        QCOMPARE(find_widget<QLineEdit>(w.get(), "edtISOUPin")->echoMode(), QLineEdit::Password);
        QCOMPARE(find_widget<QLineEdit>(w.get(), "edtISOUPin")->maxLength(), 32);
        auto* button = find_widget<QPushButton>(w.get(), "AcDownISO");
        type_into(w.get(), "edtISOPath", QString());
        type_into(w.get(), "edtISOUPin", QStringLiteral("1234567"));
        QVERIFY(!button->isEnabled());
        type_into(w.get(), "edtISOPath", QStringLiteral("/x.iso"));
        QVERIFY(!button->isEnabled());  // the PIN one short of the token's minimum (8)
        type_into(w.get(), "edtISOUPin", QStringLiteral("12345678"));
        QVERIFY(button->isEnabled());
        type_into(w.get(), "edtISOPath", QString());
        QVERIFY(!button->isEnabled());
        type_into(w.get(), "edtISOUPin", QString());
        // The update button is shown only when asked for, by the program's option.
        QVERIFY(!parse_program_options({QStringLiteral("m")}).show_update);
        QVERIFY(parse_program_options({QStringLiteral("m"), QStringLiteral("--show-update")})
                    .show_update);
    }

    // 1 MiB, then 65 KiB + 1 byte over it: read back sector by sector.
    void images_written_and_read_back() {
        const QByteArray big = random_bytes(1 << 20, 1);
        QCOMPARE(write_image(image_file("big.iso", big), QString::fromLatin1(user_pin)),
                 disc_image_write::outcome::written);
        QCOMPARE(messages.shown, QStringList{texts.text(u"ISO_Down_Yes")});
        QCOMPARE(bar.last(), qint64{1024});
        QCOMPARE(bar.size(), 17);  // the start and 16 pieces
        QByteArray cd = read_cd();
        for (int s = 0; s < 512; ++s)
            QVERIFY2(
                cd.mid(qsizetype{s} * sector, sector) == big.mid(qsizetype{s} * sector, sector),
                qPrintable(QStringLiteral("sector %1").arg(s)));
        QCOMPARE(cd.mid(1 << 20), QByteArray(cd.size() - (1 << 20), '\0'));

        const qsizetype size = 65 * 1024 + 1;
        const QByteArray small = random_bytes(size, 2);
        QCOMPARE(write_image(image_file("small.iso", small), QString::fromLatin1(user_pin)),
                 disc_image_write::outcome::written);
        QCOMPARE(messages.shown, QStringList{texts.text(u"ISO_Down_Yes")});
        cd = read_cd();
        for (int s = 0; s < 33; ++s) {
            const QByteArray want =
                small.mid(qsizetype{s} * sector, sector).leftJustified(sector, '\0');
            QVERIFY2(cd.mid(qsizetype{s} * sector, sector) == want,
                     qPrintable(QStringLiteral("sector %1").arg(s)));
        }
        // Past the last piece the first image is as it was.
        QCOMPARE(cd.mid(33 * sector, (1 << 20) - 33 * sector), big.mid(33 * sector));
        QVERIFY(!table.current()->logged_in());
    }

    // A wrong PIN and an image one byte larger than the area: nothing written.
    void refused_images_write_nothing() {
        const QByteArray before = read_cd();
        QCOMPARE(write_image(image_file("other.iso", random_bytes(100000, 3)),
                             QStringLiteral("wrong-pin-1")),
                 disc_image_write::outcome::wrong_pin);
        QCOMPARE(messages.shown, QStringList{texts.text(u"K_User_error")});
        QCOMPARE(read_cd(), before);

        const qsizetype too_big = qsizetype{cd_sectors} * sector + 1;
        QCOMPARE(write_image(image_file("huge.iso", random_bytes(too_big, 4)),
                             QString::fromLatin1(user_pin)),
                 disc_image_write::outcome::too_large);
        QCOMPARE(messages.shown, QStringList{failure_text(HMGR_E_CD_RANGE)});
        QCOMPARE(messages.captions, QStringList{texts.text(u"P_MSGTitle") + u' '});
        QCOMPARE(read_cd(), before);

        QCOMPARE(write_image(folder.filePath("none.iso"), QString::fromLatin1(user_pin)),
                 disc_image_write::outcome::no_file);
        QCOMPARE(messages.shown, QStringList{texts.text(u"ISOFile_error")});
        // The wrong PIN cost one try, the right one gave them back.
        int tries = 0, max_tries = 0, locked = 0, default_pin = 0;
        QCOMPARE(api.token_get_pin_state(idx(), 1, &tries, &max_tries, &locked, &default_pin),
                 HMGR_OK);
        QCOMPARE(tries, max_tries);
    }

    // Token 1 pulled mid-write and the list read again: token 2, logged in, is index 0 now,
    // where the write had been storing. It must not get a single sector.
    void pulled_token_index_now_names_another() {
        QVERIFY(w->enumerate());
        QCOMPARE(table.count(), 2);
        QCOMPARE(disc_token(), 0);  // as plugged: the written token first
        const int second = table.at(1).index;
        int tries = 0;
        const int login = api.token_login(second, user_pin, &tries);
        QVERIFY2(login == HMGR_OK || login == HMGR_DEFAULT_PIN, qPrintable(QString::number(login)));
        QByteArray second_before(qsizetype{cd_sectors} * sector, '\0');
        QCOMPARE(api.token_read_cd(second, 0, cd_sectors,
                                   reinterpret_cast<unsigned char*>(second_before.data())),
                 HMGR_OK);
        const auto pull_and_enumerate = [&](qint64 done) {
            if (done != 64) return;
            QVERIFY(vtoken("remove"));
            QVERIFY(w->enumerate());  // token 2 alone, at index 0
        };
        QCOMPARE(write_image(image_file("moved.iso", random_bytes(1 << 20, 99)),
                             QString::fromLatin1(user_pin), pull_and_enumerate),
                 disc_image_write::outcome::failed);
        QCOMPARE(messages.shown, QStringList{failure_text(HMGR_E_TOKEN_REMOVED)});
        QCOMPARE(table.count(), 1);
        QCOMPARE(table.at(0).label, QStringLiteral("second"));
        QCOMPARE(table.at(0).index, 0);  // the index the write had
        QCOMPARE(read_cd(), second_before);
        api.token_logout(table.at(0).index);
        QVERIFY(vtoken("insert"));
        both_listed();
    }

    // The token leaves during a write: removed between pieces, or killed a shifted time after a
    // piece (during the pause or the next piece's commands). The write stops with its message,
    // the window goes on, and back in its reader the token holds every piece it acknowledged;
    // every other sector is its old or its new content.
    void token_pulled_during_a_write_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("after_kb");
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("removed after the first piece") << "remove" << 64 << 0;
        QTest::newRow("removed after the fifth piece") << "remove" << 320 << 0;
        for (int delay : {20, 60, 95, 105, 115, 140})
            QTest::newRow(
                qPrintable(QStringLiteral("killed %1 ms after the second piece").arg(delay)))
                << "kill-token" << 128 << delay;
    }
    void token_pulled_during_a_write() {
        QFETCH(QString, how);
        QFETCH(int, after_kb);
        QFETCH(int, delay_ms);
        open_disc_page();
        const QByteArray old = read_cd();
        const QByteArray image = random_bytes(1 << 20, 10 + static_cast<quint32>(delay_ms));
        QProcess killer;
        const auto pull = [&](qint64 done) {
            if (done != after_kb) return;
            if (delay_ms == 0) {
                QVERIFY(vtoken(qPrintable(how)));
            } else {
                killer.start(QStringLiteral("bash"),
                             {"-c", QStringLiteral("sleep %1; exec \"$VTOKEN\" %2 1")
                                        .arg(delay_ms / 1000.0)
                                        .arg(how)});
            }
        };
        QCOMPARE(write_image(image_file("pulled.iso", image), QString::fromLatin1(user_pin), pull),
                 disc_image_write::outcome::failed);
        if (killer.state() != QProcess::NotRunning) QVERIFY(killer.waitForFinished(wait_ms));
        QCOMPARE(messages.shown.size(), 1);
        QVERIFY2(messages.shown[0].startsWith(texts.text(u"ISo_Down_No") +
                                              QStringLiteral("(ErrorCode = 0x")),
                 qPrintable(messages.shown[0]));
        const qint64 stored_kb = bar.last();
        QVERIFY(stored_kb >= after_kb);
        QVERIFY(stored_kb < 1024);

        // The window goes on: the token is gone from the tree, then back.
        QVERIFY(w->enumerate());
        QCOMPARE(w->tv->topLevelItem(0)->childCount(), 1);
        QCOMPARE(token_node(w->tv, 0)->text(0), QStringLiteral("second"));
        QVERIFY(vtoken("insert"));
        both_listed();
        QCOMPARE(w->tv->topLevelItem(0)->childCount(), 2);
        open_disc_page();
        const QByteArray cd = read_cd();
        const int stored = static_cast<int>(stored_kb * 1024 / sector);
        for (int s = 0; s < cd_sectors; ++s) {
            const QByteArray got = cd.mid(qsizetype{s} * sector, sector);
            const QByteArray was = old.mid(qsizetype{s} * sector, sector);
            const QByteArray now =
                image.mid(qsizetype{s} * sector, sector).leftJustified(sector, '\0');
            if (s < stored)
                QVERIFY2(got == now, qPrintable(QStringLiteral("stored sector %1").arg(s)));
            else
                QVERIFY2(got == was || got == now,
                         qPrintable(QStringLiteral("sector %1 neither old nor new").arg(s)));
        }
        // And the token takes a whole image again.
        QCOMPARE(
            write_image(image_file("after.iso", image.left(200000)), QString::fromLatin1(user_pin)),
            disc_image_write::outcome::written);
        QCOMPARE(read_cd().left(200000), image.left(200000));
    }

    // The update through the system page's button against http.server on loopback.
    void update_through_the_window_data() {
        QTest::addColumn<QString>("client_version");
        QTest::addColumn<QString>("version_file");  // on the server; "down": a closed port
        QTest::addColumn<bool>("right_hash");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QStringList>("shown");  // keys, in order; "=" + key: starts with
        QTest::addColumn<bool>("setup_ran");
        using o = update_check::outcome;
        QTest::newRow("newer: downloaded, checked, started")
            << "1.0.0"
            << "server.txt" << true << int(o::started)
            << QStringList{"Update_Info", "Update_Down_OK"} << true;
        QTest::newRow("same version")
            << "1.0.1"
            << "server.txt" << true << int(o::up_to_date) << QStringList{"U_NewVersion"} << false;
        QTest::newRow("server down") << "1.0.0"
                                     << "down" << true << int(o::server_unreachable)
                                     << QStringList{"U_ConnServer_Error"} << false;
        QTest::newRow("404") << "1.0.0"
                             << "missing.txt" << true << int(o::server_unreachable)
                             << QStringList{"U_ConnServer_Error"} << false;
        QTest::newRow("wrong hash: not started")
            << "1.0.0"
            << "server.txt" << false << int(o::not_verified)
            << QStringList{"Update_Info", "=U_Updateend"} << false;
    }
    void update_through_the_window() {
        QFETCH(QString, client_version);
        QFETCH(QString, version_file);
        QFETCH(bool, right_hash);
        QFETCH(int, expected);
        QFETCH(QStringList, shown);
        QFETCH(bool, setup_ran);
        QDir web(folder.filePath("web"));
        QVERIFY(web.mkpath(QStringLiteral(".")));
        const QString marker = folder.filePath("setup-ran");
        QFile::remove(marker);
        // A setup program of some 300 KB that records its arguments.
        const QByteArray setup = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.toUtf8() +
                                 "'\nexit 0\n" + QByteArray(300000, '#') + "\n";
        QVERIFY(write_file(web.filePath("setup.sh"), setup));
        web_server server(web_server::serving(web.path()));
        QVERIFY(server.port() != 0);
        const QByteArray sha =
            QCryptographicHash::hash(right_hash ? setup : setup + "x", QCryptographicHash::Sha256)
                .toHex();
        QVERIFY(write_file(web.filePath("server.txt"), "[Mgr]\nVersion=1.0.1\n[URL]\nUpdateFile=" +
                                                           server.url("setup.sh").toUtf8() +
                                                           "\nUpdateSha256=" + sha + "\n"));
        const QString address =
            version_file == u"down"
                ? QStringLiteral("http://127.0.0.1:%1/server.txt").arg(closed_port())
                : server.url(version_file);
        QVERIFY(QDir().mkpath(updater->folder()));
        QVERIFY(write_file(
            QDir(updater->folder()).filePath("ClientConfig.txt"),
            ("[Mgr]\r\nVersion=" + client_version + "\r\n[URL]\r\nVersionFile=" + address + "\r\n")
                .toUtf8()));

        w->select(w->tv->topLevelItem(1));  // system check
        QCOMPARE(w->RPC->currentIndex(), int(page_system));
        auto* button = find_widget<QPushButton>(w.get(), "AcUpdate");
        auto* progress_bar = find_widget<QProgressBar>(w.get(), "PBSystem");
        QVERIFY(button->isVisible());
        QVERIFY(button->isEnabled());
        messages.shown.clear();
        messages.answer_yes = true;
        bool busy_shown = true;
        int bar_maximum = 0;
        QSignalSpy finished(updater.get(), &update_check::finished);
        QMetaObject::Connection c = connect(updater.get(), &update_check::progress, this, [&] {
            busy_shown = busy_shown && !button->isEnabled() && progress_bar->isVisible();
            bar_maximum = std::max(bar_maximum, progress_bar->maximum());
        });
        click_button(w.get(), "AcUpdate");
        QVERIFY(finished.wait(wait_ms) || !finished.isEmpty());
        disconnect(c);
        QCOMPARE(int(finished.front().front().value<update_check::outcome>()), expected);
        QCOMPARE(messages.shown.size(), shown.size());
        for (int i = 0; i < shown.size(); ++i) {
            if (shown[i].startsWith(u'='))
                QVERIFY2(messages.shown[i].startsWith(texts.text(shown[i].mid(1))),
                         qPrintable(messages.shown[i]));
            else
                QCOMPARE(messages.shown[i], texts.text(shown[i]));
        }
        QVERIFY(button->isEnabled());
        QVERIFY(!progress_bar->isVisible());
        if (shown.contains(QStringLiteral("Update_Info"))) {
            // Downloaded with progress in KB on the system page while the button waited.
            QVERIFY(busy_shown);
            QCOMPARE(bar_maximum, static_cast<int>(setup.size() / 1024));
        }
        if (setup_ran) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(marker).size() > 0, wait_ms);
            QFile record(marker);
            QVERIFY(record.open(QIODevice::ReadOnly));
            QCOMPARE(record.readAll(), QByteArray("/upgrade\n"));
        } else {
            QTest::qWait(200);
            QVERIFY(!QFile::exists(marker));
        }
        if (!right_hash) {
            // Kept for inspection, not executable.
            QVERIFY(QFile::exists(updater->setup_path()));
            QVERIFY(!(QFile::permissions(updater->setup_path()) & QFile::ExeOwner));
        }
    }
};

QTEST_MAIN(disc_update_test)
#include "test_disc_update_vtoken.moc"
