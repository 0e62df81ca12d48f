#pragma once
// The singly linked list every manager of the module keeps its items in. It keeps insertion
// order (append walks to the tail), searches walk from the head, and it never owns its items:
// removing a node or destroying the list frees nodes only; the manager deletes the items.

#include <cstddef>

namespace halvesta::pkcs11 {

template <class T>
struct pkcs11_node {
    pkcs11_node* next = nullptr;
    T* item = nullptr;
};

template <class T>
class pkcs11_node_list {
public:
    pkcs11_node_list() = default;
    pkcs11_node_list(const pkcs11_node_list&) = delete;
    pkcs11_node_list& operator=(const pkcs11_node_list&) = delete;
    virtual ~pkcs11_node_list() { clear(); }

    // Links `item` at the tail; returns the new length (1 for the first node).
    std::size_t append(T* item) {
        auto* node = new pkcs11_node<T>{nullptr, item};
        std::size_t length = 1;
        if (head_ == nullptr) {
            head_ = node;
            return length;
        }
        pkcs11_node<T>* last = head_;
        for (++length; last->next != nullptr; ++length) last = last->next;
        last->next = node;
        return length;
    }

    // Unlinks the first node holding `item`: 0 when found, 1 when not.
    int remove(const T* item) {
        for (pkcs11_node<T>** link = &head_; *link != nullptr; link = &(*link)->next) {
            if ((*link)->item != item) continue;
            pkcs11_node<T>* node = *link;
            *link = node->next;
            delete node;
            return 0;
        }
        return 1;
    }

    // First item for which `pred(item)` holds, walking from the head; nullptr if none.
    template <class Pred>
    T* find_if(Pred pred) const {
        for (const pkcs11_node<T>* n = head_; n != nullptr; n = n->next) {
            if (pred(*n->item)) return n->item;
        }
        return nullptr;
    }

    template <class Fn>
    void for_each(Fn fn) const {
        for (const pkcs11_node<T>* n = head_; n != nullptr; n = n->next) fn(*n->item);
    }

    std::size_t size() const {
        std::size_t length = 0;
        for (const pkcs11_node<T>* n = head_; n != nullptr; n = n->next) ++length;
        return length;
    }

    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_ != nullptr ? head_->item : nullptr; }

    // Frees every node (not the items).
    void clear() {
        while (head_ != nullptr) {
            pkcs11_node<T>* node = head_;
            head_ = node->next;
            delete node;
        }
    }

private:
    pkcs11_node<T>* head_ = nullptr;
};

}  // namespace halvesta::pkcs11
