#pragma once
// Page 10 (administrator): the token's disc image. Writing an image is not offered by this
// system's tokens yet; the page shows the field and a disabled button.

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace halvesta::manager {

class disc_image_page : public QWidget {
public:
    disc_image_page();

    QLineEdit* edtISOPath;
    QPushButton* AcDownISO;
};

}  // namespace halvesta::manager
