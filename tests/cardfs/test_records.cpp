// The record codecs in process: fields at their offsets, byte-identical round trips, lengths
// refused, defaults, counters, allocation maps, names and numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "cardfs/attribute_bits.h"
#include "cardfs/container_record.h"
#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "cardfs/object_records.h"
#include "protocol/key_blob.h"
#include "tests/protocol/hex.h"

namespace halvesta::cardfs {
namespace {

using protocol::test::hex;

// Exercises the card record codecs and layout helpers with known inputs and checks the exact bytes
// they produce. A table of eight decode/encode pairs, each wrapped by round_trip, is fed patterned
// buffers of its exact size and of wrong sizes. Later tests fill one record at a time with
// distinct marker values and compare byte slices at fixed offsets, which pins down each on-card
// layout. They also cover length accessors that clamp to their field, counter wrapping,
// allocation-map bit order, key and file numbering, and the attribute-to-bit tables.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The byte is truncated to 8 bits, so seed 0xFF gives FF, 06, 0D, and so on; neighbouring
    // bytes always differ, so a codec that drops, shifts or zeroes a byte fails the comparison.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Decode then encode, copying the encoder's result into a vector so that fixed-size array outputs
// can be compared with the input; a refused decode becomes nullopt rather than an empty buffer.
template <class Decode, class Encode>
std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)> round_trip(Decode d,
                                                                                        Encode e) {
    return [d, e](std::span<const uint8_t> in) -> std::optional<std::vector<uint8_t>> {
        auto r = d(in);
        if (!r) return std::nullopt;
        const auto out = e(*r);
        return std::vector<uint8_t>(out.begin(), out.end());
    };
}

// size is the only length the decoder accepts; the refusal checks below use size - 1, so it must
// never be zero.
struct codec_case {
    const char* name;
    size_t size;
    std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)> again;
};

// Built once on first call. Each size is the full encoded length of its record, for example 566
// for a container record: a 136-byte head plus two 215-byte key halves.
const std::vector<codec_case>& codecs() {
    static const std::vector<codec_case> cases{
        {"container record", 566, round_trip(decode_container_record, encode_container_record)},
        {"map record", 86, round_trip(decode_container_map_record, encode_container_map_record)},
        {"cmapfile", 688, round_trip(decode_container_map, encode_container_map)},
        {"secret header", 16, round_trip(decode_secret_key_header, encode_secret_key_header)},
        {"secret record", 187, round_trip(decode_secret_key_record, encode_secret_key_record)},
        {"data header", 36, round_trip(decode_data_object_header, encode_data_object_header)},
        {"data record", 185, round_trip(decode_data_object_record, encode_data_object_record)},
        {"cardcf counters", 6, round_trip(decode_cache_counters, encode_cache_counters)},
    };
    return cases;
}

TEST(record_codecs,
     any_bytes_of_the_right_length_come_back_identical_and_other_lengths_are_refused) {
    for (const auto& c : codecs()) {
        SCOPED_TRACE(c.name);
        // Seeds include 0xFF so that every flag, length and type field holds arbitrary values; a
        // byte-identical result shows that decoding neither normalises nor clamps the stored
        // bytes.
        for (uint8_t seed : {uint8_t{0x00}, uint8_t{0x5A}, uint8_t{0xFF}}) {
            const auto in = pattern(c.size, seed);
            const auto out = c.again(in);
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(*out, in);
        }
        // One byte too long, one byte short (a prefix of the longer buffer) and empty must all be
        // refused.
        const auto longer = pattern(c.size + 1, 1);
        EXPECT_FALSE(c.again(longer).has_value());
        EXPECT_FALSE(c.again(std::span(longer).first(c.size - 1)).has_value());
        EXPECT_FALSE(c.again({}).has_value());
    }
}

