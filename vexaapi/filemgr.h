// File commands: select, create, delete, read and write files, and read or write the token's
// data objects. Names on the token are at most 16 characters; longer ones are refused (2).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/getdata.h"
#include "vexaapi/results.h"
#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

// "CreateFile" of a file.
struct create_file_request {
    uint8_t structure = structure_binary;
    uint16_t fid = 0;
    uint8_t byte24 = 0;
    uint16_t size = 0;
    uint8_t byte5 = 0;
    std::string_view name;  // empty for key files
    uint8_t access1 = 0;
    uint8_t access2 = 0;
    uint8_t access3 = 0;
};

// "CreateFile" data (protocol/files.h); empty when the name is too long.
std::vector<uint8_t> create_dir_data(std::string_view name, uint16_t dir_id, uint8_t access1,
                                     uint8_t access2);
std::vector<uint8_t> create_file_data(const create_file_request& r);

class vexaapi_filemgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

    // By identifier: P1 00 (the minidriver's build: P1 02).
    uint32_t select_by_id(uint16_t fid, vexaapi_file_info& info);
    // By name: P2 01.
    uint32_t select_by_name(std::string_view name, vexaapi_file_info& info);
    // By path: the concatenated big-endian identifiers.
    uint32_t select_by_path(std::span<const uint8_t> path, vexaapi_file_info& info);
#ifdef HALVESTA_VEXAAPI_MINIDRIVER
    // The minidriver's further forms: by name with a chosen P2 (00 or 01), and the parent
    // directory (00 A4 03 00, Le 00).
    uint32_t select_by_name(std::string_view name, uint8_t p2, vexaapi_file_info& info);
    uint32_t select_parent(vexaapi_file_info& info);
#endif
    uint32_t create_dir(std::string_view name, uint16_t dir_id, uint8_t access1, uint8_t access2);
    uint32_t create_file(const create_file_request& r);
    uint32_t delete_by_id(uint16_t fid);
    uint32_t delete_by_name(uint8_t p2, std::string_view name);
    // "ReadBinary" of `count` (1 to 65536) bytes at `offset`; the answer must fit `out`.
    uint32_t read(std::string_view name, uint16_t offset, uint32_t count, std::span<uint8_t> out,
                  size_t& length);
    uint32_t write(std::string_view name, uint16_t offset, std::span<const uint8_t> bytes,
                   uint8_t flag);
    uint32_t get_data(uint16_t tag, std::span<uint8_t> out, size_t& length);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
    uint32_t put_data(uint16_t tag, std::span<const uint8_t> value);
#endif

    // "GetData" of one of the token's fixed-size data blocks (protocol/getdata.h), decoded; an
    // answer of another length is 3.
    template <class Block>
    uint32_t get_block(Block& out) {
        std::array<uint8_t, Block::size> raw{};
        size_t length = 0;
        if (const uint32_t rc = get_data(static_cast<uint16_t>(Block::tag), raw, length); rc != 0)
            return rc;
        auto block = Block::decode(std::span(raw).first(length));
        if (!block) return result_bad_length;
        out = std::move(*block);
        return 0;
    }
    // "GetData" of the current directory's file identifiers (a trailing odd byte is dropped).
    uint32_t get_file_list(std::vector<uint16_t>& ids);

private:
    uint32_t select(protocol::command command, vexaapi_file_info& info);
};

}  // namespace halvesta::vexaapi
