// The window over a fake library: the tree it builds, which page each node shows, the rows of
// the information lists, the widgets' names, "More", "Save" and the "LoadCert" message.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/pages/system_page.h"
#include "manager/ui/system_info.h"
#include "tests/manager/ui/fakes.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

namespace {

// Only the label and serial are set; every other field keeps fake_token's defaults.
fake_token token_labelled(const char* label, const char* serial) {
    fake_token t;
    t.label = label;
    t.serial = serial;
    return t;
}

// Reads only column 0, the caption, of each direct child, in order.
QStringList child_texts(const QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
    return texts;
}

// The node at `path`: top-level index, then child indices ("0/1/2").
QTreeWidgetItem* node_at(QTreeWidget* tree, const QString& path) {
    // For "0/1/4/2" the walk goes to top-level item 0, then its children 1, 4 and 2. An index past
    // the end yields nullptr and the loop stops there, and a step that is not a number reads as 0.
    const QStringList steps = path.split(u'/');
    QTreeWidgetItem* item = tree->topLevelItem(steps.front().toInt());
    for (qsizetype i = 1; i < steps.size() && item != nullptr; ++i)
        item = item->child(steps[i].toInt());
    return item;
}

// Column 1 is the value column of an information list; the row names in column 0 are not included.
QStringList list_values(const QTreeWidget* list) {
    QStringList values;
    for (int i = 0; i < list->topLevelItemCount(); ++i) values << list->topLevelItem(i)->text(1);
    return values;
}

// Returns nullptr when no child of root has that object name.
template <class W>
W* find(QWidget* root, const char* name) {
    return root->findChild<W*>(QString::fromLatin1(name));
}

}  // namespace

// The fields are shared by all slots and reset by init() before each one; each make_window call
// builds a new token_actions over the same fake, text table, prompter and token table the window
// uses.
class window_test : public QObject {
    Q_OBJECT

    fake_token_api api;
    // Empty by default, so the captions compared in these tests are the text keys themselves.
    map_texts texts;
    recording_prompter messages;
    token_table table;  // new per test
    // Owned here; the window gets only a raw pointer to it, and each make_window call replaces it.
    std::unique_ptr<token_actions> actions;

    // The window over the fake with core's actions behind its buttons.
    std::unique_ptr<main_window> make_window() {
        // The program folder is empty, so no header picture is loaded, and "1.2.3" is the version
        // that shows in the window title.
        auto w =
            std::make_unique<main_window>(api, texts, table, QString(), QStringLiteral("1.2.3"));
        w->set_prompter(&messages);
        // Built on the same fake, prompter, texts and table as the window, so button clicks reach
        // the fake and their messages land in messages.
        actions = std::make_unique<token_actions>(api, messages, texts, table);
        w->set_actions(actions.get(), nullptr);
        return w;
    }

private slots:
    // QtTest calls init() before every test function and before each data row, so no token lists,
    // counters or messages carry over.
    void init() {
        api = fake_token_api{};
        texts = map_texts{};
        messages = recording_prompter{};
        table = token_table{};
    }

    // With no tokens, enumerate() fails and the list root holds only K_Find_Error; the information
    // page stays current and its list is empty.
    void tree_without_token() {
        auto w = make_window();
        QVERIFY(!w->enumerate());
        QCOMPARE(w->tv->topLevelItemCount(), 3);
        QCOMPARE(w->tv->topLevelItem(0)->text(0), QStringLiteral("Main_Form_Treeview"));
        QCOMPARE(child_texts(w->tv->topLevelItem(0)), QStringList{QStringLiteral("K_Find_Error")});
        QCOMPARE(w->tv->topLevelItem(1)->text(0),
                 QStringLiteral("Main_Form_PopupMenu_CheceSystem"));
        QCOMPARE(w->tv->topLevelItem(2)->text(0), QStringLiteral("Main_Form_PopupMenu_About"));
        QCOMPARE(w->RPC->currentIndex(), int(page_info));
        QCOMPARE(find<QTreeWidget>(w.get(), "lv")->topLevelItemCount(), 0);
    }

