#pragma once
// The small SO PIN dialog: title "K_Verify", prompt "K_InputSOPIN" + ":", a PIN field (32 at
// most, not shown), "C_Btn_Confirm" and "C_Btn_Cancel".

#include <QDialog>

class QLineEdit;

namespace halvesta::manager {

class text_source;

class so_pin_dialog : public QDialog {
public:
    so_pin_dialog(QWidget* parent, const text_source& texts);
    ~so_pin_dialog() override;
    QString pin() const;

private:
    QLineEdit* edit_;
};

}  // namespace halvesta::manager
