// The pages' buttons and the Enter key of their last fields, forwarded to core's actions with
// copies of the fields (the actions overwrite them when done); what the actions return is
// applied here: fields emptied, the challenge shown, a page or the previous node shown, the
// tree updated. Each button is enabled by core's rule over the fields' lengths.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>

#include "manager/core/action_rules.h"
#include "manager/core/disc_image_write.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

namespace {

int length(const QLineEdit* edit) {
    return static_cast<int>(edit->text().size());
}

format_page format_values(const init_page& page) {
    format_page values;
    values.label = page.edtInitLabel->text();
    values.issuer = page.edtInitIssuer->text();
    values.so_pin = page.edtInitSOPin->text();
    values.user_pin = page.edtInitUPin->text();
    values.so_pin_min = page.seSOPinMin->value();
    values.so_pin_max = page.seSOPinMax->value();
    values.user_pin_min = page.seUPinMin->value();
    values.user_pin_max = page.seUPinMax->value();
    values.user_pin_tries = page.seUPinTries->value();
    values.so_pin_tries = page.seSOPinTries->value();
    values.disable_cd = page.cbDisableCD->isChecked();
    return values;
}

}  // namespace

// Runs once per window. Each button and its optional Enter field share one runner, so a click and
// an Enter press behave the same.
void main_window::wire_actions() {
    window_pages& p = *pages_;
    // Runs `action` when `button` is clicked or Enter is pressed in `enter` (may be null).
    auto bind = [this](QPushButton* button, QLineEdit* enter, auto action) {
        auto run = [this, button, action] {
            // Enter can arrive while the button is disabled, so this check keeps the enable rule
            // in force for both paths; without actions nothing runs.
            if (actions_ == nullptr || !button->isEnabled()) return;
            apply(action(*actions_));
        };
        connect(button, &QPushButton::clicked, this, run);
        if (enter != nullptr) connect(enter, &QLineEdit::returnPressed, this, run);
    };
    bind(p.login->AcLogin, p.login->edtUPIN, [&p](token_actions& a) {
        QString pin = p.login->edtUPIN->text();
        return a.login(pin);
    });
    bind(p.login->AcCancel, nullptr, [](token_actions& a) { return a.cancel(); });
    bind(p.certs->Aclogout, nullptr, [](token_actions& a) { return a.logout(); });
    bind(p.user_pin->AcSetUserPIN, p.user_pin->edtNewUPin2, [&p](token_actions& a) {
        QString old_pin = p.user_pin->edtOldUPin->text();
        QString new1 = p.user_pin->edtNewUPin1->text();
        QString new2 = p.user_pin->edtNewUPin2->text();
        return a.set_user_pin(old_pin, new1, new2);
    });
    bind(p.label->AcSetKeyName, nullptr,
         [&p](token_actions& a) { return a.set_key_name(p.label->edtKeyName->text()); });
    bind(p.so_pin->AcSetSOPIN, p.so_pin->edtNewSOPin2, [&p](token_actions& a) {
        QString old_pin = p.so_pin->edtOldSOPin->text();
        QString new1 = p.so_pin->edtNewSOPin1->text();
        QString new2 = p.so_pin->edtNewSOPin2->text();
        return a.set_so_pin(old_pin, new1, new2);
    });
    bind(p.unlock->AcUnlock, p.unlock->edtUnlockUPin2, [&p](token_actions& a) {
        QString so_pin = p.unlock->edtUnlockSOPin->text();
        QString new1 = p.unlock->edtUnlockUPin1->text();
        QString new2 = p.unlock->edtUnlockUPin2->text();
        return a.unlock(so_pin, new1, new2);
    });
    bind(p.remote->AcRequest, nullptr, [](token_actions& a) { return a.request(); });
    bind(p.remote->AcRemoteUnlock, nullptr, [&p](token_actions& a) {
        QString new1 = p.remote->edtRemoteUPin1->text();
        QString new2 = p.remote->edtRemoteUPin2->text();
        QString response = p.remote->edtResponse->text();
        return a.remote_unlock(new1, new2, response);
    });
    // The whole initialisation page is copied at the moment of the click, so edits made afterwards
    // do not reach the action.
    bind(p.format->AcInit, nullptr, [&p](token_actions& a) {
        format_page values = format_values(*p.format);
        return a.format(values);
    });
    // Without actions (the window alone) the cancel button still empties the field.
    connect(p.login->AcCancel, &QPushButton::clicked, this, [this] {
        if (actions_ == nullptr) pages_->login->edtUPIN->clear();
    });
    // Any text change in any line edit of the window recomputes every button, including those on
    // pages that are not shown.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        connect(edit, &QLineEdit::textChanged, this, [this] { update_enabled(); });
}

