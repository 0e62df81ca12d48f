// The actions' messages with the shipped language files behind them: each refusal shows the
// text of its key in English and in simplified Chinese, composed as in the key's own language
// (the numbers in their places), never the key itself.
#include "fakes.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_table.h"

#include <QTest>

using namespace halvesta::manager;
using namespace halvesta::manager::testing;

namespace {

struct language_rig {
    fake_token_api api;
    recording_prompter ask;
    text_table texts;
    token_table table;
    token_actions actions{api, ask, texts, table};

    explicit language_rig(const QString& file) {
        if (texts.load(QStringLiteral(HALVESTA_MANAGER_LANGUAGES_DIR "/") + file) !=
            text_table::load_result::loaded)
            qFatal("language file not loaded");
        table.set_library_initialised(true);
        table.enumerate(api);
    }
    QString only_message() const {
        const QStringList shown = ask.informs();
        return shown.size() == 1 ? shown.front() : QStringLiteral("<%1 messages>").arg(shown.size());
    }
};

bool has_cjk(const QString& s) {
    for (const QChar c : s)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}

}  // namespace

class test_messages_languages : public QObject {
    Q_OBJECT
private slots:
    void refusals_in_each_language_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("English") << QStringLiteral("EN_1033.lng");
        QTest::newRow("simplified Chinese") << QStringLiteral("ZH_2052.lng");
    }
    void refusals_in_each_language() {
        QFETCH(QString, file);
        const bool chinese = file.startsWith(QLatin1String("ZH"));
        const auto check_language = [&](const QString& shown) {
            QVERIFY2(has_cjk(shown) == chinese, qPrintable(shown));
        };

        {  // a locked user PIN
            language_rig r(file);
            r.api.tokens.front().user.locked = true;
            r.api.tokens.front().user.tries_left = 0;
            QString pin = QStringLiteral("12345678");
            r.actions.login(pin);
            QCOMPARE(r.only_message(), r.texts.text(u"K_Dead"));
            check_language(r.only_message());
        }
        {  // a wrong PIN: the message and the tries left, in the language's own sentence
            language_rig r(file);
            QString pin = QStringLiteral("87654321");
            r.actions.login(pin);
            const QString shown = r.only_message();
            QVERIFY2(shown.startsWith(r.texts.text(u"K_PIN_Error")), qPrintable(shown));
            QVERIFY2(shown.contains(QLatin1Char('9')), qPrintable(shown));
            QVERIFY2(!shown.contains(QLatin1String("%d")), qPrintable(shown));
            check_language(shown);
        }
        {  // a new user PIN too short: the sentence, then the range
            language_rig r(file);
            QString old_pin = QStringLiteral("12345678"), a = QStringLiteral("1234567"),
                    b = QStringLiteral("1234567");
            r.actions.set_user_pin(old_pin, a, b);
            QCOMPARE(r.only_message(), r.texts.text(u"UPIN_E2") + QStringLiteral("(8--32)"));
            check_language(r.only_message());
        }
        {  // PIN actions after a format
            language_rig r(file);
            r.table.set_replug_pending(true);
            QString pin = QStringLiteral("12345678");
            r.actions.login(pin);
            QCOMPARE(r.only_message(), r.texts.text(u"P_Plug"));
            check_language(r.only_message());
        }
    }
};

QTEST_GUILESS_MAIN(test_messages_languages)
#include "test_messages_languages.moc"
