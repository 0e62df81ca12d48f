// Flat device API: file commands and data objects.
#include "vexaapi/api_support.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi {

using api::in;
using api::name_of;
using api::present;
using api::with_device;
using api::with_output;

uint32_t vexaapi_select_file_by_id(device_base* device, uint16_t fid, vexaapi_file_info* info) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // A null `info` fails before any command. Otherwise the file manager fills *info.
        if (info == nullptr) return result_failed;
        return vexaapi_filemgr(d).select_by_id(fid, *info);
    });
}

uint32_t vexaapi_select_file_by_name(device_base* device, const char* name,
                                     vexaapi_file_info* info) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        const auto n = name_of(name);
        // An empty optional from name_of and a null `info` both give result_failed without
        // contacting the token.
        if (!n || info == nullptr) return result_failed;
        return vexaapi_filemgr(d).select_by_name(*n, *info);
    });
}

uint32_t vexaapi_select_file_by_path(device_base* device, const uint8_t* path, uint32_t length,
                                     vexaapi_file_info* info) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // The path bytes must be present for the given length and are passed as a span.
        if (!present(path, length) || info == nullptr) return result_failed;
        return vexaapi_filemgr(d).select_by_path(in(path, length), *info);
    });
}

#ifdef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_select_df_by_name(device_base* device, const char* name, vexaapi_file_info* info) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        const auto n = name_of(name);
        if (!n || info == nullptr) return result_failed;
        // Uses the three-argument select_by_name, passing 0x00 as its middle argument.
        return vexaapi_filemgr(d).select_by_name(*n, 0x00, *info);
    });
}

uint32_t vexaapi_select_parent(device_base* device, vexaapi_file_info* info) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (info == nullptr) return result_failed;
        // The file manager fills *info with the parent's information.
        return vexaapi_filemgr(d).select_parent(*info);
    });
}
#endif

uint32_t vexaapi_create_dir(device_base* device, const char* name, uint16_t dir_id, uint8_t access1,
                            uint8_t access2) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        const auto n = name_of(name);
        // The directory identifier and the two access bytes are forwarded unchanged.
        if (!n) return result_failed;
        return vexaapi_filemgr(d).create_dir(*n, dir_id, access1, access2);
    });
}

uint32_t vexaapi_create_file(device_base* device, uint8_t structure, uint16_t fid, uint8_t byte24,
                             uint16_t size, uint8_t byte5, const char* name, uint8_t access1,
                             uint8_t access2, uint8_t access3) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // A null name is treated as an empty name here instead of failing as in the other
        // name-taking calls. A non-null name still goes through name_of.
        const auto n = name != nullptr ? name_of(name) : std::optional<std::string_view>("");
        if (!n) return result_failed;
        // These positional values must stay in the same order as the fields of the file manager's
        // create_file parameter.
        return vexaapi_filemgr(d).create_file(
            {structure, fid, byte24, size, byte5, *n, access1, access2, access3});
    });
}

uint32_t vexaapi_delete_file_by_id(device_base* device, uint16_t fid) {
    return with_device(device,
                       [&](device_base& d) { return vexaapi_filemgr(d).delete_by_id(fid); });
}

uint32_t vexaapi_delete_file_by_name(device_base* device, uint8_t p2, const char* name) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        const auto n = name_of(name);
        if (!n) return result_failed;
        // p2 is forwarded unchanged next to the name.
        return vexaapi_filemgr(d).delete_by_name(p2, *n);
    });
}

uint32_t vexaapi_read_file(device_base* device, const char* name, uint16_t offset, uint32_t count,
                           uint8_t* out, uint32_t* length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        const auto n = name_of(name);
        if (!n) return result_failed;
        // out and length go to with_output. The read fills the span it receives and reports the
        // byte count through `got`.
        return with_output(out, length, [&](std::span<uint8_t> buffer, size_t& got) {
            return vexaapi_filemgr(d).read(*n, offset, count, buffer, got);
        });
    });
}

uint32_t vexaapi_write_file(device_base* device, const char* name, uint16_t offset,
                            const uint8_t* bytes, uint32_t length, uint8_t flag) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        const auto n = name_of(name);
        // Both a usable name and present bytes are required before the write is sent. `flag` is
        // forwarded unchanged.
        if (!n || !present(bytes, length)) return result_failed;
        return vexaapi_filemgr(d).write(*n, offset, in(bytes, length), flag);
    });
}

uint32_t vexaapi_get_data(device_base* device, uint16_t tag, uint8_t* out, uint32_t* length) {
    return with_device(device, [&](device_base& d) {
        // No name lookup is involved; the tag alone picks the object. The output goes through
        // with_output as in read_file.
        return with_output(out, length, [&](std::span<uint8_t> buffer, size_t& got) {
            return vexaapi_filemgr(d).get_data(tag, buffer, got);
        });
    });
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_put_data(device_base* device, uint16_t tag, const uint8_t* bytes,
                          uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // Data must be present for `length`. This call exists only in builds without
        // HALVESTA_VEXAAPI_MINIDRIVER.
        if (!present(bytes, length)) return result_failed;
        return vexaapi_filemgr(d).put_data(tag, in(bytes, length));
    });
}
#endif

}  // namespace halvesta::vexaapi
