#pragma once
// One PKCS#11 object: its attributes, its class, its handle and the verifier of its class's
// template rules. Handles come from the module's one object counter and are never reused.

#include "pkcs11/cryptoki.h"
#include "pkcs11/objects/attributes.h"
#include "pkcs11/objects/verifier.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace halvesta::pkcs11 {

// Where an object lives and who may see it (from CKA_TOKEN and CKA_PRIVATE).
enum class object_kind : int {
    session_public = 1,
    session_private = 2,
    token_public = 3,
    token_private = 4
};

inline constexpr CK_OBJECT_CLASS no_class = static_cast<CK_OBJECT_CLASS>(-1);

class pkcs11_object {
public:
    pkcs11_object(const pkcs11_object&) = delete;
    pkcs11_object& operator=(const pkcs11_object&) = delete;
    virtual ~pkcs11_object();

    // A new object with the next handle: CKA_CLASS = cls first, the template in order (a
    // template CKA_CLASS replaces it), then the class's defaults. nullptr when the class has
    // no verifier. `creator` is the session it is made through (0: none).
    static std::unique_ptr<pkcs11_object> create(CK_OBJECT_CLASS cls,
                                                 std::span<const CK_ATTRIBUTE> tmpl,
                                                 CK_SESSION_HANDLE creator);
    // A new object of a known class with no template and no defaults (objects read from the
    // token set their attributes themselves). nullptr for a class without a verifier.
    static std::unique_ptr<pkcs11_object> make_empty(CK_OBJECT_CLASS cls,
                                                     CK_SESSION_HANDLE creator);
    // An object read from a blob: its class from CKA_CLASS (CKR_ATTRIBUTE_TYPE_INVALID when
    // missing, CKR_BUFFER_TOO_SMALL when longer than CK_ULONG, CKR_TEMPLATE_INCONSISTENT for a
    // class without a verifier), the blob's own failure otherwise.
    static CK_RV load(std::span<const uint8_t> blob, CK_SESSION_HANDLE creator,
                      std::unique_ptr<pkcs11_object>& out);
    // A copy with the next handle, all attributes and a new verifier.
    std::unique_ptr<pkcs11_object> clone() const;

    CK_OBJECT_HANDLE handle() const { return handle_; }
    CK_OBJECT_CLASS object_class() const { return class_; }
    CK_SESSION_HANDLE creator() const { return creator_; }
    void set_creator(CK_SESSION_HANDLE session) { creator_ = session; }
    const pkcs11_object_verifier& verifier() const { return *verifier_; }

    pkcs11_attribute_mgr& attributes() { return attributes_; }
    const pkcs11_attribute_mgr& attributes() const { return attributes_; }

    bool is_token() const { return attributes_.is_true(CKA_TOKEN); }
    bool is_private() const { return attributes_.is_true(CKA_PRIVATE); }
    object_kind kind() const;
    // CKA_SENSITIVE true or CKA_EXTRACTABLE false.
    bool is_sensitive() const;

    std::size_t size() const { return attributes_.blob_size(); }
    std::vector<uint8_t> to_blob() const { return attributes_.to_blob(); }

private:
    pkcs11_object(CK_OBJECT_CLASS cls, CK_SESSION_HANDLE creator);

    CK_OBJECT_CLASS class_;
    pkcs11_attribute_mgr attributes_;
    std::unique_ptr<pkcs11_object_verifier> verifier_;
    CK_OBJECT_HANDLE handle_;
    CK_SESSION_HANDLE creator_;
};

// May a session of this access level create, copy, change or destroy an object of this kind?
// (Level: 0 read-only public, 1 read/write public, 2 read-only user, 3 read/write user,
// 4 security officer.)
bool access_allows(int level, object_kind kind);
// May it read private objects (levels 2 and 3)?
bool sees_private(int level);

}  // namespace halvesta::pkcs11
