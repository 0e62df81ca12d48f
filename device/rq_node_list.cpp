#include "device/rq_node_list.h"

namespace halvesta::device {

rq_node_list::~rq_node_list() {
    while (head_ != nullptr) {
        rq_node* next = head_->next;
        delete head_;
        head_ = next;
    }
}

int rq_node_list::append(device_base* item) {
    auto* node = new rq_node{nullptr, item};
    int length = 1;
    rq_node** link = &head_;
    while (*link != nullptr) {
        link = &(*link)->next;
        ++length;
    }
    *link = node;
    return length;
}

bool rq_node_list::remove(const device_base* item) {
    return unlink(find(item));
}

bool rq_node_list::unlink(const rq_node* node) {
    if (node == nullptr) return false;
    for (rq_node** link = &head_; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            delete node;
            return true;
        }
    }
    return false;
}

rq_node* rq_node_list::find(const device_base* item) const {
    for (rq_node* n = head_; n != nullptr; n = n->next) {
        if (n->item == item) return n;
    }
    return nullptr;
}

int rq_node_list::size() const {
    int n = 0;
    for (rq_node* p = head_; p != nullptr; p = p->next) ++n;
    return n;
}

}  // namespace halvesta::device
