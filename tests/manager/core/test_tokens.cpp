// The token table's enumeration over a fake management library, and the rows of the token
// information list with their formats.
#include "rig.h"

#include "manager/core/token_info.h"

#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

// QtTest runs each private slot below as one test, and each slot ending in _data supplies the rows
// that the slot of the same name without that suffix reads with QFETCH.
class test_tokens : public QObject {
    Q_OBJECT

private slots:
    void enumeration_reads_every_token();
    void enumeration_failures_data();
    void enumeration_failures();
    void container_names_stay_in_their_buffer();
    void memory_and_firmware_formats_data();
    void memory_and_firmware_formats();
    void information_rows();
};

// The rig is built with three fake tokens. The second is labelled Bob and has two containers, and
// the third is not present, so the table starts with two rows.
void test_tokens::enumeration_reads_every_token() {
    rig r([](rig& x) {
        x.api.tokens.resize(3);
        x.api.tokens[1].label = "Bob";
        x.api.tokens[1].containers = {"first", "second"};
        x.api.tokens[2].present = false;
    });
    // Two rows, not three, because the third fake token has present set to false.
    QCOMPARE(r.table.count(), 2);
    r.table.select(1);
    // Row 1 is made current and logged in, so the checks below can show that a fresh enumeration
    // resets the selection and drops every login.
    r.table.current()->state = session_state::logged_in;
    // Cleared so that the comparison below covers only the calls of this one enumeration.
    r.api.calls.clear();

    const enumeration_result result = r.table.enumerate(r.api);
    QVERIFY(result.ok);
    // Every connect before the first information call, in token_find's order.
    QCOMPARE(r.api.calls,
             (QStringList{"token_find", "token_connect(0)", "token_connect(1)", "token_get_info(0)",
                          "container_load_all(0)", "token_get_info(1)", "container_load_all(1)"}));
    // Back to row 0, although row 1 was selected before.
    QCOMPARE(r.table.current_position(), 0);
    QCOMPARE(r.table.at(1).label, QStringLiteral("Bob"));
    QCOMPARE(r.table.at(1).containers, (QStringList{"first", "second"}));
    // This token was left untouched by the setup, so its serial comes from the fake's defaults.
    QCOMPARE(r.table.at(0).serial, QStringLiteral("0123456789ABCDEF"));
    for (int i = 0; i < r.table.count(); ++i) QVERIFY(!r.table.at(i).logged_in());
}

// The first failure stops the enumeration and leaves nothing half read; nothing found fails too.
void test_tokens::enumeration_failures_data() {
    // setup runs on the built rig just before enumerate; code and call are the expected
    // result.code and failing function name; calls is the full recorded call list, which ends at
    // the failing call.
    QTest::addColumn<rig_step>("setup");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("calls");

    // Every token absent: token_find itself returns without error here, yet the enumeration fails
    // with HMGR_E_NO_TOKEN attributed to token_find.
    QTest::newRow("nothing found") << rig_step([](rig& r) {
        for (fake_token& t : r.api.tokens) t.present = false;
    }) << HMGR_E_NO_TOKEN << "token_find"
                                   << QStringList{"token_find"};
    QTest::newRow("find fails") << rig_step([](rig& r) {
        r.api.script["token_find"] = {HMGR_E_NOT_INITIALISED};
    }) << HMGR_E_NOT_INITIALISED << "token_find"
                                << QStringList{"token_find"};
    QTest::newRow("second connect fails")
        << rig_step([](rig& r) {
               // By the expected call lists, a script entry gives the return codes of successive
               // calls: here the first connect returns 0 and the second fails.
               r.api.script["token_connect"] = {0, HMGR_E_NO_TOKEN};
           })
        << HMGR_E_NO_TOKEN << "token_connect"
        << QStringList{"token_find", "token_connect(0)", "token_connect(1)"};
    // The failure comes after both connects, which shows every token is connected before any
    // information call.
    QTest::newRow("first information fails")
        << rig_step([](rig& r) { r.api.script["token_get_info"] = {HMGR_E_TOKEN_REMOVED}; })
        << HMGR_E_TOKEN_REMOVED << "token_get_info"
        << QStringList{"token_find", "token_connect(0)", "token_connect(1)", "token_get_info(0)"};
}

void test_tokens::enumeration_failures() {
    QFETCH(rig_step, setup);
    QFETCH(int, code);
    QFETCH(QString, call);
    QFETCH(QStringList, calls);
    // Two tokens, so the table holds two rows before setup changes the fake for the next enumerate
    // only.
    rig r([](rig& x) { x.api.tokens.resize(2); });
    QCOMPARE(r.table.count(), 2);
    setup(r);
    const enumeration_result result = r.table.enumerate(r.api);
    QVERIFY(!result.ok);
    QCOMPARE(result.code, code);
    QCOMPARE(QString::fromLatin1(result.call), call);
    QCOMPARE(r.api.calls, calls);
    // A failed enumeration empties the table and leaves no current row, instead of keeping the
    // rows read before the failure.
    QCOMPARE(r.table.count(), 0);
    QVERIFY(r.table.current() == nullptr);
}

