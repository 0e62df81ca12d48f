/*
 * Keeps the process's device list in step with the PC/SC readers. A listing runs on a context
 * taken from the device layer and keeps the readers whose name holds the filter and that have a
 * card. scan then marks each listed device present or gone and appends a device for each new name,
 * and remove_gone drops the gone ones. A child process gets a new manager instead of the inherited
 * one.
 */
#include "device/device_sc_manager.h"

#include "device/inherited_state.h"
#include "device/pcsc_context.h"
#include "platform/pcsc_api.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace halvesta::device {

using platform::pcsc;

namespace {

// The names of a reader multi-string, read within its length: a missing terminator ends the
// walk instead of running past the buffer.
std::vector<std::string_view> split_multi_string(const char* text, size_t length) {
    std::vector<std::string_view> names;
    size_t pos = 0;
    // For the bytes A, NUL, B, NUL, NUL with length 5, the walk yields A and B and stops at the
    // empty name at position 4.
    while (pos < length && text[pos] != '\0') {
        const void* end = std::memchr(text + pos, '\0', length - pos);
        if (end == nullptr) break;
        size_t n = static_cast<size_t>(static_cast<const char*>(end) - (text + pos));
        names.emplace_back(text + pos, n);
        pos += n + 1;
    }
    return names;
}

bool holds_filter(std::string_view name, const char* filter) {
    // A null filter takes every reader.
    return filter == nullptr || name.find(filter) != std::string_view::npos;
}

void copy_name(reader_entry& entry, std::string_view name) {
    // Longer names are cut to fit, leaving room for the terminator.
    size_t n = std::min(name.size(), entry.size() - 1);
    std::memcpy(entry.data(), name.data(), n);
    entry[n] = '\0';
}

bool same_name(const char* a, const reader_entry& b) {
    return std::strncmp(a, b.data(), b.size()) == 0;
}

// One listing on `context`; `rv` is the PC/SC result that ended it early, if any.
int list_on(SCARDCONTEXT context, const char* filter, reader_entries& out, LONG& rv) {
    std::array<char, reader_list_size> buffer{};
    DWORD length = buffer.size();
    rv = pcsc().list_readers(context, buffer.data(), &length);
    if (rv != SCARD_S_SUCCESS) return 0;

    std::vector<std::string> matching;
    for (std::string_view name :
         split_multi_string(buffer.data(), std::min<size_t>(length, buffer.size()))) {
        if (holds_filter(name, filter)) matching.emplace_back(name);
    }
    if (matching.empty()) return 0;

    // One look at every matching reader: keep those with a card in them.
    std::vector<SCARD_READERSTATE> states(matching.size());
    for (size_t i = 0; i < matching.size(); ++i) {
        states[i].szReader = matching[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // A zero time-out with unaware states returns the current state of each reader at once; a
    // time-out result still carries usable states and counts as success.
    rv = pcsc().get_status_change(context, 0, states.data(), static_cast<DWORD>(states.size()));
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return 0;
    rv = SCARD_S_SUCCESS;

    int taken = 0;
    // Only readers with a card present are kept, in listing order, and at most max_listed_readers
    // of them.
    for (size_t i = 0; i < states.size() && taken < max_listed_readers; ++i) {
        if ((states[i].dwEventState & SCARD_STATE_PRESENT) == 0) continue;
        copy_name(out[static_cast<size_t>(taken++)], matching[i]);
    }
    return taken;
}

}  // namespace

device_sc_manager::~device_sc_manager() {
    clear();
}

void device_sc_manager::clear() {
    list_.clear();
    matching_ = 0;
    release_kept_context();
}

// The listing runs on the device layer's kept context; a kept context that the service no
// longer knows is replaced once by a new one.
int device_sc_manager::list_readers(const char* filter, reader_entries& out) {
    // If a kept context is lost, it is thrown away and the listing runs once more on a new one. If
    // a fresh context is lost, the listing ends with no readers. Any other result, errors
    // included, returns the count after the context is given back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCARDCONTEXT context = 0;
        bool kept = false;
        if (take_context(&context, &kept) != SCARD_S_SUCCESS) return 0;
        LONG rv = SCARD_S_SUCCESS;
        const int taken = list_on(context, filter, out, rv);
        if (!context_lost(rv)) {
            give_back_context(context);
            return taken;
        }
        discard_context(context);
        if (!kept) return 0;
    }
    return 0;
}

int device_sc_manager::scan(int* gone, int* added, const char* filter) {
    reader_entries entries{};
    const int listed = list_readers(filter, entries);
    // list_on only returns 0 or a count, so listed is never negative here.
    const auto listed_entries = std::span(entries).first(static_cast<size_t>(listed));
    int gone_count = 0;
    int added_count = 0;
    for (rq_node* n = list_.head(); n != nullptr; n = n->next.get()) {
        bool found = false;
        for (const reader_entry& e : listed_entries) {
            // Every device of the list, adopted ones included, is set present or gone on each
            // scan.
            found = found || same_name(n->item->reader_name(), e);
        }
        n->item->set_presence(found ? presence_present : presence_gone);
        if (!found) ++gone_count;
    }
    for (const reader_entry& e : listed_entries) {
        // A listed name that already has a device is skipped, so each reader gets one device; a
        // new device starts marked new.
        if (find(e.data()) != nullptr) continue;
        auto device = std::make_unique<device_winscard>(e.data(), true);
        device->set_presence(presence_new);
        list_.append(std::move(device));
        ++added_count;
    }
    if (gone != nullptr) *gone = gone_count;
    if (added != nullptr) *added = added_count;
    return listed;
}

int device_sc_manager::refresh(const char* filter) {
    // The count stays in matching_ until the next refresh or clear.
    matching_ = scan(nullptr, nullptr, filter);
    return matching_;
}

device_base* device_sc_manager::device_at(int index) const {
    rq_node* n = list_.head();
    for (int i = 0; n != nullptr && i < index; ++i) n = n->next.get();
    // A negative index, or one past the end, gives null.
    return index < 0 || n == nullptr ? nullptr : n->item.get();
}

device_base* device_sc_manager::first(rq_node*& cursor) const {
    cursor = list_.head();
    return node_device(cursor);
}

device_base* device_sc_manager::next(rq_node*& cursor) const {
    // A null cursor restarts at the head, so calling next after the end starts over.
    if (cursor == nullptr) return first(cursor);
    cursor = cursor->next.get();
    return node_device(cursor);
}

device_base* device_sc_manager::node_device(const rq_node* node) const {
    return node == nullptr ? nullptr : node->item.get();
}

int device_sc_manager::remove_gone() {
    int removed = 0;
    rq_node* n = list_.head();
    while (n != nullptr) {
        // The next node is taken before remove unlinks this one.
        rq_node* next = n->next.get();
        if (n->item->presence() == presence_gone) {
            remove(n);
            ++removed;
        }
        n = next;
    }
    return removed;
}

device_base* device_sc_manager::adopt(const char* reader, SCARDCONTEXT context, SCARDHANDLE card) {
    // Unlike open, adopt does not look for a device of the same name, so each call appends a new
    // one.
    auto device = std::make_unique<device_winscard>(reader, false);
    device->adopt(context, card);
    device_base* adopted = device.get();
    list_.append(std::move(device));
    return adopted;
}

device_base* device_sc_manager::open(const char* reader) {
    // An existing device of that name is returned as it is, whatever its presence.
    if (rq_node* n = find(reader)) return n->item.get();
    auto device = std::make_unique<device_winscard>(reader, true);
    device_base* opened = device.get();
    list_.append(std::move(device));
    return opened;
}

int device_sc_manager::remove(const rq_node* node) {
    return list_.unlink(node) ? 0 : 1;
}

int device_sc_manager::forget(const char* reader) {
    // A name without a device is not an error; the result is 0 either way.
    if (rq_node* n = find(reader)) remove(n);
    return 0;
}

rq_node* device_sc_manager::find(const char* reader) const {
    if (reader == nullptr) return nullptr;
    // Names are kept cut to the device's name field, so compare within that length.
    for (rq_node* n = list_.head(); n != nullptr; n = n->next.get()) {
        if (std::strncmp(n->item->reader_name(), reader, reader_name_size - 1) == 0) return n;
    }
    return nullptr;
}

namespace {

constinit process_instance<device_sc_manager> manager_instance;

}  // namespace

device_sc_manager& device_manager() {
    return manager_instance.get();
}

// The parent's devices keep their handles; the child lists its readers afresh.
void forget_inherited_devices() {
    manager_instance.replace_in_child();
}

}  // namespace halvesta::device
