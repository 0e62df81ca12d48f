/*
 * Puts key material into a container's two key files and keeps the container records in step.
 * key_files_of maps container n and usage to the public and private file identifiers; when it
 * gives none, every procedure returns result_no_key_container before sending anything. Generation
 * and the imports create both files (an existing file is reused), load the key with a key-pair
 * command, and only then call record_key with the bit size. The EC private import re-encodes the
 * blob from host to wire order, wraps it with a key derived on the token, and wipes every plain
 * copy. Deletion and reading use the same identifiers and leave the container records alone.
 */
#include "cardfs/keys.h"

#include <array>

#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/layout.h"
#include "crypto/secure.h"
#include "protocol/key_blob.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/key_procedures.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/results.h"

namespace halvesta::cardfs {

namespace vx = vexaapi;

namespace {

// Sent as the same fixed byte in every key-pair command.
constexpr uint8_t gen_byte8 = 0;
// Size of the buffer that receives the derived wrapping key.
constexpr size_t kek_size = 32;

// Only the structure, identifier and access bytes are set; no size or name is given.
uint32_t create_key_file(device_base& device, uint8_t structure, uint16_t fid,
                         const uint8_t (&access)[3]) {
    vx::create_file_request r;
    r.structure = structure;
    r.fid = fid;
    r.access1 = access[0];
    r.access2 = access[1];
    r.access3 = access[2];
    return vx::vexaapi_filemgr(device).create_file(r);
}

uint32_t accept_existing(uint32_t rc) noexcept {
    // Treating status_exists as success lets a second generation or import into the same container
    // reuse its files.
    return rc == status_exists ? 0 : rc;
}

// Both key files of the pair; a file that already exists is reused.
uint32_t create_key_files(device_base& device, const key_file_ids& ids) {
    // When the public file fails for any reason other than already existing, the private file is
    // not attempted.
    if (const uint32_t rc = accept_existing(
            create_key_file(device, vx::structure_public_key, ids.public_id, public_key_access));
        rc != 0)
        return rc;
    return accept_existing(
        create_key_file(device, vx::structure_private_key, ids.private_id, private_key_access));
}

// Key bytes wiped when they go out of scope.
template <size_t N>
struct wiped_bytes {
    // Copies are deleted, so the key bytes live in one place only. The destructor wipes them on
    // every return path, including the early error returns.
    std::array<uint8_t, N> bytes{};
    wiped_bytes() = default;
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;
    ~wiped_bytes() { crypto::wipe(bytes); }
};

}  // namespace

uint32_t generate_key_pair(device_base& device, uint32_t n, uint32_t usage, uint32_t bits) {
    const auto ids = key_files_of(n, usage);
    if (!ids) return result_no_key_container;
    if (const uint32_t rc = select_key_dir(device); rc != 0) return rc;
    if (const uint32_t rc = create_key_files(device, *ids); rc != 0) return rc;
    // The algorithm is chosen from the bit size alone.
    if (const uint32_t rc = vx::vexaapi_keypairmgr(device).gen_keypair(
            ids->public_id, ids->private_id, algorithm_of_size(bits), gen_byte8,
            vx::key_usage_default);
        rc != 0)
        return rc;
    // Runs only after the token accepted the key. An earlier failure can leave the files created
    // while the container records stay unchanged.
    return record_key(device, n, usage, bits);
}

uint32_t import_key_pair(device_base& device, uint32_t n, uint32_t usage, uint32_t bits,
                         std::span<const uint8_t> public_blob,
                         std::span<const uint8_t> private_blob) {
    const auto ids = key_files_of(n, usage);
    if (!ids) return result_no_key_container;
    if (const uint32_t rc = select_key_dir(device); rc != 0) return rc;
    if (const uint32_t rc = create_key_files(device, *ids); rc != 0) return rc;
    if (const uint32_t rc = vx::import_key_pair(device, ids->public_id, ids->private_id,
                                                algorithm_of_size(bits), public_blob, private_blob);
        rc != 0)
        return rc;
    return record_key(device, n, usage, bits);
}

uint32_t import_ec_private_key(device_base& device, uint32_t n, uint32_t usage, uint32_t bits,
                               std::span<const uint8_t> private_blob) {
    const auto ids = key_files_of(n, usage);
    if (!ids) return result_no_key_container;
    const uint32_t algorithm = algorithm_of_size(bits);
    // A blob that fails to decode, or a size that does not give an EC algorithm, returns
    // result_failed before any command is sent.
    auto blob = protocol::decode_ec_private_blob(private_blob, protocol::key_size_order::host);
    if (!blob || !protocol::is_ec_algorithm(algorithm)) return vx::result_failed;
    wiped_bytes<protocol::ec_private_layout::size> wire;
    wire.bytes = protocol::encode_ec_private_blob(*blob, protocol::key_size_order::wire);
    // The decoded value is wiped as soon as the wire copy exists.
    crypto::wipe(blob->value);

    // Unlike generate_key_pair and import_key_pair, these two results are not checked; a failure
    // surfaces in the commands that follow.
    select_key_dir(device);
    create_key_files(device, *ids);
    wiped_bytes<kek_size> kek;
    size_t kek_length = 0;
    // A fresh wrapping key is derived on the token for each import and held only in wiped storage.
    if (const uint32_t rc = vx::derive_wrap_key(device, vx::kek_ref_private_import,
                                                vx::kek_type_private_import, kek.bytes, kek_length);
        rc != 0)
        return rc;
    // Room for 8 bytes more than the plain blob; only wrapped_length bytes are sent.
    std::array<uint8_t, protocol::ec_private_layout::size + 8> wrapped{};
    size_t wrapped_length = 0;
    if (const uint32_t rc = vx::key_wrap(kek.bytes, wire.bytes, wrapped, wrapped_length); rc != 0)
        return rc;
    if (const uint32_t rc = vx::vexaapi_keypairmgr(device).import_private_key(
            vx::kek_ref_private_import, ids->private_id, ids->public_id, algorithm, gen_byte8,
            vx::key_usage_default, std::span(wrapped).first(wrapped_length));
        rc != 0)
        return rc;
    return record_key(device, n, usage, bits);
}

uint32_t import_ec_public_key(device_base& device, uint32_t n, uint32_t usage, uint32_t bits,
                              std::span<const uint8_t> public_blob) {
    const auto ids = key_files_of(n, usage);
    if (!ids) return result_no_key_container;
    const uint32_t algorithm = algorithm_of_size(bits);
    // The public blob must have exactly the EC public layout's size.
    if (!protocol::is_ec_algorithm(algorithm) ||
        public_blob.size() != protocol::ec_public_layout::size)
        return vx::result_failed;
    select_key_dir(device);
    create_key_files(device, *ids);
    if (const uint32_t rc = vx::vexaapi_keypairmgr(device).import_public_key(
            ids->public_id, algorithm, gen_byte8, vx::key_usage_default, public_blob);
        rc != 0)
        return rc;
    return record_key(device, n, usage, bits);
}

uint32_t delete_key_files(device_base& device, uint32_t n, uint32_t usage) {
    const auto ids = key_files_of(n, usage);
    if (!ids) return result_no_key_container;
    vx::vexaapi_filemgr files(device);
    // The public file is deleted before the private file. A file that is not found counts as
    // deleted, so deleting a half-present pair succeeds. Any other failure stops the loop, and
    // when it comes from the public file, the private file is left in place.
    for (const uint16_t fid : {ids->public_id, ids->private_id}) {
        if (const uint32_t rc = files.delete_by_id(fid); rc != 0 && rc != status_not_found)
            return rc;
    }
    return 0;
}

uint32_t read_public_key(device_base& device, uint32_t n, uint32_t usage, uint32_t& algorithm,
                         std::vector<uint8_t>& blob) {
    const auto ids = key_files_of(n, usage);
    if (!ids) return result_no_key_container;
    // The buffer is sized for the RSA public layout, then trimmed to the returned length, or
    // emptied on failure.
    blob.assign(protocol::rsa_public_layout::size, 0);
    size_t length = 0;
    const uint32_t rc = vx::read_public_key(device, ids->public_id, algorithm, blob, length);
    blob.resize(rc == 0 ? length : 0);
    return rc;
}

}  // namespace halvesta::cardfs
