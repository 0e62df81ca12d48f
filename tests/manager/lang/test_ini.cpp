// The manager's INI files: Windows profile semantics for reading, one-key edits for writing,
// encodings, and files that are missing, oversized or garbage.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "manager/lang/ini_file.h"

using halvesta::manager::ini_file;
using halvesta::manager::write_ini_value;

namespace {

// Builds UTF-16 bytes with a byte order mark, two bytes per QChar. For 'A' (0x0041) little-endian
// gives FF FE 41 00 and big-endian gives FE FF 00 41. Characters beyond U+FFFF are already
// surrogate pairs in QString, so each half becomes its own unit.
QByteArray utf16(const QString& s, bool little) {
    QByteArray out = little ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
    for (const QChar c : s) {
        const char lo = static_cast<char>(c.unicode() & 0xFF),
                   hi = static_cast<char>(c.unicode() >> 8);
        out.append(little ? lo : hi);
        out.append(little ? hi : lo);
    }
    return out;
}

// Gives an empty array when the file cannot be opened, so a file that was never created compares
// equal to empty expected bytes.
QByteArray read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// QVERIFY and QCOMPARE return from this helper only. A failed open or short write is recorded as a
// failure, but the calling test goes on with whatever was written.
void write_all(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

// QTest runs each private slot in turn. Every slot ending in _data builds rows that the slot of
// the same name reads with QFETCH, once per row.
class test_ini : public QObject {
    Q_OBJECT

private slots:
    // Each row parses the bytes and looks up one section and key. When present is false, value()
    // must be empty and value_or must give the fallback, so expected is unused.
    void values_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("expected");

        // The %d rides along to show that placeholder text passes through reading unchanged.
        const QString chinese = QStringLiteral("您还有%d次机会");
        QTest::newRow("plain") << QByteArray("[Caption]\nK=v\n") << "Caption"
                               << "K" << true << "v";
        QTest::newRow("section and key ignore case")
            << QByteArray("[CapTion]\nk_dead=x") << "caption"
            << "K_DEAD" << true << "x";
        // Only the ends of the value are trimmed: "  a, b; c \"q\"  'r'  " keeps its commas,
        // semicolon, quotes and the double blanks inside.
        QTest::newRow("value keeps commas, semicolons, quotes, inner spaces")
            << QByteArray("[S]\nK =  a, b; c \"q\"  'r'  \n") << "S"
            << "K" << true << "a, b; c \"q\"  'r'";
        QTest::newRow("value is all after the first =") << QByteArray("[S]\nK=a=b\n") << "S"
                                                        << "K" << true << "a=b";
        QTest::newRow("tabs trimmed") << QByteArray("[S]\n\tK\t=\tv w\t\n") << "S"
                                      << "K" << true << "v w";
        QTest::newRow("empty value is present") << QByteArray("[S]\nK=\n") << "S"
                                                << "K" << true << "";
        QTest::newRow("CRLF") << QByteArray("[S]\r\nK=v\r\nL=w\r\n") << "S"
                              << "L" << true << "w";
        QTest::newRow("comment line") << QByteArray("[S]\n;K=x\n") << "S"
                                      << "K" << false << "";
        QTest::newRow("indented comment") << QByteArray("[S]\n  ;K=x\n") << "S"
                                          << "K" << false << "";
        QTest::newRow("'#' is no comment") << QByteArray("[S]\n#K=x\n") << "S"
                                           << "#K" << true << "x";
        // Keys compare without case, so k=2 is a second K and the earlier value 1 is the one
        // returned.
        QTest::newRow("duplicate key: first wins") << QByteArray("[S]\nK=1\nk=2\n") << "S"
                                                   << "K" << true << "1";
        // [s] matches S without case, and only the first section of that name is searched, so B is
        // not found.
        QTest::newRow("repeated section: only the first counts")
            << QByteArray("[S]\nA=1\n[s]\nB=2\n") << "S"
            << "B" << false << "";
        QTest::newRow("key of another section") << QByteArray("[S]\nK=1\n[T]\n") << "T"
                                                << "K" << false << "";
        QTest::newRow("key before any section") << QByteArray("K=1\n[S]\n") << "S"
                                                << "K" << false << "";
        // The blanks inside the brackets are dropped and "; c" after ']' is ignored, so the header
        // names S.
        QTest::newRow("header trimmed, text after ] ignored") << QByteArray("[ S ] ; c\nK=v") << "S"
                                                              << "K" << true << "v";
        // The name runs to the last ']' on the line, so "[a]b]" names "a]b" and not "a".
        QTest::newRow("header name up to the last ]") << QByteArray("[a]b]\nK=v") << "a]b"
                                                      << "K" << true << "v";
        // "[bad" has no closing bracket, so section S is still open and the later K=v belongs to
        // it.
        QTest::newRow("[ without ] is no header") << QByteArray("[S]\n[bad\nK=v") << "S"
                                                  << "K" << true << "v";
        QTest::newRow("line without = ignored") << QByteArray("[S]\nK\nK=v") << "S"
                                                << "K" << true << "v";
        QTest::newRow("missing section") << QByteArray("[S]\nK=v") << "X"
                                         << "K" << false << "";
        QTest::newRow("UTF-8") << QString("[Caption]\nK_Try_Time=" + chinese).toUtf8() << "Caption"
                               << "K_Try_Time" << true << chinese;
        QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF[S]\nK=v") << "S"
                                        << "K" << true << "v";
        QTest::newRow("UTF-16LE with BOM") << utf16("[S]\r\nK=" + chinese + "\r\n", true) << "S"
                                           << "K" << true << chinese;
        QTest::newRow("UTF-16BE with BOM") << utf16("[S]\nK=" + chinese, false) << "S"
                                           << "K" << true << chinese;
        // The trailing 'x' is half a code unit and must decode to U+FFFD instead of being dropped.
        QTest::newRow("UTF-16LE odd last byte") << utf16("[S]\nK=v", true) + 'x' << "S"
                                                << "K" << true << QString("v") + QChar(0xFFFD);
        // Bytes 00 D8 read little-endian give 0xD800, a high surrogate. The unit after it is 'b',
        // not a low surrogate, so it becomes one U+FFFD and 'b' survives. mid(2) strips the second
        // byte order mark.
        QTest::newRow("UTF-16LE lone surrogate")
            << utf16("[S]\nK=a", true) + QByteArray("\x00\xD8", 2) + utf16("b", true).mid(2) << "S"
            << "K" << true << QString("a") + QChar(0xFFFD) + "b";
        // The explicit length 10 keeps the NUL and the bytes after it. The one-argument
        // constructor would stop at the NUL.
        QTest::newRow("NUL bytes are text") << QByteArray("[S]\nK=a\0b\n", 10) << "S"
                                            << "K" << true << QString("a") + QChar(0) + "b";
        QTest::newRow("empty file") << QByteArray() << "S"
                                    << "K" << false << "";
    }
    // Parsing bytes must always end in state read, even for an empty file. Both value() and
    // value_or are checked against the same row.
    void values() {
        QFETCH(QByteArray, file);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(bool, present);
        QFETCH(QString, expected);
        const ini_file ini = ini_file::parse(file);
        QCOMPARE(ini.state(), ini_file::file_state::read);
        const std::optional<QString> v = ini.value(section, key);
        QCOMPARE(v.has_value(), present);
        if (present) QCOMPARE(*v, expected);
        QCOMPARE(ini.value_or(section, key, "fallback"), present ? expected : QString("fallback"));
    }

    // Each row is one line placed under [S]. The fallback 7 stands for "no number here", so every
    // row expecting 7 has no usable digits.
    void integers_data() {
        QTest::addColumn<QByteArray>("value");  // empty: the key is absent
        QTest::addColumn<int>("expected");      // with fallback 7
        QTest::newRow("digits") << QByteArray("K=9") << 9;
        // The leading blank is trimmed and digits are read up to the first non-digit, so " 12abc"
        // gives 12.
        QTest::newRow("leading digits") << QByteArray("K= 12abc") << 12;
        QTest::newRow("no digits") << QByteArray("K=abc") << 7;
        QTest::newRow("empty value") << QByteArray("K=") << 7;
        QTest::newRow("negative") << QByteArray("K=-3") << -3;
        QTest::newRow("plus sign") << QByteArray("K=+4") << 4;
        QTest::newRow("sign alone") << QByteArray("K=-") << 7;
        // Twenty digits overflow int. The expected result is clamped to INT_MAX (INT_MIN for the
        // negative row), not wrapped around.
        QTest::newRow("too large clamps") << QByteArray("K=99999999999999999999") << INT_MAX;
        QTest::newRow("too small clamps") << QByteArray("K=-99999999999999999999") << INT_MIN;
        QTest::newRow("absent") << QByteArray("L=1") << 7;
    }
    void integers() {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        QCOMPARE(ini_file::parse("[S]\n" + value + "\n").integer(u"S", u"K", 7), expected);
    }

    // sections() keeps file order and repeats, and skips the key before any header. has_section
    // ignores case, so "A" finds [a], and an empty name never counts as a section.
    void sections_in_order() {
        const ini_file ini = ini_file::parse("K=0\n[B]\n[a]\n[B]\n");
        QCOMPARE(ini.sections(), QStringList({"B", "a", "B"}));
        QVERIFY(ini.has_section(u"A"));
        QVERIFY(!ini.has_section(u""));
    }

    // A directory path exists but cannot be read as a file, so it must be told apart from a
    // missing one.
    void files_that_are_not_read() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(ini_file::load(dir.filePath("none.ini")).state(), ini_file::file_state::missing);
        QCOMPARE(ini_file::load(dir.path()).state(), ini_file::file_state::unreadable);

        const QString big = dir.filePath("big.ini");
        // Eight bytes of text plus max_file_size bytes of ';' put the file 8 bytes over the limit.
        // The whole file is then refused, so not even the K=v at its start is returned.
        write_all(big, "[S]\nK=v\n" +
                           QByteArray(static_cast<qsizetype>(halvesta::manager::ini::max_file_size),
                                      ';'));
        const ini_file oversized = ini_file::load(big);
        QCOMPARE(oversized.state(), ini_file::file_state::unreadable);
        QVERIFY(!oversized.value(u"S", u"K"));

        const QString limit = dir.filePath("limit.ini");
        // Padding the 8 text bytes up to exactly max_file_size shows that the limit itself is
        // still read. The ';' run is one comment line after K=v.
        QByteArray exact("[S]\nK=v\n");
        exact.append(QByteArray(
            static_cast<qsizetype>(halvesta::manager::ini::max_file_size) - exact.size(), ';'));
        write_all(limit, exact);
        QCOMPARE(ini_file::load(limit).value(u"S", u"K"), std::optional<QString>("v"));
    }

