// Token configuration: the switch of the token's CD function.
#pragma once

#include <cstdint>

#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

class vexaapi_configuremgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

    // "EnableDisableCD": F0 40 switch 00, never protected.
    uint32_t enable_cd(uint8_t on_off);
};

}  // namespace halvesta::vexaapi