// A library that claims more bytes than its buffer, or leaves no final zero, is read only
// within the buffer.
void test_tokens::container_names_stay_in_their_buffer() {
    // The empty middle name is dropped, so three names give two rows.
    rig r([](rig& x) { x.api.tokens.front().containers = {"one", "", "two"}; });
    QCOMPARE(r.table.current()->containers, (QStringList{"one", "two"}));

    // One record is reused for both reads, so the second read must replace the containers of the
    // first, not add to them.
    token_record record;
    // The raw names fill exactly HMGR_CONTAINER_LIST_SIZE bytes with no zero byte, and the library
    // claims 1 << 20 = 1048576 bytes. The read still yields one name of exactly the buffer's
    // length.
    r.api.raw_names = std::string(HMGR_CONTAINER_LIST_SIZE, 'A');
    r.api.claimed_length = 1 << 20;
    QCOMPARE(read_token_record(r.api, 0, record), 0);
    QCOMPARE(record.containers, QStringList{QString(HMGR_CONTAINER_LIST_SIZE, QLatin1Char('A'))});
    // A negative claimed length yields no names at all.
    r.api.claimed_length = -4;
    QCOMPARE(read_token_record(r.api, 0, record), 0);
    QCOMPARE(record.containers, QStringList{});
}

// Rounds to the nearest KB. 1535 / 1024 ≈ 1.499 gives 1 KB and 1536 / 1024 = 1.5 gives 2 KB.
// 1048575 bytes stays in KB as 1024 KB, and only 1048576 switches to MB with two decimals. 1572864
// / 1048576 = 1.5 gives 1.50 MB. A negative count shows as 0 KB.
void test_tokens::memory_and_firmware_formats_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("zero") << qint64(0) << "0 KB";
    QTest::newRow("rounded down") << qint64(1535) << "1 KB";
    QTest::newRow("rounded up") << qint64(1536) << "2 KB";
    QTest::newRow("64 KiB") << qint64(65536) << "64 KB";
    QTest::newRow("just below a megabyte") << qint64(1048575) << "1024 KB";
    QTest::newRow("one megabyte") << qint64(1048576) << "1.00 MB";
    QTest::newRow("1.5 MB") << qint64(1572864) << "1.50 MB";
    QTest::newRow("negative") << qint64(-5) << "0 KB";
}

void test_tokens::memory_and_firmware_formats() {
    QFETCH(qint64, bytes);
    QFETCH(QString, shown);
    QCOMPARE(memory_text(bytes), shown);
    // High byte is the major number and low byte the minor, in two decimal digits: 0x020C is 2 and
    // 12, so 2.12, and 0x0A00 is 10.00. These checks do not depend on the row.
    QCOMPARE(firmware_text(0x0105), QStringLiteral("1.05"));
    QCOMPARE(firmware_text(0x020C), QStringLiteral("2.12"));
    QCOMPARE(firmware_text(0x0A00), QStringLiteral("10.00"));
}

void test_tokens::information_rows() {
    rig r([](rig& x) {
        x.api.tokens.front().user.tries_left = 7;
        x.api.tokens.front().user.is_default = true;
    });
    // Only this key is given a text. The expected values below show that the other keys come
    // through as the keys themselves.
    r.texts.texts[QStringLiteral("K_DefaultPINY")] = QStringLiteral("Yes");
    const QList<info_row> rows = token_info_rows(r.api, *r.table.current(), r.texts);
    QStringList keys, values;
    for (const info_row& row : rows) {
        keys << row.caption_key;
        values << row.value;
        // Each caption is the text of its own caption key, taken from the same text source.
        QCOMPARE(row.caption, r.texts.text(row.caption_key));
    }
    // Twelve rows in a fixed order. Indexes 5, 6 and 7 (tries left, locked state, default PIN) are
    // the ones the PIN-state checks below rely on.
    QCOMPARE(keys, (QStringList{"K_Info_labelName", "K_Info_manufacture", "K_Info_Sn",
                                "K_Info_maxPinLen", "K_Info_minPinLen", "S_KeyTryTime",
                                "S_Key_Dead_State", "K_IFDefaultPIN", "K_Info_totalMemory",
                                "K_Info_freeMemory", "K_Info_hardwareVer", "K_Info_firmVer"}));
    QCOMPARE(values, (QStringList{"Alice", "Quorvex", "0123456789ABCDEF", "32", "8", "7",
                                  "S_Key_Dead_No", "Yes", "64 KB", "40 KB", "RMV-2A", "1.05"}));

    // A locked PIN; a PIN state the library cannot give leaves its three rows empty.
    r.token().user.locked = true;
    // Row 6 is the locked-state row, which now reads S_Key_Dead_Yes.
    QCOMPARE(token_info_rows(r.api, *r.table.current(), r.texts)[6].value,
             QStringLiteral("S_Key_Dead_Yes"));
    // The PIN-state call now fails. Only rows 5 to 7 go empty, and rows from other calls, such as
    // the label in row 0, are still filled.
    r.api.script["token_get_pin_state"] = {HMGR_E_TOKEN_REMOVED};
    const QList<info_row> unknown = token_info_rows(r.api, *r.table.current(), r.texts);
    QVERIFY(unknown[5].value.isEmpty() && unknown[6].value.isEmpty() && unknown[7].value.isEmpty());
    QCOMPARE(unknown[0].value, QStringLiteral("Alice"));
}

QTEST_GUILESS_MAIN(test_tokens)
#include "test_tokens.moc"
