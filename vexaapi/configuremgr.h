// Token configuration: the switch of the token's CD function and the sectors of its CD area.
#pragma once

#include <cstdint>
#include <span>

#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

class vexaapi_configuremgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

    // "EnableDisableCD": F0 40 switch 00, never protected.
    uint32_t enable_cd(uint8_t on_off);
    // "WriteCDSectors": 80/84 48 00 00, the first sector, then 1..31 whole sectors (one
    // extended APDU). Not whole sectors, or too many: 1.
    uint32_t write_cd_sectors(uint32_t first, std::span<const uint8_t> sectors);
    // "ReadCDSectors": 80/84 49 00 00, first sector and count (1..31, else 1); Le 00 00. The
    // answer must be exactly out.size() = count x 2048 bytes, else 3.
    uint32_t read_cd_sectors(uint32_t first, std::span<uint8_t> out);
};

}  // namespace halvesta::vexaapi
