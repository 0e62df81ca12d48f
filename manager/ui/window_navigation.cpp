// The window's tree and what its nodes show: the tokens of the table, the selection rule, the
// token information, the login and certificate pages, the format defaults and "LoadCert".
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>

#include "manager/core/disc_image_write.h"
#include "manager/core/format_settings.h"
#include "manager/core/init_config_file.h"
#include "manager/core/token_api.h"
#include "manager/core/token_table.h"
#include "manager/lang/text_source.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

// The tree is rebuilt even when enumeration fails, so a vanished token disappears from it.
bool main_window::enumerate() {
    const bool found = tokens_.enumerate(api_).ok;
    show_tokens();
    return found;
}

void main_window::show_tokens() {
    // The writer is told first, before the tree and the selection change.
    disc_writer_->tokens_changed();  // follows its token to its new index, or stops
    // The remembered node and any pending certificate reload belong to the tree before the
    // rebuild, so both are reset.
    previous_node_ = nullptr;
    reload_certs_for_ = -1;
    build_tree(tv, tokens_, texts_);
    if (QTreeWidgetItem* first = token_node(tv, 0)) {
        tv->setCurrentItem(first);
    } else {
        // With no tokens, an empty information page is shown.
        pages_->info->set_rows({});
        RPC->setCurrentIndex(page_info);
    }
    update_enabled();
}

void main_window::select(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    // setCurrentItem does nothing for an item that is already current, so the page is shown
    // directly, with the remembered previous node.
    if (tv->currentItem() == item)
        on_current_changed(item, previous_node_);
    else
        tv->setCurrentItem(item);
}

void main_window::on_current_changed(QTreeWidgetItem* item, QTreeWidgetItem* previous) {
    if (item == nullptr) return;
    // Re-selecting the same item keeps the earlier previous node instead of overwriting it with
    // itself.
    if (previous != nullptr && previous != item) previous_node_ = previous;
    // A negative position means the node is not under a token. The table's selection then stays as
    // it was, and no token is passed on.
    const int position = token_of(item);
    if (position >= 0) tokens_.select(position);
    token_record* token = position >= 0 ? tokens_.current() : nullptr;
    show_page(page_for(kind_of(item), token != nullptr && token->logged_in()), token);
}

void main_window::show_page(int page, token_record* token) {
    switch (page) {
        case page_info: show_token_info(); break;
        case page_login:
            if (token != nullptr) pages_->login->set_token_label(token->label);
            break;
        case page_certs:
            if (token != nullptr) show_certificates(*token);
            break;
        case page_system: fill_system_page(false); break;
        case page_format: load_format_defaults(); break;
        default: break;
    }
    // page_none leaves the shown page unchanged, but the buttons are still re-evaluated.
    if (page != page_none) RPC->setCurrentIndex(page);
    update_enabled();
}

void main_window::show_token_info() {
    token_record* token = tokens_.current();
    if (token == nullptr) return;
    // The record is read again from the token on every visit, so the rows are never stale.
    read_token_record(api_, token->index, *token);
    pages_->info->set_rows(token_info_list(api_, *token, texts_));
}

void main_window::show_certificates(token_record& token) {
    // The objects are reloaded only when a pending reload targets the current token. Any pending
    // mark is cleared either way. For example, after load_cert_message at position 2 with another
    // page shown, the next certificate view of token 2 reloads once.
    if (reload_certs_for_ == tokens_.current_position()) api_.token_reload_all_objects(token.index);
    reload_certs_for_ = -1;
    pages_->certs->load(api_, token.index, texts_);
    update_cert_buttons();
}

void main_window::load_format_defaults() {
    std::optional<init_config> config;
    if (format_defaults_ != nullptr) config = format_defaults_->read();
    const format_page values = format_page_defaults(config ? &*config : nullptr);
    // The PINs are wiped from the config as soon as the defaults have been copied out of it.
    if (config) config->wipe_pins();
    init_page& page = *pages_->format;
    page.edtInitLabel->setText(values.label);
    page.edtInitSOPin->setText(values.so_pin);
    page.edtInitUPin->setText(values.user_pin);
    page.seUPinTries->setValue(values.user_pin_tries);
    page.seSOPinTries->setValue(values.so_pin_tries);
}

void main_window::load_cert_message() {
    if (tokens_.current() == nullptr) return;
    reload_certs_for_ = tokens_.current_position();
    // If the certificate page is not showing, the reload waits for the next time it is shown.
    if (RPC->currentIndex() == page_certs) show_certificates(*tokens_.current());
}

}  // namespace halvesta::manager
