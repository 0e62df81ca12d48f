/*
 * Builds the disc-image page and switches it between idle and writing; set_busy brackets a write,
 * and show_progress feeds the bar while the write runs.
 */
#include "manager/ui/pages/disc_image_page.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

disc_image_page::disc_image_page()
    : edtISOUPin(pin_edit("edtISOUPin")),
      edtISOPath(text_edit("edtISOPath", 4096)),
      AcBrowseISO(action_button("AcBrowseISO", "Import_Form_Btn_Load")),
      AcDownISO(action_button("AcDownISO", "Admin_btn_DownISO")),
      PBDownISO(named(new QProgressBar, "PBDownISO")) {
    named(this, "pageDiscImage");
    // The write button starts disabled, and set_busy(false) does not enable it again, so the
    // page's owner decides when it becomes usable.
    AcDownISO->setEnabled(false);
    PBDownISO->setVisible(false);
    auto* path_row = new QHBoxLayout;
    path_row->addWidget(edtISOPath, 1);
    path_row->addWidget(AcBrowseISO);
    auto* form = new QFormLayout;
    add_row(form, "lblISOUPin", "Admin_label_UPIN", edtISOUPin);
    auto* path_label = named(new QLabel, "lblISOPath");
    caption_field(path_label, "Admin_label_ISOPath", edtISOPath);
    form->addRow(path_label, path_row);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(PBDownISO);
    layout->addWidget(AcDownISO, 0, Qt::AlignRight);
    layout->addStretch();
}

void disc_image_page::set_busy(bool busy) {
    edtISOUPin->setEnabled(!busy);
    edtISOPath->setEnabled(!busy);
    AcBrowseISO->setEnabled(!busy);
    if (busy) {
        AcDownISO->setEnabled(false);
        // A 0..0 range makes the bar an indeterminate busy indicator until the first show_progress
        // call supplies real numbers.
        PBDownISO->setRange(0, 0);
        PBDownISO->setValue(0);
    }
    PBDownISO->setVisible(busy);
}

void disc_image_page::show_progress(qint64 kb_done, qint64 kb_total) {
    // QProgressBar takes int, so both values are capped at the largest int; e.g. a kb_total of
    // 3,000,000,000 becomes a range of 0..2147483647 instead of wrapping to a negative number.
    constexpr qint64 most = std::numeric_limits<int>::max();
    PBDownISO->setRange(0, static_cast<int>(std::min(kb_total, most)));
    PBDownISO->setValue(static_cast<int>(std::min(kb_done, most)));
}

}  // namespace halvesta::manager
