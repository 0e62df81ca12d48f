// The file tree: finding directories and files, the current directory, memory accounting and
// the "SelectFile" answer layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "token/os/state.h"

namespace halvesta::token {

// Memory charged for each object, besides file contents and stored keys.
inline constexpr size_t cost_dir = 32;
inline constexpr size_t cost_file = 32;
inline constexpr size_t cost_credential = 48;
inline constexpr size_t cost_saved_key = 48;

size_t node_cost(const node& n) noexcept;  // the node and everything below it
size_t used_memory(const persistent_state& p) noexcept;
uint32_t free_memory(const persistent_state& p) noexcept;
bool fits(const persistent_state& p, size_t extra) noexcept;

// The directory at a path of ids below the MF; nullptr when the path does not lead to one.
node* dir_at(persistent_state& p, std::span<const uint16_t> path) noexcept;
// The current directory. A current path that no longer leads to a directory falls back to the
// MF. nullptr only on a card without MF.
node* current_dir(persistent_state& p, volatile_state& v) noexcept;

node* child_by_fid(node& dir, uint16_t fid) noexcept;
node* child_by_name(node& dir, std::string_view name) noexcept;

// A name field: characters up to the first NUL, then only NULs; printable ASCII without blank.
std::optional<std::string> parse_name_field(std::span<const uint8_t> field);
bool valid_name(std::string_view name) noexcept;

// "SelectFile" answer: 21 bytes (directory), 27 (binary), 28 (structure 0x10), 36 (key files).
std::vector<uint8_t> file_information(const node& n);

}  // namespace halvesta::token
