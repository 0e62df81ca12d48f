#pragma once
// Page 3: log in to the token before its certificates are shown: the token's label, the PIN
// field `edtUPIN` with a live count of the characters typed, log in and cancel.

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class login_page : public QWidget {
public:
    login_page();
    void set_token_label(const QString& label);

    QLabel* lblLoginKeyName;  // the token's label
    QLineEdit* edtUPIN;
    QLabel* lblPinCount;  // characters typed so far
    QPushButton* AcLogin;
    QPushButton* AcCancel;
};

}  // namespace halvesta::manager
