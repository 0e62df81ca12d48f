#include "device/rq_node_list.h"

#include <utility>

namespace halvesta::device {

int rq_node_list::append(std::unique_ptr<device_base> item) {
    int length = 1;
    std::unique_ptr<rq_node>* link = &head_;
    while (*link != nullptr) {
        link = &(*link)->next;
        ++length;
    }
    *link = std::make_unique<rq_node>(rq_node{nullptr, std::move(item)});
    return length;
}

bool rq_node_list::remove(const device_base* item) {
    return unlink(find(item));
}

// The node leaves the list before it (and its device) is destroyed.
bool rq_node_list::unlink(const rq_node* node) {
    if (node == nullptr) return false;
    for (std::unique_ptr<rq_node>* link = &head_; *link != nullptr; link = &(*link)->next) {
        if (link->get() != node) continue;
        std::unique_ptr<rq_node> gone = std::move(*link);
        *link = std::move(gone->next);
        return true;
    }
    return false;
}

// One node at a time, so a long list never destroys itself recursively.
void rq_node_list::clear() {
    while (head_ != nullptr) unlink(head_.get());
}

rq_node* rq_node_list::find(const device_base* item) const {
    for (rq_node* n = head_.get(); n != nullptr; n = n->next.get()) {
        if (n->item.get() == item) return n;
    }
    return nullptr;
}

int rq_node_list::size() const {
    int n = 0;
    for (const rq_node* p = head_.get(); p != nullptr; p = p->next.get()) ++n;
    return n;
}

}  // namespace halvesta::device
