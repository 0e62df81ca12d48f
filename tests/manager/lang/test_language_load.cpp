// Choosing and loading the language at start-up and when the user picks one: the user settings,
// the user's pick, the catalogue's rules, the folders, and folders that are missing or cannot be
// written. The shipped catalogue and language files are used as they are.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "manager/lang/ini_file.h"
#include "manager/lang/language_paths.h"

using namespace halvesta::manager;
using load_result = text_table::load_result;

namespace {

// The source tree's Languages folder, copied fresh into each fixture and read for expected texts.
const QString shipped = QStringLiteral(HALVESTA_MANAGER_LANGUAGES_SOURCE_DIR);

// Parent folders are made first, so a path such as Languages/LanguageConfig.ini under the user
// folder can be written.
void write_file(const QString& path, const QByteArray& bytes) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A program's languages folder holding the shipped files, and an empty user folder.
struct folders {
    // root is declared before languages and user so that it exists when their initialisers take
    // paths from it. The copy results are not checked.
    QTemporaryDir root;
    QString languages = root.filePath("program/Languages");
    QString user = root.filePath("user");

    folders() {
        QDir().mkpath(languages);
        QDir().mkpath(user);
        for (const char* f : {"LanguageInfo.ini", "EN_1033.lng", "ZH_2052.lng"})
            QFile::copy(QDir(shipped).filePath(f), QDir(languages).filePath(f));
    }
};

// Uses "?" when the key is missing, so a missing text fails the comparison instead of matching an
// empty one.
QString shipped_text(const char* file, const char* key) {
    return ini_file::load(QDir(shipped).filePath(file)).value_or(u"Caption", QString(key), "?");
}

// Puts an environment variable back as it was.
struct env_guard {
    // Records whether the variable was set as well as its value, because set-but-empty and unset
    // must be restored differently.
    const char* name;
    QByteArray saved;
    bool was_set;
    explicit env_guard(const char* n)
        : name(n), saved(qgetenv(n)), was_set(qEnvironmentVariableIsSet(n)) {}
    ~env_guard() {
        if (was_set)
            qputenv(name, saved);
        else
            qunsetenv(name);
    }
    env_guard(const env_guard&) = delete;
    env_guard& operator=(const env_guard&) = delete;
};

}  // namespace

