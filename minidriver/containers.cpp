// Key containers: CardCreateContainer (key generation on the token, or import of a
// PRIVATEKEYBLOB), CardDeleteContainer, CardGetContainerInfo and the container properties.
// A container is its two records ("cmapfile" and "contInfo") and its key files in "mscp";
// nothing is kept in memory between calls.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "cardfs/layout.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "minidriver/capi_keys.h"
#include "minidriver/card_files.h"
#include "minidriver/card_functions.h"
#include "minidriver/card_io.h"
#include "minidriver/container_edit.h"
#include "minidriver/entry.h"
#include "minidriver/results.h"
#include "minidriver/tray.h"
#include "protocol/key_blob.h"
#include "vexaapi/key_procedures.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {

namespace vx = vexaapi;

namespace {

// Property names are compared exactly against the caller's wide string, so case and spacing must
// match.
constexpr std::u16string_view container_info_property = u"Container Info";
constexpr std::u16string_view pin_identifier_property = u"PIN Identifier";
constexpr std::u16string_view ecdh_key_property = u"Associated ECDH Key";
// The assert pins CONTAINER_INFO at 40 bytes, because get_container_info copies exactly that many
// bytes into the caller's buffer.
constexpr DWORD container_info_size = sizeof(CONTAINER_INFO);
static_assert(container_info_size == 40);
// This is the smallest size generation accepts: 256, the smaller elliptic-curve size.
constexpr uint32_t min_generated_bits = 256;
constexpr uint8_t gen_byte8 = 0;
// Container creation and deletion: 6982 a security violation, a refused key parameter (6A99)
// an invalid parameter, everything else an internal error.
constexpr failure_codes container_failures{sc::f_internal_error, sc::f_internal_error,
                                           sc::f_internal_error, sc::f_internal_error,
                                           sc::e_invalid_parameter};

// Turns a token result code into an SCARD status through the container_failures table.
DWORD container_result(uint32_t rc) noexcept {
    return scard_result(rc, container_failures);
}

// Key specs 1 to 8 pass this check, but CardCreateContainer then rejects everything except 1 and 2
// as unsupported.
bool valid_key_spec(DWORD spec) noexcept {
    return spec >= 1 && spec <= 8;
}

// A null name gives an empty view, which matches no property name and so becomes an invalid
// parameter.
std::u16string_view name_of(const WCHAR* name) noexcept {
    return name == nullptr ? std::u16string_view{} : std::u16string_view(name);
}

uint32_t create_key_file(device_base& d, uint8_t structure, uint16_t fid,
                         const uint8_t (&access)[3]) {
    const uint32_t rc = vx::vexaapi_create_file(&d, structure, fid, 0, 0, 0, nullptr, access[0],
                                                access[1], access[2]);
    // A file that already exists counts as success, so creating a key again in the same container
    // reuses its files.
    return is_exists(rc) ? 0 : rc;
}

// "mscp" selected and both key files there (existing ones reused).
uint32_t prepare_key_files(device_base& d, const cardfs::key_file_ids& ids) {
    // The key directory must be selected first, because both files are created in the current
    // directory.
    if (const uint32_t rc = select_key_dir(d); rc != 0) return rc;
    if (const uint32_t rc =
            create_key_file(d, vx::structure_public_key, ids.public_id, cardfs::public_key_access);
        rc != 0)
        return rc;
    return create_key_file(d, vx::structure_private_key, ids.private_id,
                           cardfs::private_key_access);
}

// A container without a name gets a random GUID (the PKCS #11 module tells containers apart by
// name; two nameless ones would be one to it).
bool give_name(cardfs::container_map& map, uint32_t n) {
    // Up to four GUIDs are drawn; each one that collides with another record's name causes a
    // redraw. A failure of the random source gives up at once, and an already named container
    // succeeds on the first pass.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::array<uint8_t, 16> random{};
        if (!crypto::random_bytes(random)) return false;
        if (name_container(map, n, container_guid(random))) return true;
    }
    return false;
}

// The new key in the container's records: "contInfo" record first, then the whole map.
uint32_t record_container(device_base& d, uint32_t n, uint32_t key_spec, uint32_t bits) {
    cardfs::container_map map;
    if (const uint32_t rc = read_container_map(d, map); rc != 0) return rc;
    cardfs::container_record r;
    if (const uint32_t rc = read_container_record(d, n, r); rc != 0) return rc;
    record_key(map[n], r, key_spec, bits);
    // A naming failure returns before any write, so both records on the card keep their old
    // contents.
    if (!give_name(map, n)) return vx::result_failed;
    // The map is written only after the container record write succeeds, so a failed record write
    // leaves the map's key sizes as they were.
    if (const uint32_t rc = write_container_record(d, n, r); rc != 0) return rc;
    return write_container_map(d, map);
}

