/*
 * Builds and sends file-system commands on the FileManager channel. Create requests are encoded by
 * create_dir_data and create_file_data, which return an empty vector for an over-long name. Each
 * sender maps an empty encoding to result_unusable without contacting the token. Every select
 * variant goes through select(), which parses the answer into a vexaapi_file_info. get_file_list
 * reads the file list with get_data and decodes it into ids.
 */
#include "vexaapi/filemgr.h"

#include "protocol/apdu.h"
#include "protocol/bytes.h"
#include "protocol/files.h"
#include "protocol/text_field.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

using protocol::command_id;

#ifdef HALVESTA_VEXAAPI_MINIDRIVER
// The select-by-id p1 differs by build: 0x02 in the minidriver build, 0x00 otherwise.
constexpr uint8_t select_by_id_p1 = 0x02;
#else
constexpr uint8_t select_by_id_p1 = 0x00;
#endif

// An empty name passes this check; select_by_name rejects empty names on its own.
bool name_fits(std::string_view name) noexcept {
    return name.size() <= max_file_name;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()),
            reinterpret_cast<const uint8_t*>(text.data()) + text.size()};
}

// The tag is split big-endian across p1 and p2; for example, 0x1234 gives p1 0x12 and p2 0x34.
protocol::command_args tag_args(uint16_t tag) {
    return {.p1 = static_cast<uint8_t>(tag >> 8), .p2 = static_cast<uint8_t>(tag)};
}

}  // namespace

std::vector<uint8_t> create_dir_data(std::string_view name, uint16_t dir_id, uint8_t access1,
                                     uint8_t access2) {
    // The empty vector is the failure signal that create_dir turns into result_unusable.
    if (!name_fits(name)) return {};
    protocol::create_request q;
    q.kind = protocol::file_kind_directory;
    q.access = {access1, access2, 0};
    q.name = protocol::text_field<max_file_name>(name);
    q.fid = dir_id;
    return q.encode();
}

std::vector<uint8_t> create_file_data(const create_file_request& r) {
    if (!name_fits(r.name)) return {};
    protocol::create_request q;
    q.kind = protocol::file_kind_file;
    q.structure = r.structure;
    q.access = {r.access1, r.access2, r.access3};
    q.byte5 = r.byte5;
    q.name = protocol::text_field<max_file_name>(r.name);
    q.fid = r.fid;
    q.byte24 = r.byte24;
    q.size = r.size;
    return q.encode();
}

// Shared by every select variant; parse_file_info decides the result and fills `info`.
uint32_t vexaapi_filemgr::select(protocol::command command, vexaapi_file_info& info) {
    return run<VexaPrototcol_FileManager>(
        std::move(command), [&](const answer_view& a) { return parse_file_info(a, info); });
}

uint32_t vexaapi_filemgr::select_by_id(uint16_t fid, vexaapi_file_info& info) {
    protocol::byte_builder b;
    // The file id is sent as two big-endian bytes; for example, 0x3F00 is sent as 3F 00.
    b.u16be(fid);
    return select(make(command_id::select_file_by_id, b.take(), {.p1 = select_by_id_p1}), info);
}

uint32_t vexaapi_filemgr::select_by_name(std::string_view name, vexaapi_file_info& info) {
    // Empty or over-long names return result_unusable before anything is sent.
    if (name.empty() || !name_fits(name)) return result_unusable;
    return select(make(command_id::select_file_by_name, bytes_of(name)), info);
}

uint32_t vexaapi_filemgr::select_by_path(std::span<const uint8_t> path, vexaapi_file_info& info) {
    // The path bytes are sent as given, with no length or content check.
    return select(make(command_id::select_file_by_path, {path.begin(), path.end()}), info);
}

#ifdef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_filemgr::select_by_name(std::string_view name, uint8_t p2,
                                         vexaapi_file_info& info) {
    if (name.empty() || !name_fits(name)) return result_unusable;
    return select(make(command_id::select_file_by_name, bytes_of(name), {.p2 = p2}), info);
}

