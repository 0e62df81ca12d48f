/*
 * Shows a token's certificate tree and its buttons. load has core build the tree, and show_tree
 * turns it into items that hold the kind, key spec and number in user roles; container roots also
 * store the container name. selection() reads these back along with depth and sibling index.
 * apply_rules passes the selection, the login state and standalone_exist() to core's
 * cert_buttons_for. apply_switches only shows or hides four buttons; enabling them is left to
 * apply_rules.
 */
#include "manager/ui/pages/cert_page.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QProgressBar>
#include <QVBoxLayout>

#include "manager/core/cert_rules.h"
#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"
#include "manager/ui/pages/widgets.h"

namespace halvesta::manager {

namespace {

// What each item stands for, beside the container's name of `container_role`.
constexpr int kind_role = Qt::UserRole + 1;
constexpr int key_spec_role = Qt::UserRole + 2;
constexpr int number_role = Qt::UserRole + 3;

// Children are copied recursively in core's order, so the item tree mirrors the cert_node tree.
QTreeWidgetItem* item_for(const cert_node& node) {
    auto* item = new QTreeWidgetItem({node.text});
    item->setData(0, kind_role, static_cast<int>(node.kind));
    item->setData(0, key_spec_role, node.key_spec);
    item->setData(0, number_role, node.number);
    for (const cert_node& child : node.children) item->addChild(item_for(child));
    return item;
}

}  // namespace

cert_page::cert_page()
    : tvCert(named(new QTreeWidget, "tvCert")),
      AcDelCert(action_button("AcDelCert", "K_Cert_Del")),
      AcDel(action_button("AcDel", "Main_Form_btn_Del")),
      AcListCert(action_button("AcListCert", "btn_ViewCert")),
      AcOutput(action_button("AcOutput", "Main_Form_btn_Output")),
      AcInputCert(action_button("AcInputCert", "Main_Form_btn_Import")),
      AcUnRegCert(action_button("AcUnRegCert", "K_Cert_UnReg")),
      AcRegCert(action_button("AcRegCert", "K_Cert_Reg")),
      Aclogout(action_button("Aclogout", "K_Logout")),
      Acrefresh(action_button("Acrefresh", "Main_Form_btn_Refresh")),
      PBCert(named(new QProgressBar, "PBCert")) {
    named(this, "pageCerts");
    tvCert->setHeaderHidden(true);
    tvCert->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PBCert->setVisible(false);
    // Called before any tree exists, so core decides the logged-out state with an empty selection.
    apply_rules(false);
    auto* buttons = new QGridLayout;
    // Nine buttons fill a five-column grid row by row: n = 5 gives row 1, column 0, so the first
    // row holds five buttons and the second four.
    QPushButton* const order[] = {AcListCert, AcInputCert, AcOutput,  AcDelCert, AcDel,
                                  AcRegCert,  AcUnRegCert, Acrefresh, Aclogout};
    int n = 0;
    for (QPushButton* b : order) {
        buttons->addWidget(b, n / 5, n % 5);
        ++n;
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tvCert);
    layout->addWidget(PBCert);
    layout->addLayout(buttons);
}

void cert_page::apply_switches(const text_source& texts) {
    // A zero number hides a button and any other number shows it.
    AcDelCert->setVisible(texts.number(u"config_Cert_Del") != 0);
    AcInputCert->setVisible(texts.number(u"config_Cert_Input") != 0);
    AcOutput->setVisible(texts.number(u"config_Cert_Output") != 0);
    AcDel->setVisible(texts.number(u"config_Cont_Del") != 0);
}

QString cert_page::selected_container() const {
    const QTreeWidgetItem* item = tvCert->currentItem();
    while (item != nullptr && item->parent() != nullptr) item = item->parent();
    return item == nullptr ? QString() : item->data(0, container_role).toString();
}

cert_selection cert_page::selection() const {
    cert_selection s;
    QTreeWidgetItem* item = tvCert->currentItem();
    // With no current item, a default-constructed selection is returned.
    if (item == nullptr) return s;
    s.kind = static_cast<cert_node_kind>(item->data(0, kind_role).toInt());
    s.key_spec = item->data(0, key_spec_role).toInt();
    s.number = item->data(0, number_role).toInt();
    s.level = 0;
    // The level counts ancestors: 0 for a root and 1 for its child.
    for (const QTreeWidgetItem* up = item->parent(); up != nullptr; up = up->parent()) ++s.level;
    // The index is the position among siblings, or among the top-level items for a root.
    s.index = item->parent() != nullptr ? item->parent()->indexOfChild(item)
                                        : tvCert->indexOfTopLevelItem(item);
    s.container = selected_container();
    return s;
}

void cert_page::apply_rules(bool logged_in) {
    const cert_buttons b = cert_buttons_for(logged_in, standalone_exist(), selection());
    AcListCert->setEnabled(b.list);
    AcOutput->setEnabled(b.output);
    AcDelCert->setEnabled(b.delete_cert);
    AcDel->setEnabled(b.delete_container);
    AcRegCert->setEnabled(b.register_certs);
    AcUnRegCert->setEnabled(b.unregister_certs);
    AcInputCert->setEnabled(b.import);
}

void cert_page::show_tree(const cert_tree& tree) {
    tvCert->clear();
    // The count of standalone certificates is kept from the tree for the button rules.
    standalone_count_ = tree.standalone_count;
    for (const cert_node& node : tree.roots) {
        QTreeWidgetItem* item = item_for(node);
        if (node.kind == cert_node_kind::container)
            item->setData(0, container_role, node.container);
        tvCert->addTopLevelItem(item);
    }
    tvCert->expandAll();
    // After a rebuild nothing is current, so selection() is empty until the user picks an item.
    tvCert->setCurrentItem(nullptr);
}

void cert_page::load(token_api& api, int index, const text_source& texts) {
    // Core builds the tree from the token at `index`, and show_tree replaces whatever the page
    // showed before.
    show_tree(build_cert_tree(api, index, texts));
}

}  // namespace halvesta::manager
