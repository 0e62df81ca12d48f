/*
 * Computes which certificate-page buttons are enabled from login state, whether stand-alone
 * certificates exist, and the selected node, without touching the token.
 */
#include "manager/core/cert_rules.h"

namespace halvesta::manager {

cert_buttons cert_buttons_for(bool logged_in, bool standalone_exist, const cert_selection& node) {
    const bool l = logged_in;
    const bool s = standalone_exist;
    // The empty "K_Null_cont" node is also at level 0 but is excluded here, so it enables no
    // delete and no view.
    const bool top = node.level == 0 && node.kind != cert_node_kind::empty;
    const bool certificate = node.level == 2 && node.index == 0;
    cert_buttons b;
    b.register_certs = l || s;
    b.unregister_certs = l || s;
    b.delete_cert = (top && (l || s)) || (l && certificate);
    const bool viewable =
        (s && top && node.kind == cert_node_kind::standalone) || (l && certificate);
    b.list = viewable;
    b.output = viewable;
    b.delete_container = l && top && node.kind == cert_node_kind::container;
    b.import = l;
    return b;
}

}  // namespace halvesta::manager
