// The window with the real text table and the shipped language files: every captioned widget
// shows its key's text in English, and after a change to Chinese every one of them shows the
// Chinese text (none is left behind), the tree's roots and the title included.
#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/token_table.h"
#include "manager/lang/language_paths.h"
#include "manager/lang/text_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/texts.h"
#include "tests/manager/ui/fakes.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

namespace {

QString shown_text(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    if (auto* box = qobject_cast<const QGroupBox*>(w)) return box->title();
    return {};
}

// The captioned widgets whose text is not their key's text in `texts`; their number checked.
QStringList stale_captions(QWidget* window, const text_source& texts, int* captioned) {
    QStringList stale;
    *captioned = 0;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const QVariant key = w->property(caption_key_property);
        if (!key.isValid()) continue;
        ++*captioned;
        if (shown_text(w) != texts.text(key.toString())) stale << w->objectName();
    }
    return stale;
}

}  // namespace

class languages_test : public QObject {
    Q_OBJECT

private slots:
    void captions_follow_the_language() {
        QTemporaryDir user;
        const QString languages = QStringLiteral(HALVESTA_LANGUAGES_DIR);
        text_table texts;
        const language_state english = load_language(texts, languages, user.path());
        QCOMPARE(english.result, text_table::load_result::loaded);
        fake_token_api api;
        api.tokens = {fake_token{}};
        token_table table;
        main_window w(api, texts, table, QString(), QStringLiteral("1.0"));
        QVERIFY(w.enumerate());
        int captioned = 0;
        QCOMPARE(stale_captions(&w, texts, &captioned), QStringList());
        QVERIFY2(captioned > 40, qPrintable(QString::number(captioned)));
        const QString english_root = w.tv->topLevelItem(0)->text(0);
        const QString english_header =
            w.findChild<QTreeWidget*>(QStringLiteral("lv"))->headerItem()->text(0);

        const language_state chinese = pick_language(texts, languages, user.path(), 2052);
        QCOMPARE(chinese.result, text_table::load_result::loaded);
        w.apply_texts();
        w.show_tokens();
        QCOMPARE(stale_captions(&w, texts, &captioned), QStringList());
        QCOMPARE(w.windowTitle(), texts.text(u"P_Caption") + QStringLiteral("  V1.0"));
        QCOMPARE(w.tv->topLevelItem(0)->text(0), texts.text(u"Main_Form_Treeview"));
        QVERIFY(w.tv->topLevelItem(0)->text(0) != english_root);
        const QString chinese_header =
            w.findChild<QTreeWidget*>(QStringLiteral("lv"))->headerItem()->text(0);
        QCOMPARE(chinese_header, texts.text(u"Main_Form_ListView_Item1"));
        QVERIFY(chinese_header != english_header);
    }
};

QTEST_MAIN(languages_test)
#include "test_languages.moc"
