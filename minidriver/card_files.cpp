/*
 * Carries out the file and container procedures on the token: selecting directories and files by
 * name, the file-identifier list from a data object, the access bytes at fixed positions of a
 * selection answer, and the records of "cmapfile" and "contInfo", read and written at n times the
 * record size. read_container and read_container_keys select "mscp" themselves; the record helpers
 * and update_cert_flag rely on it being current already. A missing "contInfo" is created on its
 * first read with key_containers default records, so later reads and writes find it. Every
 * function returns the device API's result, 0 for success.
 */
#include "minidriver/card_files.h"

#include <array>

#include "cardfs/layout.h"
#include "minidriver/card_io.h"
#include "minidriver/results.h"
#include "protocol/commands.h"
#include "protocol/getdata.h"
#include "vexaapi/results.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {

namespace vx = vexaapi;
namespace layout = cardfs::container_layout;
namespace cmap = cardfs::cmap_layout;

namespace {

// Answer positions of the access bytes in a "SelectFile" answer.
constexpr size_t dir_delete_at = 20;
// Binary, data and key files keep their (read, write) pair at different offsets. access_bytes_of
// reads the byte at the offset and the one after it, so the answer's raw bytes must reach at least
// key_read_at + 2 = 34.
constexpr size_t binary_read_at = 24;
constexpr size_t data_read_at = 25;
constexpr size_t key_read_at = 32;

// Both names come from the cardfs file descriptors, so the names used here and the layout tables
// share one source.
const char* cont_name() noexcept {
    return cardfs::container_file.name.data();
}
const char* cmap_name() noexcept {
    return cardfs::cmap_file.name.data();
}

// Creates "contInfo" in the current directory, then writes key_containers copies of the encoded
// default record end to end. The file has to exist before write_file can address it. A failed
// create returns its own result, and nothing is written.
uint32_t create_default_container_file(device_base& d) {
    const auto& f = cardfs::container_file;
    if (const uint32_t rc = vx::vexaapi_create_file(&d, vx::structure_binary, f.id, 0, f.size, 0,
                                                    cont_name(), f.access1, f.access2, f.access3);
        rc != 0)
        return rc;
    // Reserving the layout's file size keeps the buffer from growing again while the eight copies
    // are appended.
    std::vector<uint8_t> bytes;
    bytes.reserve(layout::file_size);
    const auto raw = cardfs::encode_container_record(cardfs::default_container_record());
    for (uint32_t i = 0; i < key_containers; ++i) bytes.insert(bytes.end(), raw.begin(), raw.end());
    return write_file(d, cont_name(), 0, bytes);
}

}  // namespace

// Always starts from the minidriver root, so a directory name is looked up under the root whatever
// was current before. For the root itself, selecting the root is the whole answer.
uint32_t select_dir(device_base& d, const char* dir) {
    if (const uint32_t rc = select_root(d); rc != 0) return rc;
    if (is_root(dir)) return 0;
    vexaapi_file_info info;
    if (const uint32_t rc = vx::vexaapi_select_df_by_name(&d, dir, &info); rc != 0) return rc;
    // A file of that name makes its own directory current: not the directory asked for.
    return info.is_directory() ? 0 : protocol::sw::file_not_found;
}

// A directory found under this name is reported as file_not_found, the same result as no entry at
// all, so callers only ever succeed on plain files. info is still filled in either case.
uint32_t select_file(device_base& d, const char* name, vexaapi_file_info& info) {
    if (const uint32_t rc = vx::vexaapi_select_file_by_name(&d, name, &info); rc != 0) return rc;
    return info.is_directory() ? protocol::sw::file_not_found : 0;
}

// The buffer holds protocol::file_list::max_size bytes. Clamping got to that size keeps decode
// inside the buffer even if the token reports more.
uint32_t read_file_ids(device_base& d, std::vector<uint16_t>& ids) {
    std::vector<uint8_t> raw(protocol::file_list::max_size);
    size_t got = 0;
    if (const uint32_t rc = get_data(d, protocol::file_list::tag, raw, got); rc != 0) return rc;
    ids = protocol::file_list::decode(std::span(raw).first(std::min(got, raw.size())));
    return 0;
}

// Example: a data file yields raw[25] as read and raw[26] as write. A directory, or any structure
// not listed, yields nothing.
std::optional<file_access_bytes_of> access_bytes_of(const vexaapi_file_info& info) noexcept {
    size_t at = 0;
    switch (info.structure) {
        case vx::structure_binary: at = binary_read_at; break;
        case vx::structure_data: at = data_read_at; break;
        case vx::structure_public_key:
        case vx::structure_private_key: at = key_read_at; break;
        default: return std::nullopt;
    }
    return file_access_bytes_of{info.raw[at], info.raw[at + 1]};
}

