// The text table: built-in texts and switches, loading a language file (missing keys, missing,
// oversized and garbage files, placeholders that do not fit), and filling placeholders.
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "manager/lang/placeholders.h"
#include "manager/lang/text_table.h"

using namespace halvesta::manager;
using load_result = text_table::load_result;

namespace {

// Writes the bytes to a file inside the temporary directory and returns its path. If the file
// cannot be opened, or the write is short, qFatal stops the whole run, so a load test never reads
// a half-written file. The directory must outlive any use of the returned path.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Reads the four switches in a fixed order (Cert_Del, Cert_Input, Cert_Output, Cont_Del), so tests
// can compare them as one array against a row's expected list.
std::array<int, 4> switches(const text_table& t) {
    return {t.number(u"config_Cert_Del"), t.number(u"config_Cert_Input"),
            t.number(u"config_Cert_Output"), t.number(u"config_Cont_Del")};
}

}  // namespace

class test_text_table : public QObject {
    Q_OBJECT

private slots:
    // Fails on a duplicate name or an empty built-in text. The names are string_views that need
    // not end in a terminator, so they are converted from data and size. Once duplicates have been
    // ruled out, the count of 226 and the first and last names pin down the vocabulary: adding,
    // removing or moving an end key must update these checks.
    void vocabulary_is_whole() {
        QSet<QString> names;
        for (const text_key& k : text_keys) {
            const QString name =
                QString::fromUtf8(k.name.data(), static_cast<qsizetype>(k.name.size()));
            QVERIFY2(!names.contains(name), qPrintable(name));
            names.insert(name);
            QVERIFY2(!k.builtin.empty(), qPrintable(name));
        }
        QCOMPARE(names.size(), 226);
        QCOMPARE(text_keys.front().name, std::string_view("K_Set_No"));
        QCOMPARE(text_keys.back().name, std::string_view("P_Plug"));
    }

