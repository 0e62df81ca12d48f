// The card property table: an ordered list of rows {name, get handler, set handler or none}.
// CardGetProperty and CardSetProperty compare the name exactly (case-sensitive, whole string)
// with each row in order and call the row's handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "minidriver/card_types.h"
#include "minidriver/vendor_context.h"

namespace halvesta::minidriver {

// data, size (cbData), length out (get only; null for set), flags.
using property_get = DWORD (*)(const card_call&, BYTE* data, DWORD size, DWORD* length,
                               DWORD flags);
using property_set = DWORD (*)(const card_call&, BYTE* data, DWORD size, DWORD flags);

struct property_row {
    std::u16string_view name;
    property_get get;
    property_set set;  // null: the property cannot be set
};

// The row for an exact name, or nothing.
const property_row* find_property(std::u16string_view name) noexcept;

// A NUL-terminated UTF-16 name as a view (empty for null).
std::u16string_view wide_view(const WCHAR* text) noexcept;

}  // namespace halvesta::minidriver
