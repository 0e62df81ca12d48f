/*
 * Performs the ECDSA steps that need the token or a key object. Signing resolves the private key's
 * file and has the token sign a digest or raw data with vexaapi_sign. Verification builds a host
 * public key from the object's EC point, reading the point from the token if the object lacks it,
 * and caches the last key per thread. Pair generation creates keys in an agreed container, reads
 * back the public blob, and writes the same point, container name and key spec onto both template
 * objects.
 */
#include "pkcs11/ops/ecdsa/ecdsa_token.h"

#include "cardfs/keys.h"
#include "crypto/public_key.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/container.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/key_import.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/token_key.h"
#include "pkcs11/slots/token.h"
#include "protocol/key_blob.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace halvesta::pkcs11 {

CK_RV ecdsa_token_sign(pkcs11_token& token, const pkcs11_object& key, const ec_curve_info& curve,
                       uint32_t algorithm, std::span<const uint8_t> input,
                       std::span<uint8_t> out) {
    uint16_t fid = 0;
    // private_key_file finds the file id of the key's private part; any failure is returned
    // unchanged and nothing is sent to the device.
    if (CK_RV rv = private_key_file(token, key, fid); rv != CKR_OK) return rv;
    // The answer buffer is larger than an accepted signature; the device reports how many bytes it
    // wrote through `length`.
    std::array<uint8_t, 2 * 68> answer{};
    uint32_t length = 0;
    const uint32_t rc = run_on_key(token, [&](device::device_base& device) {
        // Set inside the lambda so every invocation passes the full buffer size as the capacity,
        // not a length left by an earlier attempt.
        length = static_cast<uint32_t>(answer.size());
        return vexaapi::vexaapi_sign(&device, fid, algorithm, input.data(),
                                     static_cast<uint32_t>(input.size()), answer.data(), &length);
    });
    if (rc != 0) return data_rv(rc, token_data::plain);
    // Any length other than the curve's signature length is treated as a device error, so the
    // caller never gets a short or padded r || s; `out` must also hold it.
    if (length != curve.signature_length || out.size() < length) return CKR_DEVICE_ERROR;
    std::copy_n(answer.begin(), length, out.begin());
    return CKR_OK;
}