uint32_t vexaapi_filemgr::select_parent(vexaapi_file_info& info) {
    constexpr uint8_t parent_p1 = 0x03;
    protocol::command c = make(command_id::select_file_by_id, {}, {.p1 = parent_p1});
    // Without data, the case is forced so the command still asks for a response (Le 00).
    c.kase = protocol::apdu_case::auto2;  // no data, Le 00
    return select(std::move(c), info);
}
#endif

uint32_t vexaapi_filemgr::create_dir(std::string_view name, uint16_t dir_id, uint8_t access1,
                                     uint8_t access2) {
    auto data = create_dir_data(name, dir_id, access1, access2);
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_FileManager>(make(command_id::create_file, std::move(data)),
                                          status_only);
}

uint32_t vexaapi_filemgr::create_file(const create_file_request& r) {
    auto data = create_file_data(r);
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_FileManager>(make(command_id::create_file, std::move(data)),
                                          status_only);
}

uint32_t vexaapi_filemgr::delete_by_id(uint16_t fid) {
    protocol::byte_builder b;
    b.u16be(fid);
    return run<VexaPrototcol_FileManager>(make(command_id::delete_file_by_id, b.take()),
                                          status_only);
}

uint32_t vexaapi_filemgr::delete_by_name(uint8_t p2, std::string_view name) {
    auto data = protocol::encode_delete_by_name(name);
    // encode_delete_by_name signals an unusable name with an empty vector.
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_FileManager>(
        make(command_id::delete_file_by_name, std::move(data), {.p2 = p2}), status_only);
}

uint32_t vexaapi_filemgr::read(std::string_view name, uint16_t offset, uint32_t count,
                               std::span<uint8_t> out, size_t& length) {
    auto data = protocol::encode_read_binary(name, offset);
    // The count must be between 1 and max_extended_ne; otherwise, as with a bad name/offset
    // encoding, result_unusable is returned.
    if (data.empty() || count == 0 || count > protocol::max_extended_ne) return result_unusable;
    const auto le = static_cast<int32_t>(count);
    return run<VexaPrototcol_FileManager>(
        make(command_id::read_binary, std::move(data), {.le = le}),
        [&](const answer_view& a) { return parse_copy_out(a, out, length, result_bad_length); });
}

uint32_t vexaapi_filemgr::write(std::string_view name, uint16_t offset,
                                std::span<const uint8_t> bytes, uint8_t flag) {
    auto data = protocol::encode_update_binary(name, offset, bytes, flag);
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_FileManager>(make(command_id::update_binary, std::move(data)),
                                          status_only);
}

uint32_t vexaapi_filemgr::get_data(uint16_t tag, std::span<uint8_t> out, size_t& length) {
    return run<VexaPrototcol_FileManager>(
        make(command_id::get_data, {}, tag_args(tag)),
        [&](const answer_view& a) { return parse_copy_out(a, out, length, result_bad_length); });
}

uint32_t vexaapi_filemgr::get_file_list(std::vector<uint16_t>& ids) {
    // ids is cleared first, so on any failure the caller sees an empty list.
    ids.clear();
    std::array<uint8_t, protocol::file_list::max_size> buffer{};
    size_t length = 0;
    if (const uint32_t rc =
            get_data(static_cast<uint16_t>(protocol::file_list::tag), buffer, length);
        rc != 0)
        return rc;
    // Only the `length` bytes that get_data reported are decoded, not the whole buffer.
    ids = protocol::file_list::decode(std::span(buffer).first(length));
    return 0;
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_filemgr::put_data(uint16_t tag, std::span<const uint8_t> value) {
    // The value is sent as given, with the tag split into p1/p2 as in get_data.
    return run<VexaPrototcol_FileManager>(
        make(command_id::pub_data, {value.begin(), value.end()}, tag_args(tag)), status_only);
}
#endif

}  // namespace halvesta::vexaapi
