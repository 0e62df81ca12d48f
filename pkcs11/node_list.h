#pragma once
// The list every manager of the module keeps its items in. It owns them: an item lives from
// append until it is removed or the list is cleared or destroyed. It keeps insertion order
// (append adds at the tail) and searches walk from the head. Pointers to items stay valid
// while the items are in the list.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace halvesta::pkcs11 {

template <class T>
class pkcs11_node_list {
public:
    pkcs11_node_list() = default;
    pkcs11_node_list(const pkcs11_node_list&) = delete;
    pkcs11_node_list& operator=(const pkcs11_node_list&) = delete;
    ~pkcs11_node_list() { clear(); }

    // Takes `item` in at the tail; returns it.
    T& append(std::unique_ptr<T> item) {
        items_.push_back(std::move(item));
        return *items_.back();
    }

    // Takes `item` out of the list and hands it back; nullptr when it is not in the list.
    std::unique_ptr<T> release(const T* item) {
        auto it = std::find_if(items_.begin(), items_.end(),
                               [item](const std::unique_ptr<T>& p) { return p.get() == item; });
        if (it == items_.end()) return nullptr;
        std::unique_ptr<T> out = std::move(*it);
        items_.erase(it);
        return out;
    }

    // Takes `item` out and destroys it (after the list is consistent again): false when it is
    // not in the list.
    bool remove(const T* item) { return release(item) != nullptr; }

    // First item for which `pred(item)` holds, walking from the head; nullptr if none.
    template <class Pred>
    T* find_if(Pred pred) const {
        for (const std::unique_ptr<T>& p : items_) {
            if (pred(*p)) return p.get();
        }
        return nullptr;
    }

    template <class Fn>
    void for_each(Fn fn) const {
        for (const std::unique_ptr<T>& p : items_) fn(*p);
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    T* front() const { return items_.empty() ? nullptr : items_.front().get(); }

    // Destroys every item, head first; each is out of the list before it is destroyed.
    void clear() {
        while (!items_.empty()) release(items_.front().get());
    }

private:
    std::vector<std::unique_ptr<T>> items_;
};

}  // namespace halvesta::pkcs11
