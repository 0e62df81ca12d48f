#include "minidriver/container_edit.h"

namespace halvesta::minidriver {

container_view view_of(const cardfs::container_map_record& m,
                       const cardfs::container_record& r) noexcept {
    return {m.signature_bits, m.exchange_bits, r.signature.public_key.key_type};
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
    const auto b = static_cast<uint16_t>(bits);
    if (key_spec == key_spec_exchange) m.exchange_bits = b;
    if (key_spec == key_spec_signature) m.signature_bits = b;
}

void clear_keys(cardfs::container_map_record& m, cardfs::container_record& r) noexcept {
    for (auto* half : {&r.signature, &r.exchange}) {
        half->public_key = {};
        half->private_key = {};
    }
    m.signature_bits = 0;
    m.exchange_bits = 0;
}

}  // namespace halvesta::minidriver
