// CardQueryCapabilities, CardQueryFreeSpace and CardQueryKeySizes, and the token reads they
// share with the property table.
#include "minidriver/queries.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "minidriver/card_functions.h"
#include "minidriver/card_io.h"
#include "minidriver/entry.h"
#include "minidriver/results.h"
#include "protocol/commands.h"

namespace halvesta::minidriver {
namespace {

constexpr size_t serial_offset = cardfs::card_id_layout::id;
constexpr size_t maker_offset = cardfs::card_id_layout::maker;
constexpr size_t maker_read = cardfs::card_id_layout::maker_size;
constexpr uint8_t restricted_algorithms = 1;  // settings option byte: RSA-2048 only

// Bit lengths reported for one key spec: minimum, default, maximum and increment.
struct key_size_row {
    DWORD min, def, max, step;
};

// Specs 1 and 2 (RSA) give 1024 to 2048 in steps of 1024, or 2048 alone when the settings byte
// restricts algorithms. The EC specs report one fixed size with step 1.
key_size_row key_sizes_of(DWORD spec, bool restricted) noexcept {
    switch (spec) {
        case 1:
        case 2: return restricted ? key_size_row{2048, 2048, 2048, 0} : key_size_row{1024, 1024, 2048, 1024};
        case 4:
        case 7: return {384, 384, 384, 1};
        case 5:
        case 8: return {521, 521, 521, 1};
        // Any other spec lands here too, so callers check key_spec_valid first.
        default: return {256, 256, 256, 1};  // 3, 6
    }
}

}  // namespace

DWORD query_free_space(const card_call& call, CARD_FREE_SPACE_INFO& info) {
    if (!call.device) return sc::f_internal_error;
    device_base& d = *call.device;
    uint32_t free_bytes = 0;
    // Free memory is read before the key directory is selected for the container map.
    if (read_free_memory(d, free_bytes) != 0) return sc::f_internal_error;
    std::vector<uint8_t> bytes;
    // The container map is read from the key directory, from offset 0 and for
    // cmap_layout::file_size bytes.
    if (select_key_dir(d) != 0 ||
        read_file(d, cardfs::cmap_file.name.data(), 0, cardfs::cmap_layout::file_size, bytes) != 0)
        return sc::f_internal_error;
    const auto map = cardfs::decode_container_map(bytes);
    if (!map) return sc::f_internal_error;
    // Only valid records count as used, so with 3 valid records, 5 of the 8 containers are
    // reported available.
    const auto used = static_cast<DWORD>(
        std::count_if(map->begin(), map->end(), [](const auto& r) { return r.is_valid(); }));
    info.dwVersion = 1;
    info.dwBytesAvailable = free_bytes;
    info.dwKeyContainersAvailable = max_containers - used;
    info.dwMaxKeyContainers = max_containers;
    return sc::success;
}

DWORD query_key_sizes(const card_call& call, DWORD key_spec, CARD_KEY_SIZES& sizes) {
    if (!call.device) return sc::f_internal_error;
    std::array<uint8_t, 128> buffer{};
    size_t got = 0;
    // The first byte of the settings block is the option byte, and an empty answer counts as a
    // failure.
    if (get_data(*call.device, protocol::settings_block::tag, buffer, got) != 0 || got < 1)
        return sc::f_internal_error;
    const key_size_row row = key_sizes_of(key_spec, buffer[0] == restricted_algorithms);
    sizes.dwVersion = 1;
    sizes.dwMinimumBitlen = row.min;
    sizes.dwDefaultBitlen = row.def;
    sizes.dwMaximumBitlen = row.max;
    sizes.dwIncrementalBitlen = row.step;
    return sc::success;
}

DWORD read_serial(const card_call& call, std::array<uint8_t, serial_size>& serial) {
    if (!call.device) return sc::f_comm_error;
    device_base& d = *call.device;
    const char* name = cardfs::card_id_file.name.data();
    // From the current directory first; from the root when it is not there.
    if (read_exact(d, name, serial_offset, serial) != 0) {
        if (select_root(d) != 0 || read_exact(d, name, serial_offset, serial) != 0)
            return sc::f_comm_error;
    }
    std::vector<uint8_t> maker;
    // The maker mark is checked unless the read fails with wrong_offset; that result (a read past
    // the file's end) is accepted without the check.
    const uint32_t rc = read_file(d, name, maker_offset, maker_read, maker);
    if (!is_status(rc, protocol::sw::wrong_offset)) {
        const std::string_view mark = cardfs::maker_text;
        if (rc != 0 || maker.size() < mark.size() ||
            !std::equal(mark.begin(), mark.end(), maker.begin()))
            return sc::f_comm_error;
    }
    // Everything after the first NUL is zeroed: "AB", a NUL, then other bytes becomes "AB"
    // followed by 14 zeros. A serial with no NUL is left as is.
    const auto nul = std::find(serial.begin(), serial.end(), uint8_t{0});
    std::fill(nul, serial.end(), uint8_t{0});
    return sc::success;
}

DWORD authenticated_roles(const card_call& call, PIN_SET& roles) {
    uint8_t state = 0;
    if (!call.device || read_pin_state(*call.device, state) != 0) return sc::f_comm_error;
    // roles is reset only after a successful read, so it is untouched on failure.
    roles = 0;
    // State bit 0x01 marks the user as verified and 0x10 the administrator; each sets the bit at
    // its role's index.
    if (state & 0x01) roles |= 1u << role_user;
    if (state & 0x10) roles |= 1u << role_admin;
    return sc::success;
}

DWORD CardQueryCapabilities(CARD_DATA* pCardData, CARD_CAPABILITIES* pCardCapabilities) {
    // Runs through guarded without a card call, so it does not touch the token. Any caller version
    // up to 1 receives version 1 with certificate compression and key generation set.
    return guarded([&]() -> DWORD {
        if (!pCardData || !pCardCapabilities) return sc::e_invalid_parameter;
        if (pCardCapabilities->dwVersion > 1) return sc::error_revision_mismatch;
        *pCardCapabilities = {1, 1, 1};
        return sc::success;
    });
}

DWORD CardQueryFreeSpace(CARD_DATA* pCardData, DWORD dwFlags, CARD_FREE_SPACE_INFO* info) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // Flags must be zero, and a version above 1 is refused before the token is read.
        if (dwFlags != 0 || !info) return sc::e_invalid_parameter;
        if (info->dwVersion > 1) return sc::error_revision_mismatch;
        return query_free_space(call, *info);
    });
}

DWORD CardQueryKeySizes(CARD_DATA* pCardData, DWORD dwKeySpec, DWORD dwFlags,
                        CARD_KEY_SIZES* sizes) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // The key spec, flags and version are checked before the token is touched; versions 0 and
        // 1 are accepted.
        if (!key_spec_valid(dwKeySpec) || dwFlags != 0 || !sizes) return sc::e_invalid_parameter;
        if (sizes->dwVersion >= 2) return sc::error_revision_mismatch;
        return query_key_sizes(call, dwKeySpec, *sizes);
    });
}

}  // namespace halvesta::minidriver
