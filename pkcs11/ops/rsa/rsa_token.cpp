/*
 * Carries out the RSA handler's token-side work: it finds a key's modulus size and public numbers
 * from its attributes, it runs sign, decrypt and raw private commands on the device against the
 * key's private-key file, and it generates key pairs inside a container. When a key's attributes
 * lack the needed numbers and the key is a token object, its value is read from the token first.
 * Device commands go through run_on_key. Their result codes become CKR values, and a missing key
 * container gets its own code. A public key built from the numbers is cached per thread.
 */
#include "pkcs11/ops/rsa/rsa_token.h"

#include "cardfs/keys.h"
#include "cardfs/layout.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/container.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/ops/token_key.h"
#include "pkcs11/slots/token.h"
#include "protocol/key_blob.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>
#include <string>

namespace halvesta::pkcs11 {

namespace {

// A missing key container gets the vendor code; any other device result goes through device_rv.
CK_RV key_rv(uint32_t rc) {
    return rc == cardfs::result_no_key_container ? CKR_M_NO_KEY_CONTAINER : device_rv(rc);
}

// A private-key command's result, its data refused named for what the data is.
CK_RV key_data_rv(uint32_t rc, token_data what) {
    return rc == cardfs::result_no_key_container ? CKR_M_NO_KEY_CONTAINER : data_rv(rc, what);
}

uint32_t u32(std::size_t n) {
    return static_cast<uint32_t>(n);
}

}  // namespace

// Maps host crypto errors: a bad length becomes CKR_DATA_LEN_RANGE, an invalid argument becomes
// CKR_MECHANISM_PARAM_INVALID, and anything else becomes CKR_FUNCTION_FAILED.
CK_RV host_rv(crypto::error e) {
    switch (e) {
        case crypto::error::bad_length: return CKR_DATA_LEN_RANGE;
        case crypto::error::invalid_argument: return CKR_MECHANISM_PARAM_INVALID;
        default: return CKR_FUNCTION_FAILED;
    }
}

CK_RV pkcs11_token_rsa_handler::modulus_bits(pkcs11_object& key, std::size_t& bits) {
    const pkcs11_attribute_mgr& a = key.attributes();
    // The token is read only when neither size attribute is present and the key lives on the
    // token.
    if (!a.has(CKA_MODULUS_BITS) && !a.has(CKA_MODULUS) && key.is_token())
        objects_of(token_).read_value(key);
    // CKA_MODULUS_BITS wins. Otherwise the size comes from the modulus with leading zeros
    // stripped; a 129-byte modulus that starts with 00 gives 128 bytes, which is 1024 bits.
    if (const auto given = a.ulong_value(CKA_MODULUS_BITS))
        bits = static_cast<std::size_t>(*given);
    else if (a.has(CKA_MODULUS))
        bits = 8 * protocol::strip_leading_zeros(a.bytes(CKA_MODULUS)).size();
    else
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Only the two module key sizes are accepted; any other size, even if valid RSA, gives
    // CKR_KEY_SIZE_RANGE.
    return bits == rsa_bits_small || bits == rsa_bits_large ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

CK_RV pkcs11_token_rsa_handler::public_key(pkcs11_object& key, const crypto::public_key*& out) {
    // The last key made on this thread is kept: a caller verifying many signatures with one
    // key makes it once (the numbers are compared, so a changed key is made anew).
    struct made_key {
        std::vector<uint8_t> n, e;
        std::optional<crypto::public_key> key;
    };
    // Being thread_local, the cache needs no lock but holds only one key per thread.
    thread_local made_key last;
    const pkcs11_attribute_mgr& a = key.attributes();
    if ((!a.has(CKA_MODULUS) || !a.has(CKA_PUBLIC_EXPONENT)) && key.is_token())
        objects_of(token_).read_value(key);
    if (!a.has(CKA_MODULUS) || !a.has(CKA_PUBLIC_EXPONENT)) return CKR_ATTRIBUTE_TYPE_INVALID;
    const auto n = a.bytes(CKA_MODULUS);
    const auto e = a.bytes(CKA_PUBLIC_EXPONENT);
    if (!last.key || !std::ranges::equal(last.n, n) || !std::ranges::equal(last.e, e)) {
        // The key is reset before being made, so if making fails, the next call rebuilds instead
        // of matching old numbers.
        last.key.reset();
        auto made = crypto::public_key::rsa(n, e);
        // Numbers that do not form a public key are reported as an invalid key handle.
        if (!made) return CKR_KEY_HANDLE_INVALID;
        last.n.assign(n.begin(), n.end());
        last.e.assign(e.begin(), e.end());
        last.key.emplace(std::move(*made));
    }
    // The pointer refers to thread-local storage. It stays valid until this thread calls again
    // with different numbers.
    out = &*last.key;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::token_sign(pkcs11_object& key, uint32_t algorithm,
                                           std::span<const uint8_t> input,
                                           std::span<uint8_t> out) {
    uint16_t fid = 0;
    if (CK_RV rv = private_key_file(token_, key, fid); rv != CKR_OK) return rv;
    uint32_t length = 0;
    const uint32_t rc = run_on_key(token_, [&](device::device_base& device) {
        // The length is reset to the buffer size inside the lambda, so any run starts from the
        // full capacity.
        length = u32(out.size());
        return vexaapi::vexaapi_sign(&device, fid, algorithm, input.data(), u32(input.size()),
                                     out.data(), &length);
    });
    if (rc != 0) return key_data_rv(rc, token_data::plain);
    // A signature that does not fill out exactly is a device error.
    return length == out.size() ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV pkcs11_token_rsa_handler::token_decrypt(pkcs11_object& key, std::span<const uint8_t> input,
                                              std::vector<uint8_t>& plain) {
    uint16_t fid = 0;
    if (CK_RV rv = private_key_file(token_, key, fid); rv != CKR_OK) return rv;
    // The output is sized to the ciphertext, since the plaintext cannot be longer than the block.
    plain.assign(input.size(), 0);
    uint32_t length = 0;
    const uint32_t rc = run_on_key(token_, [&](device::device_base& device) {
        length = u32(plain.size());
        return vexaapi::vexaapi_asym_crypt(&device, fid, input.data(), u32(input.size()),
                                           plain.data(), &length);
    });
    if (rc != 0) {
        // A failed command may leave partial plaintext, so it is wiped before the error is
        // returned.
        crypto::wipe(plain);
        plain.clear();
        return key_data_rv(rc, token_data::ciphertext);
    }
    // PKCS #1 v1.5 leaves at most k - 11 bytes.
    if (length + 11 > input.size()) return CKR_DEVICE_ERROR;
    // For example, a 256-byte block allows at most 245 plaintext bytes, so a reported 246 is
    // refused before resizing.
    plain.resize(length);
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::token_private(pkcs11_object& key, std::span<uint8_t> block,
                                              token_data what) {
    uint16_t fid = 0;
    if (CK_RV rv = private_key_file(token_, key, fid); rv != CKR_OK) return rv;
    // The raw private result: plaintext of a raw or OAEP decryption.
    secret_vector out(block.size());
    uint32_t length = 0;
    const uint32_t rc = run_on_key(token_, [&](device::device_base& device) {
        length = u32(out.size());
        return vexaapi::vexaapi_asym_key_operation(&device, fid, block.data(), u32(block.size()),
                                                   out.data(), &length);
    });
    if (rc != 0) return key_data_rv(rc, what);
    // The raw result must be exactly one block; it is then copied back over the input in place.
    if (length != block.size()) return CKR_DEVICE_ERROR;
    std::copy(out.begin(), out.end(), block.begin());
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::generate_key_pair(pkcs11_object& public_key,
                                                  pkcs11_object& private_key) {
    // The container and its key files change: this process's own write.
    return objects_of(token_).write_announced(
        [&] { return generate_in_container(public_key, private_key); });
}

CK_RV pkcs11_token_rsa_handler::generate_in_container(pkcs11_object& public_key,
                                                      pkcs11_object& private_key) {
    pkcs11_container* container = nullptr;
    // created records whether agree_pair made a new container, so fail deletes only a container
    // this call made.
    bool created = false;
    if (CK_RV rv = agree_pair(token_, public_key, private_key, container, created); rv != CKR_OK)
        return rv;
    const std::string name = container->name();
    const uint32_t index = container->index();
    pkcs11_container_manager& containers = objects_of(token_).containers();
    auto fail = [&](CK_RV rv) {
        if (created) containers.delete_container(name);
        return rv;
    };

    const pkcs11_attribute_mgr& u = public_key.attributes();
    // Without CKA_KEY_SPEC, the key is generated with the signature spec.
    const auto spec = static_cast<uint32_t>(u.ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature));
    std::size_t bits = 0;
    // Unlike modulus_bits, the modulus length here is taken without stripping leading zeros.
    if (const auto given = u.ulong_value(CKA_MODULUS_BITS))
        bits = static_cast<std::size_t>(*given);
    else if (u.has(CKA_MODULUS))
        bits = 8 * u.bytes(CKA_MODULUS).size();
    if (bits != rsa_bits_small && bits != rsa_bits_large) return fail(CKR_ATTRIBUTE_VALUE_INVALID);

    if (const uint32_t rc = token_.connect(); rc != 0) return fail(device_rv(rc));
    device::device_base* device = token_.device();
    if (device == nullptr) return fail(CKR_DEVICE_ERROR);
    if (const uint32_t rc = cardfs::generate_key_pair(*device, index, spec, u32(bits)); rc != 0)
        return fail(key_rv(rc));
    uint32_t algorithm = 0;
    std::vector<uint8_t> blob;
    if (const uint32_t rc = cardfs::read_public_key(*device, index, spec, algorithm, blob); rc != 0)
        return fail(key_rv(rc));
    const auto pub = protocol::decode_rsa_public_blob(blob, protocol::key_size_order::host);
    // The device's key must have exactly the requested size, or the new container is removed.
    if (!pub || pub->key_bits != bits) return fail(CKR_DEVICE_ERROR);
    // Only the last bits/8 bytes are kept, dropping any leading padding in the blob.
    const auto modulus = std::span(pub->modulus).last(bits / 8);
    // Leading zeros are stripped, so 00 01 00 01 is stored as 01 00 01.
    const auto exponent = protocol::strip_leading_zeros(pub->exponent);

    // Both objects get the same modulus, exponent, spec and container name; only the public key
    // records CKA_MODULUS_BITS.
    pkcs11_attribute_mgr& a = public_key.attributes();
    a.set_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    a.set_ulong(CKA_MODULUS_BITS, ck_ulong(bits));
    a.set_ulong(CKA_KEY_TYPE, CKK_RSA);
    a.set(CKA_MODULUS, modulus);
    a.set(CKA_PUBLIC_EXPONENT, exponent);
    a.set_bool(CKA_LOCAL, true);
    a.set_bool(CKA_TOKEN, true);
    a.set_ulong(CKA_KEY_SPEC, spec);
    a.set(CKA_CONTAINER_NAME, name);

    pkcs11_attribute_mgr& r = private_key.attributes();
    r.set_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    r.set_ulong(CKA_KEY_TYPE, CKK_RSA);
    r.set(CKA_MODULUS, modulus);
    r.set(CKA_PUBLIC_EXPONENT, exponent);
    r.set_bool(CKA_LOCAL, true);
    r.set_bool(CKA_TOKEN, true);
    r.set_ulong(CKA_KEY_SPEC, spec);
    r.set(CKA_CONTAINER_NAME, name);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
