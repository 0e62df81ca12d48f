#pragma once
// Page 7 (administrator): format the token: label, issuer, the new SO PIN and user PIN, their
// length ranges (8-32) and maximum tries (1-15), the disc option (no effect), and `AcInit`.

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace halvesta::manager {

class init_page : public QWidget {
public:
    init_page();

    QLineEdit* edtInitLabel;
    QLineEdit* edtInitIssuer;
    QLineEdit* edtInitSOPin;
    QLineEdit* edtInitUPin;
    QSpinBox* seSOPinMin;
    QSpinBox* seSOPinMax;
    QSpinBox* seUPinMin;
    QSpinBox* seUPinMax;
    QSpinBox* seSOPinTries;
    QSpinBox* seUPinTries;
    QCheckBox* cbDisableCD;
    QPushButton* AcInit;
};

}  // namespace halvesta::manager