class test_language_load : public QObject {
    Q_OBJECT

private slots:
    // The choice is taken in this order: the user folder's pick, then the program folder's pick,
    // then LanguageID in UserConfig.ini, then 1033. The id is kept even when no catalogue entry
    // gives a file, and the file then falls back to EN_1033.lng.
    void choice_data() {
        QTest::addColumn<QByteArray>("user_config");  // UserConfig.ini; empty: none
        QTest::addColumn<QByteArray>("user_choice");  // user folder's Languages/LanguageConfig.ini
        QTest::addColumn<QByteArray>("program_choice");  // languages folder's LanguageConfig.ini
        QTest::addColumn<QByteArray>("catalogue");       // empty: the shipped one; "-": none
        QTest::addColumn<int>("language_id");
        QTest::addColumn<QString>("file");

        const QByteArray none;
        const QByteArray zh_config = "[APPConfig]\nLanguageID=2052\n";
        QTest::newRow("2052 with a catalogue entry")
            << zh_config << none << none << none << 2052 << "ZH_2052.lng";
        // 1041 has no catalogue entry: the id stays 1041 but the file is the English one. The
        // lower-case section and key still match.
        QTest::newRow("unknown id") << QByteArray("[appconfig]\nlanguageid=1041\n") << none << none
                                    << none << 1041 << "EN_1033.lng";
        QTest::newRow("no settings file") << none << none << none << none << 1033 << "EN_1033.lng";
        // Leading digits are taken, so " 2052 ;zh" gives 2052.
        QTest::newRow("id with trailing text") << QByteArray("[APPConfig]\nLanguageID= 2052 ;zh\n")
                                               << none << none << none << 2052 << "ZH_2052.lng";
        QTest::newRow("id without digits is the default")
            << QByteArray("[APPConfig]\nLanguageID=zh\n") << none << none << none << 1033
            << "EN_1033.lng";
        // An entry without LanguageFile supplies no file, so the English file is used although the
        // id is 2052.
        QTest::newRow("entry without LanguageFile")
            << zh_config << none << none << QByteArray("[L]\nLanguageID=2052\n") << 2052
            << "EN_1033.lng";
        // An entry with no LanguageID counts as 1033, so the default id finds the Chinese file.
        QTest::newRow("entry without LanguageID is 1033")
            << none << none << none << QByteArray("[L]\nLanguageFile=ZH_2052.lng\n") << 1033
            << "ZH_2052.lng";
        QTest::newRow("no catalogue")
            << zh_config << none << none << QByteArray("-") << 2052 << "EN_1033.lng";
        // [B] is the first entry with id 2052 and points at the English file. [C] is never
        // reached.
        QTest::newRow("first matching entry wins")
            << zh_config << none << none
            << QByteArray(
                   "[A]\nLanguageID=1033\nLanguageFile=ZH_2052.lng\n[B]\nLanguageID="
                   "2052\nLanguageFile=EN_1033.lng\n"
                   "[C]\nLanguageID=2052\nLanguageFile=ZH_2052.lng\n")
            << 2052 << "EN_1033.lng";
        // "../Languages/ZH_2052.lng" resolves back to the same folder but is still refused because
        // the name leaves the folder, so the English file is used.
        QTest::newRow("file name that leaves the folder")
            << zh_config << none << none
            << QByteArray("[L]\nLanguageID=2052\nLanguageFile=../Languages/ZH_2052.lng\n") << 2052
            << "EN_1033.lng";
        QTest::newRow("the user's pick before the settings")
            << QByteArray("[APPConfig]\nLanguageID=1033\n")
            << QByteArray("[Language]\nLanguageID=2052\n") << none << none << 2052 << "ZH_2052.lng";
        QTest::newRow("the program's pick when the user has none")
            << none << none << QByteArray("[Language]\nLanguageID=2052\n") << none << 2052
            << "ZH_2052.lng";
        QTest::newRow("the user's pick before the program's")
            << none << QByteArray("[Language]\nLanguageID=1033\n")
            << QByteArray("[Language]\nLanguageID=2052\n") << none << 1033 << "EN_1033.lng";
        // An empty pick is ignored and the settings' 2052 decides.
        QTest::newRow("a pick without digits is no pick")
            << zh_config << QByteArray("[Language]\nLanguageID=\n") << none << none << 2052
            << "ZH_2052.lng";

        // 129 entries [L0]..[L128] with ids 5000..5128. The last one, 5128, must still be found,
        // while a 130th section ([Last]) is ignored, so 2052 then has no entry.
        QByteArray many;
        for (int i = 0; i < 129; ++i)
            many += "[L" + QByteArray::number(i) + "]\nLanguageID=" + QByteArray::number(5000 + i) +
                    "\nLanguageFile=ZH_2052.lng\n";
        QTest::newRow("the 129th entry is read") << QByteArray("[APPConfig]\nLanguageID=5128\n")
                                                 << none << none << many << 5128 << "ZH_2052.lng";
        QTest::newRow("a 130th entry is not")
            << QByteArray("[APPConfig]\nLanguageID=2052\n") << none << none
            << many + "[Last]\nLanguageID=2052\nLanguageFile=ZH_2052.lng\n"
            << 2052 << "EN_1033.lng";
    }
    // Every row must load, and the fixture's catalogue always yields one of the two shipped files.
    // K_Dead must match that file, and config_Cert_Del must be 1 from either file.
    void choice() {
        QFETCH(QByteArray, user_config);
        QFETCH(QByteArray, user_choice);
        QFETCH(QByteArray, program_choice);
        QFETCH(QByteArray, catalogue);
        QFETCH(int, language_id);
        QFETCH(QString, file);
        folders f;
        if (!user_config.isEmpty())
            write_file(QDir(f.user).filePath("UserConfig.ini"), user_config);
        if (!user_choice.isEmpty())
            write_file(QDir(f.user).filePath("Languages/LanguageConfig.ini"), user_choice);
        if (!program_choice.isEmpty())
            write_file(QDir(f.languages).filePath("LanguageConfig.ini"), program_choice);
        if (catalogue == "-")
            QVERIFY(QFile::remove(QDir(f.languages).filePath("LanguageInfo.ini")));
        else if (!catalogue.isEmpty())
            write_file(QDir(f.languages).filePath("LanguageInfo.ini"), catalogue);

        text_table table;
        const language_state s = load_language(table, f.languages, f.user);
        QCOMPARE(s.language_id, language_id);
        QCOMPARE(s.file, QDir(f.languages).filePath(file));
        QCOMPARE(s.result, load_result::loaded);
        QCOMPARE(table.text(u"K_Dead"),
                 shipped_text(file == "ZH_2052.lng" ? "ZH_2052.lng" : "EN_1033.lng", "K_Dead"));
        QCOMPARE(table.number(u"config_Cert_Del"), 1);
    }

