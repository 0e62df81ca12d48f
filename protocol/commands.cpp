#include "protocol/commands.h"

#include <algorithm>

namespace halvesta::protocol {

namespace {
template <class Table>
auto find_by_id(const Table& t, uint32_t id) noexcept -> decltype(&t[0]) {
    auto it = std::find_if(t.begin(), t.end(), [id](const auto& row) { return row.id == id; });
    return it == t.end() ? nullptr : &*it;
}
}  // namespace

const command_info& command_spec(command_id id) noexcept {
    // Rows are in the order of the enumeration (checked by the tests).
    return command_table[static_cast<size_t>(id)];
}

command make_command(command_id id, bool sm_flag, std::vector<uint8_t> data, const command_args& args) {
    const command_info& info = command_spec(id);
    auto pick = [](std::optional<uint8_t> given, int32_t table) -> uint8_t {
        if (given) return *given;
        return table == by_caller ? uint8_t{0} : static_cast<uint8_t>(table);
    };
    command c;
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

const digest_info* find_digest(uint32_t id) noexcept { return find_by_id(digest_table, id); }
const asym_info* find_asym(uint32_t id) noexcept { return find_by_id(asym_table, id); }
const sym_key_info* find_sym_key(uint32_t id) noexcept { return find_by_id(sym_key_table, id); }

size_t sym_key_length(uint32_t id) noexcept {
    const sym_key_info* k = find_sym_key(id);
    return k ? k->key_bytes : 0;
}

}  // namespace halvesta::protocol
