/*
 * Walks and measures the node tree of the persistent state. Memory use is a recursive sum of fixed
 * per-object costs plus content and stored key bytes, weighed against the state's capacity.
 * Directories are reached by a path of ids from the MF, and current_dir repairs a stale path in
 * the volatile state. Names are checked and parsed here, and file_information lays out a node's
 * "SelectFile" answer.
 */
#include "token/os/file_tree.h"

#include <algorithm>

#include "protocol/bytes.h"

namespace halvesta::token {

size_t node_cost(const node& n) noexcept {
    // For example, a directory holding one 100-byte binary file costs 32 + 32 + 100 = 164; each
    // credential adds 48 and a key adds its stored bytes.
    size_t cost = n.is_dir ? cost_dir : cost_file + n.content.size();
    if (n.key) cost += n.key->stored.size();
    cost += n.credentials.size() * cost_credential;
    for (const node& c : n.children) cost += node_cost(c);
    return cost;
}

size_t used_memory(const persistent_state& p) noexcept {
    size_t used = p.saved_keys.size() * cost_saved_key;
    if (p.mf) used += node_cost(*p.mf);
    return used;
}

uint32_t free_memory(const persistent_state& p) noexcept {
    const size_t used = used_memory(p);
    // Clamped at zero, so a state already over its capacity reports no free memory instead of
    // wrapping round.
    return used >= p.capacity ? 0 : static_cast<uint32_t>(p.capacity - used);
}

bool fits(const persistent_state& p, size_t extra) noexcept {
    return extra <= free_memory(p);
}

node* child_by_fid(node& dir, uint16_t fid) noexcept {
    for (node& c : dir.children)
        if (c.fid == fid) return &c;
    return nullptr;
}

node* child_by_name(node& dir, std::string_view name) noexcept {
    // An empty name never matches, so unnamed children can only be reached by id.
    if (name.empty()) return nullptr;
    for (node& c : dir.children)
        if (c.name == name) return &c;
    return nullptr;
}

node* dir_at(persistent_state& p, std::span<const uint16_t> path) noexcept {
    if (!p.mf) return nullptr;
    // An empty path yields the MF itself; a path that passes through a file yields nullptr.
    node* at = &*p.mf;
    for (uint16_t fid : path) {
        at = child_by_fid(*at, fid);
        if (!at || !at->is_dir) return nullptr;
    }
    return at;
}

node* current_dir(persistent_state& p, volatile_state& v) noexcept {
    if (!p.mf) return nullptr;
    if (node* d = dir_at(p, v.current)) return d;
    // Clearing the stored path makes later calls land on the MF directly instead of repeating the
    // failed lookup.
    v.current.clear();
    return &*p.mf;
}

bool valid_name(std::string_view name) noexcept {
    if (name.size() > max_name) return false;
    // Only 0x21 to 0x7E pass, so blanks and control characters are refused; an empty name passes.
    return std::all_of(name.begin(), name.end(), [](char ch) { return ch > 0x20 && ch < 0x7F; });
}

std::optional<std::string> parse_name_field(std::span<const uint8_t> field) {
    size_t len = 0;
    while (len < field.size() && field[len] != 0) ++len;
    // For example "ab\0\0" gives "ab", but "ab\0c" is refused because a non-NUL byte follows the
    // terminator.
    for (size_t i = len; i < field.size(); ++i)
        if (field[i] != 0) return std::nullopt;
    std::string name(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(len));
    if (!valid_name(name)) return std::nullopt;
    return name;
}

std::vector<uint8_t> file_information(const node& n) {
    protocol::byte_builder b;
    std::array<uint8_t, max_name> name{};
    std::copy(n.name.begin(),
              n.name.begin() + static_cast<std::ptrdiff_t>(std::min(n.name.size(), max_name)),
              name.begin());
    // Kind byte 0 for a directory and 1 for a file, then the name padded with zeros to max_name
    // bytes (a longer name is cut), then the id.
    b.u8(n.is_dir ? 0 : 1).bytes(name).u16be(n.fid);
    if (n.is_dir) {
        b.u8(n.access[0]).u8(n.access[1]);
        return b.take();
    }
    b.u8(n.byte5).u8(n.byte24);
    switch (n.structure) {
        case structure_binary:
            b.u16be(static_cast<uint16_t>(n.content.size())).u8(n.structure);
            b.u8(n.access[0]).u8(n.access[1]).u8(n.access[2]);
            break;
        case structure_data:
            b.u16be(static_cast<uint16_t>(n.content.size())).u8(n.structure);
            b.u8(0).u8(n.access[0]).u8(n.access[1]).u8(n.access[2]);
            break;
        default: {  // key files
            const bool has = n.key && (n.key->pub || n.key->priv);
            const size_t stored = has ? n.key->stored.size() : 0;
            // A key file without a loaded key reports size 0, algorithm 0, 0 bits and a zero
            // presence byte; bits also stay 0 for an algorithm missing from the table.
            b.u16be(static_cast<uint16_t>(std::min<size_t>(stored, 0xFFFF))).u8(n.structure);
            b.u32be(has ? n.key->algorithm : 0);
            uint16_t bits = 0;
            if (has) {
                if (const auto* a = crypto::find_asym_algorithm(n.key->algorithm))
                    bits = static_cast<uint16_t>(a->bits);
            }
            b.u16be(bits);
            b.u8(has ? 1 : 0).u8(has ? n.key->usage : 0);
            b.u8(n.access[0]).u8(n.access[1]).u8(n.access[2]).u8(0);
            break;
        }
    }
    return b.take();
}

}  // namespace halvesta::token