    // With no language file at all the built-in texts stay and the four actions are hidden.
    void without_language_files() {
        // Neither folder exists. The result is missing, yet s.file still names the English file's
        // path, the built-in text stays, and all four switches read 0.
        QTemporaryDir root;
        text_table table;
        const language_state s =
            load_language(table, root.filePath("program/Languages"), root.filePath("user"));
        QCOMPARE(s.result, load_result::missing);
        QCOMPARE(s.file, root.filePath("program/Languages/EN_1033.lng"));
        QVERIFY(s.catalogue.empty());
        QCOMPARE(table.text(u"K_Dead"), QString("USBKey已锁死"));
        for (const auto* key :
             {u"config_Cert_Del", u"config_Cert_Input", u"config_Cert_Output", u"config_Cont_Del"})
            QCOMPARE(table.number(key), 0);
    }

    // 131 is odd, so each run of 256 bytes holds every byte value once. Unreadable catalogue and
    // settings leave id 1033 and the English file, and that file's garbage gives
    // not_a_language_file without replacing built-in texts.
    void garbage_language_file_keeps_the_built_in_texts() {
        folders f;
        QByteArray junk;
        for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131) & 0xFF);
        write_file(QDir(f.languages).filePath("EN_1033.lng"), junk);
        write_file(QDir(f.languages).filePath("LanguageInfo.ini"), junk);
        write_file(QDir(f.user).filePath("UserConfig.ini"), junk);
        text_table table;
        const language_state s = load_language(table, f.languages, f.user);
        QCOMPARE(s.result, load_result::not_a_language_file);
        QCOMPARE(table.text(u"K_Dead"), QString("USBKey已锁死"));
    }

    // The pick is stored under the user folder, not the program's, and the returned settings are
    // read from UserConfig.ini, whose URL with ',' and ';' must come back whole.
    void pick_is_stored_in_the_user_folder() {
        folders f;
        write_file(QDir(f.user).filePath("UserConfig.ini"),
                   "[APPConfig]\nLanguageID=1033\nURL=http://a/?x=1,2;3\n");
        text_table table;
        const language_state picked = pick_language(table, f.languages, f.user, 2052);
        QVERIFY(picked.choice_stored);
        QCOMPARE(picked.result, load_result::loaded);
        QCOMPARE(table.text(u"K_Dead"), shipped_text("ZH_2052.lng", "K_Dead"));
        QCOMPARE(picked.settings.url, QString("http://a/?x=1,2;3"));
        QVERIFY(!QFile::exists(
            QDir(f.languages)
                .filePath("LanguageConfig.ini")));  // the program's folder is left alone
        QCOMPARE(stored_language_choice(f.languages, f.user), std::optional<int>(2052));

        // The next start speaks the picked language.
        text_table next;
        QCOMPARE(load_language(next, f.languages, f.user).file,
                 QDir(f.languages).filePath("ZH_2052.lng"));

        // Picking again updates the same key.
        QVERIFY(pick_language(table, f.languages, f.user, 1033).choice_stored);
        QCOMPARE(stored_language_choice(f.languages, f.user), std::optional<int>(1033));
        QCOMPARE(table.text(u"K_Dead"), shipped_text("EN_1033.lng", "K_Dead"));
    }

    // The user folder path is a regular file, so nothing can be stored. The pick still loads, and
    // a later load finds no stored pick and falls back to 1033.
    void unwritable_user_folder_is_no_failure() {
        folders f;
        const QString blocked = QDir(f.root.path()).filePath("file");
        write_file(blocked, "x");  // a regular file where the user folder should be
        text_table table;
        const language_state s = pick_language(table, f.languages, blocked, 2052);
        QVERIFY(!s.choice_stored);
        QCOMPARE(s.result, load_result::loaded);
        QCOMPARE(table.text(u"K_Dead"), shipped_text("ZH_2052.lng", "K_Dead"));
        QCOMPARE(load_language(table, f.languages, blocked).language_id, 1033);
    }

    void user_settings_file_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<int>>(
            "numbers");  // URLOpenMode BrowserMode CertTips CertDay LanguageID DefaultPINMode
        QTest::addColumn<QString>("url");
        // Without a file the numbers are 0 except LanguageID 1033 and DefaultPINMode 1.
        QTest::newRow("no file") << QByteArray() << QList<int>{0, 0, 0, 0, 1033, 1} << "";
        // The URL is trimmed at its ends but keeps its inner blank and comma. CRLF endings are
        // read like LF.
        QTest::newRow("every key")
            << QByteArray(
                   "[APPConfig]\r\nURLOpenMode=1\r\nURL= https://x.example/a b,c "
                   "\r\nBrowserMode=2\r\nCertTips=1\r\n"
                   "CertDay=30\r\nLanguageID=2052\r\nDefaultPINMode=0\r\n")
            << QList<int>{1, 2, 1, 30, 2052, 0} << "https://x.example/a b,c";
        QTest::newRow("other section")
            << QByteArray("[Other]\nLanguageID=2052\n") << QList<int>{0, 0, 0, 0, 1033, 1} << "";
        // Values without digits give the defaults, not 0: DefaultPINMode=x still yields 1.
        QTest::newRow("values without digits")
            << QByteArray("[APPConfig]\nCertDay=soon\nLanguageID=\nDefaultPINMode=x\n")
            << QList<int>{0, 0, 0, 0, 1033, 1} << "";
    }
    void user_settings_file() {
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, numbers);
        QFETCH(QString, url);
        QTemporaryDir dir;
        if (!file.isEmpty()) write_file(dir.filePath("UserConfig.ini"), file);
        const user_settings s = read_user_settings(dir.path());
        QCOMPARE((QList<int>{s.url_open_mode, s.browser_mode, s.cert_tips, s.cert_day,
                             s.language_id, s.default_pin_mode}),
                 numbers);
        QCOMPARE(s.url, url);
    }

    // [l1] has the same name as [L1] ignoring case, so only the first is listed and c[1] is [L2].
    // Its name comes from the key spelt LnaguageName, and csp from LanguageCSP.
    void catalogue_lists_each_section_once() {
        const std::vector<language_entry> c = read_catalogue(
            ini_file::parse("[L1]\nLanguageID=1033\nLanguageFile=EN_1033.lng\n[l1]\nLanguageID="
                            "2052\nLanguageFile=ZH_2052.lng\n"
                            "[L2]\nLanguageID=2052\nLnaguageName=Chinese, "
                            "simplified\nLanguageFile=ZH_2052.lng\nLanguageCSP=x\n"));
        QCOMPARE(c.size(), std::size_t{2});
        QCOMPARE(c[0].id, 1033);
        QCOMPARE(c[1].name, QString("Chinese, simplified"));
        QCOMPARE(c[1].csp, QString("x"));
        QCOMPARE(language_file_for(c, 2052), QString("ZH_2052.lng"));
    }

    // The guards restore both variables when the test ends. A home variable names the folder and
    // it is created. A path that cannot be made is still returned. Without the variable, a fixed
    // two-level subfolder of XDG_CONFIG_HOME is used and created.
    void user_folder_location() {
        QTemporaryDir dir;
        const env_guard home(manager_home_env), xdg("XDG_CONFIG_HOME");

        qputenv(manager_home_env, dir.filePath("a/b").toUtf8());
        QCOMPARE(user_folder(), dir.filePath("a/b"));
        QVERIFY(QDir(dir.filePath("a/b")).exists());

        write_file(dir.filePath("f"), "x");
        qputenv(manager_home_env, dir.filePath("f/sub").toUtf8());
        QCOMPARE(user_folder(), dir.filePath("f/sub"));  // cannot be made: still named

        qunsetenv(manager_home_env);
        qputenv("XDG_CONFIG_HOME", dir.filePath("xdg").toUtf8());
        QCOMPARE(user_folder(), dir.filePath("xdg/Quorvex/HalvestaE"));
        QVERIFY(QDir(dir.filePath("xdg/Quorvex/HalvestaE")).exists());
    }

    // bin/Languages wins when it exists. Otherwise the share folder under bin's parent is used if
    // it exists. With neither, bin/Languages is returned anyway.
    void languages_folder_location() {
        QTemporaryDir dir;
        const QString bin = dir.filePath("prefix/bin");
        QVERIFY(QDir().mkpath(bin));
        QCOMPARE(languages_folder(bin), bin + "/Languages");  // neither exists
        QVERIFY(QDir().mkpath(dir.filePath("prefix/share/halvesta/manager/Languages")));
        QCOMPARE(languages_folder(bin), dir.filePath("prefix/share/halvesta/manager/Languages"));
        QVERIFY(QDir().mkpath(bin + "/Languages"));
        QCOMPARE(languages_folder(bin), bin + "/Languages");
    }
};

QTEST_GUILESS_MAIN(test_language_load)
#include "test_language_load.moc"