    // Labels lose leading and trailing blanks, tab included; an all-blank label falls back to the
    // serial. Each token node has the same five children, and the fifth (index 4) holds the four
    // administration nodes.
    void tree_two_tokens_labels_trimmed() {
        api.tokens = {token_labelled("  first token  ", "A1"), token_labelled("second\t ", "B2"),
                      token_labelled("   ", "C3")};
        auto w = make_window();
        QVERIFY(w->enumerate());
        QTreeWidgetItem* list = w->tv->topLevelItem(0);
        // A blank label: the node shows the serial.
        QCOMPARE(child_texts(list), (QStringList{"first token", "second", "C3"}));
        const QStringList children{"Main_Form_btn_SetUPIN", "Main_Form_btn_SetKeyName",
                                   "Main_Form_Groupbox", "P_Remoteunlock", "Admin_Name"};
        const QStringList admin{"Admin_btn_Init", "Admin_btn_SOPIN", "Admin_btn_Unlock",
                                "Admin_btn_DownISO"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(child_texts(list->child(i)), children);
            QCOMPARE(child_texts(list->child(i)->child(4)), admin);
        }
        // The first token is selected and its information shown.
        QCOMPARE(w->tv->currentItem(), list->child(0));
        QCOMPARE(w->RPC->currentIndex(), int(page_info));
        QCOMPARE(list_values(find<QTreeWidget>(w.get(), "lv")).value(2), QStringLiteral("A1"));
    }

    // One token whose information call fails makes the whole enumeration fail: no token node is
    // shown and the token list is empty, although the first token alone would have succeeded.
    void tree_failure_shows_no_token() {
        api.tokens = {token_labelled("one", "A1"), token_labelled("two", "B2")};
        // Only the second token fails, which shows that the first token's success does not keep it
        // listed.
        api.tokens[1].info_rv = HMGR_E_TOKEN_REMOVED;
        auto w = make_window();
        QVERIFY(!w->enumerate());
        QCOMPARE(child_texts(w->tv->topLevelItem(0)), QStringList{QStringLiteral("K_Find_Error")});
        QCOMPARE(w->tokens().count(), 0);
    }

