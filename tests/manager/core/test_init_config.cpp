// "Initconfig.ini": read from the user folder's copy first, else the program folder's; the format
// page's defaults from it; written to the user folder after a format, without the PINs typed.
#include "rig.h"

#include "manager/core/init_config_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

// Parent folders are made first, so a user path under folders that do not exist yet can be
// written; a failed check returns from this helper only and marks the test failed.
void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as an empty array, so a missing file and an empty one compare
// alike.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// CRLF line ends and a label holding a comma and a semicolon; the tries and disableCD are set away
// from the values used when keys are missing (10, 10, 0), so each key read shows.
const QByteArray deployed =
    "[InitData]\r\nLabelName=Team, North; "
    "2\r\ndefault_sopin=so-default-1\r\ndefault_upin=user-default\r\n"
    "uPinRetryTimes=5\r\nsoPinRetryTimes=7\r\ndisableCD=1\r\n";

}  // namespace

class test_init_config : public QObject {
    Q_OBJECT

private slots:
    void read_prefers_the_user_folder();
    void missing_keys_and_files();
    void page_defaults();
    void written_after_a_format_without_the_pins();
    void an_unwritable_user_folder_is_no_failure_of_the_format();
};

// With neither copy present, read gives no value. Then the program copy is read. Once a user copy
// exists it wins outright: its missing keys are not filled from the program copy, so
// default_so_pin comes back empty.
void test_init_config::read_prefers_the_user_folder() {
    QTemporaryDir program, user;
    const init_config_file file(program.path(), user.path() + "/Quorvex/HalvestaE");
    QVERIFY(!file.read().has_value());

    write_file(file.program_path(), deployed);
    std::optional<init_config> c = file.read();
    QVERIFY(c.has_value());
    QCOMPARE(c->label, QStringLiteral("Team, North; 2"));  // commas and semicolons stay
    QCOMPARE(c->default_so_pin, QStringLiteral("so-default-1"));
    QCOMPARE(c->default_user_pin, QStringLiteral("user-default"));
    QCOMPARE(c->user_pin_tries, 5);
    QCOMPARE(c->so_pin_tries, 7);
    QCOMPARE(c->disable_cd, 1);

    write_file(file.user_path(), "[InitData]\nLabelName=Mine\n");
    c = file.read();
    QVERIFY(c.has_value());
    QCOMPARE(c->label, QStringLiteral("Mine"));
    QCOMPARE(c->default_so_pin, QString());
}

void test_init_config::missing_keys_and_files() {
    QTemporaryDir program, user;
    const init_config_file file(program.path(), user.path());
    // Lines outside [InitData], a wrong section and bytes that are not text still give a value,
    // with every key at its default.
    write_file(file.program_path(), "garbage\n[Other]\nLabelName=x\n\xff\xfe\x00");
    const std::optional<init_config> c = file.read();
    QVERIFY(c.has_value());
    QCOMPARE(c->label, QString());
    QCOMPARE(c->user_pin_tries, 10);
    QCOMPARE(c->so_pin_tries, 10);
    QCOMPARE(c->disable_cd, 0);
}

void test_init_config::page_defaults() {
    // No config gives the built-in page: the label and issuer, empty PINs, 10 tries each and an SO
    // PIN length of 8 to 32.
    const format_page built_in = format_page_defaults(nullptr);
    QCOMPARE(built_in.label, QStringLiteral("Halvesta"));
    QCOMPARE(built_in.issuer, QStringLiteral("Quorvex"));
    QVERIFY(built_in.so_pin.isEmpty() && built_in.user_pin.isEmpty());
    QCOMPARE(built_in.user_pin_tries, 10);
    QCOMPARE(built_in.so_pin_tries, 10);
    QCOMPARE(built_in.so_pin_min, 8);
    QCOMPARE(built_in.so_pin_max, 32);

    init_config c;
    c.label = QStringLiteral("Team");
    c.default_so_pin = QStringLiteral("so-default-1");
    c.default_user_pin = QStringLiteral("user-default");
    c.user_pin_tries = 99;
    c.so_pin_tries = 3;
    c.disable_cd = 1;
    const format_page page = format_page_defaults(&c);
    QCOMPARE(page.label, QStringLiteral("Team"));
    QCOMPARE(page.so_pin, QStringLiteral("so-default-1"));
    QCOMPARE(page.user_pin, QStringLiteral("user-default"));
    // The 99 user tries from the file come out as 15 on the page, while 3 SO tries pass through
    // unchanged.
    QCOMPARE(page.user_pin_tries, 15);
    QCOMPARE(page.so_pin_tries, 3);
    QVERIFY(!page.disable_cd);  // kept in the file, not applied to the page
}