TEST(container_record, every_field_lands_at_its_offset) {
    container_record r;
    r.magic = container_magic;
    r.signature_id.fill(0x11);
    r.signature_id_length = 20;
    r.exchange_id.fill(0x22);
    r.exchange_id_length = 21;
    r.signature_cert_present = 1;
    r.exchange_cert_present = 1;
    // Initialisers are label first byte, label length, key type and flags word; certificate blocks
    // have no key type. Every multi-byte value is distinct, so a swapped or misordered field shows
    // up at the wrong offset.
    r.signature.public_key = {{0x31}, 1, key_type_ec, 0x01020304};
    r.signature.private_key = {{0x32}, 2, key_type_ec, 0x05060708};
    r.signature.certificate = {{0x33}, 3, 0x090A0B0C};
    r.exchange.public_key = {{0x41}, 4, 0xAABBCCDD, 0x11121314};
    r.exchange.private_key = {{0x42}, 5, key_type_rsa, 0x15161718};
    r.exchange.certificate = {{0x43}, 6, 0x191A1B1C};
    const auto b = encode_container_record(r);

    // Layout traced from these offsets: magic 0-3, signature id 4-67 and its length at 68,
    // exchange id 69-132 and its length at 133, two certificate-present bytes, then the signature
    // half at 136 and the exchange half at 351. Each half holds a 73-byte public block, a 73-byte
    // private block and a 69-byte certificate block, and words are little-endian.
    const struct {
        size_t offset;
        std::vector<uint8_t> bytes;
    } fields[] = {
        {0, hex("32 6E 6F 63")},
        {4, {0x11}},
        {67, {0x11}},
        {68, {20}},
        {69, {0x22}},
        {133, {21}},
        {134, {1}},
        {135, {1}},
        {136, {0x31}},
        {200, {1}},
        {201, hex("03000000")},  // minidriver: EC
        {205, hex("04030201")},
        {209, {0x32}},
        {273, {2}},
        {278, hex("08070605")},
        {282, {0x33}},
        {346, {3}},
        {347, hex("0C0B0A09")},
        {351, {0x41}},
        {415, {4}},
        {416, hex("DDCCBBAA")},
        {420, hex("14131211")},
        {424, {0x42}},
        {488, {5}},
        {493, hex("18171615")},
        {497, {0x43}},
        {561, {6}},
        {562, hex("1C1B1A19")},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(std::vector<uint8_t>(
                      b.begin() + static_cast<std::ptrdiff_t>(f.offset),
                      b.begin() + static_cast<std::ptrdiff_t>(f.offset + f.bytes.size())),
                  f.bytes);
    }
    // The decoder must rebuild a record equal to the one encoded, not just the same bytes.
    EXPECT_EQ(decode_container_record(b), r);
}

TEST(container_record, default_record_is_the_magic_and_the_six_block_flags_only) {
    const auto b = encode_container_record(default_container_record());
    std::vector<uint8_t> expected(container_layout::size, 0);
    const auto put = [&](size_t at, std::vector<uint8_t> v) {
        std::copy(v.begin(), v.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, hex("32 6E 6F 63"));
    // Each half's blocks start at +0, +73 and +146, and their flags words lie 69, 69 and 65 bytes
    // in. For the signature half, 136 + 146 + 65 = 347, the certificate flags offset from the
    // previous test. All other bytes, key types included, stay zero.
    for (size_t half : {size_t{136}, size_t{351}}) {
        put(half + 69, hex("F2 00 00 00"));        // public-key block
        put(half + 73 + 69, hex("FB 06 00 00"));   // private-key block
        put(half + 146 + 65, hex("06 00 00 00"));  // certificate block
    }
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), expected);
    EXPECT_TRUE(default_container_record().has_magic());
}

// Stored lengths are clamped to the field size: 200 and 255 give 64, while 7 and 39 fit and are
// kept as they are.
TEST(container_record, identifiers_and_labels_never_reach_past_their_fields) {
    container_record r;
    r.signature_id_length = 200;
    r.exchange_id_length = 7;
    r.signature.public_key.label_length = 255;
    r.exchange.certificate.label_length = 39;  // a container name of 38 and its NUL
    EXPECT_EQ(r.signature_key_id().size(), 64u);
    EXPECT_EQ(r.exchange_key_id().size(), 7u);
    EXPECT_EQ(label_of(r.signature.public_key).size(), 64u);
    EXPECT_EQ(label_of(r.exchange.certificate).size(), 39u);
}