    // Each row pairs a key with its built-in text. The "keeps its spaces" rows prove that built-in
    // texts are not trimmed. Rows with %d carry the placeholder signature that a language file
    // must match.
    void builtin_texts_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("P_MSGTitle") << "P_MSGTitle"
                                    << "提示";
        QTest::newRow("P_Caption keeps its spaces") << "P_Caption"
                                                    << "PKI管理工具   ";
        QTest::newRow("K_Try_Time") << "K_Try_Time"
                                    << "您还有%d次机会";
        QTest::newRow("K_OldCheck") << "K_OldCheck"
                                    << "原口令不正确,您还有%d次重试机会";
        QTest::newRow("K_ErrorCODE_Str keeps its spaces") << "K_ErrorCODE_Str"
                                                          << " ErrorCode :String= ";
        QTest::newRow("P_GenError") << "P_GenError"
                                    << "生成失败，错误码 = %d";
        QTest::newRow("P_UnlockError") << "P_UnlockError"
                                       << "解锁失败，错误码 = %d";
        QTest::newRow("K_Dead") << "K_Dead"
                                << "USBKey已锁死";
        QTest::newRow("K_PIN_Error") << "K_PIN_Error"
                                     << "口令不正确";
        QTest::newRow("S_PIN_equal") << "S_PIN_equal"
                                     << "新口令和确认口令必须相同！";
        QTest::newRow("UPIN_E2") << "UPIN_E2"
                                 << "用户PIN码不符合长度要求！";
        QTest::newRow("SOPIN_E2") << "SOPIN_E2"
                                  << "SO PIN不符合长度要求！";
        QTest::newRow("K_DefaultUPINInfo") << "K_DefaultUPINInfo"
                                           << "USBKey口令为默认，是否进行修改";
        QTest::newRow("Init_Info") << "Init_Info"
                                   << "设备未初始化，请与管理员联系";
        QTest::newRow("P_Plug") << "P_Plug"
                                << "请重新插拔Key再操作";
        QTest::newRow("P_Power_null") << "P_Power_null"
                                      << "权限不足";
        QTest::newRow("K_Len_Error") << "K_Len_Error"
                                     << "参数超出范围";
        QTest::newRow("P_ContMaxCount") << "P_ContMaxCount"
                                        << "最大容器数量为8，无法创建新容器";
        QTest::newRow("P_UNservices") << "P_UNservices"
                                      << "不支持RSA1024";
        QTest::newRow("K_pkcs11Init_Error") << "K_pkcs11Init_Error"
                                            << "pkcs11初始化失败";
        QTest::newRow("FontSize") << "FontSize"
                                  << "9";
        QTest::newRow("PKCS11Name: our module") << "PKCS11Name"
                                                << "libhalvesta_pkcs11.so";
        QTest::newRow("CSP11Name: our minidriver") << "CSP11Name"
                                                   << "libhalvesta_minidriver.so";
        QTest::newRow("PROVIDER_NAME") << "PROVIDER_NAME"
                                       << "Halvesta Smart Card Provider";
        QTest::newRow("CallMainAppName") << "CallMainAppName"
                                         << "halvesta_manager";
        QTest::newRow("MonName") << "MonName"
                                 << "halvesta-monitor";
        QTest::newRow("K_DefaultPINY") << "K_DefaultPINY"
                                       << "Yes";
        QTest::newRow("K_DefaultPINN") << "K_DefaultPINN"
                                       << "No";
        QTest::newRow("GENKEY") << "IDS_STRING_UKEY_MESSAGE_GENKEY"
                                << "Generating key pair, please wait...";
        QTest::newRow("GENKEYFAIL") << "IDS_STRING_UKEY_MESSAGE_GENKEYFAIL"
                                    << "Failed to generate key pair";
        QTest::newRow("GENKEYOK") << "IDS_STRING_UKEY_MESSAGE_GENKEYOK"
                                  << "Key pair is generated successfully";
        QTest::newRow("SIGNDATA") << "IDS_STRING_UKEY_MESSAGE_SIGNDATA"
                                  << "Signing...";
        QTest::newRow("SIGNFAIL") << "IDS_STRING_UKEY_MESSAGE_SIGNFAIL"
                                  << "Failed to sign data";
        QTest::newRow("SIGNOK") << "IDS_STRING_UKEY_MESSAGE_SIGNOK"
                                << "Done";
        QTest::newRow("CERTWRITE") << "IDS_STRING_UKEY_MESSAGE_CERTWRITE"
                                   << "Saving certificate, please wait...";
        QTest::newRow("CERTWRITEOK") << "IDS_STRING_UKEY_MESSAGE_CERTWRITEOK"
                                     << "Certificate is saved successfully";
        QTest::newRow("CERTWRITEFAIL") << "IDS_STRING_UKEY_MESSAGE_CERTWRITEFAIL"
                                       << "Failed to save certificate";
        // A key outside the vocabulary reads as an empty string on the built-in table, whereas a
        // known key that a loaded file lacks reads as a single space.
        QTest::newRow("outside the vocabulary") << "K_NoSuchKey"
                                                << "";
    }
    void builtin_texts() {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // A freshly constructed table serves the built-in texts without any load.
        const text_table t;
        QCOMPARE(t.text(key), expected);
    }

    // On the built-in table all four switches are 0. FontSize reads as 9 both through number() and
    // through font_size(). K_Dead, whose text is not a number, and an unknown key both read as 0.
    void builtin_numbers() {
        const text_table t;
        QCOMPARE(switches(t), (std::array<int, 4>{0, 0, 0, 0}));
        QCOMPARE(t.number(u"FontSize"), 9);
        QCOMPARE(t.font_size(), 9);
        QCOMPARE(t.font_name(), QString("WenQuanYi Micro Hei"));
        QCOMPARE(t.number(u"K_Dead"), 0);
        QCOMPARE(t.number(u"K_NoSuchKey"), 0);
    }

    // The load result travels as an int so the column can be compared without registering the
    // enum.
    void loads_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QList<int>>("switch_values");

        const QList<int> builtin{0, 0, 0, 0};
        // After any loaded file, a switch the file leaves out defaults to these values.
        // Cert_Output is 1, unlike the built-in table's 0.
        const QList<int> file_defaults{0, 0, 1, 0};
        // A loaded file replaces the whole table, so a vocabulary key it omits becomes a single
        // space rather than the built-in text.
        QTest::newRow("a key the file lacks is a space")
            << QByteArray("[Caption]\nK_PIN_Error=Wrong PIN\n") << int(load_result::loaded)
            << "K_Dead"
            << " " << file_defaults;
        // The section and key match regardless of case ("caption", "k_dead"). The value is kept
        // whole, including the comma and the semicolon.
        QTest::newRow("a key the file has")
            << QByteArray("[caption]\nk_dead=Locked, sorry; really\n") << int(load_result::loaded)
            << "K_Dead"
            << "Locked, sorry; really" << file_defaults;
        QTest::newRow("an empty value stays empty")
            << QByteArray("[Caption]\nK_Dead=\n") << int(load_result::loaded) << "K_Dead"
            << "" << file_defaults;
        // A switch takes the leading digits of its value: "1x" gives 1. An explicit "0" overrides
        // Cert_Output's file default of 1.
        QTest::newRow("switches from the file")
            << QByteArray(
                   "[Caption]\nconfig_Cert_Del=1\nconfig_Cert_Input=2\nconfig_Cert_Output="
                   "0\nconfig_Cont_Del=1x\n")
            << int(load_result::loaded) << "K_Dead"
            << " " << QList<int>{1, 2, 0, 1};
        // "yes" has no leading digits, so Cert_Output falls back to its file default of 1.
        QTest::newRow("switch without digits takes its default")
            << QByteArray("[Caption]\nconfig_Cert_Output=yes\n") << int(load_result::loaded)
            << "K_Dead"
            << " " << file_defaults;
        // A file text is taken only when its placeholder signature equals the built-in one. "%d
        // tries left" has signature "d", the same as the built-in K_Try_Time.
        QTest::newRow("matching placeholder taken")
            << QByteArray("[Caption]\nK_Try_Time=%d tries left\n") << int(load_result::loaded)
            << "K_Try_Time"
            << "%d tries left" << file_defaults;
        // Signature "s" differs from "d", so only this key keeps its built-in text, and the load
        // still reports loaded.
        QTest::newRow("%s for %d: built-in stands")
            << QByteArray("[Caption]\nK_Try_Time=%s tries left\n") << int(load_result::loaded)
            << "K_Try_Time"
            << "您还有%d次机会" << file_defaults;
        // A text with no placeholder has signature "", which differs from the built-in "d", so it
        // is rejected.
        QTest::newRow("placeholder dropped: built-in stands")
            << QByteArray("[Caption]\nP_GenError=failed\n") << int(load_result::loaded)
            << "P_GenError"
            << "生成失败，错误码 = %d" << file_defaults;
        // This text has signature "sss" (%n does not count) against K_Dead's "", so the built-in
        // text stays.
        QTest::newRow("placeholder added: built-in stands")
            << QByteArray("[Caption]\nK_Dead=%s%s%s%n\n") << int(load_result::loaded) << "K_Dead"
            << "USBKey已锁死" << file_defaults;
        // "%%" and "%x" add nothing to the signature, so the text matches K_Dead's "" and is
        // stored verbatim. "%%" is turned into a single percent only by fill_placeholders.
        QTest::newRow("%% and other percents are text")
            << QByteArray("[Caption]\nK_Dead=100%% locked %x\n") << int(load_result::loaded)
            << "K_Dead"
            << "100%% locked %x" << file_defaults;
        // Without a Caption section nothing is taken: texts stay built-in, and the switches keep
        // the built-in zeros, not the file defaults.
        QTest::newRow("no Caption section: not a language file")
            << QByteArray("[Other]\nK_Dead=x\n") << int(load_result::not_a_language_file)
            << "K_Dead"
            << "USBKey已锁死" << builtin;
        // The explicit length 9 keeps the embedded NUL bytes in the array.
        QTest::newRow("binary garbage: not a language file")
            << QByteArray("\x00\x01\xFF\xFE\x7F\x80[\xC3", 9)
            << int(load_result::not_a_language_file) << "K_Dead"
            << "USBKey已锁死" << builtin;
        // 2 << 20 appends 2 MiB of spaces. The size alone makes the file unreadable even though it
        // starts with a valid section, and the built-in table stays.
        QTest::newRow("oversized: unreadable") << "[Caption]\nK_Dead=x\n" + QByteArray(2 << 20, ' ')
                                               << int(load_result::unreadable) << "K_Dead"
                                               << "USBKey已锁死" << builtin;
    }
    // Each row gets a fresh table and directory, so rows cannot influence one another. The load
    // result, one text and all four switches are checked together.
    void loads() {
        QFETCH(QByteArray, file);
        QFETCH(int, result);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QFETCH(QList<int>, switch_values);
        QTemporaryDir dir;
        text_table t;
        QCOMPARE(int(t.load(write_file(dir, "X.lng", file))), result);
        QCOMPARE(t.text(key), expected);
        const std::array<int, 4> s = switches(t);
        QCOMPARE(QList<int>(s.begin(), s.end()), switch_values);
    }

    // A missing file reports missing and leaves the table as it was. This holds both on the
    // built-in table and after a file has been taken.
    void missing_file_keeps_the_table() {
        QTemporaryDir dir;
        text_table t;
        QCOMPARE(t.load(dir.filePath("EN_1033.lng")), load_result::missing);
        QCOMPARE(t.text(u"K_Dead"), QString("USBKey已锁死"));
        QCOMPARE(switches(t), (std::array<int, 4>{0, 0, 0, 0}));

        // After a file was taken, a missing one changes nothing either.
        QCOMPARE(t.load(write_file(dir, "A.lng", "[Caption]\nK_Dead=A\nconfig_Cont_Del=1\n")),
                 load_result::loaded);
        QCOMPARE(t.load(dir.filePath("none.lng")), load_result::missing);
        QCOMPARE(t.text(u"K_Dead"), QString("A"));
        QCOMPARE(t.number(u"config_Cont_Del"), 1);
    }

    // The second load starts from an empty table rather than layering over the first. K_Dead from
    // A.lng turns into " ", and config_Cert_Del falls back to 0. reset_to_builtin then restores
    // the built-in texts.
    void a_file_replaces_the_whole_table() {
        QTemporaryDir dir;
        text_table t;
        QCOMPARE(t.load(write_file(dir, "A.lng",
                                   "[Caption]\nK_Dead=A\nK_PIN_Error=B\nconfig_Cert_Del=1\n")),
                 load_result::loaded);
        QCOMPARE(t.load(write_file(dir, "B.lng", "[Caption]\nK_PIN_Error=C\n")),
                 load_result::loaded);
        QCOMPARE(t.text(u"K_Dead"), QString(" "));
        QCOMPARE(t.text(u"K_PIN_Error"), QString("C"));
        QCOMPARE(t.number(u"config_Cert_Del"), 0);
        QCOMPARE(t.font_size(), 0);  // " " is no size: the window keeps its own
        // A file without a font name leaves font_name empty.
        QCOMPARE(t.font_name(), QString());
        t.reset_to_builtin();
        QCOMPARE(t.text(u"K_Dead"), QString("USBKey已锁死"));
    }

    // 9 and 72 are accepted. 73, a negative value, and a number past the int range all read as 0,
    // which means the window keeps its own size.
    void font_size_bounds_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("size");
        QTest::newRow("9") << QByteArray("9") << 9;
        QTest::newRow("72") << QByteArray("72") << 72;
        QTest::newRow("0") << QByteArray("0") << 0;
        QTest::newRow("73") << QByteArray("73") << 0;
        QTest::newRow("-5") << QByteArray("-5") << 0;
        QTest::newRow("huge") << QByteArray("99999999999") << 0;
    }
    // The file holds only FontSize, and the load reports loaded whatever the value.
    void font_size_bounds() {
        QFETCH(QByteArray, value);
        QFETCH(int, size);
        QTemporaryDir dir;
        text_table t;
        QCOMPARE(t.load(write_file(dir, "F.lng", "[Caption]\nFontSize=" + value + "\n")),
                 load_result::loaded);
        QCOMPARE(t.font_size(), size);
    }

    // The signature lists the counted conversion letters (%d, %s) in order. Filling replaces them
    // in order with the given values.
    void placeholders_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("filled");
        QTest::newRow("one number") << "您还有%d次机会" << QStringList{"3"} << "d"
                                    << "您还有3次机会";
        QTest::newRow("text then number") << "%s(%d)" << QStringList{"a", "8"} << "sd"
                                          << "a(8)";
        QTest::newRow("none") << "plain" << QStringList{"x"} << ""
                              << "plain";
        // A placeholder with no value left is replaced by nothing.
        QTest::newRow("missing value") << "%d and %d" << QStringList{"1"} << "dd"
                                       << "1 and ";
        // "%%" becomes one percent sign when filling, while adding nothing to the signature.
        QTest::newRow("percent sign") << "100%% %d" << QStringList{"5"} << "d"
                                      << "100% 5";
        // %n, %x and a trailing lone percent stay as written, and the unused value "1" is dropped.
        QTest::newRow("other conversions are text") << "%n%x%" << QStringList{"1"} << ""
                                                    << "%n%x%";
        // Substituted values are not scanned again, so a "%d" arriving as a value stays literal.
        QTest::newRow("values are not re-read") << "%s" << QStringList{"%d"} << "s"
                                                << "%d";
    }
    void placeholders() {
        QFETCH(QString, text);
        QFETCH(QStringList, values);
        QFETCH(QString, signature);
        QFETCH(QString, filled);
        QCOMPARE(placeholder_signature(text), signature);
        QCOMPARE(fill_placeholders(text, values), filled);
    }
};

// Runs the tests without a GUI application. The moc include that follows is needed because this
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(test_text_table)
#include "test_text_table.moc"
