/*
 * Builds command objects from the command table and finds the table rows matching a received CLA
 * and INS.
 */
#include "protocol/commands.h"

namespace halvesta::protocol {

command make_command(command_id id, bool sm_flag, std::vector<uint8_t> data,
                     const command_args& args) {
    const command_info& info = command_spec(id);
    // An explicit argument wins over the table; a by_caller entry with no argument becomes 0.
    auto pick = [](std::optional<uint8_t> given, int32_t table) -> uint8_t {
        if (given) return *given;
        return table == by_caller ? uint8_t{0} : static_cast<uint8_t>(table);
    };
    command c;
    // Some rows use another case when no data is given, e.g. SymEncryptFinal switches from auto4
    // to auto2.
    c.kase = data.empty() ? info.kase_no_data : info.kase;
    c.cla = info.cla(sm_flag);
    c.ins = info.ins;
    c.p1 = pick(args.p1, info.p1);
    c.p2 = pick(args.p2, info.p2);
    c.data = std::move(data);
    if (args.le)
        c.le = *args.le;
    else
        c.le = info.le == by_caller ? 0 : info.le;
    return c;
}

std::vector<const command_info*> commands_for(uint8_t cla, uint8_t ins) {
    std::vector<const command_info*> out;
    for (const auto& row : command_table)
        if (row.ins == ins && (row.cla_plain == cla || row.cla_sm == cla)) out.push_back(&row);
    return out;
}

}  // namespace halvesta::protocol