    // 64 rounds of 256 bytes. Since 7 is odd, (b*7+round)&0xFF takes each of the 256 byte values
    // once per round, so every byte value occurs 64 times in shifting order.
    void garbage_reads_as_something() {
        QByteArray junk;
        for (int round = 0; round < 64; ++round)
            for (int b = 0; b < 256; ++b) junk.append(static_cast<char>((b * 7 + round) & 0xFF));
        for (const QByteArray& bytes :
             {junk, "\xFF\xFE" + junk, "\xEF\xBB\xBF" + junk, QByteArray("[\n]\n=\n[]=\n")}) {
            const ini_file ini = ini_file::parse(bytes);
            QCOMPARE(ini.state(), ini_file::file_state::read);
            (void)ini.value(u"Caption", u"K_Dead");
            (void)ini.sections();
        }
    }

    void writes_data() {
        QTest::addColumn<QByteArray>("before");  // "<none>": no file
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");

        QTest::newRow("new file") << QByteArray("<none>") << "Language"
                                  << "LanguageID"
                                  << "2052" << QByteArray("[Language]\nLanguageID=2052\n");
        QTest::newRow("empty file") << QByteArray() << "Language"
                                    << "LanguageID"
                                    << "2052" << QByteArray("[Language]\nLanguageID=2052\n");
        // The matched line keeps its indent and the key's own spelling. The blanks around '=' and
        // the old value go, and every other line, including the comment and the CRLF endings,
        // stays byte for byte.
        QTest::newRow("replace, keep the rest and CRLF")
            << QByteArray(
                   ";c\r\n[A]\r\nx=1\r\n[language]\r\n  languageid = 1033 \r\nOther=a, b\r\n")
            << "Language"
            << "LanguageID"
            << "2052"
            << QByteArray(";c\r\n[A]\r\nx=1\r\n[language]\r\n  languageid=2052\r\nOther=a, b\r\n");
        QTest::newRow("first of duplicate keys") << QByteArray("[S]\nK=1\nK=2\n") << "S"
                                                 << "K"
                                                 << "3" << QByteArray("[S]\nK=3\nK=2\n");
        // A new key goes after the section's last non-blank line (here ";note"), ahead of the
        // blank lines that separate it from [T].
        QTest::newRow("add key after the section's last line")
            << QByteArray("[S]\nA=1\n;note\n\n\n[T]\nB=2\n") << "S"
            << "K"
            << "v, w; x" << QByteArray("[S]\nA=1\n;note\nK=v, w; x\n\n\n[T]\nB=2\n");
        QTest::newRow("add key to an empty section") << QByteArray("[S]\n[T]\n") << "s"
                                                     << "K"
                                                     << "v" << QByteArray("[S]\nK=v\n[T]\n");
        // The missing final newline is supplied, then a blank line and the new section. An empty
        // value is written as "K=".
        QTest::newRow("add section at the end, no final newline")
            << QByteArray("[S]\nA=1") << "T"
            << "K"
            << "" << QByteArray("[S]\nA=1\n\n[T]\nK=\n");
        // Only the first [S] is edited, and the key is added there even though a later [S] already
        // holds K.
        QTest::newRow("only the first section of a name")
            << QByteArray("[S]\nA=1\n[S]\nK=2\n") << "S"
            << "K"
            << "3" << QByteArray("[S]\nA=1\nK=3\n[S]\nK=2\n");
        QTest::newRow("UTF-8 BOM kept") << QByteArray("\xEF\xBB\xBF[S]\nK=1\n") << "S"
                                        << "K"
                                        << "2" << QByteArray("\xEF\xBB\xBF[S]\nK=2\n");
        // A UTF-16LE file is written back as UTF-16LE with its byte order mark and CRLF, and a
        // Chinese value is encoded in it.
        QTest::newRow("UTF-16LE kept")
            << utf16("[S]\r\nK=1\r\n", true) << "S"
            << "K" << QString("中") << utf16(QString("[S]\r\nK=中\r\n"), true);
    }
    // The Languages folder is made only when a before file is written. The "new file" row
    // therefore also requires write_ini_value to create the folder. Reading back through load
    // checks that what was written parses to the same value.
    void writes() {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("Languages/LanguageConfig.ini");
        if (before != "<none>") {
            QVERIFY(QDir().mkpath(dir.filePath("Languages")));
            write_all(path, before);
        }
        QVERIFY(write_ini_value(path, section, key, value));
        QCOMPARE(read_all(path), after);
        QCOMPARE(ini_file::load(path).value(section, key), std::optional<QString>(value));
    }

