// The disc image written to the token's CD area over a fake management library: the pieces and
// their sectors, the short last piece rounded up with a zero tail, the progress, every refusal
// and failure by step with its message and caption, the image larger than the area refused
// before anything is written, a file that shrinks, the token gone or moved mid-way, cancel, and
// the log out on every way out once the token was touched.
#include "rig.h"

#include "manager/core/action_rules.h"
#include "manager/core/disc_image_write.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

Q_DECLARE_METATYPE(halvesta::manager::disc_image_write::outcome)

namespace {

using outcome = disc_image_write::outcome;
constexpr int sector = HMGR_CD_SECTOR_SIZE;
constexpr int wait_ms = 20000;
using piece_list = QList<std::pair<int, int>>;      // first sector, count
using bar_list = QList<std::pair<qint64, qint64>>;  // KB done, KB in all

// Bytes that differ from piece to piece and from sector to sector, never a zero run.
QByteArray image_bytes(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>(1 + (i * 7 + i / 4099) % 251);
    return out;
}

QString failure(int code) {
    return QStringLiteral("ISo_Down_No(ErrorCode = 0x%1)")
        .arg(QStringLiteral("%1").arg(static_cast<uint>(code), 8, 16, QLatin1Char('0')).toUpper());
}

struct disc_rig : rig {
    QTemporaryDir folder;
    disc_image_write writer{api, table, texts, ask};
    QSignalSpy finished{&writer, &disc_image_write::finished};
    bar_list progress;

    explicit disc_rig(std::function<void(rig&)> before = {}) : rig(std::move(before)) {
        connect_progress();
    }
    void connect_progress() {
        QObject::connect(&writer, &disc_image_write::progress, &writer,
                         [this](qint64 done, qint64 total) {
                             progress.append({done, total});
                         });
    }
    QString image(qsizetype size) {
        const QString path = folder.filePath(QStringLiteral("image.iso"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(image_bytes(size)) != size) return {};
        return path;
    }
    // Starts with `pin` and waits for the end: its outcome.
    outcome write(const QString& path, const char* pin = "12345678") {
        QString field = QString::fromLatin1(pin);
        writer.start(field, path);
        if (!field.isEmpty()) qWarning("the PIN field was not wiped");
        if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, wait_ms))
            return outcome::cancelled;
        return finished.takeFirst().at(0).value<outcome>();
    }
    QByteArray cd() {
        return QByteArray(reinterpret_cast<const char*>(fake_token_api::cd_area(token()).data()),
                          qsizetype{token().cd_sectors} * sector);
    }
    QStringList token_calls() const {
        QStringList out;
        for (const QString& c : api.calls)
            if (c.startsWith(u"token_")) out << c;
        return out;
    }
};

}  // namespace

