#include "manager/ui/pages/disc_image_page.h"

#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

disc_image_page::disc_image_page()
    : edtISOPath(text_edit("edtISOPath", 4096)),
      AcDownISO(action_button("AcDownISO", "Admin_btn_DownISO")) {
    named(this, "pageDiscImage");
    AcDownISO->setEnabled(false);
    auto* form = new QFormLayout;
    add_row(form, "lblISOPath", "Admin_label_ISOPath", edtISOPath);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcDownISO, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
