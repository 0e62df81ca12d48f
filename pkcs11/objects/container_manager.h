#pragma once
// The token's key containers: reading them into objects, and writing, changing and deleting them on
// the token for the token's object list. Runs under the module lock.
//
// Certificates, public keys and private keys of the token live in up to eight containers, each
// with a signature (2) and an exchange (1) half holding a key pair and a certificate. An object's
// container is named by CKA_CONTAINER_NAME and its half by CKA_KEY_SPEC (2 when absent).
// Certificates that belong to no container are standalone files "cert00" to "cert09".
// Every write moves the "cardcf" counters once as this process's own change (the token's object
// list announces the writes of objects; creating and deleting a container announce themselves).

#include "pkcs11/cryptoki.h"
#include "pkcs11/objects/container.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

class pkcs11_token;
class pkcs11_object;
class pkcs11_object_mgr;

class pkcs11_container_manager {
public:
    explicit pkcs11_container_manager(pkcs11_token& token) : token_(token) {}
    pkcs11_container_manager(const pkcs11_container_manager&) = delete;
    pkcs11_container_manager& operator=(const pkcs11_container_manager&) = delete;
    virtual ~pkcs11_container_manager() = default;

    // ---- What the token's object list asks for

    // Reads every container and the standalone certificates and appends their objects to the
    // list; failures are not reported.
    void load(pkcs11_object_mgr& list);
    // Writes a new token object (generated: the token made the key, nothing is imported). Ties
    // it to a container first. Nothing is written when the object cannot be stored (a value
    // that is no certificate, key material the token cannot take); a container made for the
    // object is deleted again when storing fails.
    CK_RV store(pkcs11_object& object, bool generated);
    // Writes a changed token object again (its record; keys are not imported again).
    CK_RV update(pkcs11_object& object);
    // Deletes a token object from the token (a public key stays with its container).
    CK_RV remove(pkcs11_object& object);
    // Fills in what loading left out: a certificate's value, a key's public value.
    CK_RV read_value(pkcs11_object& object);

    // ---- Containers

    const pkcs11_container_list& containers() const { return list_; }
    pkcs11_container* find_by_name(std::string_view name) const;
    // The container named by the object's CKA_CONTAINER_NAME; nullptr when none.
    pkcs11_container* find(const pkcs11_object& object) const;
    // As find; CKR_ATTRIBUTE_TYPE_INVALID without CKA_CONTAINER_NAME, CKR_BUFFER_TOO_SMALL for
    // a name longer than 256 bytes, CKR_M_NO_SUCH_CONTAINER when there is none.
    CK_RV find_existing(const pkcs11_object& object, pkcs11_container*& out) const;
    // As find_existing, but a missing container is reserved: its map record stays free until
    // the first key or certificate is recorded in it, so work cut short leaves no empty
    // container. CKR_DEVICE_MEMORY when the token has no free container (nothing is written).
    CK_RV find_or_create(const pkcs11_object& object, pkcs11_container*& out);
    // A new container on the token. CKR_M_CONTAINER_EXISTS when the list has one of that name,
    // CKR_DEVICE_MEMORY when the token has no free container.
    CK_RV create(std::string_view name, pkcs11_container*& out);
    // Deletes the container: its four key files, its records; it leaves the list.
    CK_RV delete_container(std::string_view name);
    // The containers one by one from the first (restart) or after the last one given; nullptr
    // at the end.
    const pkcs11_container* enumerate(bool restart);

    // Gives a key or certificate its container (CKA_CONTAINER_NAME) and half (CKA_KEY_SPEC):
    // the container of a token object with the same CKA_ID (the label when it has no CKA_ID),
    // or a new name "cont_" + 20 random hexadecimal digits.
    CK_RV tie(pkcs11_object& object);
    // A container name that no container of the token has.
    std::string new_container_name() const;

    // ---- Steps of storing and deleting, each for an object already tied

    CK_RV record_key(pkcs11_object& key);
    CK_RV store_certificate(pkcs11_object& certificate);
    // A changed certificate: the record's label, flags and identifier are rewritten (the file
    // is not). CKR_ATTRIBUTE_READ_ONLY for a change of what its DER says (subject, issuer,
    // serial number, dates) and for a standalone certificate, which stores nothing but its DER.
    CK_RV update_certificate(pkcs11_object& certificate);
    CK_RV delete_certificate(pkcs11_object& certificate);
    CK_RV delete_private_key(pkcs11_object& key);
    // Deletes the object's container when neither key nor certificate is left in it.
    CK_RV delete_if_empty(const pkcs11_object& object);

    CK_RV read_key_value(pkcs11_object& key);
    CK_RV read_certificate_value(pkcs11_object& certificate);
    CK_RV read_standalone_certificate_value(pkcs11_object& certificate);

private:
    // The token's connected device, "mscp" selected.
    CK_RV key_dir(device::device_base*& device);
    // The first container free on the token and not held in the list; CKR_DEVICE_MEMORY.
    CK_RV free_index(device::device_base& device, uint32_t& index) const;
    // create (valid at once) or reserve (see find_or_create).
    CK_RV make(std::string_view name, bool reserve, pkcs11_container*& out);
    CK_RV store_key(pkcs11_object& object, bool generated);
    // The certificate block, the identifier of its half: one write of the record.
    uint32_t write_certificate_block(device::device_base& device, const pkcs11_container& container,
                                     const pkcs11_object& certificate);
    // Whether the container's half named by the key holds a key on the token.
    bool half_has_key(const pkcs11_object& key);

    pkcs11_token& token_;
    pkcs11_container_list list_;
    const pkcs11_container* cursor_ = nullptr;
};

}  // namespace halvesta::pkcs11