void main_window::update_enabled() {
    const window_pages& p = *pages_;
    // No token may be selected, so this can be null; only the login, unlock and disc rules receive
    // it.
    const token_record* token = tokens_.current();
    p.login->AcLogin->setEnabled(login_enabled(token, length(p.login->edtUPIN)));
    // For both the user PIN and the SO PIN buttons, only the length of the second new-PIN field
    // decides.
    p.user_pin->AcSetUserPIN->setEnabled(set_user_pin_enabled(length(p.user_pin->edtNewUPin2)));
    p.label->AcSetKeyName->setEnabled(set_key_name_enabled(length(p.label->edtKeyName)));
    p.so_pin->AcSetSOPIN->setEnabled(set_so_pin_enabled(length(p.so_pin->edtNewSOPin2)));
    p.unlock->AcUnlock->setEnabled(unlock_enabled(token, length(p.unlock->edtUnlockSOPin),
                                                  length(p.unlock->edtUnlockUPin1),
                                                  length(p.unlock->edtUnlockUPin2)));
    p.remote->AcRemoteUnlock->setEnabled(
        remote_unlock_enabled(length(p.remote->edtRemoteUPin1), length(p.remote->edtRemoteUPin2)));
    // The initialise button depends only on the label's length; its PIN fields are not consulted
    // here.
    p.format->AcInit->setEnabled(init_enabled(length(p.format->edtInitLabel)));
    update_cert_buttons();
    // The disc image button stays disabled while a write is running, whatever the fields hold.
    p.disc_image->AcDownISO->setEnabled(!disc_writer_->busy() &&
                                        down_iso_enabled(token, length(p.disc_image->edtISOUPin),
                                                         length(p.disc_image->edtISOPath)));
}

void main_window::apply(const action_outcome& outcome) {
    // Fields are looked up by object name anywhere in the window, and a name with no matching
    // field is skipped.
    for (const QString& field : outcome.clear_fields)
        if (auto* edit = findChild<QLineEdit*>(field)) edit->clear();
    if (!outcome.challenge.isEmpty()) pages_->remote->edtChallenge->setText(outcome.challenge);
    // This case returns right after redrawing the tokens, so the later steps, update_enabled
    // included, are not run here.
    if (outcome.tree_changed && outcome.show_page == page_info) {
        show_tokens();  // the table was enumerated again
        return;
    }
    token_record* token = tokens_.current();
    if (outcome.tree_changed && token != nullptr) {
        // Otherwise only the current node is renamed, to the trimmed label or to the serial when
        // the label is blank; for example, label "  " with serial "123" gives "123".
        if (QTreeWidgetItem* node = token_node(tv, tokens_.current_position()))
            node->setText(
                0, token->label.trimmed().isEmpty() ? token->serial : token->label.trimmed());
    }
    // Going back to the previous node comes before any page and returns without update_enabled.
    if (outcome.select_previous_node && previous_node_ != nullptr) {
        select(previous_node_);
        return;
    }
    // A requested page takes precedence over a certificate reload, and the reload needs a current
    // token.
    if (outcome.show_page != page_none)
        show_page(outcome.show_page, token);
    else if (outcome.reload_certificates && token != nullptr)
        show_certificates(*token);
    // Runs last, so the buttons match the emptied fields and the page now shown.
    update_enabled();
}

}  // namespace halvesta::manager
