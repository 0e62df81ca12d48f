/*
 * Builds the login page: the token's label, the PIN field with a character counter beside it, and
 * the log-in and cancel buttons; set_token_label updates the shown label later.
 */
#include "manager/ui/pages/login_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

login_page::login_page()
    : lblLoginKeyName(named(new QLabel, "lblLoginKeyName")),
      edtUPIN(pin_edit("edtUPIN")),
      lblPinCount(named(new QLabel(QStringLiteral("0")), "lblPinCount")),
      AcLogin(action_button("AcLogin", "Login_Form_btn_OK")),
      AcCancel(action_button("AcCancel", "Login_Form__btn_cancel")) {
    named(this, "pageLogin");
    auto* form = new QFormLayout;
    add_row(form, "lblLoginKey", "Login_Form_label_keyname", lblLoginKeyName);
    auto* pin_row = new QHBoxLayout;
    pin_row->addWidget(edtUPIN);
    pin_row->addWidget(lblPinCount);
    auto* pin_label = named(new QLabel, "lblUPIN");
    caption_field(pin_label, "Lonin_Form_lable_Key", edtUPIN);
    form->addRow(pin_label, pin_row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(AcLogin);
    buttons->addWidget(AcCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addStretch();
    // Only the length is shown, never the text; typing "1234" shows 4. Using lblPinCount as the
    // context object ends the connection when that label is destroyed.
    connect(edtUPIN, &QLineEdit::textChanged, lblPinCount,
            [this](const QString& text) { lblPinCount->setText(QString::number(text.size())); });
}

void login_page::set_token_label(const QString& label) {
    lblLoginKeyName->setText(label);
    // The accessible name changes only for a label that is not blank, so a blank label keeps the
    // name given earlier by named().
    if (!label.trimmed().isEmpty()) lblLoginKeyName->setAccessibleName(label.trimmed());
}

}  // namespace halvesta::manager