// The version byte is set to 1 whatever it held (0 or 7 both give 01), and the three counters, 8,
// 16 and 16 bits wide, each add one and wrap. 0xFFFF becomes 0000, and 0x00FF becomes 0x0100,
// encoded little-endian as 00 01.
TEST(cache_counters, bump_sets_the_version_and_wraps_each_counter_at_its_width) {
    const struct {
        cache_counters before;
        std::vector<uint8_t> after;
    } cases[] = {
        {{0, 0, 0, 0}, hex("01 01 0100 0100")},
        {{1, 0xFF, 0xFFFF, 0xFFFF}, hex("01 00 0000 0000")},
        {{7, 1, 0x00FF, 0x1234}, hex("01 02 0001 3512")},
    };
    for (const auto& c : cases) {
        const auto b = encode_cache_counters(bumped(c.before));
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), c.after);
    }
}

TEST(minidriver_records, card_id_apps_and_map_record_layouts) {
    // The 16-byte id is followed by two zero bytes, which fills the first 18 bytes; the maker text
    // follows, zero-padded to the end.
    const auto id = encode_card_id({"HV0123456789ABCD", "quorvex"});
    EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.begin() + 18),
              hex("4856303132333435363738394142434400 00"));
    EXPECT_EQ(std::vector<uint8_t>(id.begin() + 18, id.end()),
              hex("71756F72766578 0000000000 0000"));
    const auto back = decode_card_id(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, "HV0123456789ABCD");
    EXPECT_EQ(back->maker, "quorvex");

    // Four name bytes then four zero bytes.
    const auto apps = apps_name();
    EXPECT_EQ(std::vector<uint8_t>(apps.begin(), apps.end()), hex("6D736370 00000000"));

    // The name is stored as UTF-16LE units with a NUL unit after them. Byte 80 is the flags byte
    // and byte 81 is zero; 2048 = 0x0800 and 256 = 0x0100 follow as little-endian 16-bit words,
    // which makes 86 bytes.
    container_map_record m;
    ASSERT_TRUE(m.set_name("ab"));
    m.flags = cmap_flag_valid;
    m.signature_bits = 2048;
    m.exchange_bits = 256;
    const auto b = encode_container_map_record(m);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 6), hex("6100 6200 0000"));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 80, b.end()), hex("01 00 0008 0001"));
    EXPECT_EQ(m.name_units(), u"ab");
}

// name is indexed by bytes and holds 40 units: unit 38 occupies bytes 76-77 and the NUL unit
// starts at byte 78. A 40-character name leaves no room for the NUL, so set_name refuses it and
// leaves the old name in place.
TEST(minidriver_records, container_names_hold_39_characters_at_most) {
    container_map_record m;
    ASSERT_TRUE(m.set_name(std::string(39, 'x')));
    EXPECT_EQ(m.name_units().size(), 39u);
    EXPECT_EQ(m.name[76], 'x');  // the 39th unit, then the terminating NUL
    EXPECT_EQ(m.name[78], 0);
    EXPECT_FALSE(m.set_name(std::string(40, 'y')));
    EXPECT_EQ(m.name_units(), std::u16string(39, u'x'));  // unchanged
    // A name field without any NUL stops at its end.
    m.name.fill(0x41);
    // 0x41 in every byte reads as 40 units of 0x4141.
    EXPECT_EQ(m.name_units().size(), 40u);
}

