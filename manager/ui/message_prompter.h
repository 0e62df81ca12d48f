#pragma once
// The window's prompter: message boxes with the caption "P_MSGTitle" and the information icon,
// Yes/No questions, the SO PIN dialog, focus by object name.

#include <functional>
#include <utility>

#include "manager/core/prompter.h"

class QWidget;

namespace halvesta::manager {

class text_source;

class message_prompter : public prompter {
public:
    message_prompter(QWidget* window, const text_source& texts);

    void inform(const QString& text) override;
    void inform_with_caption(const QString& caption, const QString& text) override;
    bool ask_yes_no(const QString& text) override;
    bool ask_so_pin(QString& pin) override;
    void focus(const QString& field) override;

private:
    QWidget* window_;
    const text_source& texts_;
};

// Forwards every call to the prompter `target` gives at that moment (the window's, which tests
// replace after the window is made).
class forwarding_prompter : public prompter {
public:
    explicit forwarding_prompter(std::function<prompter&()> target) : target_(std::move(target)) {}
    void inform(const QString& text) override { target_().inform(text); }
    void inform_with_caption(const QString& caption, const QString& text) override {
        target_().inform_with_caption(caption, text);
    }
    bool ask_yes_no(const QString& text) override { return target_().ask_yes_no(text); }
    bool ask_so_pin(QString& pin) override { return target_().ask_so_pin(pin); }
    void focus(const QString& field) override { target_().focus(field); }

private:
    std::function<prompter&()> target_;
};

}  // namespace halvesta::manager
