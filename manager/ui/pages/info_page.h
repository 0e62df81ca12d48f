#pragma once
// Page 0: the token information list `lv` and the refresh button.

#include <QWidget>

#include "manager/ui/list_rows.h"

class QPushButton;
class QTreeWidget;

namespace halvesta::manager {

class text_source;

class info_page : public QWidget {
public:
    info_page();
    void apply_texts(const text_source& texts);
    void set_rows(const QList<list_row>& rows);

    QTreeWidget* lv;
    QPushButton* refresh;
};

}  // namespace halvesta::manager