uint32_t generate(device_base& d, uint32_t n, uint32_t key_spec, uint32_t bits) {
    const auto ids = cardfs::key_files_of(n, key_spec);
    if (!ids) return vx::result_failed;
    // The order is: key files exist, then the token generates the pair into them, then both
    // records are updated with the new size.
    if (const uint32_t rc = prepare_key_files(d, *ids); rc != 0) return rc;
    if (const uint32_t rc = vx::vexaapi_gen_keypair(&d, ids->public_id, ids->private_id,
                                                    cardfs::algorithm_of_size(bits), gen_byte8,
                                                    vx::key_usage_default);
        rc != 0)
        return rc;
    return record_container(d, n, key_spec, bits);
}

// Host blobs (key size little-endian) that hold private key material, wiped on every path.
struct import_blobs {
    // Only the private blob is wiped on destruction. Copying is deleted so there is just one copy
    // of the private material to wipe.
    std::array<uint8_t, protocol::rsa_public_layout::size> public_blob{};
    std::array<uint8_t, protocol::rsa_private_layout::size> private_blob{};
    import_blobs() = default;
    import_blobs(const import_blobs&) = delete;
    import_blobs& operator=(const import_blobs&) = delete;
    ~import_blobs() { crypto::wipe(private_blob); }
};

uint32_t import(device_base& d, uint32_t n, uint32_t key_spec, uint32_t bits,
                const import_blobs& blobs) {
    const auto ids = cardfs::key_files_of(n, key_spec);
    if (!ids) return vx::result_failed;
    if (const uint32_t rc = prepare_key_files(d, *ids); rc != 0) return rc;
    if (const uint32_t rc =
            vx::import_key_pair(d, ids->public_id, ids->private_id, cardfs::algorithm_of_size(bits),
                                blobs.public_blob, blobs.private_blob);
        rc != 0)
        return rc;
    return record_container(d, n, key_spec, bits);
}

// The PRIVATEKEYBLOB as the token's host blobs; false when it is not one of `bits`.
bool blobs_of(const BYTE* key_data, uint32_t bits, import_blobs& out) {
    // The blob's full length comes from its fixed-size header, and zero means the header was not
    // accepted. The parse then checks the blob against the requested size `bits`.
    const size_t length = private_key_blob_size(
        std::span<const uint8_t, private_blob_header_size>(key_data, private_blob_header_size));
    if (length == 0) return false;
    auto pair = parse_private_key_blob({key_data, length}, bits);
    if (!pair) return false;
    out.public_blob =
        protocol::encode_rsa_public_blob(pair->public_key, protocol::key_size_order::host);
    out.private_blob =
        protocol::encode_rsa_private_blob(pair->private_key, protocol::key_size_order::host);
    // The parsed private key is wiped once it is encoded; the encoded copy is wiped by the
    // import_blobs destructor.
    crypto::wipe_object(pair->private_key);
    return true;
}

uint32_t delete_key_file(device_base& d, uint16_t fid) {
    const uint32_t rc = vx::vexaapi_delete_file_by_id(&d, fid);
    // A missing file counts as deleted, so a container with only some key files still deletes
    // cleanly.
    return is_not_found(rc) ? 0 : rc;
}

// The public-key blob of a key file for "Container Info": empty (and success) when the file
// does not exist; e_certificate_unavailable when it cannot be read or has another kind.
DWORD public_blob_of(device_base& d, uint16_t public_fid, bool ec, uint32_t alg_id,
                     std::vector<uint8_t>& out) {
    out.clear();
    std::array<uint8_t, protocol::rsa_public_layout::size> raw{};
    size_t length = 0;
    uint32_t algorithm = 0;
    const uint32_t rc = vx::read_public_key(d, public_fid, algorithm, raw, length);
    if (is_not_found(rc)) return sc::success;
    // The file's algorithm must be of the same kind (EC or RSA) that the container view reports,
    // or the key is treated as unavailable.
    if (rc != 0 || protocol::is_ec_algorithm(algorithm) != ec) return sc::e_certificate_unavailable;
    const auto bytes = std::span<const uint8_t>(raw).first(length);
    if (ec) {
        const auto key = protocol::decode_ec_public_blob(bytes, protocol::key_size_order::host);
        if (key) out = ecc_public_key_blob(*key);
    } else {
        const auto key = protocol::decode_rsa_public_blob(bytes, protocol::key_size_order::host);
        if (key) out = rsa_public_key_blob(*key, alg_id);
    }
    // A blob that fails to decode leaves `out` empty and is reported as unavailable.
    return out.empty() ? sc::e_certificate_unavailable : sc::success;
}