CK_RV ecdsa_host_verify(pkcs11_token& token, pkcs11_object& key, const ec_curve_info& curve,
                        std::span<const uint8_t> input, std::span<const uint8_t> signature) {
    // The token is read only when the object has no point yet, so later verifications with the
    // same object skip the read.
    if (!key.attributes().has(CKA_EC_POINT)) {
        if (CK_RV rv = objects_of(token).read_value(key); rv != CKR_OK) return rv;
    }
    std::vector<uint8_t> point;
    if (CK_RV rv = ec_point_of_key(key, curve, point); rv != CKR_OK) return rv;
    // The last key made on this thread is kept: a caller verifying many signatures with one key
    // checks its point once (the points are compared, so another key is made anew).
    struct made_key {
        std::vector<uint8_t> point;
        std::optional<crypto::public_key> key;
    };
    // thread_local gives each thread its own cache, so no lock is needed and threads never share a
    // built key.
    thread_local made_key last;
    // The key is rebuilt when the cache is empty, when the point differs, or when the curve
    // differs, since one point's bytes are not meaningful on another curve.
    if (!last.key || last.point != point || last.key->ec_curve() != curve.curve) {
        // Clearing first means a failed build leaves the cache empty, so the next call rebuilds
        // instead of using a key for a different point.
        last.key.reset();
        auto made = crypto::public_key::ec(curve.curve, point);
        if (!made) return CKR_SIGNATURE_INVALID;
        last.point = point;
        last.key.emplace(std::move(*made));
    }
    const auto valid = last.key->verify_ecdsa(input, signature);
    // An error result from verify_ecdsa and a false result both give CKR_SIGNATURE_INVALID; only a
    // present true value gives CKR_OK.
    return valid && *valid ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV ecdsa_generate_pair(pkcs11_token& token, pkcs11_object& public_key,
                          pkcs11_object& private_key) {
    const ec_curve_info* curve = nullptr;
    if (CK_RV rv = ec_curve_of_key(public_key, curve); rv != CKR_OK) return rv;
    pkcs11_container* container = nullptr;
    bool created = false;
    // `created` records whether agree_pair made the container for this call, so only a new
    // container is deleted on failure.
    if (CK_RV rv = agree_pair(token, public_key, private_key, container, created); rv != CKR_OK)
        return rv;
    // The name is copied now because the failure path may delete the container, and both objects
    // need the name afterwards.
    const std::string name = container->name();
    const auto spec = static_cast<uint32_t>(
        public_key.attributes().ulong_value(CKA_KEY_SPEC).value_or(key_spec_signature));

    std::vector<uint8_t> blob;
    uint32_t rc = token.connect();
    // A successful connect with no device still counts as a failure code, so the device is never
    // dereferenced while it is null.
    if (rc == 0 && token.device() == nullptr) rc = 1;
    if (rc == 0) rc = cardfs::generate_key_pair(*token.device(), container->index(), spec, curve->bits);
    uint32_t algorithm = 0;
    if (rc == 0)
        rc = cardfs::read_public_key(*token.device(), container->index(), spec, algorithm, blob);
    std::optional<protocol::ec_public_blob> exported;
    if (rc == 0) {
        if (auto decoded = protocol::decode_ec_public_blob(blob, protocol::key_size_order::host))
            exported = *decoded;
    }
    // A blob that fails to decode, or whose key size differs from the requested curve, is a
    // failure even when every device call succeeded.
    if (rc != 0 || !exported || exported->key_bits != curve->bits) {
        // A container made for this pair goes again.
        if (created) objects_of(token).containers().delete_container(name);
        return rc != 0 ? device_rv(rc) : CKR_DEVICE_ERROR;
    }

    // SEC1 uncompressed form: 0x04, then X, then Y, each the last `coordinate` bytes of the
    // exported value. For P-256, two 32-byte coordinates give 65 bytes.
    std::vector<uint8_t> point{0x04};
    const auto w = static_cast<std::ptrdiff_t>(curve->coordinate);
    point.insert(point.end(), exported->x.end() - w, exported->x.end());
    point.insert(point.end(), exported->y.end() - w, exported->y.end());
    const std::vector<uint8_t> der_point = der_ec_point(point);
    // The curve parameters come from the public template and are copied onto the private object,
    // which is not given them otherwise.
    const std::vector<uint8_t> params(public_key.attributes().bytes(CKA_EC_PARAMS).begin(),
                                      public_key.attributes().bytes(CKA_EC_PARAMS).end());

    // The public object already holds CKA_EC_PARAMS from its template, so only the point and the
    // other key attributes are added.
    pkcs11_attribute_mgr& u = public_key.attributes();
    u.set_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    u.set_ulong(CKA_KEY_TYPE, CKK_EC);
    u.set(CKA_EC_POINT, der_point);
    u.set_bool(CKA_LOCAL, true);
    u.set_bool(CKA_TOKEN, true);
    u.set_ulong(CKA_KEY_SPEC, spec);
    u.set(CKA_CONTAINER_NAME, std::string_view(name));

    pkcs11_attribute_mgr& r = private_key.attributes();
    r.set_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    r.set_ulong(CKA_KEY_TYPE, CKK_EC);
    r.set(CKA_EC_PARAMS, params);
    r.set(CKA_EC_POINT, der_point);
    r.set_bool(CKA_LOCAL, true);
    r.set_bool(CKA_TOKEN, true);
    r.set_ulong(CKA_KEY_SPEC, spec);
    r.set(CKA_CONTAINER_NAME, std::string_view(name));
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
