#pragma once
// The device list: a singly linked list that keeps insertion order, appends at the tail and
// owns its devices. Removing a node destroys its device; so does destroying the list.

#include "device/device_base.h"

#include <memory>

namespace halvesta::device {

struct rq_node {
    std::unique_ptr<rq_node> next;
    std::unique_ptr<device_base> item;
};

class rq_node_list {
public:
    rq_node_list() = default;
    ~rq_node_list() { clear(); }
    rq_node_list(const rq_node_list&) = delete;
    rq_node_list& operator=(const rq_node_list&) = delete;

    // Takes `item` in at the tail; returns the new length (1 for the first node).
    int append(std::unique_ptr<device_base> item);
    // Unlinks the first node holding `item` and destroys it with its device; false if none.
    bool remove(const device_base* item);
    // Unlinks `node` and destroys it with its device; false for a node not in the list.
    bool unlink(const rq_node* node);
    // Destroys every node and device, head first.
    void clear();

    rq_node* head() const { return head_.get(); }
    rq_node* find(const device_base* item) const;
    int size() const;

private:
    std::unique_ptr<rq_node> head_;
};

}  // namespace halvesta::device
