/*
 * Keeps a token's objects in a node list in the order they were added, found by handle and walked
 * in order; session close and logout remove objects in bulk through a predicate.
 */
#include "pkcs11/objects/object_mgr.h"

#include <vector>

namespace halvesta::pkcs11 {

pkcs11_object& pkcs11_object_mgr::add(std::unique_ptr<pkcs11_object> object) {
    return objects_.append(std::move(object));
}

pkcs11_object* pkcs11_object_mgr::find(CK_OBJECT_HANDLE handle) const {
    return objects_.find_if([handle](const pkcs11_object& o) { return o.handle() == handle; });
}

template <class Pred>
void pkcs11_object_mgr::remove_if(Pred pred) {
    // Matches are only collected during the walk and removed after it, because the list may not
    // change while for_each visits it.
    std::vector<const pkcs11_object*> doomed;
    objects_.for_each([&](const pkcs11_object& o) {
        if (pred(o)) doomed.push_back(&o);
    });
    for (const pkcs11_object* o : doomed) objects_.remove(o);
}

void pkcs11_object_mgr::drop_session(CK_SESSION_HANDLE session) {
    const std::size_t before = objects_.size();
    // Token objects outlive the session they were made through: callers keep using their
    // handles (NSS generates a key pair in a session of its own, closes it, then signs).
    remove_if(
        [session](const pkcs11_object& o) { return o.creator() == session && !o.is_token(); });
    // The flag is set only when the count dropped, and nothing here clears it again.
    if (objects_.size() != before) changed_ = true;
}

void pkcs11_object_mgr::drop_private() {
    remove_if([](const pkcs11_object& o) {
        const CK_OBJECT_CLASS c = o.object_class();
        return (c == CKO_DATA || c == CKO_SECRET_KEY) && o.is_private();
    });
    // This second pass takes every certificate and key, public ones too.
    remove_if([](const pkcs11_object& o) {
        const CK_OBJECT_CLASS c = o.object_class();
        return c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
    });
}

pkcs11_object* pkcs11_object_mgr::next_after(const pkcs11_object* object) const {
    if (object == nullptr) return objects_.front();
    bool found = false;
    pkcs11_object* next = nullptr;
    objects_.for_each([&](const pkcs11_object& o) {
        // The walk still visits every remaining object; once the successor is known each visit
        // returns at once.
        if (next != nullptr) return;
        // This test comes before the match test so that `object` is not taken as its own
        // successor; when `object` is not listed the result stays nullptr.
        if (found) next = const_cast<pkcs11_object*>(&o);
        if (&o == object) found = true;
    });
    return next;
}

}  // namespace halvesta::pkcs11
