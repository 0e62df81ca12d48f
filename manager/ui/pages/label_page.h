#pragma once
// Page 2: the token's label.

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class label_page : public QWidget {
public:
    label_page();

    QLineEdit* edtKeyName;
    QPushButton* AcSetKeyName;
};

}  // namespace halvesta::manager