    // Each row breaks a rule for keys, values or section names that the writer must refuse: line
    // breaks or NUL, '=', blanks at the end, a leading ';' or '[', an empty name, or ']' in a
    // section.
    void refused_writes_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("line break in value") << "S"
                                             << "K"
                                             << "a\nb";
        QTest::newRow("CR in value") << "S"
                                     << "K"
                                     << "a\rb";
        QTest::newRow("NUL in value") << "S"
                                      << "K" << QString("a") + QChar(0);
        QTest::newRow("= in key") << "S"
                                  << "K=1"
                                  << "v";
        QTest::newRow("empty key") << "S"
                                   << ""
                                   << "v";
        QTest::newRow("key with blanks at its end") << "S"
                                                    << "K "
                                                    << "v";
        QTest::newRow("key that is a comment") << "S"
                                               << ";K"
                                               << "v";
        QTest::newRow("key that is a header") << "S"
                                              << "[K"
                                              << "v";
        QTest::newRow("empty section") << ""
                                       << "K"
                                       << "v";
        QTest::newRow("] in section") << "S]"
                                      << "K"
                                      << "v";
        QTest::newRow("section with blanks at its end") << "S "
                                                        << "K"
                                                        << "v";
    }
    // A refused write must return false and leave the existing file byte for byte as it was.
    void refused_writes() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QTemporaryDir dir;
        const QString path = dir.filePath("x.ini");
        write_all(path, "[S]\nK=1\n");
        QVERIFY(!write_ini_value(path, section, key, value));
        QCOMPARE(read_all(path), QByteArray("[S]\nK=1\n"));
    }

    // The existing LabelName is replaced in place, and the two new keys follow it in the order
    // given, with the file's CRLF endings. Writing "Team, Key" checks that a comma survives.
    void several_keys_in_one_write() {
        QTemporaryDir dir;
        const QString path = dir.filePath("Initconfig.ini");
        write_all(path, "; defaults\r\n[InitData]\r\nLabelName=Old\r\n[Other]\r\nx=1\r\n");
        QVERIFY(halvesta::manager::write_ini_values(
            path, u"InitData",
            {{"LabelName", "Team, Key"}, {"uPinRetryTimes", "10"}, {"soPinRetryTimes", "5"}}));
        QCOMPARE(
            read_all(path),
            QByteArray("; defaults\r\n[InitData]\r\nLabelName=Team, Key\r\nuPinRetryTimes=10\r\n"
                       "soPinRetryTimes=5\r\n[Other]\r\nx=1\r\n"));
        // One pair that cannot be written: nothing is.
        QVERIFY(!halvesta::manager::write_ini_values(path, u"InitData",
                                                     {{"LabelName", "New"}, {"bad=key", "1"}}));
        // LabelName still holds the value from the first write, so the valid pair in the failed
        // call was not applied either.
        QCOMPARE(ini_file::load(path).value(u"InitData", u"LabelName"),
                 std::optional<QString>("Team, Key"));
    }

    // A file too large to be read is never rewritten: the write fails and the bytes on disk stay
    // identical.
    void oversized_file_is_left_alone() {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.ini");
        const QByteArray big =
            "[S]\nK=1\n" +
            QByteArray(static_cast<qsizetype>(halvesta::manager::ini::max_file_size), 'x');
        write_all(path, big);
        QVERIFY(!write_ini_value(path, u"S", u"K", u"2"));
        QCOMPARE(read_all(path), big);
    }

    void unwritable_folder_fails_cleanly() {
        QTemporaryDir dir;
        write_all(dir.filePath("file"), "x");
        // A path under a regular file cannot be created.
        QVERIFY(!write_ini_value(dir.filePath("file/sub/x.ini"), u"S", u"K", u"v"));
    }
};

// Generates main() with a QCoreApplication and no GUI. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(test_ini)
#include "test_ini.moc"
