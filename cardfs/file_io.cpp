/*
 * Implements the file procedures. Every call builds a fresh vexaapi_filemgr on the device and
 * passes its result straight through. read_range and write_range split a range into pieces of at
 * most io_chunk bytes, after range_fits has rejected any range past max_file_size. read_exact
 * builds on read_range for fixed-size records. The "cardid" and "cardcf" procedures select root,
 * do their work, then select the key directory again, so the caller finds the same directory
 * current afterwards.
 */
#include "cardfs/file_io.h"

#include <algorithm>
#include <array>

#include "cardfs/minidriver_records.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/results.h"

namespace halvesta::cardfs {

using vexaapi::result_bad_length;
using vexaapi::result_failed;
using vexaapi::vexaapi_filemgr;

namespace {

// Offset is tested first, so max_file_size + 1 - offset cannot underflow, and the subtraction form
// means offset + length is never computed and cannot overflow. With max_file_size 65535, offset
// 65000 allows at most 536 bytes, and 537 is rejected.
bool range_fits(size_t offset, size_t length) noexcept {
    return offset <= max_file_size && length <= max_file_size + 1 - offset;
}

}  // namespace

uint32_t select_path(device_base& device, std::span<const uint8_t> path) {
    vexaapi::vexaapi_file_info info;
    return vexaapi_filemgr(device).select_by_path(path, info);
}

uint32_t read_range(device_base& device, std::string_view name, size_t offset, size_t length,
                    std::vector<uint8_t>& out) {
    // Cleared first, so a range that is rejected leaves `out` empty.
    out.clear();
    if (!range_fits(offset, length)) return result_failed;
    // Sized for the whole range up front, so each piece is read straight into its own slice. It is
    // trimmed to the bytes actually received on every exit.
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        const size_t ask = std::min(length - done, io_chunk);
        size_t got = 0;
        // range_fits keeps offset + done at or below max_file_size, and that bound is what lets
        // the 16-bit narrowing of the offset hold.
        const uint32_t rc = vexaapi_filemgr(device).read(name, static_cast<uint16_t>(offset + done),
                                                         static_cast<uint32_t>(ask),
                                                         std::span(out).subspan(done, ask), got);
        if (rc != 0) {
            // On failure, `out` keeps the bytes of the earlier pieces that did succeed.
            out.resize(done);
            return rc;
        }
        done += got;
        // A short piece ends the loop with result 0. For example, with length 3000 the pieces
        // asked are 1024, 1024 and 952; if the second returns only 500 bytes, `out` ends with 1524
        // bytes.
        if (got < ask) break;
    }
    out.resize(done);
    return 0;
}

uint32_t read_exact(device_base& device, std::string_view name, size_t offset,
                    std::span<uint8_t> out) {
    std::vector<uint8_t> bytes;
    if (const uint32_t rc = read_range(device, name, offset, out.size(), bytes); rc != 0) return rc;
    // A short read is still 0 from read_range, so the length is checked here.
    if (bytes.size() != out.size()) return result_bad_length;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return 0;
}

uint32_t write_range(device_base& device, std::string_view name, size_t offset,
                     std::span<const uint8_t> bytes, uint8_t flag) {
    // Nothing is written when the range does not fit. Empty `bytes` sends nothing and returns 0.
    if (!range_fits(offset, bytes.size())) return result_failed;
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(bytes.size() - done, io_chunk);
        const uint32_t rc = vexaapi_filemgr(device).write(
            name, static_cast<uint16_t>(offset + done), bytes.subspan(done, n), flag);
        if (rc != 0) return rc;
        done += n;
    }
    return 0;
}

uint32_t create_named_file(device_base& device, std::string_view name, size_t size, uint8_t access1,
                           uint8_t access2) {
    if (size > max_file_size) return result_failed;
    vexaapi::create_file_request r;
    r.structure = vexaapi::structure_binary;
    r.fid = protocol::file_id_of(name);
    // Narrowing to 16 bits relies on the max_file_size check above.
    r.size = static_cast<uint16_t>(size);
    r.name = name;
    r.access1 = access1;
    r.access2 = access2;
    // The third access byte is fixed at 0 here, whereas create_fixed_file in format.cpp takes it
    // from the tree entry.
    r.access3 = 0x00;
    return vexaapi_filemgr(device).create_file(r);
}

uint32_t file_size(device_base& device, std::string_view name, size_t& size) {
    vexaapi::vexaapi_file_info info;
    if (const uint32_t rc = vexaapi_filemgr(device).select_by_name(name, info); rc != 0) return rc;
    // `size` is set only when the selection succeeds.
    size = info.size;
    return 0;
}

uint32_t list_file_ids(device_base& device, std::vector<uint16_t>& ids) {
    return vexaapi_filemgr(device).get_file_list(ids);
}

uint32_t bump_cache_freshness(device_base& device) {
    // The result of select_root is not checked; the read that follows decides rc.
    select_root(device);
    std::array<uint8_t, cache_layout::counters_size> raw{};
    uint32_t rc = read_exact(device, cache_file.name, 0, raw);
    if (rc == 0) {
        // Counters that fail to decode start again from a default cache_counters before they are
        // bumped.
        const auto counters = decode_cache_counters(raw).value_or(cache_counters{});
        rc = write_range(device, cache_file.name, 0, encode_cache_counters(bumped(counters)));
    }
    // The key directory is selected on every path, including a failed read, and its result never
    // replaces rc.
    select_key_dir(device);
    return rc;
}

namespace {

uint32_t read_card_id_field(device_base& device, size_t offset, size_t size, std::string& text) {
    // When root cannot be selected, nothing is read and no directory is selected again.
    if (const uint32_t rc = select_root(device); rc != 0) return rc;
    std::vector<uint8_t> raw;
    const uint32_t rc = read_range(device, card_id_file.name, offset, size, raw);
    // Selected again before rc is checked, so the key directory is current even when the read
    // failed.
    select_key_dir(device);
    if (rc != 0) return rc;
    text = field_text(raw);
    return 0;
}

}  // namespace

uint32_t read_card_id(device_base& device, std::string& id) {
    return read_card_id_field(device, card_id_layout::id, card_id_layout::id_size, id);
}

uint32_t read_maker(device_base& device, std::string& maker) {
    return read_card_id_field(device, card_id_layout::maker, card_id_layout::maker_size, maker);
}

uint32_t read_card_id_record(device_base& device, card_id_record& record) {
    if (const uint32_t rc = select_root(device); rc != 0) return rc;
    std::vector<uint8_t> raw;
    constexpr size_t through_maker = card_id_layout::maker + card_id_layout::maker_size;
    // One read covers offset 0 through the end of the maker field.
    const uint32_t rc = read_range(device, card_id_file.name, 0, through_maker, raw);
    select_key_dir(device);
    if (rc != 0) return rc;
    // On a short answer, the identifier takes what there is, up to id_size. The maker is empty
    // when the answer ends at or before the maker offset.
    const auto id_end = std::min(raw.size(), card_id_layout::id_size);
    record.id = field_text(std::span(raw).first(id_end));
    record.maker = raw.size() > card_id_layout::maker
                       ? field_text(std::span(raw).subspan(card_id_layout::maker))
                       : std::string();
    return 0;
}

bool has_maker_mark(std::string_view maker) noexcept {
    // A prefix test, so a maker text may carry more characters after maker_text.
    return maker.starts_with(maker_text);
}

}  // namespace halvesta::cardfs
