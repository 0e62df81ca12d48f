/*
 * Reads and edits a container's map record and its container record in memory only; callers read
 * both records from the card, apply record_key, name_container or clear_keys, then write them
 * back. view_of takes the key type from whichever key size is set, signature first, and
 * container_guid makes the brace-wrapped names that name_container checks for duplicates.
 */
#include "minidriver/container_edit.h"

#include <algorithm>
#include <array>

namespace halvesta::minidriver {

std::optional<uint32_t> key_type_of_size(uint32_t bits) noexcept {
    switch (bits) {
        case 256:
        case 521: return cardfs::key_type_ec;
        case 1024:
        case 2048: return cardfs::key_type_rsa;
        default: return std::nullopt;
    }
}

container_view view_of(const cardfs::container_map_record& m,
                       const cardfs::container_record& r) noexcept {
    // The signature size wins when nonzero. For example, signature 0 and exchange 2048 gives 2048,
    // so RSA; both 0 gives no family, so the signature public-key block's stored type is used.
    const uint16_t bits = m.signature_bits != 0 ? m.signature_bits : m.exchange_bits;
    return {m.signature_bits, m.exchange_bits,
            key_type_of_size(bits).value_or(r.signature.public_key.key_type)};
}

bool set_cert_flag(cardfs::container_record& r, uint32_t usage, bool present) noexcept {
    uint8_t& flag = r.cert_present(usage);
    const uint8_t wanted = present ? 1 : 0;
    if (flag == wanted) return false;
    flag = wanted;
    return true;
}

void record_key(cardfs::container_map_record& m, cardfs::container_record& r, uint32_t key_spec,
                uint32_t bits) noexcept {
    m.flags |= cardfs::cmap_flag_valid;
    if (!r.has_magic()) r = cardfs::default_container_record();
    // Sizes above 65535 do not fit and wrap in the 16-bit fields.
    const auto b = static_cast<uint16_t>(bits);
    if (key_spec == key_spec_exchange) m.exchange_bits = b;
    if (key_spec == key_spec_signature) m.signature_bits = b;
    // Any other key spec still marks the map record valid, but changes no size or key block.
    if (key_spec != key_spec_exchange && key_spec != key_spec_signature) return;
    // A new key's blocks: the default flags (a deleted key's blocks were zeroed), no label.
    cardfs::container_half& half = r.half(key_spec);
    const cardfs::container_record fresh = cardfs::default_container_record();
    // Both halves take their template from the default record's signature half.
    half.public_key = fresh.signature.public_key;
    half.private_key = fresh.signature.private_key;
    // A size outside the four known ones, such as 3072, is stored as RSA.
    const uint32_t type = key_type_of_size(bits).value_or(cardfs::key_type_rsa);
    half.public_key.key_type = type;
    half.private_key.key_type = type;
}

std::string container_guid(std::span<const uint8_t, 16> random) {
    std::array<uint8_t, 16> b{};
    std::copy(random.begin(), random.end(), b.begin());
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
    constexpr char digits[] = "0123456789abcdef";
    std::string out = "{";
    for (size_t i = 0; i < b.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping: 32 digits, 4 dashes
        // and 2 braces make 38 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    out.push_back('}');
    return out;
}

bool name_container(cardfs::container_map& map, uint32_t n, std::string_view name) {
    // Out of range or already named counts as done, so give_name stops drawing.
    if (n >= map.size() || !map[n].name_units().empty()) return true;
    // Each byte becomes one UTF-16 unit, which matches stored names only for ASCII text such as a
    // GUID.
    const std::u16string units(name.begin(), name.end());
    for (const auto& other : map)
        if (other.name_units() == units) return false;
    return map[n].set_name(name);
}

void clear_keys(cardfs::container_map_record& m, cardfs::container_record& r) noexcept {
    // The certificate-present bytes and the map record's flags are not touched here.
    for (auto* half : {&r.signature, &r.exchange}) {
        half->public_key = {};
        half->private_key = {};
    }
    m.signature_bits = 0;
    m.exchange_bits = 0;
}

}  // namespace halvesta::minidriver