class disc_image_test : public QObject {
    Q_OBJECT

private slots:
    // Images of every shape against a CD area holding 0xFF: the pieces as sent, the bytes read
    // back, the tail of the last sector zeros, the area past the image untouched.
    void pieces_and_rounding_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<piece_list>("pieces");
        QTest::addColumn<bar_list>("bar");
        using P = piece_list;
        using B = bar_list;
        QTest::newRow("one byte") << qsizetype{1} << P{{0, 1}} << B{{0, 1}, {1, 1}};
        QTest::newRow("one sector") << qsizetype{sector} << P{{0, 1}} << B{{0, 2}, {2, 2}};
        QTest::newRow("one sector and a byte")
            << qsizetype{sector + 1} << P{{0, 2}} << B{{0, 3}, {3, 3}};
        QTest::newRow("one piece") << qsizetype{65536} << P{{0, 32}} << B{{0, 64}, {64, 64}};
        QTest::newRow("65 KiB and a byte")
            << qsizetype{66561} << P{{0, 32}, {32, 1}} << B{{0, 66}, {64, 66}, {66, 66}};
        QTest::newRow("the whole area, 128 KiB")
            << qsizetype{131072} << P{{0, 32}, {32, 32}} << B{{0, 128}, {64, 128}, {128, 128}};
        QTest::newRow("a piece and a half less a byte")
            << qsizetype{65536 + 32767} << P{{0, 32}, {32, 16}} << B{{0, 96}, {64, 96}, {96, 96}};
    }
    void pieces_and_rounding() {
        QFETCH(qsizetype, size);
        QFETCH(piece_list, pieces);
        QFETCH(bar_list, bar);
        disc_rig r;
        fake_token_api::cd_area(r.token()).assign(std::size_t{64} * sector, 0xFF);
        QCOMPARE(r.write(r.image(size)), outcome::written);
        QCOMPARE(piece_list(r.api.cd_writes.begin(), r.api.cd_writes.end()), pieces);
        QCOMPARE(r.progress, bar);
        QCOMPARE(r.ask.informs(), QStringList{QStringLiteral("ISO_Down_Yes")});
        QVERIFY(r.ask.captions.isEmpty());
        const QByteArray cd = r.cd();
        QCOMPARE(cd.left(size), image_bytes(size));
        const qsizetype rounded = (size + sector - 1) / sector * sector;
        QCOMPARE(cd.mid(size, rounded - size), QByteArray(rounded - size, '\0'));
        QCOMPARE(cd.mid(rounded), QByteArray(cd.size() - rounded, '\xFF'));
        // Logged out before the PIN was tried and again at the end; the table says so too.
        const QStringList calls = r.token_calls();
        QCOMPARE(calls.first(), QStringLiteral("token_logout(0)"));
        QCOMPARE(calls.last(), QStringLiteral("token_logout(0)"));
        QVERIFY(!r.token().user_logged_in);
        QVERIFY(!r.table.current()->logged_in());
        QVERIFY(!r.writer.busy());
    }

    // An empty file is an empty image: nothing stored, and done.
    void empty_image() {
        disc_rig r;
        QCOMPARE(r.write(r.image(0)), outcome::written);
        QVERIFY(r.api.cd_writes.empty());
        QCOMPARE(r.ask.informs(), QStringList{QStringLiteral("ISO_Down_Yes")});
    }

    // Each refusal and failure by its step: the message (and its caption when the form has its
    // own), what reached the token, and the log out once the token was touched.
    void refusals_data() {
        QTest::addColumn<rig_step>("setup");
        QTest::addColumn<int>("size");  // -1: no file, -2: a folder
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("captioned");
        QTest::addColumn<QStringList>("calls");
        const rig_step none = [](rig&) {};
        const QStringList up_to_pin{"token_logout(0)", "token_get_pin_state(0)", "token_logout(0)"};
        const QStringList up_to_login{"token_logout(0)", "token_get_pin_state(0)", "token_login(0)",
                                      "token_logout(0)"};
        const QStringList up_to_info{"token_logout(0)", "token_get_pin_state(0)", "token_login(0)",
                                     "token_get_cd_info(0)", "token_logout(0)"};
        QTest::newRow("no token") << rig_step([](rig& r) { r.table.clear(); }) << 100 << "12345678"
                                  << int(outcome::no_token) << "K_Find_Error" << false
                                  << QStringList{};
        QTest::newRow("no file") << none << -1 << "12345678" << int(outcome::no_file)
                                 << "ISOFile_error" << false << QStringList{};
        QTest::newRow("a folder") << none << -2 << "12345678" << int(outcome::no_file)
                                  << "ISOFile_error" << false << QStringList{};
        QTest::newRow("user PIN blocked")
            << rig_step([](rig& r) { r.token().user.locked = true; }) << 100 << "12345678"
            << int(outcome::pin_locked) << "K_Dead" << false << up_to_pin;
        QTest::newRow("never formatted")
            << rig_step([](rig& r) { r.token().info[HMGR_INFO_INITIALISED] = 0; }) << 100
            << "12345678" << int(outcome::not_formatted) << "Init_Info" << false << up_to_pin;
        QTest::newRow("PIN state unreadable") << rig_step([](rig& r) {
            r.api.script["token_get_pin_state"] = {HMGR_E_TOKEN_REMOVED};
        }) << 100 << "12345678" << int(outcome::failed)
                                              << failure(HMGR_E_TOKEN_REMOVED) << true << up_to_pin;
        QTest::newRow("wrong PIN") << none << 100 << "87654321" << int(outcome::wrong_pin)
                                   << "K_User_error" << false << up_to_login;
        QTest::newRow("PIN of a wrong length")
            << none << 100 << "1234567" << int(outcome::wrong_pin) << "K_User_error" << false
            << up_to_login;
        QTest::newRow("the login's last try")
            << rig_step([](rig& r) { r.api.script["token_login"] = {HMGR_E_PIN_LOCKED}; }) << 100
            << "12345678" << int(outcome::pin_locked) << "K_Dead" << false << up_to_login;
        QTest::newRow("token pulled at the login")
            << rig_step([](rig& r) { r.api.script["token_login"] = {HMGR_E_TOKEN_REMOVED}; }) << 100
            << "12345678" << int(outcome::failed) << failure(HMGR_E_TOKEN_REMOVED) << true
            << up_to_login;
        QTest::newRow("no CD functions in the module")
            << rig_step([](rig& r) { r.api.script["token_get_cd_info"] = {HMGR_E_NOT_SUPPORTED}; })
            << 100 << "12345678" << int(outcome::failed) << failure(HMGR_E_NOT_SUPPORTED) << true
            << up_to_info;
        QTest::newRow("one byte larger than the area")
            << none << 64 * sector + 1 << "12345678" << int(outcome::too_large)
            << failure(HMGR_E_CD_RANGE) << true << up_to_info;
        QTest::newRow("far larger than an empty area")
            << rig_step([](rig& r) { r.token().cd_sectors = 0; }) << 1 << "12345678"
            << int(outcome::too_large) << failure(HMGR_E_CD_RANGE) << true << up_to_info;
    }
    void refusals() {
        QFETCH(rig_step, setup);
        QFETCH(int, size);
        QFETCH(QString, pin);
        QFETCH(int, expected);
        QFETCH(QString, message);
        QFETCH(bool, captioned);
        QFETCH(QStringList, calls);
        disc_rig r;
        setup(r);
        QString path = size >= 0 ? r.image(size) : r.folder.filePath(QStringLiteral("none.iso"));
        if (size == -2) path = r.folder.path();
        QCOMPARE(int(r.write(path, pin.toLatin1().constData())), expected);
        QCOMPARE(r.ask.informs(), QStringList{message});
        QCOMPARE(r.ask.captions,
                 captioned ? QStringList{QStringLiteral("P_MSGTitle ")} : QStringList{});
        QCOMPARE(r.token_calls(), calls);
        QVERIFY(r.api.cd_writes.empty());
        QVERIFY(r.progress.isEmpty());
        QVERIFY(!r.token().user_logged_in);
    }

    // The first failing piece stops the write; the pieces before it stay, nothing comes after.
    void failure_of_a_piece_data() {
        QTest::addColumn<int>("failing");  // 1-based
        QTest::addColumn<int>("code");
        QTest::newRow("first piece, token pulled") << 1 << HMGR_E_TOKEN_REMOVED;
        QTest::newRow("second piece, not permitted") << 2 << HMGR_NOT_PERMITTED;
        QTest::newRow("last piece, range") << 3 << HMGR_E_CD_RANGE;
    }
    void failure_of_a_piece() {
        QFETCH(int, failing);
        QFETCH(int, code);
        disc_rig r;
        r.token().cd_sectors = 256;
        // The failing piece's call answers `code` (the bar says how many pieces went before).
        QObject::connect(&r.writer, &disc_image_write::progress, &r.writer,
                         [&r, failing, code](qint64 done, qint64) {
                             if (done == qint64{failing - 1} * 64)
                                 r.api.script["token_write_cd"] = {code};
                         });
        const qsizetype size = 2 * 65536 + 100;
        QCOMPARE(r.write(r.image(size)), outcome::failed);
        QCOMPARE(r.ask.informs(), QStringList{failure(code)});
        QCOMPARE(r.ask.captions, QStringList{QStringLiteral("P_MSGTitle ")});
        QCOMPARE(r.api.cd_writes.size(), std::size_t(failing - 1));
        const QByteArray cd = r.cd();
        const qsizetype kept = qsizetype{failing - 1} * 65536;
        QCOMPARE(cd.left(kept), image_bytes(size).left(kept));
        QCOMPARE(cd.mid(kept), QByteArray(cd.size() - kept, '\0'));
        QCOMPARE(r.token_calls().filter(QStringLiteral("token_write_cd")).size(), failing);
        QCOMPARE(r.token_calls().last(), QStringLiteral("token_logout(0)"));
        QVERIFY(!r.token().user_logged_in);
    }

    // Mid-way, after the first piece: the file cut short, the file removed (it was opened at the
    // start: the whole image goes), the window closing, the token gone from the list, the token
    // at another index after a new enumeration.
    void mid_way_data() {
        QTest::addColumn<rig_step>("step");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("idx");  // where the pieces after the first went and the log out
        QTest::newRow("file cut short")
            << rig_step([](rig&) { QFile::resize(current_path, 65536 + 10); })
            << int(outcome::failed) << QStringList{failure(HMGR_E_FILE)} << 1 << 0;
        QTest::newRow("file removed")
            << rig_step([](rig&) { QFile::remove(current_path); }) << int(outcome::written)
            << QStringList{QStringLiteral("ISO_Down_Yes")} << 3 << 0;
        QTest::newRow("cancelled") << rig_step([](rig&) { current_writer->cancel(); })
                                   << int(outcome::cancelled) << QStringList{} << 1 << 0;
        QTest::newRow("token gone") << rig_step([](rig& r) {
            r.token().present = false;
            r.table.enumerate(r.api);
            current_writer->tokens_changed();
        }) << int(outcome::failed) << QStringList{failure(HMGR_E_TOKEN_REMOVED)}
                                    << 1 << -1;
        QTest::newRow("token moved") << rig_step([](rig& r) {
            // A token plugged before ours: ours is index 1 now and keeps its login.
            r.api.tokens.insert(r.api.tokens.begin(), fake_token{});
            r.api.tokens.front().serial = "FFFF000000000000";
            r.table.enumerate(r.api);
            current_writer->tokens_changed();
        }) << int(outcome::written) << QStringList{QStringLiteral("ISO_Down_Yes")}
                                     << 3 << 1;
    }
    void mid_way() {
        QFETCH(rig_step, step);
        QFETCH(int, expected);
        QFETCH(QStringList, messages);
        QFETCH(int, pieces);
        QFETCH(int, idx);
        disc_rig r;
        r.token().cd_sectors = 256;
        current_writer = &r.writer;
        const qsizetype size = 2 * 65536 + 100;
        current_path = r.image(size);
        QObject::connect(&r.writer, &disc_image_write::progress, &r.writer,
                         [&r, &step](qint64 done, qint64) {
                             if (done == 64) step(r);
                         });
        QCOMPARE(int(r.write(current_path)), expected);
        QCOMPARE(r.ask.informs(), messages);
        QCOMPARE(int(r.api.cd_writes.size()), pieces);
        const QStringList calls = r.token_calls();
        if (idx < 0) {
            // The index may name another token now: after the enumeration, no call at all.
            QCOMPARE(calls.last(), QStringLiteral("token_find"));
        } else {
            QCOMPARE(calls.last(), QStringLiteral("token_logout(%1)").arg(idx));
            if (pieces > 1)
                QCOMPARE(calls.filter(QStringLiteral("token_write_cd")).last(),
                         QStringLiteral("token_write_cd(%1)").arg(idx));
        }
        QVERIFY(!r.writer.busy());
        current_writer = nullptr;
    }

    // Going away mid-write logs out and says nothing.
    void destroyed_mid_way() {
        rig r;
        auto writer = std::make_unique<disc_image_write>(r.api, r.table, r.texts, r.ask);
        QTemporaryDir folder;
        QFile f(folder.filePath(QStringLiteral("i.iso")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(image_bytes(2 * 65536));
        f.close();
        QString pin = QStringLiteral("12345678");
        writer->start(pin, f.fileName());
        QVERIFY(writer->busy());
        QVERIFY(r.token().user_logged_in);
        writer.reset();
        QVERIFY(!r.token().user_logged_in);
        QVERIFY(r.ask.log.isEmpty());
    }

    // A second start while busy is ignored (its PIN wiped all the same).
    void busy_ignores_a_second_start() {
        disc_rig r;
        const QString path = r.image(65536);
        QString first = QStringLiteral("12345678");
        r.writer.start(first, path);
        QString second = QStringLiteral("12345678");
        r.writer.start(second, path);
        QVERIFY(second.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(r.finished.size(), 1, wait_ms);
        QTest::qWait(2 * disc_image_write::done_pause_ms);
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.api.cd_writes.size(), std::size_t{1});
    }

    // AcDownISO: a token, the PIN at its minimum length, a path.
    void enabling_rule_data() {
        QTest::addColumn<bool>("token");
        QTest::addColumn<int>("pin");
        QTest::addColumn<int>("path");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("all there") << true << 8 << 1 << true;
        QTest::newRow("PIN one short") << true << 7 << 1 << false;
        QTest::newRow("no path") << true << 32 << 0 << false;
        QTest::newRow("no token") << false << 8 << 1 << false;
    }
    void enabling_rule() {
        QFETCH(bool, token);
        QFETCH(int, pin);
        QFETCH(int, path);
        QFETCH(bool, enabled);
        rig r;
        QCOMPARE(down_iso_enabled(token ? r.table.current() : nullptr, pin, path), enabled);
    }

private:
    static inline disc_image_write* current_writer = nullptr;
    static inline QString current_path;
};

QTEST_MAIN(disc_image_test)
#include "test_disc_image.moc"
