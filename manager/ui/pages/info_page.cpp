/*
 * Builds the token information page and fills it: apply_texts sets the two column captions and
 * set_rows replaces every row of `lv`.
 */
#include "manager/ui/pages/info_page.h"

#include <QVBoxLayout>

#include "manager/lang/text_source.h"
#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

info_page::info_page()
    : lv(value_list("lv")), refresh(action_button("AcFindKeyRefresh", "Main_Form_btn_Refresh")) {
    named(this, "pageInfo");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lv);
    layout->addWidget(refresh, 0, Qt::AlignRight);
}

void info_page::apply_texts(const text_source& texts) {
    set_list_header(lv, texts.text(u"Main_Form_ListView_Item1"),
                    texts.text(u"Main_Form_ListView_ITem2"));
}

void info_page::set_rows(const QList<list_row>& rows) {
    // Clearing first means each call shows exactly the rows it is given; an empty list leaves the
    // page empty.
    lv->clear();
    for (const list_row& row : rows)
        lv->addTopLevelItem(new QTreeWidgetItem({row.name, row.value}));
}

}  // namespace halvesta::manager
