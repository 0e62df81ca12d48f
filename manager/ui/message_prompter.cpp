/*
 * Implements the window's prompter with modal Qt dialogs parented to the window, using captions
 * and button texts from the text source. The object names set on boxes and buttons let tests find
 * them.
 */
#include "manager/ui/message_prompter.h"

#include <QMessageBox>
#include <QPushButton>

#include "manager/lang/text_source.h"
#include "manager/ui/so_pin_dialog.h"

namespace halvesta::manager {

message_prompter::message_prompter(QWidget* window, const text_source& texts)
    : window_(window), texts_(texts) {}

void message_prompter::inform(const QString& text) {
    inform_with_caption(texts_.text(u"P_MSGTitle"), text);
}

void message_prompter::inform_with_caption(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, window_);
    box.setObjectName(QStringLiteral("msgInform"));
    box.exec();
}

// The Yes and No buttons take their texts from the catalogue, and No is the default. Only a click
// on Yes returns true; closing the box any other way returns false.
bool message_prompter::ask_yes_no(const QString& text) {
    QMessageBox box(QMessageBox::Information, texts_.text(u"P_MSGTitle"), text,
                    QMessageBox::NoButton, window_);
    box.setObjectName(QStringLiteral("msgYesNo"));
    QPushButton* yes = box.addButton(texts_.text(u"Btn_Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(texts_.text(u"Btn_No"), QMessageBox::NoRole);
    yes->setObjectName(QStringLiteral("btnYes"));
    no->setObjectName(QStringLiteral("btnNo"));
    box.setDefaultButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

bool message_prompter::ask_so_pin(QString& pin) {
    so_pin_dialog dialog(window_, texts_);
    // A cancelled dialog returns false and leaves `pin` unchanged.
    if (dialog.exec() != QDialog::Accepted) return false;
    pin = dialog.pin();
    return true;
}

void message_prompter::focus(const QString& field) {
    // Searches the window's children by object name; when nothing matches, nothing happens.
    if (QWidget* widget = window_->findChild<QWidget*>(field)) widget->setFocus();
}

}  // namespace halvesta::manager
