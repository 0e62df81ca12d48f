/*
 * Stores, reads and removes certificate files on the card, of two kinds: per-container
 * certificates, whose presence is flagged in the container record, and standalone numbered
 * certificates, found by probing their names. A container write sizes the file with
 * make_cert_file, fills it with write_file and then sets the record's present byte through
 * set_cert_byte. A container delete does the same steps in reverse: it clears the byte before it
 * removes the file. Every function returns 0 on success and otherwise passes the device or file_io
 * status through unchanged.
 */
#include "cardfs/certificates.h"

#include <algorithm>

#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/layout.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/results.h"

namespace halvesta::cardfs {

using vexaapi::result_bad_length;
using vexaapi::result_failed;

namespace {

// Passed as the P2 parameter of every delete_by_name call in this file.
constexpr uint8_t delete_by_name_p2 = 0x01;
constexpr uint8_t cert_write_flag = 1;

// Rejects empty DER and DER longer than max_file_size; callers turn a false result into
// result_failed before touching the card.
bool der_size_ok(std::span<const uint8_t> der) noexcept {
    return !der.empty() && der.size() <= max_file_size;
}

uint32_t delete_named(device_base& device, const std::string& name) {
    return vexaapi::vexaapi_filemgr(device).delete_by_name(delete_by_name_p2, name);
}

// A certificate file of exactly `size` bytes. An existing file of that size is reused; one of
// another size would keep stale bytes or refuse the write, so it is made anew.
uint32_t make_cert_file(device_base& device, const std::string& name, size_t size) {
    // Any result other than status_exists is returned as is: 0 for a newly created file, or an
    // error. For example, an existing 900-byte file and a 1200-byte DER lead to a delete and a new
    // create, while an existing 1200-byte file is kept.
    const uint32_t rc = create_named_file(device, name, size, cert_access1, cert_access2);
    if (rc != status_exists) return rc;
    size_t existing = 0;
    if (const uint32_t s = file_size(device, name, existing); s != 0) return s;
    if (existing == size) return 0;
    if (const uint32_t d = delete_named(device, name); d != 0) return d;
    return create_named_file(device, name, size, cert_access1, cert_access2);
}

// With repair_magic set, a record lacking the magic is first replaced by the default record, so a
// first certificate also gives the container its magic and default flags. Without it, the record
// is written back as read, with only the byte changed.
uint32_t set_cert_byte(device_base& device, uint32_t n, uint32_t usage, bool present,
                       bool repair_magic) {
    container_record record;
    if (const uint32_t rc = read_container_record(device, n, record); rc != 0) return rc;
    if (repair_magic && !record.has_magic()) record = default_container_record();
    record.cert_present(usage) = present ? 1 : 0;
    return write_container_record(device, n, record);
}

}  // namespace

uint32_t read_whole_file(device_base& device, const std::string& name,
                         std::vector<uint8_t>& bytes) {
    size_t size = 0;
    if (const uint32_t rc = file_size(device, name, size); rc != 0) return rc;
    // The buffer is sized from the file before the read, so read_exact fills exactly the file's
    // length.
    bytes.assign(size, 0);
    const uint32_t rc = read_exact(device, name, 0, bytes);
    // On a failed read the caller gets an empty vector, never a zero-filled or partly read one.
    if (rc != 0) bytes.clear();
    return rc;
}

uint32_t write_container_certificate(device_base& device, uint32_t n, uint32_t usage,
                                     std::span<const uint8_t> der) {
    const std::string name = container_cert_name(n, usage);
    // An empty name means n or usage names no certificate file.
    if (name.empty()) return result_no_key_container;
    if (!der_size_ok(der)) return result_failed;
    if (const uint32_t rc = make_cert_file(device, name, der.size()); rc != 0) return rc;
    if (const uint32_t rc = write_file(device, name, der, cert_write_flag); rc != 0) return rc;
    // The present byte is set only after the file holds the DER, so a failed create or write
    // leaves the record as it was.
    return set_cert_byte(device, n, usage, true, true);
}

uint32_t delete_container_certificate(device_base& device, uint32_t n, uint32_t usage) {
    const std::string name = container_cert_name(n, usage);
    if (name.empty()) return result_no_key_container;
    // The byte first: a file the record does not name is no certificate (and is replaced by
    // the next one), while a named file that is gone would be a certificate without a value.
    if (const uint32_t rc = set_cert_byte(device, n, usage, false, false); rc != 0) return rc;
    const uint32_t rc = delete_named(device, name);
    // A file that is already gone counts as success, so a second delete of the same certificate
    // returns 0.
    return rc == status_not_found ? 0 : rc;
}

uint32_t read_container_certificate(device_base& device, uint32_t n, uint32_t usage,
                                    std::vector<uint8_t>& der) {
    const std::string name = container_cert_name(n, usage);
    if (name.empty()) return result_no_key_container;
    return read_whole_file(device, name, der);
}

uint32_t list_standalone_certificates(device_base& device, std::vector<std::string>& names) {
    names.clear();
    std::vector<uint16_t> ids;
    if (const uint32_t rc = list_file_ids(device, ids); rc != 0) return rc;
    // Names are probed in number order against the listed file IDs, so the result is in number
    // order whatever order the card lists files in.
    for (uint32_t k = 0; k < standalone_cert_count; ++k) {
        std::string name = standalone_cert_name(k);
        if (std::find(ids.begin(), ids.end(), protocol::file_id_of(name)) != ids.end())
            names.push_back(std::move(name));
    }
    return 0;
}

uint32_t create_standalone_certificate(device_base& device, std::span<const uint8_t> der,
                                       std::string& name) {
    if (!der_size_ok(der)) return result_failed;
    uint32_t rc = status_exists;
    // Tries each name in turn while creation reports status_exists. It stops at the first success
    // or at any other error; if every name is taken, rc is still status_exists and that is
    // returned.
    for (uint32_t k = 0; k < standalone_cert_count && rc == status_exists; ++k) {
        std::string candidate = standalone_cert_name(k);
        rc = create_named_file(device, candidate, der.size(), cert_access1, cert_access2);
        if (rc == 0) name = std::move(candidate);
    }
    if (rc != 0) return rc;
    // Written without the explicit cert_write_flag that container certificates pass.
    return write_file(device, name, der);
}

uint32_t delete_standalone_certificate(device_base& device, const std::string& name) {
    // Unlike delete_container_certificate, status_not_found is passed back to the caller and no
    // record is touched.
    return delete_named(device, name);
}

}  // namespace halvesta::cardfs
