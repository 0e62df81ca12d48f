// The window's tree and what its nodes show: enumeration, the selection rule, the token
// information, the certificate page and the "LoadCert" message.
#include <QTabWidget>
#include <QTreeWidget>

#include "manager/core/prompter.h"
#include "manager/core/token_api.h"
#include "manager/lang/text_source.h"
#include "manager/ui/main_window.h"
#include "manager/ui/nav_tree.h"
#include "manager/ui/window_pages.h"

namespace halvesta::manager {

bool main_window::enumerate() {
    const bool found = enumerate_tokens(api_, tokens_);
    // The first failure is shown as "no token".
    if (!found) tokens_.clear();
    current_ = -1;
    build_tree(tv, tokens_, texts_);
    if (found) {
        tv->setCurrentItem(token_node(tv, 0));
    } else {
        pages_->info->set_rows({});
        RPC->setCurrentIndex(page_info);
    }
    emit enumerated(found);
    return found;
}

void main_window::select(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    if (tv->currentItem() == item) on_current_changed(item);
    else tv->setCurrentItem(item);
}

void main_window::on_current_changed(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    const int position = token_of(item);
    if (position >= 0) current_ = position;
    token_record* token = position >= 0 ? current_record() : nullptr;
    const int page = page_for(kind_of(item), token != nullptr && token->session == 2);
    switch (page) {
    case page_info: show_token_info(position); break;
    case page_login: pages_->login->set_token_label(token->label); break;
    case page_certs: show_certificates(*token); break;
    case page_system: fill_system_page(false); break;
    default: break;
    }
    if (page != page_none) RPC->setCurrentIndex(page);
}

void main_window::show_token_info(int position) {
    current_ = position;
    token_record* token = current_record();
    if (token == nullptr) return;
    read_token_info(api_, token->index, *token);
    pages_->info->set_rows(token_info_rows(api_, *token, texts_));
}

void main_window::show_certificates(token_record& token) {
    if (token.reload_certs) api_.token_reload_all_objects(token.index);
    token.reload_certs = false;
    pages_->certs->load(api_, token.index, texts_);
}

void main_window::log_out() {
    token_record* token = current_record();
    if (token == nullptr) return;
    api_.token_logout(token->index);
    token->session = 1;
    pages_->login->set_token_label(token->label);
    RPC->setCurrentIndex(page_login);
}

void main_window::load_cert_message() {
    token_record* token = current_record();
    if (token == nullptr) return;
    token->reload_certs = true;
    if (RPC->currentIndex() == page_certs) show_certificates(*token);
}

}  // namespace halvesta::manager
