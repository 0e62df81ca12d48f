#include "vexaapi/configuremgr.h"

namespace halvesta::vexaapi {

uint32_t vexaapi_configuremgr::enable_cd(uint8_t on_off) {
    return run<VexaPrototcol_ConfigureManager>(
        make(protocol::command_id::enable_disable_cd, {}, {.p1 = on_off}), status_only);
}

}  // namespace halvesta::vexaapi
