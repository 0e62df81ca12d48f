/*
 * Sends the token's CD-area commands through the ConfigureManager channel. enable_cd sends the
 * switch byte as p1 with no data and reports only the status. The sector write and read first
 * check that the byte count is a whole number of cd_sector_size sectors within the per-command
 * limit. They then send an encoded request sized for cd_max_command_size. A read copies the answer
 * only when its length equals the buffer exactly.
 */
#include "vexaapi/configuremgr.h"

#include <algorithm>

#include "protocol/cd_area.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {

uint32_t vexaapi_configuremgr::enable_cd(uint8_t on_off) {
    return run<VexaPrototcol_ConfigureManager>(
        make(protocol::command_id::enable_disable_cd, {}, {.p1 = on_off}), status_only);
}

uint32_t vexaapi_configuremgr::write_cd_sectors(uint32_t first, std::span<const uint8_t> sectors) {
    using protocol::cd_sector_size;
    // An empty buffer, a partial sector or too many sectors fails locally with result_failed, and
    // nothing is sent.
    if (sectors.empty() || sectors.size() % cd_sector_size != 0 ||
        sectors.size() / cd_sector_size > protocol::cd_max_sectors_per_command)
        return result_failed;
    return run<VexaPrototcol_ConfigureManager>(
        make(protocol::command_id::write_cd, protocol::cd_write_request{first, sectors}.encode()),
        status_only, protocol::cd_max_command_size);
}

uint32_t vexaapi_configuremgr::read_cd_sectors(uint32_t first, std::span<uint8_t> out) {
    using protocol::cd_sector_size;
    const size_t count = out.size() / cd_sector_size;
    if (count == 0 || out.size() % cd_sector_size != 0 ||
        count > protocol::cd_max_sectors_per_command)
        return result_failed;
    // The count has already been checked against cd_max_sectors_per_command before it is narrowed
    // to uint16_t.
    const protocol::cd_read_request q{first, static_cast<uint16_t>(count)};
    return run<VexaPrototcol_ConfigureManager>(
        make(protocol::command_id::read_cd, q.encode()),
        [&](const answer_view& a) -> uint32_t {
            // A status word other than status_ok is returned as the result itself.
            if (a.sw != status_ok) return a.sw;
            // A shorter or longer answer returns result_bad_length and leaves `out` untouched.
            if (a.data.size() != out.size()) return result_bad_length;
            std::copy(a.data.begin(), a.data.end(), out.begin());
            return result_ok;
        },
        protocol::cd_max_command_size);
}

}  // namespace halvesta::vexaapi
