#pragma once
// Page 4: the token's certificates. The tree `tvCert` shows core's certificate tree (containers,
// their certificates with subject and keys, the certificates outside containers, or
// "K_Null_cont"); each node carries what the actions need, and the buttons follow core's
// enabling rules for the selected node. The window forwards the buttons to core's actions.

#include <QString>
#include <QWidget>

#include "manager/core/cert_tree.h"

class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace halvesta::manager {

class text_source;
class token_api;

class cert_page : public QWidget {
public:
    cert_page();
    // Rebuilds the tree from the token (nothing selected afterwards).
    void load(token_api& api, int index, const text_source& texts);
    void show_tree(const cert_tree& tree);
    // Every node under a container carries the container's name in this role at its top-level
    // node; stand-alone certificates carry none.
    static constexpr int container_role = Qt::UserRole;
    // The container of the selected node (its top-level node's name); empty for none.
    QString selected_container() const;
    // The selected node as the rules and actions see it (level -1: none).
    cert_selection selection() const;
    // Certificates outside containers were found by the last load.
    bool standalone_exist() const { return standalone_count_ > 0; }
    // Enables the buttons by core's rules for the selected node; `logged_in`: the token's state.
    void apply_rules(bool logged_in);

    // The four switches of the language file ("config_Cert_Del", ...).
    void apply_switches(const text_source& texts);

    QTreeWidget* tvCert;
    QPushButton* AcDelCert;
    QPushButton* AcDel;
    QPushButton* AcListCert;
    QPushButton* AcOutput;
    QPushButton* AcInputCert;
    QPushButton* AcUnRegCert;
    QPushButton* AcRegCert;
    QPushButton* Aclogout;
    QPushButton* Acrefresh;
    QProgressBar* PBCert;

private:
    int standalone_count_ = 0;
};

}  // namespace halvesta::manager
