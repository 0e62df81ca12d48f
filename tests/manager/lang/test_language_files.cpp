// The language files the program ships, read from the source tree: every key of the vocabulary
// in both languages with the built-in texts' placeholders, no stray keys, our own file names,
// all four actions shown, and a catalogue that names both files. The build tree's copy is the
// same.
#include <QDir>
#include <QFile>
#include <QTest>

#include "manager/lang/ini_file.h"
#include "manager/lang/language_catalogue.h"
#include "manager/lang/placeholders.h"
#include "manager/lang/text_keys.h"
#include "manager/lang/text_table.h"

using namespace halvesta::manager;

namespace {

// Both folders come from build definitions: the Languages folder in the source tree and its copy
// in the build tree.
const QString source_dir = QStringLiteral(HALVESTA_MANAGER_LANGUAGES_SOURCE_DIR);
const QString build_dir = QStringLiteral(HALVESTA_MANAGER_LANGUAGES_DIR);

// A string_view need not end in NUL, so its size is passed explicitly and the bytes are taken as
// UTF-8.
QString qt(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The keys of the "Caption" section as written, in file order.
QStringList caption_keys(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList keys;
    bool in_caption = false;
    // Splitting on '\n' leaves a CR on each line, which trimmed() then removes. Headers are
    // compared exactly with "[Caption]", with case. Keys are collected with repeats, so a
    // duplicate shows up in the count.
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'['))
            in_caption = line == u"[Caption]";
        else if (in_caption && !line.startsWith(u';') && line.contains(u'='))
            keys << line.section(u'=', 0, 0).trimmed();
    }
    return keys;
}

// True when any character lies in U+4E00..U+9FFF, the CJK Unified Ideographs block. Characters
// outside that block are not counted.
bool has_cjk(const QString& s) {
    for (const QChar c : s) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    }
    return false;
}

}  // namespace

