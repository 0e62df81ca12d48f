// CardGetProperty and CardSetProperty over the property table.
#include "minidriver/properties.h"

#include <array>
#include <cstring>
#include <string>

#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "minidriver/card_functions.h"
#include "minidriver/card_io.h"
#include "minidriver/entry.h"
#include "minidriver/queries.h"
#include "minidriver/results.h"

namespace halvesta::minidriver {
namespace {

constexpr DWORD insufficient = sc::error_insufficient_buffer;
constexpr DWORD invalid = sc::e_invalid_parameter;
constexpr DWORD unsupported = sc::e_unsupported_feature;
// Parent Window handles are passed as the raw bytes of an HWND, so its buffers must be exactly
// this many bytes.
constexpr size_t window_size = sizeof(HWND);
constexpr DWORD key_import_plain_and_keyx = 3;
// Flag values of the Algorithms property that choose which list get_algorithms returns.
constexpr DWORD algorithms_cipher = 1;
constexpr DWORD algorithms_asymmetric = 2;

// Copies the raw bytes of value and sets *length to sizeof value (4 for a DWORD); each caller
// checks the buffer size first, since nothing here does.
template <class T>
DWORD put(BYTE* data, DWORD* length, const T& value) {
    std::memcpy(data, &value, sizeof value);
    *length = static_cast<DWORD>(sizeof value);
    return sc::success;
}

// memcpy rather than a cast, because the caller's byte buffer need not be aligned for a DWORD.
DWORD read_dword(const BYTE* data) {
    DWORD v = 0;
    std::memcpy(&v, data, sizeof v);
    return v;
}

// A plain 4-byte value with no flags.
template <DWORD Value>
DWORD get_constant(const card_call&, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    // Flags are checked before size, so wrong flags with a small buffer give invalid, not
    // insufficient.
    if (flags != 0) return invalid;
    if (size < sizeof(DWORD)) return insufficient;
    return put(data, length, Value);
}

// Answers invalid whatever the data, size or flags.
DWORD set_refused(const card_call&, BYTE*, DWORD, DWORD) {
    return invalid;
}

// A read-only property that the interface lets callers try to write.
DWORD set_unsupported(const card_call&, BYTE* data, DWORD, DWORD) {
    // Size and flags are ignored; only a null buffer changes the answer.
    return data ? unsupported : invalid;
}

// A switch the card does not let callers change: a value in range is unsupported.
template <DWORD Low, DWORD High>
DWORD set_switch(const card_call&, BYTE* data, DWORD size, DWORD flags) {
    // For set_switch<1, 3>: value 2 with flags 0 gives unsupported, value 2 with flags 1 gives
    // invalid, and value 4 gives invalid whatever the flags.
    if (!data || size != sizeof(DWORD)) return invalid;
    const DWORD v = read_dword(data);
    if (v < Low || v > High) return invalid;
    return flags != 0 ? invalid : unsupported;
}

DWORD get_free_space(const card_call& call, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    if (flags != 0) return invalid;
    // The size is checked before query_free_space, so a short buffer never reaches the card.
    if (size < sizeof(CARD_FREE_SPACE_INFO)) return sc::e_insufficient_buffer;
    CARD_FREE_SPACE_INFO info{};
    // An error from query_free_space is returned as it is, and nothing is written to data.
    if (const DWORD rc = query_free_space(call, info); rc != sc::success) return rc;
    return put(data, length, info);
}

DWORD get_capabilities(const card_call&, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    if (flags != 0) return invalid;
    if (size < sizeof(CARD_CAPABILITIES)) return insufficient;
    return put(data, length, CARD_CAPABILITIES{1, 1, 1});
}

DWORD get_key_sizes(const card_call& call, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    // Here flags carries the key spec, not option bits, and key_spec_valid decides which are
    // allowed.
    if (!key_spec_valid(flags)) return invalid;
    if (size < sizeof(CARD_KEY_SIZES)) return insufficient;
    CARD_KEY_SIZES sizes{};
    if (const DWORD rc = query_key_sizes(call, flags, sizes); rc != sc::success) return rc;
    return put(data, length, sizes);
}

DWORD get_serial(const card_call& call, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    if (flags != 0) return invalid;
    if (size < serial_size) return insufficient;
    std::array<uint8_t, serial_size> serial{};
    // The serial goes out only after read_serial succeeds; *length becomes serial_size.
    if (const DWORD rc = read_serial(call, serial); rc != sc::success) return rc;
    return put(data, length, serial);
}

DWORD get_card_identifier(const card_call& call, BYTE* data, DWORD size, DWORD* length,
                          DWORD flags) {
    if (flags != 0) return invalid;
    if (size < serial_size) return insufficient;
    // The identifier is the serial read again, so both properties return the same bytes.
    return get_serial(call, data, size, length, flags);
}

// Writes the card identifier; empty text takes the identifier source of the token information.
DWORD set_card_identifier(const card_call& call, BYTE* data, DWORD size, DWORD flags) {
    // The text may be 1 to serial_size bytes long, and it is copied only up to its first NUL.
    if (!data || size < 1 || size > serial_size || flags != 0) return invalid;
    if (!call.device) return sc::f_internal_error;
    device_base& d = *call.device;
    const failure_codes codes{};
    // The root is selected first: get_data and write_file below both work from it.
    if (const uint32_t rc = select_root(d); rc != 0) return scard_result(rc, codes);
    std::array<uint8_t, serial_size> id{};
    size_t n = 0;
    // With data "AB\0" and size 3, n ends at 2 and id is 'A', 'B', then zeros to serial_size.
    while (n < size && data[n] != 0) {
        id[n] = data[n];
        ++n;
    }
    // n is 0 only when the first byte is NUL; the token information block then supplies the
    // identifier.
    if (n == 0) {
        std::array<uint8_t, protocol::token_info_block::size> info{};
        size_t got = 0;
        if (const uint32_t rc = get_data(d, protocol::token_info_block::tag, info, got); rc != 0)
            return scard_result(rc, codes);
        // The block must reach past card_id by a whole serial_size, or the copy below would read
        // past what get_data returned.
        if (got < protocol::token_info_layout::card_id + serial_size) return sc::f_internal_error;
        std::memcpy(id.data(), info.data() + protocol::token_info_layout::card_id, serial_size);
    }
    // All serial_size bytes are written, so a short identifier overwrites the old one's tail with
    // zeros.
    return scard_result(write_file(d, cardfs::card_id_file.name.data(), cardfs::card_id_layout::id, id),
                        codes);
}

// Any id other than role_user gets the administrator's info; get_pin_info lets only the two roles
// through.
PIN_INFO pin_info_of(PIN_ID id) {
    constexpr DWORD version = 6;
    if (id == role_user)  // alphanumeric authentication PIN, normal caching
        return PIN_INFO{version, 0, 0, 1u << role_user, 1u << role_admin, {version, 0, 0}, 0};
    // challenge-response administrator PIN, no caching
    return PIN_INFO{version, 2, 4, 1u << role_admin, 0, {version, 2, 0}, 0};
}

DWORD get_pin_info(const card_call&, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    // Here flags carries the PIN id being asked about.
    if (flags != role_user && flags != role_admin) return invalid;
    if (size < sizeof(PIN_INFO)) return insufficient;
    return put(data, length, pin_info_of(flags));
}

DWORD get_authenticated_state(const card_call& call, BYTE* data, DWORD size, DWORD* length,
                              DWORD flags) {
    if (flags != 0) return invalid;
    if (size < sizeof(PIN_SET)) return insufficient;
    PIN_SET roles = 0;
    // roles stays 0 and nothing is written when authenticated_roles fails.
    if (const DWORD rc = authenticated_roles(call, roles); rc != sc::success) return rc;
    return put(data, length, roles);
}

DWORD get_pin_strength_verify(const card_call&, BYTE* data, DWORD size, DWORD* length,
                              DWORD flags) {
    if (flags != role_user && flags != role_admin) return invalid;
    if (size < sizeof(DWORD)) return insufficient;
    // Both roles report the same strength.
    return put(data, length, card_pin_strength_plaintext);
}

DWORD get_unsupported(const card_call&, BYTE*, DWORD, DWORD*, DWORD) {
    return unsupported;
}

DWORD get_parent_window(const card_call& call, BYTE* data, DWORD size, DWORD* length,
                        DWORD flags) {
    // A null data buffer is a size query: only *length is set.
    if (flags != 0 || !length) return invalid;
    if (data) {
        // A buffer that is too short gives invalid here, not insufficient.
        if (size < window_size) return invalid;
        std::memcpy(data, &call.vendor.parent_window, window_size);
    }
    *length = window_size;
    return sc::success;
}

// This platform has no windows to check a handle against: only null counts as one.
bool is_window(HWND handle) noexcept {
    return handle == nullptr;
}

DWORD set_parent_window(const card_call& call, BYTE* data, DWORD size, DWORD flags) {
    if (!data || size != window_size || flags != 0) return invalid;
    HWND handle = nullptr;
    std::memcpy(&handle, data, window_size);
    call.vendor.parent_window = handle;  // kept even when it is refused
    // Any non-null handle is stored by the line above but answered with invalid.
    return is_window(handle) ? sc::success : invalid;
}

DWORD get_pin_context_string(const card_call&, BYTE*, DWORD, DWORD*, DWORD flags) {
    return flags != 0 ? invalid : unsupported;
}

DWORD set_pin_context_string(const card_call&, BYTE*, DWORD, DWORD flags) {
    // A PIN context string is accepted and discarded; reading it back stays unsupported.
    return flags != 0 ? invalid : sc::success;
}

DWORD get_algorithms(const card_call&, BYTE* data, DWORD size, DWORD* length, DWORD flags) {
    std::u16string_view list;
    // Each view holds the literal's terminating NUL: 5 units (10 bytes) for 3DES, 4 units (8
    // bytes) for RSA.
    if (flags == algorithms_cipher)
        list = std::u16string_view(u"3DES", 5);
    else if (flags == algorithms_asymmetric)
        list = std::u16string_view(u"RSA", 4);
    else
        return invalid;
    const auto bytes = static_cast<DWORD>(list.size() * sizeof(char16_t));
    if (size < bytes) return insufficient;
    // data is not null-checked here; CardGetProperty refuses a null pbData before any getter runs.
    std::memcpy(data, list.data(), bytes);
    *length = bytes;
    return sc::success;
}

DWORD set_read_only_mode(const card_call&, BYTE* data, DWORD, DWORD) {
    // Any non-null value is accepted and ignored: the getter still reports 0.
    return data ? sc::success : invalid;
}

// Rows are matched by exact name; a null setter makes CardSetProperty answer invalid for that row.
constexpr std::array<property_row, 18> property_table{{
    {u"Free Space", get_free_space, set_refused},
    {u"Capabilities", get_capabilities, set_refused},
    {u"Key Sizes", get_key_sizes, set_refused},
    {u"Read Only Mode", get_constant<0>, set_read_only_mode},
    {u"Cache Mode", get_constant<cp_cache_mode_session_only>, set_switch<1, 3>},
    {u"Supports Windows x.509 Enrollment", get_constant<1>, set_switch<0, 1>},
    {u"Card Identifier", get_card_identifier, set_card_identifier},
    {u"Card Serial Number", get_serial, set_unsupported},
    {u"PIN Information", get_pin_info, set_unsupported},
    {u"PIN List", get_constant<(1u << role_user) | (1u << role_admin)>, set_refused},
    {u"Authenticated State", get_authenticated_state, set_refused},
    {u"PIN Strength Verify", get_pin_strength_verify, set_unsupported},
    {u"PIN Strength Change", get_unsupported, set_unsupported},
    {u"PIN Strength Unblock", get_unsupported, set_unsupported},
    {u"Parent Window", get_parent_window, set_parent_window},
    {u"PIN Context String", get_pin_context_string, set_pin_context_string},
    {u"Key Import Support", get_constant<key_import_plain_and_keyx>, nullptr},
    {u"Algorithms", get_algorithms, nullptr},
}};

}  // namespace

// A null pointer gives an empty view, which matches no row in the table.
std::u16string_view wide_view(const WCHAR* text) noexcept {
    return text ? std::u16string_view(text) : std::u16string_view{};
}

// Linear search with exact, case-sensitive comparison; the first row with that name wins.
const property_row* find_property(std::u16string_view name) noexcept {
    for (const property_row& row : property_table) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

DWORD CardGetProperty(CARD_DATA* pCardData, const WCHAR* wszProperty, BYTE* pbData, DWORD cbData,
                      DWORD* pdwDataLen, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // All three pointers are required before lookup, so every getter can write data and
        // *length without checking them.
        if (!wszProperty || !pbData || !pdwDataLen) return invalid;
        const property_row* row = find_property(wide_view(wszProperty));
        // An unknown name and a row without a getter both give invalid.
        if (!row || !row->get) return invalid;
        return row->get(call, pbData, cbData, pdwDataLen, dwFlags);
    });
}

DWORD CardSetProperty(CARD_DATA* pCardData, const WCHAR* wszProperty, BYTE* pbData,
                      DWORD cbDataLen, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // pbData is not checked here; each setter decides what a null buffer means.
        if (!wszProperty) return invalid;
        const property_row* row = find_property(wide_view(wszProperty));
        if (!row || !row->set) return invalid;
        return row->set(call, pbData, cbDataLen, dwFlags);
    });
}

}  // namespace halvesta::minidriver