uint8_t dir_delete_byte(const vexaapi_file_info& info) noexcept {
    return info.raw[dir_delete_at];
}

// A whole "cmapfile" that does not decode becomes an empty map, and the call still returns 0. Only
// a failed or short read returns an error.
uint32_t read_container_map(device_base& d, cardfs::container_map& map) {
    std::array<uint8_t, cmap::file_size> raw{};
    if (const uint32_t rc = read_exact(d, cmap_name(), 0, raw); rc != 0) return rc;
    map = cardfs::decode_container_map(raw).value_or(cardfs::container_map{});
    return 0;
}

uint32_t write_container_map(device_base& d, const cardfs::container_map& map) {
    return write_file(d, cmap_name(), 0, cardfs::encode_container_map(map));
}

// Record n sits at byte n × layout::size. A not-found read creates the default file and reads
// exactly once more, and a second failure is returned. A record that does not decode is handed
// back default-constructed, with result 0.
uint32_t read_container_record(device_base& d, uint32_t n, cardfs::container_record& r) {
    if (n >= key_containers) return vx::result_failed;
    std::array<uint8_t, layout::size> raw{};
    uint32_t rc = read_exact(d, cont_name(), n * layout::size, raw);
    if (is_not_found(rc)) {
        if (rc = create_default_container_file(d); rc != 0) return rc;
        rc = read_exact(d, cont_name(), n * layout::size, raw);
    }
    if (rc != 0) return rc;
    r = cardfs::decode_container_record(raw).value_or(cardfs::container_record{});
    return 0;
}

// Uses the same index bound as the read. The write covers only the n-th record's bytes, leaving
// the other records untouched.
uint32_t write_container_record(device_base& d, uint32_t n, const cardfs::container_record& r) {
    if (n >= key_containers) return vx::result_failed;
    return write_file(d, cont_name(), n * layout::size, cardfs::encode_container_record(r));
}

// The map record is read first and the container record second. As a result, a map record that
// fails to decode is reported as result_bad_length only after "contInfo" has been read, and
// perhaps created.
uint32_t read_container(device_base& d, uint32_t n, container_view& view) {
    if (n >= key_containers) return vx::result_failed;
    if (const uint32_t rc = select_key_dir(d); rc != 0) return rc;
    std::array<uint8_t, cmap::size> raw{};
    if (const uint32_t rc = read_exact(d, cmap_name(), n * cmap::size, raw); rc != 0) return rc;
    cardfs::container_record r;
    if (const uint32_t rc = read_container_record(d, n, r); rc != 0) return rc;
    const auto m = cardfs::decode_container_map_record(raw);
    if (!m) return vx::result_bad_length;
    view = view_of(*m, r);
    return 0;
}

uint32_t read_container_keys(device_base& d, uint32_t n, container_view& view) {
    if (n >= key_containers) return vx::result_failed;
    if (const uint32_t rc = select_key_dir(d); rc != 0) return rc;
    std::array<uint8_t, cmap::size> raw{};
    if (const uint32_t rc = read_exact(d, cmap_name(), n * cmap::size, raw); rc != 0) return rc;
    const auto m = cardfs::decode_container_map_record(raw);
    if (!m) return vx::result_bad_length;
    // Example: signature_bits 0 and exchange_bits 2048 give bits 2048, so an RSA view is returned
    // without touching "contInfo". A size such as 384 falls through to the record read below.
    const uint16_t bits = m->signature_bits != 0 ? m->signature_bits : m->exchange_bits;
    switch (bits) {
        case 256:
        case 521: view = {m->signature_bits, m->exchange_bits, cardfs::key_type_ec}; return 0;
        case 1024:
        case 2048: view = {m->signature_bits, m->exchange_bits, cardfs::key_type_rsa}; return 0;
        default: break;
    }
    cardfs::container_record r;
    if (const uint32_t rc = read_container_record(d, n, r); rc != 0) return rc;
    view = view_of(*m, r);
    return 0;
}

// The read may create "contInfo". The record is written back only when set_cert_flag reports that
// it changed the record.
uint32_t update_cert_flag(device_base& d, const cert_file_ref& ref, bool present) {
    cardfs::container_record r;
    if (const uint32_t rc = read_container_record(d, ref.container, r); rc != 0) return rc;
    if (!set_cert_flag(r, ref.usage, present)) return 0;
    return write_container_record(d, ref.container, r);
}

}  // namespace halvesta::minidriver
