#pragma once
// A token's objects in memory, in the order they were added. The list owns them.

#include "pkcs11/cryptoki.h"
#include "pkcs11/node_list.h"
#include "pkcs11/objects/object.h"

#include <memory>

namespace halvesta::pkcs11 {

class pkcs11_object_mgr {
public:
    pkcs11_object_mgr() = default;
    pkcs11_object_mgr(const pkcs11_object_mgr&) = delete;
    pkcs11_object_mgr& operator=(const pkcs11_object_mgr&) = delete;
    virtual ~pkcs11_object_mgr() = default;

    pkcs11_object& add(std::unique_ptr<pkcs11_object> object);
    // Takes the object out of the list and deletes it; false when it is not in the list.
    bool remove(const pkcs11_object* object) { return objects_.remove(object); }
    pkcs11_object* find(CK_OBJECT_HANDLE handle) const;

    // Deletes every session object created through the session (token objects stay); sets the
    // changed flag when one went.
    void drop_session(CK_SESSION_HANDLE session);
    // Log out: private data objects and secret keys, then every certificate and key.
    void drop_private();
    void clear() { objects_.clear(); }

    // True once the close of a session removed objects; reading clears nothing.
    bool changed() const { return changed_; }
    void set_changed(bool changed) { changed_ = changed; }

    // Walks the list in order; the visitor may not add or remove objects.
    template <class Fn>
    void for_each(Fn fn) const {
        objects_.for_each(fn);
    }
    // The object after `object` in the list (the first one for nullptr); nullptr at the end.
    pkcs11_object* next_after(const pkcs11_object* object) const;
    std::size_t size() const { return objects_.size(); }

private:
    template <class Pred>
    void remove_if(Pred pred);

    pkcs11_node_list<pkcs11_object> objects_;
    bool changed_ = false;
};

}  // namespace halvesta::pkcs11
