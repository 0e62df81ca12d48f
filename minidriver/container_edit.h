// What the minidriver reads from and changes in a container's two records ("cmapfile" record
// and "contInfo" record, codecs in cardfs/): the key sizes and key type, the certificate-present
// bytes, recording a new key and clearing the keys. Pure functions, shared by the entry points
// and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cardfs/container_record.h"
#include "cardfs/minidriver_records.h"

namespace halvesta::minidriver {

inline constexpr uint32_t key_spec_exchange = 1;   // AT_KEYEXCHANGE
inline constexpr uint32_t key_spec_signature = 2;  // AT_SIGNATURE

struct container_view {
    uint16_t signature_bits = 0;
    uint16_t exchange_bits = 0;
    uint32_t key_type = 0;  // of the signature public-key block: 0 RSA, 3 EC
    bool empty() const noexcept { return signature_bits == 0 && exchange_bits == 0; }
    // Key bits of key spec 1 or 2; 0 for any other.
    uint16_t bits_of(uint32_t key_spec) const noexcept {
        return key_spec == key_spec_exchange    ? exchange_bits
               : key_spec == key_spec_signature ? signature_bits
                                                : uint16_t{0};
    }
};

// The key type follows from the key size where it names a family (256 and 521 bits elliptic
// curve, 1024 and 2048 RSA), so a record whose type was never written still reads right;
// otherwise it is the signature public-key block's type.
container_view view_of(const cardfs::container_map_record& m,
                       const cardfs::container_record& r) noexcept;

// The key type of a key size: EC for 256 and 521 bits, RSA for 1024 and 2048, nothing else.
std::optional<uint32_t> key_type_of_size(uint32_t bits) noexcept;

// Sets or clears the certificate-present byte of a usage (1 exchange, 2 signature); false
// when it already had that value (nothing to write).
bool set_cert_flag(cardfs::container_record& r, uint32_t usage, bool present) noexcept;

// A key of `bits` for key spec 1 or 2 now in the container: the map record becomes valid, a
// record without the magic becomes a default record, the key size goes in, and the key spec's
// two key blocks become default blocks (flags; a deleted key left them zero) with the key type
// of that size (other readers take the type and the key's uses from these blocks).
void record_key(cardfs::container_map_record& m, cardfs::container_record& r, uint32_t key_spec,
                uint32_t bits) noexcept;

// A version-4 GUID in braces (38 characters, lowercase hexadecimal) from 16 random bytes: the
// name a container gets when the map does not name it yet, as a smart card base provider names
// its containers. Other readers (the PKCS #11 module) find a container by its name.
std::string container_guid(std::span<const uint8_t, 16> random);

// Names container n with `name` unless it has a name; false when another record of the map
// already has that name (the caller draws another).
bool name_container(cardfs::container_map& map, uint32_t n, std::string_view name);

// The container's keys gone: the public- and private-key blocks of both halves zeroed (the
// identifiers, certificate bytes and certificate blocks stay) and both key sizes 0 (flags and
// name stay).
void clear_keys(cardfs::container_map_record& m, cardfs::container_record& r) noexcept;

}  // namespace halvesta::minidriver
