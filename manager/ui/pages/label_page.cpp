/*
 * Builds the label page: one text field of at most 31 characters, captioned by the label key, with
 * the set button aligned right below it.
 */
#include "manager/ui/pages/label_page.h"

#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

label_page::label_page()
    : edtKeyName(text_edit("edtKeyName", 31)),
      AcSetKeyName(action_button("AcSetKeyName", "C_btn_Set")) {
    named(this, "pageLabel");
    auto* form = new QFormLayout;
    add_row(form, "lblKeyName", "KeyName_Form_Lable", edtKeyName);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcSetKeyName, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
