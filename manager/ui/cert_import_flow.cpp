/*
 * Runs one certificate import from the AcInputCert button. start shows the modal dialog, checks
 * the token again, plans the steps and hands them to import_runner. The runner's progress signal
 * drives PBCert, and its finished signal lands in ended, which restores the page, reloads and
 * registers on success, and reports a failure. busy() is the runner's own state, so a click during
 * a run does nothing.
 */
#include "manager/ui/cert_import_flow.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/core/prompter.h"
#include "manager/core/token_certs.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"
#include "manager/ui/pages/cert_page.h"

namespace halvesta::manager {

cert_import_flow::cert_import_flow(token_api& api, const text_source& texts, token_table& tokens,
                                   cert_page& page, QWidget* window,
                                   std::function<prompter&()> messages,
                                   std::function<void()> rebuild_tree)
    : QObject(window),
      api_(api),
      texts_(texts),
      tokens_(tokens),
      page_(page),
      window_(window),
      messages_(std::move(messages)),
      rebuild_tree_(std::move(rebuild_tree)),
      run_dialog_([](import_dialog& dialog) { return dialog.exec() == QDialog::Accepted; }),
      runner_(api) {
    connect(page_.AcInputCert, &QPushButton::clicked, this, [this] { start(); });
    connect(&runner_, &import_runner::progress, page_.PBCert, &QProgressBar::setValue);
    connect(&runner_, &import_runner::finished, this,
            [this](int code, int, int done) { ended(code, done); });
}

void cert_import_flow::start() {
    if (busy()) return;
    const token_record* token = tokens_.current();
    if (token == nullptr || !token->logged_in()) return;
    // Kept so the check after the dialog and ended both refer to the token the import began on.
    index_ = token->index;
    const QStringList names = container_names(api_, index_);
    import_request request;
    {
        // The dialog lives only in this block. dialog_ points at it while it runs, so close_dialog
        // can reject it, and is cleared before the dialog is destroyed.
        import_dialog dialog(window_, api_, texts_, messages_(), names, page_.selected_container(),
                             chooser_);
        dialog_ = &dialog;
        const bool accepted = run_dialog_(dialog);
        dialog_ = nullptr;
        if (!accepted) return;
        request = dialog.request();
    }
    // The token may have gone, or another been chosen, while the dialog was open.
    token = tokens_.current();
    if (token == nullptr || token->index != index_ || !token->logged_in()) return;
    kind_ = request.kind;
    const import_plan plan = plan_import(api_, index_, names, request, texts_);
    if (!plan.refusal.isEmpty()) {
        messages_().inform(plan.refusal);
        // A refusal reports -1 without touching the page, which was never disabled.
        emit finished(-1);
        return;
    }
    set_page_busy(true);
    runner_.start(index_, plan.steps, request.kind);
}

void cert_import_flow::close_dialog() {
    if (dialog_ != nullptr) dialog_->reject();
}

void cert_import_flow::set_page_busy(bool busy) {
    if (busy) {
        // Only widgets enabled at this moment are recorded. Only they are re-enabled afterwards,
        // so any that were already disabled stay so.
        disabled_.clear();
        for (QPushButton* button : page_.findChildren<QPushButton*>())
            if (button->isEnabled()) disabled_ << button;
        if (page_.tvCert->isEnabled()) disabled_ << page_.tvCert;
        for (QWidget* w : disabled_) w->setEnabled(false);
        page_.PBCert->setRange(0, import_runner::maximum);
        page_.PBCert->setValue(0);
        page_.PBCert->setVisible(true);
        return;
    }
    for (QWidget* w : disabled_) w->setEnabled(true);
    disabled_.clear();
    page_.PBCert->setVisible(false);
}

void cert_import_flow::ended(int code, int done) {
    // done is the count of certificates that went in. At 0 nothing is reloaded or registered.
    if (done > 0) api_.token_reload_all_objects(index_);
    set_page_busy(false);
    if (rebuild_tree_) rebuild_tree_();
    // Without a provider name the certificates would be registered under no prefix at all.
    const QByteArray provider = texts_.text(u"PROVIDER_NAME").trimmed().toUtf8();
    if (done > 0 && !provider.isEmpty()) register_certificates(api_, index_, provider);
    // The failure message follows the rebuild, so it appears over the updated tree.
    if (code != HMGR_OK) messages_().inform(import_failure_message(texts_, kind_, code));
    emit finished(code);
}

}  // namespace halvesta::manager
