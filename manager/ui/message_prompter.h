#pragma once
// The window's prompter: message boxes with the caption "P_MSGTitle" and the information icon,
// Yes/No questions, the SO PIN dialog, focus by object name.

#include "manager/core/prompter.h"

class QWidget;

namespace halvesta::manager {

class text_source;

class message_prompter : public prompter {
public:
    message_prompter(QWidget* window, const text_source& texts);

    void inform(const QString& text) override;
    bool ask_yes_no(const QString& text) override;
    bool ask_so_pin(QString& pin) override;
    void focus(const QString& field) override;

private:
    QWidget* window_;
    const text_source& texts_;
};

}  // namespace halvesta::manager
