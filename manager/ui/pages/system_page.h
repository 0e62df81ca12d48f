#pragma once
// Page 5: the system information list `LVSystemInfo` (each row with its status icon), "More"
// (the list built again row by row, a random pause of up to 100 ms before each, on the event
// loop so the window stays responsive), "Save" and the hidden update button.

#include <QTimer>
#include <QWidget>

#include "manager/ui/list_rows.h"

class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace halvesta::manager {

class text_source;

class system_page : public QWidget {
public:
    system_page();
    void apply_texts(const text_source& texts);
    // Shows `rows` at once (stops a slow fill).
    void show_rows(const QList<list_row>& rows);
    // Shows `rows` one by one with the pauses of "More".
    void show_rows_slowly(const QList<list_row>& rows);
    bool filling() const { return next_ < pending_.size(); }
    // The update's download: while it runs the bar shows its KB (a busy bar while the size is
    // unknown) and "More" waits.
    void set_downloading(bool on);
    void show_download(qint64 bytes, qint64 total);
    // The rows shown.
    const QList<list_row>& rows() const { return shown_; }

    QTreeWidget* LVSystemInfo;
    QPushButton* AcMore;
    QPushButton* AcSave;
    QPushButton* AcUpdate;
    QProgressBar* PBSystem;

private:
    void add_row(const list_row& row);
    void next_row();

    QList<list_row> pending_;
    QList<list_row> shown_;
    qsizetype next_ = 0;
    QTimer pause_;
    bool downloading_ = false;
};

}  // namespace halvesta::manager
