/*
 * Builds the token's file names from container indexes, certificate numbers and data-object
 * indexes, maps key sizes to algorithm codes, and holds the file identifiers of the sixteen
 * container certificate names. Every runtime name is a prefix followed by a zero-padded number
 * from numbered. id_of_numbered forms the same text at compile time, so make_cert_ids can fill
 * cert_ids once and container_cert_file_ids can hand it out by reference.
 */
#include "cardfs/layout.h"

#include <cstdio>

#include "protocol/key_blob.h"

namespace halvesta::cardfs {
namespace {

std::string numbered(const char* prefix, uint32_t number) {
    char name[16] = {};
    // %02u pads to at least two digits, so "ksc" and 3 give "ksc03". A larger number prints all
    // its digits. snprintf keeps the result, with its NUL, inside the 16 bytes.
    std::snprintf(name, sizeof name, "%s%02u", prefix, static_cast<unsigned>(number));
    return name;
}

// CRC-16 of a three-letter prefix followed by two digits.
constexpr uint16_t id_of_numbered(std::string_view prefix, size_t n) noexcept {
    // Two digits hold n below 100, and callers pass n below container_count (8), so n = 5 gives
    // "05".
    const char digits[2] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
    char name[5] = {prefix[0], prefix[1], prefix[2], digits[0], digits[1]};
    return protocol::file_id_of(std::string_view(name, 5));
}

constexpr container_cert_ids make_cert_ids() noexcept {
    container_cert_ids ids{};
    for (size_t n = 0; n < container_count; ++n) {
        ids.signature[n] = id_of_numbered("ksc", n);
        ids.exchange[n] = id_of_numbered("kxc", n);
    }
    return ids;
}

// Being constexpr, the table exists before any call, with no run-time initialisation.
constexpr container_cert_ids cert_ids = make_cert_ids();

}  // namespace

uint32_t algorithm_of_size(uint32_t bits) noexcept {
    switch (bits) {
        case 256: return protocol::alg::ec256;
        case 521: return protocol::alg::ec521;
        case 1024: return protocol::alg::rsa1024;
        case 2048: return protocol::alg::rsa2048;
        default: return 0;
    }
}

std::string container_cert_name(uint32_t n, uint32_t usage) {
    // An index of 8 or more gives the same empty name as a usage other than 1 or 2.
    if (n >= container_count) return {};
    if (usage == usage_signature) return numbered("ksc", n);
    if (usage == usage_exchange) return numbered("kxc", n);
    return {};
}

std::string standalone_cert_name(uint32_t number) {
    return numbered("cert", number);
}

std::string data_value_name(uint32_t index, bool is_private) {
    return numbered(is_private ? "pri" : "pub", index);
}

std::string data_value_alternate_name(uint32_t index, bool is_private) {
    // Index 5 private gives "pri05n", the partner of "pri05".
    return data_value_name(index, is_private) + "n";
}

bool is_data_value_name_of(std::string_view name, uint32_t index) {
    // Both privacies are tried because a name matches by index alone, so "pub07n" counts for index
    // 7.
    for (const bool is_private : {false, true}) {
        if (name == data_value_name(index, is_private) ||
            name == data_value_alternate_name(index, is_private))
            return true;
    }
    return false;
}

const container_cert_ids& container_cert_file_ids() noexcept {
    return cert_ids;
}

}  // namespace halvesta::cardfs