void test_init_config::written_after_a_format_without_the_pins() {
    QTemporaryDir program, user;
    const init_config_file file(program.path(), user.path() + "/Quorvex/HalvestaE");
    write_file(file.program_path(), deployed);
    rig r;
    r.actions.set_init_config_file(&file);
    // Queued for the prompter before each format, which is why it is pushed again before the
    // second one.
    r.ask.so_pins.push_back(QStringLiteral("so-pin-2024"));
    const std::optional<init_config> defaults = file.read();
    QVERIFY(defaults.has_value());
    format_page page = format_page_defaults(&*defaults);
    page.label = QStringLiteral("  Fresh label ");
    page.so_pin = QStringLiteral("typed-so-pin-9");
    page.user_pin = QStringLiteral("typed-user-9");
    page.user_pin_tries = 4;
    page.so_pin_tries = 6;
    // The typed label loses its outer spaces and the typed tries replace the file's. disableCD is
    // written as 0 although the deployed copy had 1. The default PINs stay those read from the
    // file; the typed PINs are left out.
    QVERIFY(r.actions.format(page).done);

    const QByteArray written = read_file(file.user_path());
    QVERIFY(!written.contains("typed-"));
    QCOMPARE(read_file(file.program_path()), deployed);  // the deployer's copy is not touched
    const std::optional<init_config> c = file.read();
    QVERIFY(c.has_value());
    QCOMPARE(c->label, QStringLiteral("Fresh label"));
    QCOMPARE(c->user_pin_tries, 4);
    QCOMPARE(c->so_pin_tries, 6);
    QCOMPARE(c->disable_cd, 0);
    QCOMPARE(c->default_so_pin, QStringLiteral("so-default-1"));
    QCOMPARE(c->default_user_pin, QStringLiteral("user-default"));

    // A failed format writes nothing.
    QVERIFY(QFile::remove(file.user_path()));
    // The successful format above left the table waiting for a replug. Clearing that lets this
    // format get as far as the scripted token_format failure.
    r.table.set_replug_pending(false);
    r.api.script["token_format"] = {HMGR_E_FAILED};
    r.ask.so_pins.push_back(QStringLiteral("so-pin-2024"));
    format_page again = format_page_defaults(nullptr);
    again.so_pin = QStringLiteral("typed-so-pin-9");
    again.user_pin = QStringLiteral("typed-user-9");
    QVERIFY(!r.actions.format(again).done);
    QVERIFY(!QFile::exists(file.user_path()));
}

// The user folder's parent is a plain file, so no folder can be made there. The format still
// reports done with its usual message alone, and no copy can be read since the program folder is
// empty too.
void test_init_config::an_unwritable_user_folder_is_no_failure_of_the_format() {
    QTemporaryDir program, user;
    const QString blocked = user.path() + "/file-not-folder";
    write_file(blocked, "x");
    const init_config_file file(program.path(), blocked + "/HalvestaE");
    rig r;
    r.actions.set_init_config_file(&file);
    r.ask.so_pins.push_back(QStringLiteral("so-pin-2024"));
    format_page page = format_page_defaults(nullptr);
    page.so_pin = QStringLiteral("typed-so-pin-9");
    page.user_pin = QStringLiteral("typed-user-9");
    QVERIFY(r.actions.format(page).done);
    QCOMPARE(r.ask.informs(), QStringList{"Change_Yes"});
    QVERIFY(!file.read().has_value());
}

QTEST_GUILESS_MAIN(test_init_config)
#include "test_init_config.moc"