// Only one public key is reported. It is the signature key when the container is EC or has a
// signature size, and otherwise the exchange key. For example, an RSA container with only exchange
// 2048 reports key spec 1 with calg_rsa_keyx.
DWORD get_container_info(card_call& call, uint32_t n, BYTE* data, DWORD size, DWORD* length) {
    if (size < container_info_size) return sc::error_insufficient_buffer;
    if (!call.device) return sc::f_internal_error;
    device_base& d = *call.device;
    container_view view;
    if (read_container(d, n, view) != 0) return sc::f_internal_error;
    if (view.empty()) return sc::e_no_key_container;

    // Any key type other than RSA, including an unknown value, is read as EC.
    const bool ec = view.key_type != cardfs::key_type_rsa;
    const uint32_t spec = (ec || view.signature_bits != 0) ? key_spec_signature : key_spec_exchange;
    const auto ids = cardfs::key_files_of(n, spec);
    std::vector<uint8_t> blob;
    if (const DWORD rc =
            public_blob_of(d, ids->public_id, ec,
                           spec == key_spec_signature ? calg_rsa_sign : calg_rsa_keyx, blob);
        rc != 0)
        return rc;
    BYTE* copy = nullptr;
    // When the key file is missing the blob is empty, so the info holds a null pointer and size 0
    // but the call still succeeds.
    if (!blob.empty()) {
        // The blob is copied into memory from call.alloc, and that pointer is what the info
        // carries.
        copy = call.alloc(blob.size());
        if (copy == nullptr) return sc::e_no_memory;
        std::copy(blob.begin(), blob.end(), copy);
    }
    CONTAINER_INFO info{};
    info.dwVersion = 1;
    info.dwReserved = 0;
    const auto blob_size = static_cast<DWORD>(blob.size());
    if (spec == key_spec_signature) {
        info.cbSigPublicKey = blob_size;
        info.pbSigPublicKey = copy;
    } else {
        info.cbKeyExPublicKey = blob_size;
        info.pbKeyExPublicKey = copy;
    }
    // The size check above guarantees that all 40 bytes fit in `data`.
    std::memcpy(data, &info, sizeof info);
    *length = container_info_size;
    return sc::success;
}

DWORD get_pin_identifier(card_call& call, uint32_t n, BYTE* data, DWORD size, DWORD* length) {
    // The role is written as one DWORD, so the buffer needs at least 4 bytes.
    if (size < sizeof(DWORD)) return sc::error_insufficient_buffer;
    if (!call.device) return sc::f_comm_error;
    container_view view;
    if (read_container(*call.device, n, view) != 0) return sc::f_comm_error;
    if (view.empty()) return sc::e_no_key_container;
    // Every container that holds a key reports the user role.
    const DWORD role = role_user;
    std::memcpy(data, &role, sizeof role);
    *length = sizeof role;
    return sc::success;
}

}  // namespace

DWORD CardCreateContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                          DWORD dwKeySpec, DWORD dwKeySize, BYTE* pbKeyData) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // This runs before any argument check, so it also happens on calls that are then rejected.
        forget_container_keys(call.vendor);
        if (bContainerIndex >= key_containers) return sc::e_no_key_container;
        // The flags must equal one mode exactly; import also needs key data.
        const bool generating = dwFlags == card_create_container_key_gen;
        const bool importing = dwFlags == card_create_container_key_import && pbKeyData != nullptr;
        if (!valid_key_spec(dwKeySpec) || (!generating && !importing))
            return sc::e_invalid_parameter;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        uint8_t s = 0;
        // A failed PIN-state read returns its code unchanged.
        if (const uint32_t rc = read_pin_state(d, s); rc != 0) return rc;
        const bool rsa_spec = dwKeySpec == key_spec_exchange || dwKeySpec == key_spec_signature;

        if (generating) {
            // For example, spec 1 with 2048 bits generates a key, while spec 2 with 128 bits is
            // unsupported.
            if (!rsa_spec || dwKeySize < min_generated_bits) return sc::e_unsupported_feature;
            // The tray is told when generation starts and then whether the mapped result was
            // success.
            notify_tray(tray_message::genkey);
            const DWORD rc = container_result(generate(d, bContainerIndex, dwKeySpec, dwKeySize));
            notify_tray(rc == 0 ? tray_message::genkey_ok : tray_message::genkey_fail);
            return rc;
        }
        if (!rsa_spec) return sc::e_unsupported_feature;
        // The blobs live on the stack, and their destructor wipes the private material on every
        // return below.
        import_blobs blobs;
        if (!blobs_of(pbKeyData, dwKeySize, blobs)) return sc::e_invalid_parameter;
        return container_result(import(d, bContainerIndex, dwKeySpec, dwKeySize, blobs));
    });
}

