/*
 * Asks for the SO PIN in a fixed-size dialog whose texts come from the language source. Confirm is
 * the default button and accepts, also on Enter, while Cancel rejects. The caller must read pin()
 * before the dialog is destroyed, because the destructor empties the field.
 */
#include "manager/ui/so_pin_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/lang/text_source.h"
#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

so_pin_dialog::so_pin_dialog(QWidget* parent, const text_source& texts)
    : QDialog(parent), edit_(pin_edit("edtSOPinDialog")) {
    named(this, "dlgSOPin");
    setWindowTitle(texts.text(u"K_Verify"));
    auto* prompt = named(new QLabel(texts.text(u"K_InputSOPIN") + u':'), "lblSOPinDialog");
    prompt->setBuddy(edit_);
    // Screen readers announce the field by the prompt's text, colon included.
    edit_->setAccessibleName(prompt->text());
    auto* confirm = named(new QPushButton(texts.text(u"C_Btn_Confirm")), "btnConfirm");
    auto* cancel = named(new QPushButton(texts.text(u"C_Btn_Cancel")), "btnCancel");
    confirm->setDefault(true);
    connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(confirm);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(edit_);
    layout->addLayout(buttons);
    // Sized once from the layout's hint after every widget is added, so the dialog cannot be
    // resized.
    setFixedSize(sizeHint());
}

// The PIN does not outlive the dialog in its field.
so_pin_dialog::~so_pin_dialog() {
    edit_->clear();
}

QString so_pin_dialog::pin() const {
    return edit_->text();
}

}  // namespace halvesta::manager