// Worked bits: record 0 sets 0x80 in byte 0, record 9 sets bit 6 of byte 1 (0x40), and record 15
// sets bit 0 of byte 1, giving 0x41. The secret header is a four-byte tag followed by twelve map
// bytes.
TEST(allocation_map, record_i_is_bit_7_minus_i_mod_8_of_byte_i_div_8) {
    secret_key_header h;
    for (size_t i : {size_t{0}, size_t{9}, size_t{15}}) h.map.set(i);
    const auto b = encode_secret_key_header(h);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), hex("73656372 80 41 00000000000000000000"));
    EXPECT_EQ(h.map.count(), 3u);
    // Record 0 is taken, so the first free slot is 1; removing 15 drops the highest set record
    // back to 9.
    EXPECT_EQ(h.map.lowest_clear(), 1u);
    EXPECT_EQ(h.map.highest_set(), 15u);
    h.map.reset(15);
    EXPECT_EQ(h.map.highest_set(), 9u);

    data_object_header d;
    // Record 63 is bit 0 of map byte 7, which is byte 11 after the four-byte tag.
    d.map.set(63);
    const auto db = encode_data_object_header(d);
    EXPECT_EQ(std::vector<uint8_t>(db.begin(), db.begin() + 12), hex("64617461 0000000000000001"));
    EXPECT_EQ(db.size(), 36u);
    for (size_t i = 0; i < 64; ++i) d.map.set(i);
    // Once records 0 to 63 are all set, no clear record is reported.
    EXPECT_FALSE(d.map.lowest_clear().has_value());
    EXPECT_FALSE(data_object_header{}.map.highest_set().has_value());
}

TEST(object_records, secret_key_fields_at_their_offsets) {
    secret_key_record r;
    r.in_use = 1;
    r.label[0] = 'k';
    r.label_length = 1;
    r.key_type = 0x1F;  // CKK_AES
    r.id[0] = 0xEE;
    r.id_length = 1;
    r.value.fill(0x77);
    r.value_length = 32;
    r.flags = absent_flags(secret_key_bits);
    r.slot = 5;
    // Offsets: in_use word at 0, 64-byte label at 4 with its length at 68, key type at 69, 64-byte
    // id at 73 with its length at 137, and the 32-byte value at 142-173.
    const auto b = encode_secret_key_record(r);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[4], 'k');
    EXPECT_EQ(b[68], 1);
    EXPECT_EQ(b[69], 0x1F);
    EXPECT_EQ(b[73], 0xEE);
    EXPECT_EQ(b[137], 1);
    EXPECT_EQ(b[142], 0x77);
    EXPECT_EQ(b[173], 0x77);
    // The tail is the value length byte, four zero bytes, the flags word 0x77EA in little-endian
    // order, and slot 5.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 174, b.end()), hex("20 00000000 EA770000 05000000"));
    EXPECT_EQ(r.value_len_word(), 32u);
    EXPECT_EQ(r.value_bytes().size(), 32u);
    r.value_length = 200;  // never past the 32-byte field
    EXPECT_EQ(r.value_bytes().size(), 32u);
}

TEST(object_records, data_object_fields_and_length_fallbacks) {
    data_object_record r;
    r.in_use = 1;
    const std::string label = "my label";
    std::copy(label.begin(), label.end(), r.label.begin());
    // With a zero length, label_bytes reads up to the first NUL, giving "my label"'s eight bytes;
    // a nonzero length such as 3 is used as stored.
    r.label_length = 0;  // a zero length over a text takes the text's length
    r.application.fill('a');
    r.application_length = 0;  // no NUL in the field: the whole field
    // Clamped to the 32-byte object id field by object_id_bytes, yet encoded unchanged as 0x63.
    r.object_id_length = 99;
    r.flags = data_flag_private | data_flag_modifiable;
    r.index = 7;
    r.value_size = 1500;
    std::copy_n("pri07", 5, r.file_name.begin());
    EXPECT_EQ(std::string(r.label_bytes().begin(), r.label_bytes().end()), label);
    EXPECT_EQ(r.application_bytes().size(), 63u);
    EXPECT_EQ(r.object_id_bytes().size(), 32u);
    EXPECT_EQ(r.value_file(), "pri07");
    r.label_length = 3;
    EXPECT_EQ(r.label_bytes().size(), 3u);

    // Label bytes 4-66 with its length at 67, application 68-130 with its length at 131, which
    // stays 0 because the stored length is written as is.
    const auto b = encode_data_object_record(r);
    EXPECT_EQ(b[4], 'm');
    EXPECT_EQ(b[67], 3);
    EXPECT_EQ(b[68], 'a');
    EXPECT_EQ(b[131], 0);
    // The tail is flags 3 (private | modifiable), index 7, value size 1500 = 0x05DC little-endian,
    // the object id length byte, and the eight-byte file name, zero-padded.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 164, b.end()),
              hex("03000000 07000000 DC050000 63 7072693037000000"));
}

