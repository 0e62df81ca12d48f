// "keyObjects" (16-byte header, sixteen 187-byte secret-key records) and "ObjFileIdx" (36-byte
// header, sixty-four 185-byte data-object records). A header carries a magic and an allocation
// map: record i is bit 7 - (i mod 8) of map byte i / 8, set while the record is in use.
// Integers are little-endian. Decoders take exactly one record or header and keep every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvesta::cardfs {

template <size_t Bits>
class allocation_map {
public:
    static constexpr size_t bytes = Bits / 8;
    std::array<uint8_t, bytes> raw{};

    bool test(size_t i) const noexcept { return i < Bits && (raw[i / 8] & mask(i)) != 0; }
    void set(size_t i) noexcept {
        if (i < Bits) raw[i / 8] = static_cast<uint8_t>(raw[i / 8] | mask(i));
    }
    void reset(size_t i) noexcept {
        if (i < Bits) raw[i / 8] = static_cast<uint8_t>(raw[i / 8] & ~mask(i));
    }
    size_t count() const noexcept {
        size_t n = 0;
        for (size_t i = 0; i < Bits; ++i)
            if (test(i)) ++n;
        return n;
    }
    // The lowest clear bit; nothing when all are set.
    std::optional<size_t> lowest_clear() const noexcept {
        for (size_t i = 0; i < Bits; ++i)
            if (!test(i)) return i;
        return std::nullopt;
    }
    // The highest set bit; nothing when none is set.
    std::optional<size_t> highest_set() const noexcept {
        for (size_t i = Bits; i-- > 0;)
            if (test(i)) return i;
        return std::nullopt;
    }
    bool operator==(const allocation_map&) const = default;

private:
    static uint8_t mask(size_t i) noexcept { return static_cast<uint8_t>(0x80u >> (i % 8)); }
};

inline constexpr uint32_t record_in_use = 1;

// ---- "keyObjects"
namespace secret_layout {
inline constexpr size_t header_magic = 0;
inline constexpr size_t header_map = 4;
inline constexpr size_t header_reserved = 6;
inline constexpr size_t header_size = 16;
inline constexpr size_t record_size = 187;
inline constexpr size_t record_count = 16;
inline constexpr size_t file_size = header_size + record_count * record_size;

inline constexpr size_t in_use = 0;
inline constexpr size_t label = 4;
inline constexpr size_t label_size = 64;
inline constexpr size_t label_length = 68;
inline constexpr size_t key_type = 69;
inline constexpr size_t id = 73;
inline constexpr size_t id_size = 64;
inline constexpr size_t id_length = 137;
inline constexpr size_t mechanism = 138;
inline constexpr size_t value = 142;
inline constexpr size_t value_size = 32;
inline constexpr size_t value_length =
    174;                                 // 1 byte; with the next three bytes the value length word
inline constexpr size_t reserved = 175;  // 4 zero bytes
inline constexpr size_t flags = 179;
inline constexpr size_t slot = 183;
}  // namespace secret_layout
static_assert(secret_layout::file_size == 3008);

inline constexpr std::array<uint8_t, 4> secret_magic{'s', 'e', 'c', 'r'};

struct secret_key_header {
    std::array<uint8_t, 4> magic = secret_magic;
    allocation_map<secret_layout::record_count> map;
    std::array<uint8_t, 10> reserved{};
    bool operator==(const secret_key_header&) const = default;
};

struct secret_key_record {
    uint32_t in_use = 0;
    std::array<uint8_t, secret_layout::label_size> label{};
    uint8_t label_length = 0;
    uint32_t key_type = 0;
    std::array<uint8_t, secret_layout::id_size> id{};
    uint8_t id_length = 0;
    uint32_t mechanism = 0;  // loaded as CKA_MECHANISM_TYPE; records are built with 0
    std::array<uint8_t, secret_layout::value_size> value{};
    uint8_t value_length = 0;  // 0: no value stored
    std::array<uint8_t, 4> reserved{};
    uint32_t flags = 0;
    uint32_t slot = 0;  // CKA_SESSION_KEY_SLOT

