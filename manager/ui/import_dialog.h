#pragma once
// The import dialog `TIMForm` (caption "Main_Form_btn_Import", texts from the "Import_Form_"
// keys): its widgets bound to core's import_form, which holds every rule. The browse button's
// file dialog is a seam (`file_chooser`) so tests give the file.

#include <functional>

#include <QDialog>

#include "manager/core/import_form.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace halvesta::manager {

class prompter;
class text_source;

class import_dialog : public QDialog {
    Q_OBJECT
public:
    // Asks for a file to open: the parent and the filter; empty when cancelled.
    using file_chooser = std::function<QString(QWidget*, const QString&)>;
    // The browse filter ("Cert file|*.pfx;*.p12;*.p7b;*.cer;*.crt" as Qt writes it).
    static QString browse_filter();

    import_dialog(QWidget* parent, token_api& api, const text_source& texts, prompter& messages,
                  const QStringList& containers, const QString& preselected,
                  file_chooser chooser = {});
    ~import_dialog() override;

    // The answer after OK (accepted()).
    const import_request& request() const { return request_; }
    const import_form& form() const { return form_; }

    // What a drop onto the path field does (also called by the drop event).
    void drop_files(const QStringList& paths);

    QLineEdit* edtFile;
    QPushButton* btnLoad;
    QLabel* lblPwd;
    QLineEdit* edtpwd;
    QLabel* lblPwdLen;
    QCheckBox* cbselectAll;
    QGroupBox* gbContainer;
    QRadioButton* rbNone;
    QRadioButton* rb1;
    QLineEdit* edtContname;
    QPushButton* btnRandom;
    QRadioButton* rb2;
    QComboBox* cbContName;
    QGroupBox* gbUsage;
    QRadioButton* rb3;
    QRadioButton* rb4;
    QPushButton* btnOK;
    QPushButton* btnCancel;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void browse();
    void ok();
    void show_state();
    void show_password_length();

    import_form form_;
    const text_source& texts_;
    prompter& messages_;
    file_chooser chooser_;
    import_request request_;
    QButtonGroup* choice_;
};

}  // namespace halvesta::manager
