// The window's prompter: message boxes with the caption "P_MSGTitle" and the information icon,
// the Yes/No question with the language's button texts, the SO PIN dialog.
#include <functional>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "manager/ui/message_prompter.h"
#include "tests/manager/ui/fakes.h"

using namespace halvesta::manager;
using namespace halvesta::manager::test;

namespace {

// Runs `answer` on the modal dialog once it is up (inside its own event loop).
void when_shown(std::function<void(QWidget*)> answer) {
    // The zero-delay timer fires only once an event loop runs. inform, ask_yes_no and ask_so_pin
    // block in their dialog's own modal loop, so the callback finds that dialog as the active
    // modal widget. `answer` is captured by value, so it stays alive after when_shown has
    // returned.
    QTimer::singleShot(0, qApp, [answer] {
        QWidget* dialog = QApplication::activeModalWidget();
        QVERIFY(dialog != nullptr);
        answer(dialog);
    });
}

}  // namespace

// Each slot builds its own message_prompter over the shared `window` and `texts`. The expected
// captions, labels and button texts are the keys themselves, so each text is compared to its own
// key.
class dialogs_test : public QObject {
    Q_OBJECT

    map_texts texts;
    QWidget window;

private slots:
    void inform_box() {
        message_prompter ask(&window, texts);
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The lambda captures the locals by reference. They are still alive when it runs, because
        // inform does not return until the lambda accepts the box.
        when_shown([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box != nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->accept();
        });
        ask.inform(QStringLiteral("K_Dead"));
        QCOMPARE(title, QStringLiteral("P_MSGTitle"));
        QCOMPARE(text, QStringLiteral("K_Dead"));
        QCOMPARE(icon, QMessageBox::Information);
    }

    // Each row names the button to click and the value ask_yes_no must return for it.
    void yes_no_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("answer");
        QTest::newRow("yes") << "btnYes" << true;
        QTest::newRow("no") << "btnNo" << false;
    }
    void yes_no() {
        QFETCH(QString, button);
        QFETCH(bool, answer);
        message_prompter ask(&window, texts);
        QString yes_text;
        when_shown([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("P_MSGTitle"));
            // The Yes button's text is read in both rows, so the language's button text is checked
            // whichever button is clicked.
            yes_text = dialog->findChild<QPushButton*>(QStringLiteral("btnYes"))->text();
            dialog->findChild<QPushButton*>(button)->click();
        });
        QCOMPARE(ask.ask_yes_no(QStringLiteral("K_Init_Info")), answer);
        QCOMPARE(yes_text, QStringLiteral("Btn_Yes"));
    }

    void so_pin_dialog_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("answered");
        QTest::newRow("confirm") << "btnConfirm" << true;
        QTest::newRow("cancel") << "btnCancel" << false;
    }
    // The confirm row expects the typed PIN to be handed out through `pin`. The cancel row expects
    // `pin` to stay an empty QString.
    void so_pin_dialog() {
        QFETCH(QString, button);
        QFETCH(bool, answered);
        message_prompter ask(&window, texts);
        QString title, prompt;
        when_shown([&](QWidget* dialog) {
            title = dialog->windowTitle();
            prompt = dialog->findChild<QLabel*>(QStringLiteral("lblSOPinDialog"))->text();
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("edtSOPinDialog"));
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            QCOMPARE(edit->maxLength(), 32);
            // The PIN is typed before any button is clicked, so the cancel row shows that typed
            // text is dropped.
            QTest::keyClicks(edit, QStringLiteral("so-pin-2024"));
            dialog->findChild<QPushButton*>(button)->click();
        });
        QString pin;
        QCOMPARE(ask.ask_so_pin(pin), answered);
        QCOMPARE(title, QStringLiteral("K_Verify"));
        QCOMPARE(prompt, QStringLiteral("K_InputSOPIN:"));
        QCOMPARE(pin, answered ? QStringLiteral("so-pin-2024") : QString());
    }
};

// QTEST_MAIN creates the QApplication that qApp and activeModalWidget need.
QTEST_MAIN(dialogs_test)
#include "test_dialogs.moc"