    // Every row expects token position 1, because selecting other nodes never moves the current
    // token away from token two. The list root and the administration node keep the about page
    // that was current before. The certificates node shows the login page unless the session is
    // logged in.
    void selection_shows_page_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("token");
        QTest::newRow("token") << "0/1" << false << int(page_info) << 1;
        QTest::newRow("user PIN") << "0/1/0" << false << int(page_user_pin) << 1;
        QTest::newRow("label") << "0/1/1" << false << int(page_label) << 1;
        QTest::newRow("certificates, logged out") << "0/1/2" << false << int(page_login) << 1;
        QTest::newRow("certificates, logged in") << "0/1/2" << true << int(page_certs) << 1;
        QTest::newRow("remote unblock") << "0/1/3" << false << int(page_remote) << 1;
        QTest::newRow("format") << "0/1/4/0" << false << int(page_format) << 1;
        QTest::newRow("SO PIN") << "0/1/4/1" << false << int(page_so_pin) << 1;
        QTest::newRow("unblock") << "0/1/4/2" << false << int(page_unlock) << 1;
        QTest::newRow("disc image") << "0/1/4/3" << false << int(page_disc_image) << 1;
        QTest::newRow("administration keeps the page") << "0/1/4" << false << int(page_about) << 1;
        QTest::newRow("token list keeps the page") << "0" << false << int(page_about) << 1;
        QTest::newRow("system") << "1" << false << int(page_system) << 1;
        QTest::newRow("about") << "2" << false << int(page_about) << 1;
    }
    void selection_shows_page() {
        QFETCH(QString, path);
        QFETCH(bool, logged_in);
        QFETCH(int, page);
        QFETCH(int, token);
        api.tokens = {token_labelled("one", "A1"), token_labelled("two", "B2")};
        // Two containers give the certificate tree two top-level items when the page is read.
        api.tokens[1].containers = {"alpha", "beta"};
        auto w = make_window();
        QVERIFY(w->enumerate());
        // From a known place: token two selected (its state set), then the about page.
        w->select(node_at(w->tv, QStringLiteral("0/1")));
        if (logged_in) w->tokens().current()->state = session_state::logged_in;
        w->select(node_at(w->tv, QStringLiteral("2")));
        QCOMPARE(w->RPC->currentIndex(), int(page_about));

        w->select(node_at(w->tv, path));
        QCOMPARE(w->RPC->currentIndex(), page);
        // Position 1 is token two, and it is kept even after the system or about node is selected.
        QCOMPARE(w->tokens().current_position(), token);
        if (page == page_info)
            QCOMPARE(list_values(find<QTreeWidget>(w.get(), "lv")).value(2), QStringLiteral("B2"));
        if (page == page_login)
            QCOMPARE(find<QLabel>(w.get(), "lblLoginKeyName")->text(), QStringLiteral("two"));
        if (page == page_certs) {
            auto* certs = find<QTreeWidget>(w.get(), "tvCert");
            QCOMPARE(certs->topLevelItemCount(), 2);
            // The container node's text is the container name directly followed by the K_Cont
            // text, here "beta" + "K_Cont"; under it comes the mode node, and under that the
            // certificate's subject.
            QCOMPARE(certs->topLevelItem(1)->text(0), QStringLiteral("betaK_Cont"));
            QCOMPARE(certs->topLevelItem(1)->child(0)->text(0), QStringLiteral("K_Cert_mode1"));
            QCOMPARE(certs->topLevelItem(1)->child(0)->child(0)->text(0),
                     QStringLiteral("CN=beta"));
        }
        if (page == page_system) {
            const QStringList values = list_values(find<QTreeWidget>(w.get(), "LVSystemInfo"));
            QVERIFY(values.contains(QStringLiteral("S_Connect")));
            // The system list holds rows for the first token even though token two is current.
            QVERIFY(values.contains(QStringLiteral("A1")));  // the first token's rows
        }
    }

    // Below 1048576 bytes the memory is shown in whole kilobytes, rounded to nearest: 511 is 0.499
    // KB, so 0 KB, 1536 is 1.5 KB, so 2 KB, and 1048575 gives 1024 KB. From 1048576 on it is
    // megabytes with two decimals, so 5767168 / 1048576 = 5.5 gives 5.50 MB. Firmware is the high
    // byte, a dot, then the low byte as two digits: 0x0A0F gives 10.15.
    void information_rows_data() {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("free");
        QTest::addColumn<int>("firmware");
        QTest::addColumn<QString>("total_text");
        QTest::addColumn<QString>("free_text");
        QTest::addColumn<QString>("firmware_text");
        QTest::newRow("small") << 511 << 1536 << 0x0102 << "0 KB"
                               << "2 KB"
                               << "1.02";
        QTest::newRow("just under a megabyte") << 1048575 << 1048063 << 0x0A0F << "1024 KB"
                                               << "1023 KB"
                                               << "10.15";
        QTest::newRow("megabytes") << 1048576 << 5767168 << 0x0300 << "1.00 MB"
                                   << "5.50 MB"
                                   << "3.00";
    }
    // Only the memory, firmware and tries are set here; the manufacturer, the PIN lengths 32 and 8
    // and the hardware version in the expected rows come from fake_token's defaults.
    void information_rows() {
        QFETCH(int, total);
        QFETCH(int, free);
        QFETCH(int, firmware);
        QFETCH(QString, total_text);
        QFETCH(QString, free_text);
        QFETCH(QString, firmware_text);
        fake_token t = token_labelled("one", "A1");
        t.info[HMGR_INFO_TOTAL_MEMORY] = total;
        t.info[HMGR_INFO_FREE_MEMORY] = free;
        t.info[HMGR_INFO_FIRMWARE] = firmware;
        t.tries_left = 3;
        api.tokens = {t};
        auto w = make_window();
        QVERIFY(w->enumerate());
        const QStringList expected{
            "one",           "Quorvex",       "A1",       "32",      "8",      "3",
            "S_Key_Dead_No", "K_DefaultPINN", total_text, free_text, "RMV-2A", firmware_text};
        QCOMPARE(list_values(find<QTreeWidget>(w.get(), "lv")), expected);
        QStringList names;
        auto* lv = find<QTreeWidget>(w.get(), "lv");
        for (int i = 0; i < lv->topLevelItemCount(); ++i) names << lv->topLevelItem(i)->text(0);
        QCOMPARE(names, (QStringList{"K_Info_labelName", "K_Info_manufacture", "K_Info_Sn",
                                     "K_Info_maxPinLen", "K_Info_minPinLen", "S_KeyTryTime",
                                     "S_Key_Dead_State", "K_IFDefaultPIN", "K_Info_totalMemory",
                                     "K_Info_freeMemory", "K_Info_hardwareVer", "K_Info_firmVer"}));
    }

    // With tries at 0, locked and default_pin decide the dead-state and default-PIN rows; when the
    // PIN query returns HMGR_E_NOT_FORMATTED, all three PIN rows stay empty.
    void information_pin_rows_data() {
        QTest::addColumn<int>("pin_rv");
        QTest::addColumn<int>("locked");
        QTest::addColumn<int>("default_pin");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("locked") << 0 << 1 << 0
                                << QStringList{"0", "S_Key_Dead_Yes", "K_DefaultPINN"};
        QTest::newRow("default") << 0 << 0 << 1
                                 << QStringList{"0", "S_Key_Dead_No", "K_DefaultPINY"};
        QTest::newRow("never formatted")
            << int(HMGR_E_NOT_FORMATTED) << 0 << 0 << QStringList{"", "", ""};
    }
    void information_pin_rows() {
        QFETCH(int, pin_rv);
        QFETCH(int, locked);
        QFETCH(int, default_pin);
        QFETCH(QStringList, rows);
        fake_token t = token_labelled("one", "A1");
        t.pin_rv = pin_rv;
        t.tries_left = 0;
        t.locked = locked;
        t.default_pin = default_pin;
        api.tokens = {t};
        auto w = make_window();
        QVERIFY(w->enumerate());
        // Rows 5 to 7 are S_KeyTryTime, S_Key_Dead_State and K_IFDefaultPIN, in the order the full
        // list checks them.
        QCOMPARE(list_values(find<QTreeWidget>(w.get(), "lv")).mid(5, 3), rows);
    }

    void widgets_named() {
        auto w = make_window();
        QCOMPARE(w->objectName(), QStringLiteral("TQuorvexHalvestaE_Mgr"));
        // Equal minimum and maximum sizes fix the window's size, so the user cannot resize it.
        QCOMPARE(w->minimumSize(), w->maximumSize());  // not resizable
        const char* names[] = {
            "tv",          "RPC",         "lv",           "AcFindKeyRefresh", "edtOldUPin",
            "edtNewUPin1", "edtNewUPin2", "AcSetUserPIN", "edtKeyName",       "AcSetKeyName",
            "edtUPIN",     "AcLogin",     "AcCancel",     "tvCert",           "AcDelCert",
            "AcListCert",  "AcOutput",    "AcInputCert",  "AcUnRegCert",      "AcRegCert",
            "Aclogout",    "Acrefresh",   "PBCert",       "LVSystemInfo",     "AcMore",
            "AcSave",      "AcUpdate",    "cbLanguageID", "AcInit",           "AcSetSOPIN",
            "AcUnlock",    "AcDownISO",   "AcRequest",    "AcRemoteUnlock",   "edtChallenge",
            "edtResponse", "seUPinMin",   "seUPinMax",    "seSOPinMin",       "seSOPinMax",
            "seUPinTries", "seSOPinTries"};
        for (const char* name : names) {
            QWidget* widget = find<QWidget>(w.get(), name);
            QVERIFY2(widget != nullptr, name);
            // The accessible name must contain more than blanks, since trimmed() removes
            // blank-only names before the check.
            QVERIFY2(!widget->accessibleName().trimmed().isEmpty(), name);
        }
        const char* pins[] = {
            "edtOldUPin",     "edtNewUPin1",    "edtNewUPin2",    "edtUPIN",       "edtInitSOPin",
            "edtInitUPin",    "edtOldSOPin",    "edtNewSOPin1",   "edtNewSOPin2",  "edtUnlockSOPin",
            "edtUnlockUPin1", "edtUnlockUPin2", "edtRemoteUPin1", "edtRemoteUPin2"};
        // Every PIN field, including those on the administration pages, takes at most 32
        // characters and hides its input.
        for (const char* name : pins) {
            auto* edit = find<QLineEdit>(w.get(), name);
            QVERIFY2(edit != nullptr, name);
            QCOMPARE(edit->maxLength(), 32);
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
        }
        // An edit field is named for screen readers by its label's caption.
        QCOMPARE(find<QLineEdit>(w.get(), "edtOldUPin")->accessibleName(),
                 QStringLiteral("UPINSet_Form_OldPIN"));
        QCOMPARE(find<QLineEdit>(w.get(), "edtResponse")->maxLength(), 64);
        QVERIFY(find<QLineEdit>(w.get(), "edtChallenge")->isReadOnly());
        // The user PIN minimum ranges over 8 to 32; the SO PIN tries range over 1 to 15 and start
        // at 10.
        auto* spin = find<QSpinBox>(w.get(), "seUPinMin");
        QCOMPARE(spin->minimum(), 8);
        QCOMPARE(spin->maximum(), 32);
        spin = find<QSpinBox>(w.get(), "seSOPinTries");
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 15);
        QCOMPARE(spin->value(), 10);
        // Without a language picker the language box stays hidden, and the update button is hidden
        // as well.
        QVERIFY(find<QWidget>(w.get(), "cbLanguageID")->isHidden());
        QVERIFY(find<QWidget>(w.get(), "AcUpdate")->isHidden());
        QCOMPARE(w->windowTitle(), QStringLiteral("P_Caption  V1.2.3"));
    }

    // No widget a user or a screen reader meets is left without its names.
    void every_widget_named() {
        api.tokens = {token_labelled("one", "A1")};
        auto w = make_window();
        QVERIFY(w->enumerate());
        int checked = 0;
        for (QWidget* widget : w->findChildren<QWidget*>()) {
            const bool meets_user =
                qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
                qobject_cast<QLineEdit*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
                qobject_cast<QComboBox*>(widget) || qobject_cast<QTreeWidget*>(widget) ||
                qobject_cast<QProgressBar*>(widget) || qobject_cast<QTabWidget*>(widget);
            // Widgets that Qt creates itself carry names starting with "qt_" and are skipped, as
            // are widget kinds that a user does not meet.
            if (!meets_user || widget->objectName().startsWith(u"qt_")) continue;
            ++checked;
            const char* kind = widget->metaObject()->className();
            QVERIFY2(!widget->objectName().isEmpty(), kind);
            QVERIFY2(!widget->accessibleName().trimmed().isEmpty(),
                     qPrintable(widget->objectName()));
        }
        // A lower bound on the count, so that a window built with fewer widgets, or a filter
        // skipping too many, cannot pass with hardly anything checked.
        QVERIFY(checked > 80);
    }

    // The picture is looked up as res/top_img.jpg under the program folder; when present it adds a
    // widget named imgTop, and the window grows by the picture's 60 pixels plus one layout spacing
    // while keeping its fixed size.
    void header_picture_when_present() {
        auto plain = make_window();
        QVERIFY(plain->imgTop == nullptr);
        QTemporaryDir program;
        QVERIFY(QDir(program.path()).mkpath(QStringLiteral("res")));
        QImage picture(700, 60, QImage::Format_RGB32);
        picture.fill(Qt::darkBlue);
        QVERIFY(picture.save(program.filePath(QStringLiteral("res/top_img.jpg")), "JPG"));
        main_window pictured(api, texts, table, program.path(), QStringLiteral("1"));
        QVERIFY(pictured.imgTop != nullptr);
        QCOMPARE(pictured.imgTop->objectName(), QStringLiteral("imgTop"));
        QCOMPARE(pictured.height(), plain->height() + 60 + pictured.layout()->spacing());
        QCOMPARE(pictured.minimumSize(), pictured.maximumSize());
    }

    void action_switches_data() {
        QTest::addColumn<int>("del_cert");
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("output");
        QTest::addColumn<int>("del_container");
        QTest::newRow("all off") << 0 << 0 << 0 << 0;
        QTest::newRow("all on") << 1 << 1 << 1 << 1;
        QTest::newRow("output only") << 0 << 0 << 1 << 0;
    }
    void action_switches() {
        QFETCH(int, del_cert);
        QFETCH(int, input);
        QFETCH(int, output);
        QFETCH(int, del_container);
        // A value of 0 hides the matching button; the container delete button AcDel follows
        // config_Cont_Del.
        texts.numbers = {{"config_Cert_Del", del_cert},
                         {"config_Cert_Input", input},
                         {"config_Cert_Output", output},
                         {"config_Cont_Del", del_container}};
        auto w = make_window();
        QCOMPARE(find<QWidget>(w.get(), "AcDelCert")->isHidden(), del_cert == 0);
        QCOMPARE(find<QWidget>(w.get(), "AcInputCert")->isHidden(), input == 0);
        QCOMPARE(find<QWidget>(w.get(), "AcOutput")->isHidden(), output == 0);
        QCOMPARE(find<QWidget>(w.get(), "AcDel")->isHidden(), del_container == 0);
    }

    // The count label follows each key typed into the PIN field, and Cancel clears both the field
    // and the count.
    void login_counts_characters() {
        auto w = make_window();
        auto* pin = find<QLineEdit>(w.get(), "edtUPIN");
        QTest::keyClicks(pin, QStringLiteral("12345"));
        QCOMPARE(find<QLabel>(w.get(), "lblPinCount")->text(), QStringLiteral("5"));
        QTest::mouseClick(find<QPushButton>(w.get(), "AcCancel"), Qt::LeftButton);
        QCOMPARE(pin->text(), QString());
        QCOMPARE(find<QLabel>(w.get(), "lblPinCount")->text(), QStringLiteral("0"));
    }

    void system_save_writes_the_list() {
        api.tokens = {token_labelled("one", "A1")};
        auto w = make_window();
        QVERIFY(w->enumerate());
        // Top-level item 1 is the system node, whose page holds the Save button and the list
        // written to the file.
        w->select(w->tv->topLevelItem(1));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("SystemInfo.txt"));
        QString offered;
        QUrl opened;
        // The chooser receives the suggested file name and returns the path to write; after a
        // successful save the opener receives that file's URL.
        w->set_file_chooser([&](const QString& name) {
            offered = name;
            return path;
        });
        w->set_opener([&](const QUrl& url) { opened = url; });
        QTest::mouseClick(find<QPushButton>(w.get(), "AcSave"), Qt::LeftButton);
        QCOMPARE(offered, QStringLiteral("SystemInfo.txt"));
        QCOMPARE(opened, QUrl::fromLocalFile(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        auto* list = find<QTreeWidget>(w.get(), "LVSystemInfo");
        // Splitting on newlines leaves an empty last element after the final newline, so one row
        // gives 4 lines: the date, the empty line, the row and the empty tail.
        QCOMPARE(lines.size(), list->topLevelItemCount() + 3);  // date, empty, rows, final newline
        QVERIFY(QDateTime::fromString(lines[0], QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid());
        QCOMPARE(lines[1], QString());
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = list->topLevelItem(i);
            // Each row's name is padded on the left to 20 characters and followed by " : " and its
            // value.
            QCOMPARE(lines[i + 2], row->text(0).rightJustified(20) + " : " + row->text(1));
        }
        QVERIFY(messages.shown.isEmpty());
    }

    void system_save_text_format() {
        // rightJustified never cuts, so a name longer than 20 is written whole. "%1" and "%s" come
        // through literally, and the third field of each row does not appear in the text.
        const QList<list_row> rows{{"S_System_Ver", "Debian 12", 0},
                                   {"a name longer than twenty", "x", 2},
                                   {"%1 and %2", "%s", 0}};
        // A fixed time keeps the date line deterministic; "S_System_Ver" has 12 characters and so
        // gets 8 spaces in front.
        const QDateTime when(QDate(2026, 1, 2), QTime(3, 4, 5));
        QCOMPARE(system_info_text(rows, when), QStringLiteral("2026-01-02 03:04:05\n\n"
                                                              "        S_System_Ver : Debian 12\n"
                                                              "a name longer than twenty : x\n"
                                                              "           %1 and %2 : %s\n"));
    }

    void system_save_failure_is_shown() {
        auto w = make_window();
        // A path under /proc that does not exist cannot be created, so the write fails, S_Save_No
        // is shown and the opener is never called.
        w->set_file_chooser([](const QString&) { return QStringLiteral("/proc/no/such/file"); });
        bool opened = false;
        w->set_opener([&](const QUrl&) { opened = true; });
        // Called directly, without selecting the system page first.
        w->save_system_info();
        QCOMPARE(messages.shown, QStringList{QStringLiteral("S_Save_No")});
        QVERIFY(!opened);
    }

    // After "More" is clicked the list is emptied and refilled step by step: while filling, it
    // holds fewer rows and Save is disabled, and both return to normal once filling ends, within
    // at most 10 s.
    void system_more_rebuilds_row_by_row() {
        api.tokens = {token_labelled("one", "A1")};
        auto w = make_window();
        QVERIFY(w->enumerate());
        w->select(w->tv->topLevelItem(1));
        auto* list = find<QTreeWidget>(w.get(), "LVSystemInfo");
        const int rows = list->topLevelItemCount();
        QVERIFY(rows > 10);
        auto* page = w->findChild<system_page*>(QStringLiteral("pageSystem"));
        QTest::mouseClick(find<QPushButton>(w.get(), "AcMore"), Qt::LeftButton);
        QVERIFY(page->filling());
        QVERIFY(list->topLevelItemCount() < rows);
        QVERIFY(!find<QPushButton>(w.get(), "AcSave")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page->filling(), 10000);
        QCOMPARE(list->topLevelItemCount(), rows);
        QVERIFY(find<QPushButton>(w.get(), "AcSave")->isEnabled());
    }

    // With another page shown, the message only marks the certificates as stale, and no reload or
    // read happens until the certificate page is opened. While that page is shown, the message
    // reloads and reads again at once, so the new container appears.
    void load_cert_message() {
        api.tokens = {token_labelled("one", "A1")};
        api.tokens[0].containers = {"alpha"};
        auto w = make_window();
        QVERIFY(w->enumerate());
        w->tokens().current()->state = session_state::logged_in;
        // Another page shown: only marked; the certificate page reads again when opened.
        w->load_cert_message();
        QCOMPARE(api.reloads, 0);
        QCOMPARE(api.cert_reads, 0);
        w->select(node_at(w->tv, QStringLiteral("0/0/2")));
        QCOMPARE(w->RPC->currentIndex(), int(page_certs));
        QCOMPARE(api.reloads, 1);
        const int reads = api.cert_reads;
        QVERIFY(reads > 0);
        // The certificate page shown: read again at once.
        api.tokens[0].containers = {"alpha", "gamma"};
        w->load_cert_message();
        QCOMPARE(api.reloads, 2);
        QVERIFY(api.cert_reads > reads);
        QCOMPARE(find<QTreeWidget>(w.get(), "tvCert")->topLevelItemCount(), 2);
    }

    // Logging out from the certificate page calls the library once and shows the login page;
    // selecting the certificates node again stays on the login page because the session is no
    // longer logged in.
    void logout_shows_login_page() {
        api.tokens = {token_labelled("one", "A1")};
        auto w = make_window();
        QVERIFY(w->enumerate());
        w->tokens().current()->state = session_state::logged_in;
        w->select(node_at(w->tv, QStringLiteral("0/0/2")));
        QTest::mouseClick(find<QPushButton>(w.get(), "Aclogout"), Qt::LeftButton);
        QCOMPARE(api.logouts, 1);
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
        w->select(node_at(w->tv, QStringLiteral("0/0/2")));
        QCOMPARE(w->RPC->currentIndex(), int(page_login));
    }
};

// QTEST_MAIN generates main(), which creates the application and runs every private slot of
// window_test, with init() before each.
QTEST_MAIN(window_test)
#include "test_window.moc"
