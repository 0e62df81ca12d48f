#include "pkcs11/slots/token_mgr.h"

#include "pkcs11/device_result.h"
#include "pkcs11/slots/device_port.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvesta::pkcs11 {

pkcs11_token_mgr::pkcs11_token_mgr() {
    clear_events();
}

pkcs11_token_mgr::~pkcs11_token_mgr() {
    close_all();
}

pkcs11_token* pkcs11_token_mgr::find_by_slot(CK_SLOT_ID id) const {
    return tokens_.find_if([id](const pkcs11_token& t) { return t.has_slot(id); });
}

pkcs11_token* pkcs11_token_mgr::find_by_reader(std::string_view reader_name) const {
    return tokens_.find_if(
        [reader_name](const pkcs11_token& t) { return t.reader_name() == reader_name; });
}

CK_RV pkcs11_token_mgr::token_in_slot(CK_SLOT_ID id, pkcs11_token*& out) const {
    out = find_by_slot(id);
    if (out != nullptr) return CKR_OK;
    return id < fixed_slot_count ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

// 0 when free, else the smallest positive id that no token has.
int32_t pkcs11_token_mgr::lowest_free_slot() const {
    for (int32_t id = 0;; ++id) {
        if (find_by_slot(static_cast<CK_SLOT_ID>(id)) == nullptr) return id;
    }
}

// Tokens are identified by reader name. A known token that no longer answers was unplugged
// and plugged in again: it is replaced by a fresh one.
pkcs11_token* pkcs11_token_mgr::find_or_add(std::string_view reader_name) {
    if (pkcs11_token* known = find_by_reader(reader_name)) {
        if (known->is_present()) return known;
        remove(known);
    }
    auto token = std::make_unique<pkcs11_token>(reader_name);
    token->connect();
    const uint32_t recognised = token->recognise();
    if (recognised != 0) return nullptr;
    token->set_slot_id(lowest_free_slot());
    return &tokens_.append(std::move(token));
}

uint32_t pkcs11_token_mgr::refresh(device_port& port) {
    std::vector<std::string> names;
    if (uint32_t rc = port.enum_readers(names); rc != 0) return rc;
    for (const std::string& name : names) find_or_add(name);
    clear_events();
    return 0;
}

void pkcs11_token_mgr::remove(pkcs11_token* token) {
    token->close();
    tokens_.remove(token);
}

uint32_t pkcs11_token_mgr::hot_plug_update(device_port& port) {
    std::vector<std::string> names;
    if (uint32_t rc = port.enum_readers(names); rc != 0) return rc;

    auto listed = [&names](const pkcs11_token& t) {
        return std::find(names.begin(), names.end(), t.reader_name()) != names.end();
    };
    // Removal pass: restart from the head after each removal, as the list changed under us.
    while (pkcs11_token* gone =
               tokens_.find_if([&](const pkcs11_token& t) { return !listed(t); })) {
        push_event(gone->slot_id());
        remove(gone);
    }
    // Addition pass. A card that is not ours (or cannot be reached) is skipped, so it cannot
    // hide the tokens in the readers after it.
    for (const std::string& name : names) {
        if (find_by_reader(name) != nullptr) continue;
        if (pkcs11_token* added = find_or_add(name)) push_event(added->slot_id());
    }
    return 0;
}

void pkcs11_token_mgr::push_event(int32_t slot_id) {
    for (int32_t& entry : events_) {
        if (entry == no_event || entry == slot_id) {
            entry = slot_id;
            return;
        }
    }
    // All entries hold other slots: the event is dropped.
}

int32_t pkcs11_token_mgr::take_event() {
    for (int32_t& entry : events_) {
        if (entry == no_event) continue;
        return std::exchange(entry, no_event);
    }
    return no_event;
}

void pkcs11_token_mgr::clear_events() {
    events_.fill(no_event);
}

void pkcs11_token_mgr::close_all() {
    while (pkcs11_token* token = tokens_.front()) remove(token);
}

}  // namespace halvesta::pkcs11
