// The key containers as the token manager sees them: create, delete with their objects, list
// and describe.
#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/sessions/relogin.h"
#include "pkcs11/sessions/resolve.h"
#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/vendor/vendor_ops.h"
#include "pkcs11/vendor_api.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

// The container list is filled with the token's certificates and keys.
pkcs11_container_manager& loaded_containers(pkcs11_token& token) {
    pkcs11_token_objects& objects = objects_of(token);
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE by_class{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls};
    objects.load_for(std::span(&by_class, 1));
    return objects.containers();
}

std::string_view name_of(CK_CHAR_PTR name) {
    const auto* text = reinterpret_cast<const char*>(name);
    return std::string_view(text, strnlen(text, pkcs11_container::name_max + 1));
}

CK_RV check_name(CK_CHAR_PTR name) {
    if (name == nullptr) return CKR_ARGUMENTS_BAD;
    return name_of(name).size() > pkcs11_container::name_max ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

}  // namespace

CK_RV create_container(const resolved& r, CK_CHAR_PTR name) {
    if (CK_RV rv = check_name(name); rv != CKR_OK) return rv;
    if (uint32_t rc = r.token->connect(); rc != 0) return device_rv(rc);
    pkcs11_container* made = nullptr;
    return loaded_containers(*r.token).create(name_of(name), made);
}

// Needs a PIN verified on the token. The container's objects go as C_DestroyObject removes
// them (a failure to remove one does not stop the others), then the container itself.
CK_RV delete_container(const resolved& r, CK_CHAR_PTR name) {
    if (CK_RV rv = check_name(name); rv != CKR_OK) return rv;
    pkcs11_token& token = *r.token;
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    if (!pin_verified_for_write(token)) return CKR_SESSION_READ_ONLY;
    pkcs11_container_manager& containers = loaded_containers(token);
    pkcs11_token_objects& objects = objects_of(token);

    const std::string_view wanted = name_of(name);
    std::vector<CK_OBJECT_HANDLE> doomed;
    objects.list().for_each([&](const pkcs11_object& o) {
        const std::span<const uint8_t> n = o.attributes().bytes(CKA_CONTAINER_NAME);
        const std::string_view held(reinterpret_cast<const char*>(n.data()), n.size());
        if (o.attributes().has(CKA_CONTAINER_NAME) && held.substr(0, held.find('\0')) == wanted) {
            doomed.push_back(o.handle());
        }
    });
    for (const CK_OBJECT_HANDLE h : doomed) {
        if (pkcs11_object* o = objects.list().find(h)) objects.remove(*o);
    }
    if (containers.find_by_name(wanted) == nullptr) return CKR_OK;
    return containers.delete_container(wanted);
}

// The names one after another, each followed by a byte left as the caller gave it (a zeroed
// buffer reads as zero-terminated names). A too-small length gives CKR_DATA_LEN_RANGE with the
// length needed.
CK_RV enum_containers(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    if (length == nullptr) return CKR_ARGUMENTS_BAD;
    if (uint32_t rc = r.token->connect(); rc != 0) return device_rv(rc);
    pkcs11_container_manager& containers = loaded_containers(*r.token);
    CK_ULONG needed = 0;
    containers.containers().for_each(
        [&](const pkcs11_container& c) { needed += ck_ulong(c.name().size() + 1); });
    // The byte after the last name counts too: a length one short is too small.
    const CK_ULONG room = *length;
    *length = needed;
    if (room < needed) return CKR_DATA_LEN_RANGE;
    if (out == nullptr) return CKR_OK;
    CK_ULONG at = 0;
    containers.containers().for_each([&](const pkcs11_container& c) {
        std::memcpy(out + at, c.name().data(), c.name().size());
        at += ck_ulong(c.name().size() + 1);
    });
    return CKR_OK;
}

CK_RV container_info(const resolved& r, CK_CHAR_PTR name, CK_ULONG_PTR signature_bits,
                     CK_ULONG_PTR exchange_bits, CK_BYTE_PTR signature_cert,
                     CK_BYTE_PTR exchange_cert) {
    if (CK_RV rv = check_name(name); rv != CKR_OK) return rv;
    if (signature_bits == nullptr || exchange_bits == nullptr || signature_cert == nullptr ||
        exchange_cert == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    pkcs11_token& token = *r.token;
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    const pkcs11_container* c = loaded_containers(token).find_by_name(name_of(name));
    if (c == nullptr) return CKR_M_NO_SUCH_CONTAINER;
    device::device_base& device = *token.device();
    cardfs::container_map_record map;
    cardfs::container_record record;
    uint32_t rc = cardfs::select_key_dir(device);
    if (rc == 0) rc = cardfs::read_map_record(device, c->index(), map);
    if (rc == 0) rc = cardfs::read_container_record(device, c->index(), record);
    if (rc != 0) return device_rv(rc);
    *signature_bits = map.signature_bits;
    *exchange_bits = map.exchange_bits;
    *signature_cert = record.signature_cert_present;
    *exchange_cert = record.exchange_cert_present;
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
