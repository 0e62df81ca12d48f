#pragma once
// The navigation tree `tv`: three roots (token list, system check, about); under the token list
// one node per token, named by its trimmed label (its serial when the label is blank), with its
// four pages and an "Administration"
// node holding the four administrator pages; "K_Find_Error" alone when no token was found.
// `page_for` is the selection rule: which page a node shows.

class QTreeWidget;
class QTreeWidgetItem;

namespace halvesta::manager {

class text_source;
class token_table;

enum page_index : int {
    page_info = 0,
    page_user_pin = 1,
    page_label = 2,
    page_login = 3,
    page_certs = 4,
    page_system = 5,
    page_about = 6,
    page_format = 7,
    page_so_pin = 8,
    page_unlock = 9,
    page_disc_image = 10,
    page_remote = 11,
    page_count = 12,
    page_none = -1,  // the selection keeps the page shown
};

enum class node_kind {
    tokens_root,
    no_token,
    token,
    user_pin,
    label,
    certs,
    remote,
    admin,
    format,
    so_pin,
    unlock,
    disc_image,
    system_root,
    about_root,
};

// The page a node shows; the certificate node shows the login page until the token is logged in.
int page_for(node_kind kind, bool logged_in);

// Rebuilds the tree (expanded) for `tokens`; with none, the "K_Find_Error" node.
void build_tree(QTreeWidget* tree, const token_table& tokens, const text_source& texts);

node_kind kind_of(const QTreeWidgetItem* item);
// The position in the token list of the token the node belongs to; -1 outside a token.
int token_of(const QTreeWidgetItem* item);
// The node of token `position` (its own node, not a child); null when there is none.
QTreeWidgetItem* token_node(QTreeWidget* tree, int position);

}  // namespace halvesta::manager
