#pragma once
// A singly linked list that keeps insertion order, appends at the tail and does not own its
// items: deleting a node leaves its item alone.

namespace halvesta::device {

class device_base;

struct rq_node {
    rq_node* next = nullptr;
    device_base* item = nullptr;
};

class rq_node_list {
public:
    rq_node_list() = default;
    ~rq_node_list();  // deletes the nodes only
    rq_node_list(const rq_node_list&) = delete;
    rq_node_list& operator=(const rq_node_list&) = delete;

    // Appends at the tail; returns the new length (1 for the first node).
    int append(device_base* item);
    // Unlinks and deletes the first node holding `item`; false if there is none.
    bool remove(const device_base* item);
    // Unlinks and deletes `node`; false for a node not in the list.
    bool unlink(const rq_node* node);

    rq_node* head() const { return head_; }
    rq_node* find(const device_base* item) const;
    int size() const;

private:
    rq_node* head_ = nullptr;
};

}  // namespace halvesta::device