// Exchange keys use files 0x4100+n and 0x4200+n, and signature keys use 0x4400+n and 0x4500+n.
// Container number 8, or a usage other than these two, yields no files and an empty certificate
// name.
TEST(layout, key_files_algorithms_and_names) {
    const struct {
        uint32_t n, usage;
        std::optional<std::pair<uint16_t, uint16_t>> files;
        const char* cert;
    } cases[] = {
        {0, usage_exchange, std::pair<uint16_t, uint16_t>{0x4100, 0x4200}, "kxc00"},
        {3, usage_signature, std::pair<uint16_t, uint16_t>{0x4403, 0x4503}, "ksc03"},
        {7, usage_exchange, std::pair<uint16_t, uint16_t>{0x4107, 0x4207}, "kxc07"},
        {8, usage_signature, std::nullopt, ""},
        {0, 3, std::nullopt, ""},
        {0, 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        const auto ids = key_files_of(c.n, c.usage);
        ASSERT_EQ(ids.has_value(), c.files.has_value());
        if (ids) {
            EXPECT_EQ(ids->public_id, c.files->first);
            EXPECT_EQ(ids->private_id, c.files->second);
        }
        EXPECT_EQ(container_cert_name(c.n, c.usage), c.cert);
    }

    const std::pair<uint32_t, uint32_t> algorithms[] = {{256, protocol::alg::ec256},
                                                        {521, protocol::alg::ec521},
                                                        {1024, protocol::alg::rsa1024},
                                                        {2048, protocol::alg::rsa2048},
                                                        {384, 0},
                                                        {0, 0},
                                                        {4096, 0}};
    // Only the four listed sizes map to an algorithm; any other size, including 0, gives 0.
    for (const auto& [bits, alg] : algorithms) EXPECT_EQ(algorithm_of_size(bits), alg) << bits;

    EXPECT_EQ(standalone_cert_name(9), "cert09");
    EXPECT_EQ(data_value_name(5, true), "pri05");
    EXPECT_EQ(data_value_name(63, false), "pub63");
    // The precomputed id tables must agree with file_id_of applied to each container's certificate
    // name, for both usages.
    const auto& ids = container_cert_file_ids();
    for (uint32_t n = 0; n < container_count; ++n) {
        EXPECT_EQ(ids.signature[n], protocol::file_id_of(container_cert_name(n, usage_signature)));
        EXPECT_EQ(ids.exchange[n], protocol::file_id_of(container_cert_name(n, usage_exchange)));
    }
}

TEST(attribute_bits, each_table_maps_distinct_attributes_to_distinct_bits) {
    const std::pair<const char*, std::span<const flag_bit>> tables[] = {
        {"public", public_block_bits},
        {"private", private_block_bits},
        {"certificate", cert_block_bits},
        {"secret", secret_key_bits},
        {"data", data_object_bits}};
    // Within one table, no attribute and no bit may appear twice, or decoding a flags word would
    // be ambiguous.
    for (const auto& [name, table] : tables) {
        SCOPED_TRACE(name);
        std::set<CK_ATTRIBUTE_TYPE> attributes;
        std::set<uint32_t> bits;
        for (const auto& f : table) {
            EXPECT_TRUE(attributes.insert(f.attribute).second);
            EXPECT_TRUE(bits.insert(f.bit).second);
        }
    }
    EXPECT_EQ(std::count_if(public_block_bits.begin(), public_block_bits.end(),
                            [](const flag_bit& f) { return f.bit == 1; }),
              0);  // bit 1 of a public-key block is fixed
    // Secret keys built from an object without any of the attributes.
    EXPECT_EQ(absent_flags(secret_key_bits), 0x77EAu);
    EXPECT_EQ(absent_flags(data_object_bits), data_flag_modifiable);
}

}  // namespace
}  // namespace halvesta::cardfs
