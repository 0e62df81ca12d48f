/*
 * Builds the format page as one form: label and issuer text fields, password fields for both new
 * PINs, spin boxes for the PIN length limits and try counts, the disc checkbox and the init button
 * below.
 */
#include "manager/ui/pages/init_page.h"

#include <QCheckBox>
#include <QSpinBox>
#include <QVBoxLayout>

#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

namespace {

// The range is set before the value so the start value is checked against the intended bounds
// rather than the spin box's default ones.
QSpinBox* spin(const char* name, int low, int high, int value) {
    auto* box = named(new QSpinBox, name);
    box->setRange(low, high);
    box->setValue(value);
    return box;
}

// Each minimum box starts at 8 and each maximum box at 32, so the defaults allow every length from
// 8 to 32; tries run 1 to 15 and start at 10. Both length boxes share the 8..32 range, and nothing
// here keeps the minimum at or below the maximum.
constexpr int pin_min = 8, pin_max = 32, tries_min = 1, tries_max = 15, tries_default = 10;

}  // namespace

// The label and issuer take at most 31 characters each, and the PIN fields 32 through pin_edit.
init_page::init_page()
    : edtInitLabel(text_edit("edtInitLabel", 31)),
      edtInitIssuer(text_edit("edtInitIssuer", 31)),
      edtInitSOPin(pin_edit("edtInitSOPin")),
      edtInitUPin(pin_edit("edtInitUPin")),
      seSOPinMin(spin("seSOPinMin", pin_min, pin_max, pin_min)),
      seSOPinMax(spin("seSOPinMax", pin_min, pin_max, pin_max)),
      seUPinMin(spin("seUPinMin", pin_min, pin_max, pin_min)),
      seUPinMax(spin("seUPinMax", pin_min, pin_max, pin_max)),
      seSOPinTries(spin("seSOPinTries", tries_min, tries_max, tries_default)),
      seUPinTries(spin("seUPinTries", tries_min, tries_max, tries_default)),
      cbDisableCD(named(new QCheckBox, "cbDisableCD")),
      AcInit(action_button("AcInit", "Admin_btn_Init")) {
    named(this, "pageFormat");
    // The issuer field starts prefilled, so formatting works without typing one.
    edtInitIssuer->setText(QStringLiteral("Quorvex"));
    caption(cbDisableCD, "P_DisableCD");
    auto* form = new QFormLayout;
    add_row(form, "lblInitLabel", "K_Info_labelName", edtInitLabel);
    add_row(form, "lblInitIssuer", "K_Info_Issuer", edtInitIssuer);
    add_row(form, "lblInitSOPin", "Admin_label_SOPIN", edtInitSOPin);
    add_row(form, "lblSOPinMin", "K_Info_SOPIN_minPinLen", seSOPinMin);
    add_row(form, "lblSOPinMax", "K_Info_SOPIN_maxPinLen", seSOPinMax);
    add_row(form, "lblSOPinTries", "K_Info_SOPIN_TryCount", seSOPinTries);
    add_row(form, "lblInitUPin", "Admin_label_UPIN", edtInitUPin);
    add_row(form, "lblUPinMin", "K_Info_minPinLen", seUPinMin);
    add_row(form, "lblUPinMax", "K_Info_maxPinLen", seUPinMax);
    add_row(form, "lblUPinTries", "Admin_label_TryCount", seUPinTries);
    form->addRow(cbDisableCD);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(AcInit, 0, Qt::AlignRight);
    layout->addStretch();
}

}  // namespace halvesta::manager