    std::span<const uint8_t> label_bytes() const noexcept;
    std::span<const uint8_t> id_bytes() const noexcept;
    std::span<const uint8_t> value_bytes() const noexcept;
    // CKA_VALUE_LEN as loaded: the length byte and the three bytes after it, little-endian.
    uint32_t value_len_word() const noexcept;
    bool operator==(const secret_key_record&) const = default;
};

std::array<uint8_t, secret_layout::header_size> encode_secret_key_header(
    const secret_key_header& h) noexcept;
std::optional<secret_key_header> decode_secret_key_header(std::span<const uint8_t> in) noexcept;
std::array<uint8_t, secret_layout::record_size> encode_secret_key_record(
    const secret_key_record& r) noexcept;
std::optional<secret_key_record> decode_secret_key_record(std::span<const uint8_t> in) noexcept;

// ---- "ObjFileIdx"
namespace data_layout {
inline constexpr size_t header_magic = 0;
inline constexpr size_t header_map = 4;
inline constexpr size_t header_reserved = 12;
inline constexpr size_t header_size = 36;
inline constexpr size_t record_size = 185;
inline constexpr size_t record_count = 64;
inline constexpr size_t file_size = header_size + record_count * record_size;

inline constexpr size_t in_use = 0;
inline constexpr size_t label = 4;
inline constexpr size_t label_size = 63;
inline constexpr size_t label_length = 67;
inline constexpr size_t application = 68;
inline constexpr size_t application_size = 63;
inline constexpr size_t application_length = 131;
inline constexpr size_t object_id = 132;
inline constexpr size_t object_id_size = 32;
inline constexpr size_t flags = 164;
inline constexpr size_t index = 168;
inline constexpr size_t value_size = 172;
inline constexpr size_t object_id_length = 176;
inline constexpr size_t file_name = 177;
inline constexpr size_t file_name_size = 8;
}  // namespace data_layout
static_assert(data_layout::file_size == 11876);

inline constexpr std::array<uint8_t, 4> data_magic{'d', 'a', 't', 'a'};

struct data_object_header {
    std::array<uint8_t, 4> magic = data_magic;
    allocation_map<data_layout::record_count> map;
    std::array<uint8_t, 24> reserved{};
    bool operator==(const data_object_header&) const = default;
};

inline constexpr uint32_t data_flag_private = 1u << 0;     // CKA_PRIVATE
inline constexpr uint32_t data_flag_modifiable = 1u << 1;  // CKA_MODIFIABLE

struct data_object_record {
    uint32_t in_use = 0;
    std::array<uint8_t, data_layout::label_size> label{};
    uint8_t label_length = 0;
    std::array<uint8_t, data_layout::application_size> application{};
    uint8_t application_length = 0;
    std::array<uint8_t, data_layout::object_id_size> object_id{};
    uint32_t flags = 0;
    uint32_t index = 0;       // CKA_DATA_OBJECT_INDEX
    uint32_t value_size = 0;  // CKA_VALUE_LEN, the size of the value file
    uint8_t object_id_length = 0;
    std::array<uint8_t, data_layout::file_name_size> file_name{};

    bool is_private() const noexcept { return (flags & data_flag_private) != 0; }
    // Label and application as loaded: a length byte of 0 over a non-empty text takes the
    // text's length (up to its first NUL); never beyond the field.
    std::span<const uint8_t> label_bytes() const noexcept;
    std::span<const uint8_t> application_bytes() const noexcept;
    std::span<const uint8_t> object_id_bytes() const noexcept;
    // The value file's name, up to the first NUL of its field.
    std::string value_file() const;
    bool operator==(const data_object_record&) const = default;
};

// The value file of a stored record: the name it holds, or by index and privacy when the field
// is empty (older records).
std::string current_value_file(const data_object_record& r);
// The name a new value of the record is written under: of its index's two names for its
// privacy ("pri05" / "pri05n"), the one the record does not hold now.
std::string next_value_file(const data_object_record& r);

std::array<uint8_t, data_layout::header_size> encode_data_object_header(
    const data_object_header& h) noexcept;
std::optional<data_object_header> decode_data_object_header(std::span<const uint8_t> in) noexcept;
std::array<uint8_t, data_layout::record_size> encode_data_object_record(
    const data_object_record& r) noexcept;
std::optional<data_object_record> decode_data_object_record(std::span<const uint8_t> in) noexcept;

}  // namespace halvesta::cardfs
