/*
 * Keeps a token's object list in step with the objects stored on the token, and sends each write
 * to the manager of the object's class. Reading is lazy: load_for reads only the kinds a
 * template's class asks for and records each in a loaded flag. catch_up clears those flags when
 * the change counters in freshness_ show that another process touched a kind. Private token
 * objects stay listed only while a user login holds; leave_out_private and bring_in_private apply
 * this on each load. Every write passes through announced, which proves the login again and
 * brackets the write with the counters. Session objects are never written.
 */
#include "pkcs11/objects/token_objects.h"

#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/data_objects.h"
#include "pkcs11/objects/secret_objects.h"
#include "pkcs11/objects/store_device.h"
#include "pkcs11/sessions/relogin.h"

#include <cstring>
#include <vector>

namespace halvesta::pkcs11 {

// The three managers share the token. The list starts empty and every loaded flag starts false.
pkcs11_token_objects::pkcs11_token_objects(pkcs11_token& token)
    : token_(token),
      data_(std::make_unique<pkcs11_data_object_manager>(token)),
      secrets_(std::make_unique<pkcs11_secret_object_manager>(token)),
      containers_(std::make_unique<pkcs11_container_manager>(token)) {}

pkcs11_data_object_manager& pkcs11_token_objects::data() {
    return *data_;
}
pkcs11_secret_object_manager& pkcs11_token_objects::secrets() {
    return *secrets_;
}
pkcs11_container_manager& pkcs11_token_objects::containers() {
    return *containers_;
}

// Defined here, where the manager types are complete, because the unique_ptr members must be able
// to delete them.
pkcs11_token_objects::~pkcs11_token_objects() = default;

namespace {

// Which kinds a template asks for: its first CKA_CLASS entry decides.
struct kinds {
    // All three kinds default to true, so a template without CKA_CLASS asks for every kind.
    bool data = true, containers = true, secrets = true;
};

// Only the first CKA_CLASS entry counts. If that entry has the wrong width, or names a class
// outside the cases below, all three kinds are read. For example, CKO_PUBLIC_KEY reads containers
// only, and CKO_HW_FEATURE reads everything.
kinds kinds_for(std::span<const CK_ATTRIBUTE> tmpl) {
    for (const CK_ATTRIBUTE& a : tmpl) {
        if (a.type != CKA_CLASS) continue;
        if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return {};
        CK_OBJECT_CLASS cls = 0;
        std::memcpy(&cls, a.pValue, sizeof cls);
        switch (cls) {
            case CKO_DATA: return {true, false, false};
            case CKO_CERTIFICATE:
            case CKO_PUBLIC_KEY:
            case CKO_PRIVATE_KEY: return {false, true, false};
            case CKO_SECRET_KEY: return {false, false, true};
            default: return {};
        }
    }
    return {};
}

}  // namespace

// With nothing loaded and no device yet there is nothing that can be stale, so no connection is
// made. If the device cannot be reached, the flags stay as they are.
void pkcs11_token_objects::catch_up() {
    if (!data_loaded && !containers_loaded && !secrets_loaded && token_.device() == nullptr)
        return;
    device::device_base* device = nullptr;
    if (store_device(token_, device) != 0) return;
    const stale_kinds moved = freshness_.check(*device);
    if (moved.data) data_loaded = false;
    if (moved.secrets) secrets_loaded = false;
    // Read again in line with the records: stored keys and certificates that still stand for
    // their records keep their handles (running operations and the application's handles go
    // on), the others leave the list.
    if (moved.containers) containers_loaded = false;
}

// Order matters: the login is proven, then the counters are read before and after the write. When
// the device cannot be reached, the write still runs, but the counters are left untouched. A
// failed write does not update the counters.
template <class Write>
CK_RV pkcs11_token_objects::announced(Write write) {
    // This process's user login is proven again first when another process cleared the
    // token's state; a proof that failed ended the login the write was allowed under.
    if (!ensure_login(token_)) return CKR_USER_NOT_LOGGED_IN;
    device::device_base* device = nullptr;
    const bool connected = store_device(token_, device) == 0;
    if (connected) freshness_.before_write(*device);
    const CK_RV rv = write();
    if (rv == CKR_OK && connected) freshness_.after_write(*device);
    return rv;
}

// Instantiates announced with the std::function, so callers outside this file need not see the
// template.
CK_RV pkcs11_token_objects::write_announced(const std::function<CK_RV()>& write) {
    return announced(write);
}

// The kinds are taken from the template before catch_up runs. An adopted login counts as a user
// login. When a login appears on a list loaded without private objects (with_private_ false),
// bring_in_private marks data and secret keys unloaded and merges private container objects; the
// loads below then read those kinds again. Objects are read first and filtered afterwards, so
// objects just read by a caller who is not logged in are also left out.
void pkcs11_token_objects::load_for(std::span<const CK_ATTRIBUTE> tmpl) {
    const kinds k = kinds_for(tmpl);
    catch_up();
    const bool user = token_.login() == login_state::user || adopted_login_;
    if (user && !with_private_) bring_in_private();
    with_private_ = user;
    // The data and secret-key managers bring the list in line with the records: objects
    // already listed are not read twice.
    if (k.data && !data_loaded) {
        data_->load(list_);
        data_loaded = true;
    }
    if (k.containers && !containers_loaded) {
        containers_->load(list_);
        containers_loaded = true;
    }
    if (k.secrets && !secrets_loaded) {
        secrets_->load(list_);
        secrets_loaded = true;
    }
    if (!user) leave_out_private();
}

// Pointers are collected first so that the list is not altered while for_each walks it.
void pkcs11_token_objects::leave_out_private() {
    std::vector<const pkcs11_object*> hidden;
    list_.for_each([&](const pkcs11_object& o) {
        if (o.is_token() && o.is_private()) hidden.push_back(&o);
    });
    for (const pkcs11_object* o : hidden) list_.remove(o);
}

// Containers are read into a separate list, and only clones of their private objects join list_,
// so public objects keep their existing entries. A clone that comes back null is skipped. If
// containers were never loaded, the next load reads them whole anyway.
void pkcs11_token_objects::bring_in_private() {
    // The data and secret-key loaders add what the list lacks and keep the rest.
    data_loaded = secrets_loaded = false;
    if (!containers_loaded) return;
    // Containers are read whole: their private objects join the list, the public ones listed
    // already keep their handles.
    pkcs11_object_mgr read;
    containers_->load(read);
    read.for_each([&](const pkcs11_object& o) {
        if (!o.is_private()) return;
        if (std::unique_ptr<pkcs11_object> copy = o.clone()) list_.add(std::move(copy));
    });
}

// An empty template makes kinds_for ask for all three kinds.
void pkcs11_token_objects::reload() {
    reset();
    load_for({});
}

// Session objects, and classes outside the five below, return CKR_OK without any write to the
// token.
CK_RV pkcs11_token_objects::store(pkcs11_object& object, bool generated) {
    if (!object.is_token()) return CKR_OK;
    switch (object.object_class()) {
        case CKO_DATA: return announced([&] { return data_->store(object, generated); });
        case CKO_SECRET_KEY: return announced([&] { return secrets_->store(object, generated); });
        case CKO_CERTIFICATE:
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
            return announced([&] { return containers_->store(object, generated); });
        default: return CKR_OK;
    }
}

// The object is stored before it joins the list. On failure it stays owned by this function's
// parameter and is deleted on return. When given, added points at the entry inside the list.
CK_RV pkcs11_token_objects::add(std::unique_ptr<pkcs11_object> object, pkcs11_object** added) {
    if (CK_RV rv = store(*object, false); rv != CKR_OK) return rv;
    pkcs11_object& in_list = list_.add(std::move(object));
    if (added != nullptr) *added = &in_list;
    return CKR_OK;
}

// Identical to add except that the managers are told the token generated the object.
CK_RV pkcs11_token_objects::add_generated(std::unique_ptr<pkcs11_object> object,
                                          pkcs11_object** added) {
    if (CK_RV rv = store(*object, true); rv != CKR_OK) return rv;
    pkcs11_object& in_list = list_.add(std::move(object));
    if (added != nullptr) *added = &in_list;
    return CKR_OK;
}

// Session objects and classes without a manager are not written and report CKR_OK.
CK_RV pkcs11_token_objects::update(pkcs11_object& object) {
    if (!object.is_token()) return CKR_OK;
    switch (object.object_class()) {
        case CKO_DATA: return announced([&] { return data_->update(object); });
        case CKO_SECRET_KEY: return announced([&] { return secrets_->update(object); });
        case CKO_CERTIFICATE:
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY: return announced([&] { return containers_->update(object); });
        default: return CKR_OK;
    }
}

// The object leaves the list only when the token delete succeeds, or when nothing had to be
// deleted. On a failure it stays listed, and the failure is returned.
CK_RV pkcs11_token_objects::remove(pkcs11_object& object) {
    CK_RV rv = CKR_OK;
    if (object.is_token()) {
        switch (object.object_class()) {
            case CKO_DATA: rv = announced([&] { return data_->remove(object); }); break;
            case CKO_SECRET_KEY: rv = announced([&] { return secrets_->remove(object); }); break;
            case CKO_CERTIFICATE:
            case CKO_PUBLIC_KEY:
            case CKO_PRIVATE_KEY:
                rv = announced([&] { return containers_->remove(object); });
                break;
            default: break;
        }
    }
    if (rv == CKR_OK) list_.remove(&object);
    return rv;
}

// Secret keys and other classes fall to the default and return CKR_OK without reading. Only a
// CKR_USER_NOT_LOGGED_IN result is retried, once, and only after prove_login_again succeeds. The
// second result is returned as it is.
CK_RV pkcs11_token_objects::read_value(pkcs11_object& object) {
    if (!object.is_token()) return CKR_OK;
    const auto read = [&] {
        switch (object.object_class()) {
            case CKO_DATA: return data_->read_value(object);
            case CKO_CERTIFICATE:
            case CKO_PUBLIC_KEY:
            case CKO_PRIVATE_KEY: return containers_->read_value(object);
            default: return CKR_OK;
        }
    };
    // A private value another process's log out hid: this process's user login proven again.
    const CK_RV rv = read();
    if (rv != CKR_USER_NOT_LOGGED_IN || !prove_login_again(token_)) return rv;
    return read();
}

// If dropping the session's objects changed the list, data objects are marked unloaded so the next
// load reads them again. The changed mark is then cleared.
void pkcs11_token_objects::drop_session(CK_SESSION_HANDLE session) {
    list_.drop_session(session);
    if (list_.changed()) {
        data_loaded = false;
        list_.set_changed(false);
    }
}

// Clearing every loaded flag and both login marks makes the next load read each kind again, this
// time without private objects.
void pkcs11_token_objects::drop_private() {
    list_.drop_private();
    data_loaded = containers_loaded = secrets_loaded = false;
    with_private_ = adopted_login_ = false;
}

// Empties the list and forgets every kind, so the next load_for reads from the token afresh.
void pkcs11_token_objects::reset() {
    list_.clear();
    data_loaded = containers_loaded = secrets_loaded = false;
    with_private_ = adopted_login_ = false;
}

// Made on the first call and kept by the token; later calls return the same object.
pkcs11_token_objects& objects_of(pkcs11_token& token) {
    if (token.objects() == nullptr)
        token.set_objects(std::make_unique<pkcs11_token_objects>(token));
    return static_cast<pkcs11_token_objects&>(*token.objects());
}

}  // namespace halvesta::pkcs11
