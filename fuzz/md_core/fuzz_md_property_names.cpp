// Arbitrary UTF-16 names against the property table and the user ids: a hit is always the
// exact name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "minidriver/auth.h"
#include "minidriver/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::minidriver;
    std::u16string name(size / 2, u'\0');
    if (!name.empty()) std::memcpy(name.data(), data, name.size() * 2);
    // As the entry points see it: up to the first NUL.
    const std::u16string_view view = wide_view(name.c_str());
    if (const property_row* row = find_property(view); row && row->name != view) __builtin_trap();
    if (const auto role = role_of_user_id(view)) {
        if (!((*role == role_user && view == u"user") || (*role == role_admin && view == u"admin")))
            __builtin_trap();
    }
    return 0;
}
