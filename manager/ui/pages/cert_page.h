#pragma once
// Page 4: the token's certificates, read-only for now: the tree `tvCert` of containers with the
// certificate of each half, then the certificates outside containers. The buttons of the
// certificate actions are in place (named, switched by the language file); only log out and
// refresh act yet.

#include <QString>
#include <QWidget>

class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace halvesta::manager {

class text_source;
class token_api;

class cert_page : public QWidget {
public:
    cert_page();
    // Rebuilds the tree from the token (logged in).
    void load(token_api& api, int index, const text_source& texts);
    // Every node under a container carries the container's name in this role at its top-level
    // node; stand-alone certificates carry none.
    static constexpr int container_role = Qt::UserRole;
    // The container of the selected node (its top-level node's name); empty for none.
    QString selected_container() const;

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
};

}  // namespace halvesta::manager
