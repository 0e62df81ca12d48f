#pragma once
// Page 1: change the user PIN (old PIN, the new one twice).

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class user_pin_page : public QWidget {
public:
    user_pin_page();

    QLineEdit* edtOldUPin;
    QLineEdit* edtNewUPin1;
    QLineEdit* edtNewUPin2;
    QPushButton* AcSetUserPIN;
};

}  // namespace halvesta::manager
