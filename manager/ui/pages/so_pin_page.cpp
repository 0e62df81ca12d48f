/*
 * Builds the SO PIN page: three password fields (old PIN, new PIN, new PIN again), each capped at
 * 32 characters by pin_edit, in one form with the set button aligned right below.
 */
#include "manager/ui/pages/so_pin_page.h"

#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

so_pin_page::so_pin_page()
    : edtOldSOPin(pin_edit("edtOldSOPin")),
      edtNewSOPin1(pin_edit("edtNewSOPin1")),
      edtNewSOPin2(pin_edit("edtNewSOPin2")),
      AcSetSOPIN(action_button("AcSetSOPIN", "C_btn_Set")) {
    named(this, "pageSoPin");
    auto* form = new QFormLayout;
    add_row(form, "lblOldSOPin", "Admin_label_OldSOPIN", edtOldSOPin);
    add_row(form, "lblNewSOPin1", "Admin_label_NewSOPIN1", edtNewSOPin1);
    add_row(form, "lblNewSOPin2", "Admin_label_NewSOPIN2", edtNewSOPin2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcSetSOPIN, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
