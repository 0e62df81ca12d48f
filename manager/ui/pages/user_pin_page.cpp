/*
 * Builds the user PIN page: the old PIN and the new PIN twice as password fields, capped at 32
 * characters by pin_edit, with the set button aligned right below.
 */
#include "manager/ui/pages/user_pin_page.h"

#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

user_pin_page::user_pin_page()
    : edtOldUPin(pin_edit("edtOldUPin")),
      edtNewUPin1(pin_edit("edtNewUPin1")),
      edtNewUPin2(pin_edit("edtNewUPin2")),
      AcSetUserPIN(action_button("AcSetUserPIN", "C_btn_Set")) {
    named(this, "pageUserPin");
    auto* form = new QFormLayout;
    add_row(form, "lblOldUPin", "UPINSet_Form_OldPIN", edtOldUPin);
    add_row(form, "lblNewUPin1", "UPINSet_Form_NewPIN1", edtNewUPin1);
    add_row(form, "lblNewUPin2", "UPINSet_Form_NewPIN2", edtNewUPin2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcSetUserPIN, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
