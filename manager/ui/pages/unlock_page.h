#pragma once
// Page 9 (administrator): unblock the user PIN with the SO PIN (a new user PIN, twice).

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class unlock_page : public QWidget {
public:
    unlock_page();

    QLineEdit* edtUnlockSOPin;
    QLineEdit* edtUnlockUPin1;
    QLineEdit* edtUnlockUPin2;
    QPushButton* AcUnlock;
};

}  // namespace halvesta::manager
