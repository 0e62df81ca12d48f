/*
 * Builds the navigation tree and reads it back. Each item stores its node kind and its token's
 * position in two user data roles. build_tree writes these roles, kind_of and token_of read them,
 * and page_for turns a kind into the page to show. Token nodes and all of their descendants carry
 * the token's position in the table; the roots and the no-token node carry -1. token_node finds a
 * token's own node by scanning the children of the first top-level item.
 */
#include "manager/ui/nav_tree.h"

#include <QTreeWidget>

#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"

namespace halvesta::manager {

namespace {

// These two roles sit beside the display text in column 0 and hold the node kind as an int and the
// token position.
constexpr int kind_role = Qt::UserRole;
constexpr int token_role = Qt::UserRole + 1;

// Pairs a node kind with the text key of its caption.
struct child_node {
    node_kind kind;
    const char* key;
};

// The four pages under each token, then the administrator's node and its four pages.
constexpr child_node token_children[] = {
    {node_kind::user_pin, "Main_Form_btn_SetUPIN"},
    {node_kind::label, "Main_Form_btn_SetKeyName"},
    {node_kind::certs, "Main_Form_Groupbox"},
    {node_kind::remote, "P_Remoteunlock"},
};
constexpr child_node admin_children[] = {
    {node_kind::format, "Admin_btn_Init"},
    {node_kind::so_pin, "Admin_btn_SOPIN"},
    {node_kind::unlock, "Admin_btn_Unlock"},
    {node_kind::disc_image, "Admin_btn_DownISO"},
};

// The kind is stored as an int and cast back in kind_of, so the enum's order must stay stable for
// that round trip.
QTreeWidgetItem* make(node_kind kind, const QString& text, int token) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setData(0, kind_role, static_cast<int>(kind));
    item->setData(0, token_role, token);
    return item;
}

QTreeWidgetItem* make(node_kind kind, const char* key, int token, const text_source& texts) {
    return make(kind, texts.text(QString::fromLatin1(key)), token);
}

}  // namespace

// Only the certificate node depends on `logged_in`. The roots, the no-token node and the
// administrator node give page_none, so selecting them keeps the current page.
int page_for(node_kind kind, bool logged_in) {
    switch (kind) {
        case node_kind::token: return page_info;
        case node_kind::user_pin: return page_user_pin;
        case node_kind::label: return page_label;
        case node_kind::certs: return logged_in ? page_certs : page_login;
        case node_kind::remote: return page_remote;
        case node_kind::format: return page_format;
        case node_kind::so_pin: return page_so_pin;
        case node_kind::unlock: return page_unlock;
        case node_kind::disc_image: return page_disc_image;
        case node_kind::system_root: return page_system;
        case node_kind::about_root: return page_about;
        case node_kind::tokens_root:
        case node_kind::no_token:
        case node_kind::admin: return page_none;
    }
    // Reached only for a value outside the listed kinds, such as an int cast to node_kind.
    return page_none;
}

void build_tree(QTreeWidget* tree, const token_table& tokens, const text_source& texts) {
    tree->clear();
    QTreeWidgetItem* list = make(node_kind::tokens_root, "Main_Form_Treeview", -1, texts);
    // With zero tokens, the list root holds only the error node and the loop below adds nothing.
    if (tokens.count() == 0) list->addChild(make(node_kind::no_token, "K_Find_Error", -1, texts));
    for (int position = 0; position < tokens.count(); ++position) {
        const token_record& record = tokens.at(position);
        // A blank label (a token never formatted) would leave a node without a name.
        const QString name = record.label.trimmed();
        QTreeWidgetItem* token =
            make(node_kind::token, name.isEmpty() ? record.serial : name, position);
        for (const child_node& child : token_children)
            token->addChild(make(child.kind, child.key, position, texts));
        // The administrator node and its pages carry the token's position too, so their pages know
        // which token they act on.
        QTreeWidgetItem* admin = make(node_kind::admin, "Admin_Name", position, texts);
        for (const child_node& child : admin_children)
            admin->addChild(make(child.kind, child.key, position, texts));
        token->addChild(admin);
        list->addChild(token);
    }
    tree->addTopLevelItem(list);
    tree->addTopLevelItem(
        make(node_kind::system_root, "Main_Form_PopupMenu_CheceSystem", -1, texts));
    tree->addTopLevelItem(make(node_kind::about_root, "Main_Form_PopupMenu_About", -1, texts));
    tree->expandAll();
}

node_kind kind_of(const QTreeWidgetItem* item) {
    // An item without the role gives an invalid QVariant, whose toInt() is 0, which reads as
    // tokens_root.
    return static_cast<node_kind>(item->data(0, kind_role).toInt());
}

int token_of(const QTreeWidgetItem* item) {
    return item->data(0, token_role).toInt();
}

QTreeWidgetItem* token_node(QTreeWidget* tree, int position) {
    // This relies on build_tree adding the token list as the first top-level item; on an empty
    // tree the result is null.
    QTreeWidgetItem* list = tree->topLevelItem(0);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < list->childCount(); ++i) {
        QTreeWidgetItem* child = list->child(i);
        // Only direct children of the list root are checked, so page nodes with the same position
        // never match.
        if (kind_of(child) == node_kind::token && token_of(child) == position) return child;
    }
    return nullptr;
}

}  // namespace halvesta::manager
