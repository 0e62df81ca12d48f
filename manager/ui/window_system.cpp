// The system information page: its rows gathered, "More" and "Save".
#include <QDateTime>
#include <QUrl>

#include "manager/core/prompter.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"
#include "manager/ui/main_window.h"
#include "manager/ui/system_info.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

void main_window::set_module_name(const QString& name) {
    module_name_ = name;
}

QString main_window::module_name() const {
    // An unset name falls back to the trimmed "PKCS11Name" text.
    return module_name_.isEmpty() ? texts_.text(u"PKCS11Name").trimmed() : module_name_;
}

void main_window::fill_system_page(bool slowly) {
    const system_facts facts = probe_system(module_name(), texts_.text(u"CSP11Name").trimmed());
    QList<list_row> rows = system_rows(facts, texts_);
    // The device-state row reflects only whether any token is present.
    rows.push_back(device_state_row(tokens_.count() > 0, texts_));
    // Only the first token in the table contributes token rows, whatever token is selected.
    if (tokens_.count() > 0) rows += token_system_rows(api_, tokens_.at(0), texts_);
    if (slowly)
        pages_->system->show_rows_slowly(rows);
    else
        pages_->system->show_rows(rows);
}

// An empty path means the dialog was cancelled. A failed save is reported with "S_Save_No", and a
// successful one opens the saved file.
void main_window::save_system_info() {
    const QString path = choose_file_(QStringLiteral("SystemInfo.txt"));
    if (path.isEmpty()) return;
    // The name is qualified because this member function hides the free function of the same name.
    if (!halvesta::manager::save_system_info(path, pages_->system->rows(),
                                             QDateTime::currentDateTime())) {
        prompter_->inform(texts_.text(u"S_Save_No"));
        return;
    }
    open_file_(QUrl::fromLocalFile(path));
}

}  // namespace halvesta::manager