DWORD CardDeleteContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwReserved) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        forget_container_keys(call.vendor);
        if (dwReserved != 0) return sc::e_invalid_parameter;
        if (bContainerIndex >= key_containers) return sc::e_no_key_container;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        const uint32_t n = bContainerIndex;
        uint8_t s = 0;
        if (read_pin_state(d, s) != 0) return sc::f_internal_error;
        // Deletion needs a nonzero PIN state; zero gives a security violation before anything is
        // read or changed.
        if (s == 0) return sc::w_security_violation;
        if (select_key_dir(d) != 0) return sc::f_internal_error;
        cardfs::container_map map;
        cardfs::container_record r;
        if (read_container_map(d, map) != 0 || read_container_record(d, n, r) != 0)
            return sc::f_internal_error;
        // A container with both key sizes zero is already empty, so the call succeeds without
        // touching any file.
        if (view_of(map[n], r).empty()) return sc::success;
        // All four key files of both halves are deleted, whichever sizes were set; the first error
        // stops the loop with the records unchanged.
        for (const uint32_t spec : {key_spec_exchange, key_spec_signature}) {
            const auto ids = cardfs::key_files_of(n, spec);
            for (const uint16_t fid : {ids->public_id, ids->private_id})
                if (const uint32_t rc = delete_key_file(d, fid); rc != 0)
                    return container_result(rc);
        }
        // The records change only after every file is gone, and the container record is written
        // before the map, as on creation.
        clear_keys(map[n], r);
        if (const uint32_t rc = write_container_record(d, n, r); rc != 0)
            return container_result(rc);
        return container_result(write_container_map(d, map));
    });
}

DWORD CardGetContainerInfo(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                           CONTAINER_INFO* pContainerInfo) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (bContainerIndex >= key_containers) return sc::e_no_key_container;
        if (dwFlags != 0 || pContainerInfo == nullptr) return sc::e_invalid_parameter;
        // A version above 1 is rejected. get_container_info then overwrites the whole structure,
        // writing version 1.
        if (pContainerInfo->dwVersion > 1) return sc::error_revision_mismatch;
        DWORD length = 0;
        // The length is passed as exactly the structure size, and the returned length is
        // discarded.
        return get_container_info(call, bContainerIndex, reinterpret_cast<BYTE*>(pContainerInfo),
                                  container_info_size, &length);
    });
}

DWORD CardGetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex, const WCHAR* wszProperty,
                               BYTE* pbData, DWORD cbData, DWORD* pdwDataLen, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        const auto name = name_of(wszProperty);
        const bool info = name == container_info_property;
        const bool pin = name == pin_identifier_property;
        // Only the two readable names are accepted, with zero flags and non-null output pointers;
        // the container index is checked after that.
        if ((!info && !pin) || dwFlags != 0 || pbData == nullptr || pdwDataLen == nullptr)
            return sc::e_invalid_parameter;
        if (bContainerIndex >= key_containers) return sc::e_no_key_container;
        return info ? get_container_info(call, bContainerIndex, pbData, cbData, pdwDataLen)
                    : get_pin_identifier(call, bContainerIndex, pbData, cbData, pdwDataLen);
    });
}

DWORD CardSetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex, const WCHAR* wszProperty,
                               BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
    (void)cbDataLen;
    (void)dwFlags;
    // Setting always fails: the PIN identifier and ECDH key names are unsupported, and any other
    // name is invalid. The data length and flags are never read.
    return with_card(pCardData, [&](card_call&) -> DWORD {
        if (pbData == nullptr || wszProperty == nullptr) return sc::e_invalid_parameter;
        if (bContainerIndex >= key_containers) return sc::e_no_key_container;
        const auto name = name_of(wszProperty);
        if (name == pin_identifier_property || name == ecdh_key_property)
            return sc::e_unsupported_feature;
        return sc::e_invalid_parameter;
    });
}

}  // namespace halvesta::minidriver
