#pragma once
// What a token keeps of its objects: the object list, which stored kinds have been read into
// it, and the managers of the stored objects (data objects, secret keys, containers). The
// operations here decide what is read from and written to the token for each class.

#include "pkcs11/cryptoki.h"
#include "pkcs11/objects/freshness.h"
#include "pkcs11/objects/object_mgr.h"
#include "pkcs11/slots/token.h"

#include <functional>
#include <memory>
#include <span>

namespace halvesta::pkcs11 {

class pkcs11_data_object_manager;
class pkcs11_secret_object_manager;
class pkcs11_container_manager;

class pkcs11_token_objects final : public pkcs11_token_objects_base {
public:
    explicit pkcs11_token_objects(pkcs11_token& token);
    ~pkcs11_token_objects() override;

    pkcs11_token& token() const { return token_; }
    pkcs11_object_mgr& list() { return list_; }
    const pkcs11_object_mgr& list() const { return list_; }

    // Reads the kinds a template asks for (its first CKA_CLASS; all three for any other class
    // or none) unless already loaded. Private token objects are read only while this
    // application is logged in as the user; its login brings them in at the next load. Failures are not reported: the kind counts as loaded.
    // First the token's change counters are read: a kind another process changed since they
    // were last seen is read again (listed objects that still stand for their records keep
    // their handles).
    void load_for(std::span<const CK_ATTRIBUTE> tmpl);
    // This application adopted the login of a user another process verified: private objects
    // are read as for its own login, until it logs out.
    void adopt_login() { adopted_login_ = true; }
    // Empties the list and reads all three kinds again.
    void reload();

    // Writes a token object to the token (session objects are not written), then appends it
    // to the list. On failure the object is deleted and the failure returned.
    CK_RV add(std::unique_ptr<pkcs11_object> object, pkcs11_object** added = nullptr);
    // The same for objects the token generated (keys are not imported).
    CK_RV add_generated(std::unique_ptr<pkcs11_object> object, pkcs11_object** added = nullptr);
    // Writes a changed token object again.
    CK_RV update(pkcs11_object& object);
    // Deletes a token object from the token, then the object from the list.
    CK_RV remove(pkcs11_object& object);
    // Runs writes to the token that are no store of one object (a key pair the token
    // generates into a container) as this process's own change of the stored objects, so
    // they do not read as another process's change and reload the list.
    CK_RV write_announced(const std::function<CK_RV()>& write);
    // Reads the part of a token object that loading leaves out (a data object's value, a
    // certificate's value, a key's public value).
    CK_RV read_value(pkcs11_object& object);

    pkcs11_data_object_manager& data();
    pkcs11_secret_object_manager& secrets();
    pkcs11_container_manager& containers();

    bool data_loaded = false;
    bool containers_loaded = false;
    bool secrets_loaded = false;

    void drop_session(CK_SESSION_HANDLE session) override;
    void drop_private() override;
    void reset() override;

private:
    CK_RV store(pkcs11_object& object, bool generated);
    // Clears the loaded flag of every loaded kind that another process changed.
    void catch_up();
    // Takes the private token objects out of the list (nobody of this application is logged in).
    void leave_out_private();
    // After a login: the private objects of the kinds loaded without them join the list.
    void bring_in_private();
    // Runs a write of a token object between the readings of the change counters that tell
    // other processes about it.
    template <class Write>
    CK_RV announced(Write write);

    card_freshness freshness_;
    bool with_private_ = false;  // the loaded kinds hold their private objects
    bool adopted_login_ = false;

    pkcs11_token& token_;
    pkcs11_object_mgr list_;
    std::unique_ptr<pkcs11_data_object_manager> data_;
    std::unique_ptr<pkcs11_secret_object_manager> secrets_;
    std::unique_ptr<pkcs11_container_manager> containers_;
};

// The objects of a token, made on first use.
pkcs11_token_objects& objects_of(pkcs11_token& token);

}  // namespace halvesta::pkcs11
