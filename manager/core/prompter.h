#pragma once
// What an action asks of the window: message boxes (caption "P_MSGTitle", information icon), a
// Yes/No question, the small SO PIN dialog, focus on a field. The window implements it with
// dialogs; tests record the calls and give scripted answers.

#include <QString>

namespace halvesta::manager {

class prompter {
public:
    virtual ~prompter() = default;
    // An information message box with the caption "P_MSGTitle"; returns when dismissed.
    virtual void inform(const QString& text) = 0;
    // An information message box with its own caption (the disc image's failure: "P_MSGTitle"
    // and a space). A prompter without captions of its own shows it as `inform`.
    virtual void inform_with_caption(const QString& caption, const QString& text) {
        (void)caption;
        inform(text);
    }
    // A Yes/No question with the same caption; true for Yes.
    virtual bool ask_yes_no(const QString& text) = 0;
    // The SO PIN dialog (title "K_Verify", prompt "K_InputSOPIN" + ":", buttons "C_Btn_Confirm"
    // and "C_Btn_Cancel"). False when cancelled; the answer as typed otherwise.
    virtual bool ask_so_pin(QString& pin) = 0;
    // Moves the focus to the field named by its object name (e.g. "edtKeyName").
    virtual void focus(const QString& field) = 0;
};

}  // namespace halvesta::manager
