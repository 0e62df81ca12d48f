/*
 * Builds the unblock page: the SO PIN and the new user PIN twice as password fields, capped at 32
 * characters by pin_edit, with the unlock button aligned right below.
 */
#include "manager/ui/pages/unlock_page.h"

#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

unlock_page::unlock_page()
    : edtUnlockSOPin(pin_edit("edtUnlockSOPin")),
      edtUnlockUPin1(pin_edit("edtUnlockUPin1")),
      edtUnlockUPin2(pin_edit("edtUnlockUPin2")),
      AcUnlock(action_button("AcUnlock", "Admin_btn_Unlock")) {
    named(this, "pageUnlock");
    auto* form = new QFormLayout;
    add_row(form, "lblUnlockSOPin", "Admin_label_SOPIN", edtUnlockSOPin);
    add_row(form, "lblUnlockUPin1", "Admin_label_NewUPIN1", edtUnlockUPin1);
    add_row(form, "lblUnlockUPin2", "Admin_label_NewUPIN2", edtUnlockUPin2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcUnlock, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
