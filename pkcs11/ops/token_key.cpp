/*
 * Prepares and runs private-key work on the token. A key's private-key file is found from its
 * container and half. Commands on that file run inside keeping_login, with one retry after the key
 * directory is selected again. agree_pair must run before a key pair is generated: it makes both
 * templates share a container name, CKA_ID and CKA_KEY_SPEC, then finds or creates the container
 * and reports through `created` whether it is new.
 */
#include "pkcs11/ops/token_key.h"

#include "cardfs/file_io.h"
#include "cardfs/layout.h"
#include "crypto/random.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/sessions/relogin.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/vendor_api.h"

#include <algorithm>
#include <array>
#include <string>

namespace halvesta::pkcs11 {

namespace {

constexpr std::size_t name_max = 256;  // longer container names count as absent

// A name over 256 bytes counts as absent. If only the public one is too long, it is replaced by
// the private key's name.
const pkcs11_attribute* usable_name(const pkcs11_object& key) {
    const pkcs11_attribute* a = key.attributes().find(CKA_CONTAINER_NAME);
    return a != nullptr && a->value.size() <= name_max ? a : nullptr;
}

// Writes two lowercase digits per byte, high nibble first, so 16 random bytes give 32 characters.
std::string hex_of(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Copies one attribute to the object that lacks it.
void share(pkcs11_object& a, pkcs11_object& b, CK_ATTRIBUTE_TYPE type) {
    const bool in_a = a.attributes().has(type);
    const bool in_b = b.attributes().has(type);
    if (in_a && !in_b) b.attributes().set(type, a.attributes().bytes(type));
    if (in_b && !in_a) a.attributes().set(type, b.attributes().bytes(type));
}

}  // namespace

CK_RV private_key_file(pkcs11_token& token, const pkcs11_object& key, uint16_t& fid) {
    pkcs11_container* container = nullptr;
    if (CK_RV rv = objects_of(token).containers().find_existing(key, container); rv != CKR_OK)
        return rv;
    // A key without CKA_KEY_SPEC uses the signature half.
    const CK_ULONG spec = key.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature);
    const auto files = cardfs::key_files_of(container->index(), static_cast<uint32_t>(spec));
    // A half above 2 is refused even when key_files_of returned files. fid is written only on
    // success.
    if (!files || spec > 2) return CKR_M_NO_KEY_CONTAINER;
    fid = files->private_id;
    return CKR_OK;
}

// A command refused because another process cleared the token's security state runs once
// more after this process's user login was proven again (sessions/relogin.h).
uint32_t run_on_key(pkcs11_token& token,
                    const std::function<uint32_t(device::device_base&)>& command) {
    return keeping_login(token, [&]() -> uint32_t {
        if (const uint32_t rc = token.connect(); rc != 0) return rc;
        device::device_base* device = token.device();
        // A null device is returned as the raw code 1, not as a Cryptoki value.
        if (device == nullptr) return 1;
        uint32_t rc = command(*device);
        // A removed card is not retried, because selecting the directory again cannot help.
        if (rc == 0 || classify(rc).kind == result_class::card_removed) return rc;
        if (const uint32_t select = cardfs::select_key_dir(*device); select != 0) return select;
        return command(*device);
    });
}

CK_RV agree_pair(pkcs11_token& token, pkcs11_object& public_key, pkcs11_object& private_key,
                 pkcs11_container*& container, bool& created) {
    // Both outputs are reset first, so every early return leaves them null and false.
    container = nullptr;
    created = false;
    pkcs11_container_manager& containers = objects_of(token).containers();

    // One container name.
    const pkcs11_attribute* public_name = usable_name(public_key);
    const pkcs11_attribute* private_name = usable_name(private_key);
    if (public_name == nullptr && private_name == nullptr) {
        public_key.attributes().set(CKA_CONTAINER_NAME, containers.new_container_name());
        public_name = usable_name(public_key);
    }
    if (public_name == nullptr) public_key.attributes().set(CKA_CONTAINER_NAME, private_name->value);
    else if (private_name == nullptr) private_key.attributes().set(CKA_CONTAINER_NAME, public_name->value);

    // One CKA_ID.
    if (!public_key.attributes().has(CKA_ID) && !private_key.attributes().has(CKA_ID)) {
        std::array<uint8_t, 16> random{};
        // A random-source failure returns after the container name may already have been written
        // into the templates.
        if (!crypto::random_bytes(random)) return CKR_FUNCTION_FAILED;
        public_key.attributes().set(CKA_ID, hex_of(random));
    }
    share(public_key, private_key, CKA_ID);
    const auto public_id = public_key.attributes().bytes(CKA_ID);
    const auto private_id = private_key.attributes().bytes(CKA_ID);
    if (!std::equal(public_id.begin(), public_id.end(), private_id.begin(), private_id.end()))
        return CKR_TEMPLATE_INCONSISTENT;

    // One half.
    share(public_key, private_key, CKA_KEY_SPEC);
    // After share, a public template without CKA_KEY_SPEC means neither template had one.
    if (!public_key.attributes().has(CKA_KEY_SPEC)) {
        public_key.attributes().set_ulong(CKA_KEY_SPEC, key_spec_signature);
        private_key.attributes().set_ulong(CKA_KEY_SPEC, key_spec_signature);
    }

    // Computed before find_or_create, which may add the container, and reset when that call fails.
    created = containers.find(public_key) == nullptr;
    if (CK_RV rv = containers.find_or_create(public_key, container); rv != CKR_OK) {
        created = false;
        return rv;
    }
    // A CKR_OK that leaves the container null is reported as a missing container.
    if (container == nullptr) return CKR_M_NO_SUCH_CONTAINER;
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
