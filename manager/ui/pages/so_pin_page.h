#pragma once
// Page 8 (administrator): change the SO PIN.

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class so_pin_page : public QWidget {
public:
    so_pin_page();

    QLineEdit* edtOldSOPin;
    QLineEdit* edtNewSOPin1;
    QLineEdit* edtNewSOPin2;
    QPushButton* AcSetSOPIN;
};

}  // namespace halvesta::manager
