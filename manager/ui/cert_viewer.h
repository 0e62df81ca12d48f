#pragma once
// The certificate viewer ("CertViewer"), a window of ours in place of the system's: the fields
// helper_get_cert_info2 gives (read-only, each named), the kind, and the whole certificate as
// text ("certText"); bytes that are not one certificate show "K_GetKeyCert_Error" there.

#include <QDialog>

#include "manager/core/token_certs.h"

namespace halvesta::manager {

class text_source;

class cert_viewer : public QDialog {
public:
    cert_viewer(QWidget* parent, const token_cert& cert, const text_source& texts);
};

}  // namespace halvesta::manager