class test_language_files : public QObject {
    Q_OBJECT

private slots:
    void every_key_with_its_placeholders_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("English") << "EN_1033.lng";
        QTest::newRow("Chinese") << "ZH_2052.lng";
    }
    // Every text key must be present, non-blank and carry the same placeholder signature as its
    // built-in text. The written Caption keys must then be exactly the text and switch keys.
    void every_key_with_its_placeholders() {
        QFETCH(QString, file);
        const QString path = QDir(source_dir).filePath(file);
        const ini_file ini = ini_file::load(path);
        QCOMPARE(ini.state(), ini_file::file_state::read);
        for (const text_key& k : text_keys) {
            const std::optional<QString> v = ini.value(u"Caption", qt(k.name));
            QVERIFY2(v, qPrintable(file + ": no " + qt(k.name)));
            QVERIFY2(!v->trimmed().isEmpty(), qPrintable(file + ": empty " + qt(k.name)));
            QVERIFY2(placeholder_signature(*v) == placeholder_signature(qt(k.builtin)),
                     qPrintable(file + ": placeholders of " + qt(k.name) + ": " + *v));
        }
        QStringList allowed;
        for (const text_key& k : text_keys) allowed << qt(k.name);
        for (const switch_key& s : switch_keys) allowed << qt(s.name);
        const QStringList written = caption_keys(path);
        // Every text key was found above and no stray key is allowed below. So equal counts mean
        // no key is written twice, as long as every switch key is present, which
        // names_and_switches checks.
        QCOMPARE(written.size(), allowed.size());  // each key once
        for (const QString& key : written)
            QVERIFY2(allowed.contains(key), qPrintable(file + ": stray key " + key));

        // The whole file is taken as it stands: no text falls back to a built-in.
        text_table t;
        // Loading must report loaded, and each text must equal the file's value, so no key is
        // replaced by its built-in text.
        QCOMPARE(t.load(path), text_table::load_result::loaded);
        for (const text_key& k : text_keys)
            QCOMPARE(t.text(qt(k.name)), *ini.value(u"Caption", qt(k.name)));
    }

    void names_and_switches_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // Both files must name the same library and program files and font size, and set every
        // switch key to "1". Row names join file and key.
        for (const char* file : {"EN_1033.lng", "ZH_2052.lng"}) {
            const auto row = [&](const char* key, const char* value) {
                QTest::addRow("%s %s", file, key)
                    << QString(file) << QString(key) << QString::fromUtf8(value);
            };
            row("PKCS11Name", "libhalvesta_pkcs11.so");
            row("CSP11Name", "libhalvesta_minidriver.so");
            row("PROVIDER_NAME", "Halvesta Smart Card Provider");
            row("MonName", "halvesta-monitor");
            row("CallMainAppName", "halvesta_manager");
            row("FontSize", "9");
            for (const switch_key& s : switch_keys) row(s.name.data(), "1");
        }
        QTest::newRow("English font") << "EN_1033.lng"
                                      << "FontName"
                                      << "DejaVu Sans";
        QTest::newRow("Chinese font") << "ZH_2052.lng"
                                      << "FontName"
                                      << "WenQuanYi Micro Hei";
        // These English messages are checked word for word against the English file.
        const char* english[][2] = {
            {"IDS_STRING_UKEY_MESSAGE_GENKEY", "Generating key pair, please wait..."},
            {"IDS_STRING_UKEY_MESSAGE_GENKEYFAIL", "Failed to generate key pair"},
            {"IDS_STRING_UKEY_MESSAGE_GENKEYOK", "Key pair is generated successfully"},
            {"IDS_STRING_UKEY_MESSAGE_SIGNDATA", "Signing..."},
            {"IDS_STRING_UKEY_MESSAGE_SIGNFAIL", "Failed to sign data"},
            {"IDS_STRING_UKEY_MESSAGE_SIGNOK", "Done"},
            {"IDS_STRING_UKEY_MESSAGE_CERTWRITE", "Saving certificate, please wait..."},
            {"IDS_STRING_UKEY_MESSAGE_CERTWRITEOK", "Certificate is saved successfully"},
            {"IDS_STRING_UKEY_MESSAGE_CERTWRITEFAIL", "Failed to save certificate"},
        };
        for (const auto& e : english)
            QTest::addRow("EN_1033.lng %s", e[0]) << "EN_1033.lng" << e[0] << e[1];
    }
    void names_and_switches() {
        QFETCH(QString, file);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(ini_file::load(QDir(source_dir).filePath(file)).value(u"Caption", key),
                 std::optional<QString>(expected));
    }

    // The Chinese file says what the program says built in, except where the built-in text is
    // English or carries blanks a file cannot hold; the English file holds no Chinese.
    void languages_are_what_they_say() {
        const ini_file zh = ini_file::load(QDir(source_dir).filePath("ZH_2052.lng"));
        const ini_file en = ini_file::load(QDir(source_dir).filePath("EN_1033.lng"));
        int chinese_texts = 0;
        for (const text_key& k : text_keys) {
            const QString builtin = qt(k.builtin), name = qt(k.name);
            const QString z = *zh.value(u"Caption", name);
            // A built-in text containing Chinese and no outer blanks must appear unchanged in the
            // Chinese file.
            if (has_cjk(builtin) && builtin == builtin.trimmed()) QCOMPARE(z, builtin);
            if (has_cjk(z)) ++chinese_texts;
            QVERIFY2(!has_cjk(*en.value(u"Caption", name)), qPrintable(name));
        }
        // More than 200 Chinese values keeps the Chinese file from being mostly English.
        QVERIFY(chinese_texts > 200);
        QCOMPARE(*zh.value(u"Caption", u"IDS_STRING_UKEY_MESSAGE_SIGNOK"), QString("完成"));
    }

    // The catalogue lists English first, maps each id to its file, and each file it names must
    // exist beside it.
    void catalogue_names_both_files() {
        const ini_file ini = ini_file::load(QDir(source_dir).filePath("LanguageInfo.ini"));
        const std::vector<language_entry> catalogue = read_catalogue(ini);
        QCOMPARE(catalogue.size(), std::size_t{2});
        QCOMPARE(catalogue[0].id, 1033);
        QCOMPARE(catalogue[0].name, QString("English"));
        QCOMPARE(language_file_for(catalogue, 1033), QString("EN_1033.lng"));
        QCOMPARE(language_file_for(catalogue, 2052), QString("ZH_2052.lng"));
        QCOMPARE(catalogue[1].name, QString("简体中文"));
        for (const language_entry& e : catalogue)
            QVERIFY(QFile::exists(QDir(source_dir).filePath(e.file)));
    }

    // Compares the bytes of each file in the two trees. A file that cannot be opened fails with
    // its name as the message.
    void build_tree_copy_is_the_same_data() {
        for (const char* file : {"LanguageInfo.ini", "EN_1033.lng", "ZH_2052.lng"}) {
            QFile a(QDir(source_dir).filePath(file)), b(QDir(build_dir).filePath(file));
            QVERIFY2(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly), file);
            QCOMPARE(b.readAll(), a.readAll());
        }
    }
};

QTEST_GUILESS_MAIN(test_language_files)
#include "test_language_files.moc"
