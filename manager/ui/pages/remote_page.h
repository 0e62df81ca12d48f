#pragma once
// Page 11: remote unblock: the token's challenge (read-only), the administrator's response and
// the new user PIN twice.

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class remote_page : public QWidget {
public:
    remote_page();

    QLineEdit* edtChallenge;
    QLineEdit* edtResponse;
    QLineEdit* edtRemoteUPin1;
    QLineEdit* edtRemoteUPin2;
    QPushButton* AcRequest;
    QPushButton* AcRemoteUnlock;
};

}  // namespace halvesta::manager
