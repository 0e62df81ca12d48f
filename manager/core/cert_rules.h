#pragma once
// When the certificate page's buttons are enabled, as a pure function of L (the token is logged
// in), S (certificates outside containers exist) and the selected node; recomputed after every
// change of the selection and every rebuild of the tree.

#include "manager/core/cert_tree.h"

namespace halvesta::manager {

struct cert_buttons {
    bool list = false;              // AcListCert (and the double-click)
    bool output = false;            // AcOutput
    bool delete_cert = false;       // AcDelCert
    bool delete_container = false;  // AcDel
    bool register_certs = false;    // AcRegCert
    bool unregister_certs = false;  // AcUnRegCert
    bool import = false;            // AcInputCert
};

// AcRegCert, AcUnRegCert: L or S. AcDelCert: a level-0 node and (L or S), or L and a level-2
// node at index 0. AcListCert, AcOutput: S and a level-0 node, or L and a level-2 node at
// index 0. A level-0 node enables only what it can serve: the "K_Null_cont" node names nothing
// (no delete), a container has no certificate of its own to show or export (only stand-alone
// nodes do). AcDel: L and a container node. AcInputCert: L.
cert_buttons cert_buttons_for(bool logged_in, bool standalone_exist, const cert_selection& node);

}  // namespace halvesta::manager
