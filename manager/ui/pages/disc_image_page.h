#pragma once
// Page 10 (administrator): the token's disc image. The user PIN, the image file (typed or
// chosen with "Browse..."), the write button `AcDownISO` and the progress of the write in KB.
// The write itself is core's disc_image_write; the window wires the two.

#include <QWidget>

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace halvesta::manager {

class disc_image_page : public QWidget {
public:
    disc_image_page();
    // While a write runs the fields and buttons are disabled and the bar is shown.
    void set_busy(bool busy);
    void show_progress(qint64 kb_done, qint64 kb_total);

    QLineEdit* edtISOUPin;
    QLineEdit* edtISOPath;
    QPushButton* AcBrowseISO;
    QPushButton* AcDownISO;
    QProgressBar* PBDownISO;
};

}  // namespace halvesta::manager
