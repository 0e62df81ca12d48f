// The certificate page's buttons, forwarded to core's certificate actions for the selected node
// (enabled by core's rules after every change of selection and every rebuild), the busy cursor
// while the token works, and the certificate viewer. The import (AcInputCert) is wired
// elsewhere.
#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/core/cert_actions.h"
#include "manager/core/token_actions.h"
#include "manager/core/token_table.h"
#include "manager/ui/cert_viewer.h"
#include "manager/ui/main_window.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

namespace {

// Forwards to whatever prompter the window has when asked (tests give it theirs).
class window_messages : public prompter {
public:
    explicit window_messages(main_window& window) : window_(window) {}
    void inform(const QString& text) override { window_.messages().inform(text); }
    bool ask_yes_no(const QString& text) override { return window_.messages().ask_yes_no(text); }
    bool ask_so_pin(QString& pin) override { return window_.messages().ask_so_pin(pin); }
    void focus(const QString& field) override { window_.messages().focus(field); }

private:
    main_window& window_;
};

void busy_cursor(bool on) {
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

}  // namespace

void main_window::make_cert_actions() {
    cert_actions_.reset();
    if (actions_ == nullptr) return;
    if (!cert_prompter_) cert_prompter_ = std::make_unique<window_messages>(*this);
    cert_actions_ =
        std::make_unique<cert_actions>(api_, *cert_prompter_, texts_, tokens_, *actions_);
    cert_actions_->set_file_question(
        [this](const QString& suggested) { return choose_file_(suggested); });
    cert_actions_->set_busy(busy_cursor);
}

void main_window::wire_certs() {
    cert_page& page = *pages_->certs;
    auto bind = [this](QPushButton* button, auto action) {
        connect(button, &QPushButton::clicked, this, [this, button, action] {
            if (cert_actions_ == nullptr || !button->isEnabled()) return;
            apply(action(*cert_actions_, pages_->certs->selection()));
        });
    };
    using node = const cert_selection&;
    bind(page.AcOutput, [](cert_actions& a, node n) { return a.output(n); });
    bind(page.AcDelCert, [](cert_actions& a, node n) { return a.delete_certificate(n); });
    bind(page.AcDel, [](cert_actions& a, node n) { return a.delete_container(n); });
    bind(page.AcRegCert, [](cert_actions& a, node) { return a.register_token_certs(); });
    bind(page.AcUnRegCert, [](cert_actions& a, node) { return a.unregister_certs(); });
    bind(page.Acrefresh, [](cert_actions& a, node) { return a.refresh(); });
    // Without actions (the window alone) refresh still reads the tree again.
    connect(page.Acrefresh, &QPushButton::clicked, this, [this] {
        if (cert_actions_ == nullptr && tokens_.current() != nullptr)
            show_certificates(*tokens_.current());
    });
    connect(page.AcListCert, &QPushButton::clicked, this, [this] { show_certificate(); });
    connect(page.tvCert, &QTreeWidget::itemDoubleClicked, this, [this] { show_certificate(); });
    connect(page.tvCert, &QTreeWidget::currentItemChanged, this, [this] { update_cert_buttons(); });
}

void main_window::update_cert_buttons() {
    const token_record* token = tokens_.current();
    pages_->certs->apply_rules(token != nullptr && token->logged_in());
}

void main_window::show_certificate() {
    if (cert_actions_ == nullptr || !pages_->certs->AcListCert->isEnabled()) return;
    const std::optional<token_cert> cert = cert_actions_->certificate(pages_->certs->selection());
    if (!cert) return;
    auto* viewer = new cert_viewer(this, *cert, texts_);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->show();
}

}  // namespace halvesta::manager
