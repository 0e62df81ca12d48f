#pragma once
// `AcInputCert`: the import dialog with the selected node's container preselected, the import's
// checks, the library calls on core's worker (import_runner) with the progress bar `PBCert`
// moving and the page's actions disabled meanwhile (the window stays responsive: no waiting loop,
// and the action cannot start again), then the objects reloaded, the tree rebuilt through the
// window's own call, the token's certificates registered once, and a failure's message.

#include <functional>

#include <QObject>

#include "manager/core/cert_import_run.h"
#include "manager/ui/import_dialog.h"

class QWidget;

namespace halvesta::manager {

class cert_page;
class prompter;
class text_source;
class token_table;

class cert_import_flow : public QObject {
    Q_OBJECT
public:
    // Runs the dialog; true when it was accepted. The default shows it modally.
    using dialog_runner = std::function<bool(import_dialog&)>;

    cert_import_flow(token_api& api, const text_source& texts, token_table& tokens, cert_page& page,
                     QWidget* window, std::function<prompter&()> messages,
                     std::function<void()> rebuild_tree);

    // Seams for tests.
    void set_dialog_runner(dialog_runner runner) { run_dialog_ = std::move(runner); }
    void set_file_chooser(import_dialog::file_chooser chooser) { chooser_ = std::move(chooser); }

    bool busy() const { return runner_.busy(); }
    // The import (what `AcInputCert` does).
    void start();
    // Closes the import dialog when it is open (the token is gone: the device controller's
    // close_import_dialog), as its cancel button would.
    void close_dialog();

signals:
    // The import ended (after the tree was rebuilt and any message shown): 0 when every
    // certificate went in, else the code of the call that failed (or of a refusal, -1).
    void finished(int code);

private:
    void ended(int code, int done);
    void set_page_busy(bool busy);

    token_api& api_;
    const text_source& texts_;
    token_table& tokens_;
    cert_page& page_;
    QWidget* window_;
    std::function<prompter&()> messages_;
    std::function<void()> rebuild_tree_;
    dialog_runner run_dialog_;
    import_dialog::file_chooser chooser_;
    import_runner runner_;
    int index_ = -1;
    cert_file_kind kind_ = cert_file_kind::pkcs12;
    QList<QWidget*> disabled_;
    import_dialog* dialog_ = nullptr;  // while open
};

}  // namespace halvesta::manager
