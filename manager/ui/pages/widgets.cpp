/*
 * Builds the pages' two-column name/value lists and sets their captions; captions are set apart so
 * they can be applied again whenever the language changes.
 */
#include "manager/ui/pages/widgets.h"

#include <QHeaderView>

namespace halvesta::manager {

QTreeWidget* value_list(const char* name) {
    auto* list = named(new QTreeWidget, name);
    list->setColumnCount(2);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The name column fits its contents, and the value column takes the remaining width.
    list->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list->header()->setStretchLastSection(true);
    return list;
}

void set_list_header(QTreeWidget* list, const QString& first, const QString& second) {
    list->setHeaderLabels({first, second});
}

}  // namespace halvesta::manager
