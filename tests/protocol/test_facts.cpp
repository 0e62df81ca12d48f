// The facts host and card share: data blocks of "GetData", the "FormatDevice" request, the
// credential records, the file and key-pair command data and the symmetric key table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/credentials.h"
#include "protocol/files.h"
#include "protocol/format_device.h"
#include "protocol/getdata.h"
#include "protocol/key_commands.h"
#include "protocol/sym_keys.h"
#include "protocol/text_field.h"
#include "tests/protocol/hex.h"

namespace halvesta::protocol {
namespace {

using test::hex;

// One fixed-size block: its bytes, and whether decoding them and encoding the result gives
// them back (false where a block keeps only what it understands).
struct block_case {
    // Label for SCOPED_TRACE only.
    const char* name;
    // The GetData tag of the block, which must split into P1 and P2 and join back.
    data_tag tag;
    // The expected wire encoding, built from hex text.
    std::vector<uint8_t> bytes;
    std::function<std::vector<uint8_t>()> encode;                       // of the expected value
    std::function<bool(std::span<const uint8_t>)> decodes_to_expected;  // and refuses other sizes
};

// Each lambda holds its own copy of value. decodes_to_expected also compares the input size with
// Block::size, so an input of the wrong length fails the case whether or not decode accepts it.
template <class Block>
block_case make_case(const char* name, std::string_view bytes, Block value) {
    return {name, Block::tag, hex(bytes),
            [value] {
                const auto b = value.encode();
                return std::vector<uint8_t>(b.begin(), b.end());
            },
            [value](std::span<const uint8_t> in) {
                const auto d = Block::decode(in);
                return d && *d == value && in.size() == Block::size;
            }};
}

std::vector<block_case> block_cases() {
    // 128 bytes written as 256 zero hex digits. put writes each text at a byte offset, so the four
    // 32-byte fields start at 0, 32, 64 and 96, and shorter texts stay zero-padded.
    std::string info(128 * 2, '0');
    const auto put = [&](size_t at, std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            static constexpr char digits[] = "0123456789ABCDEF";
            // Each character becomes its high nibble then its low nibble, so 'A' (0x41) becomes
            // "41".
            info[2 * (at + i)] = digits[static_cast<uint8_t>(text[i]) >> 4];
            info[2 * (at + i) + 1] = digits[static_cast<uint8_t>(text[i]) & 0x0F];
        }
    };
    put(0, "Quorvex");
    put(32, "PylcorTessivar");
    put(64, std::string(32, 'L'));  // a full field has no NUL
    put(96, "HV0123456789ABCD");
    return {
        make_case("token_info", info,
                  token_info_block{"Quorvex", "PylcorTessivar", std::string(32, 'L'),
                                   "HV0123456789ABCD"}),
        make_case("versions", "01 00 02 03 01 02", versions_block{1, 0, 2, 3, 0x0102}),
        make_case("memory", "00 02 00 00 00 01 F0 00 00 00", memory_block{0x20000, 0x1F000}),
        make_case("settings", "01 01 00 00", settings_block{1, true}),
        make_case("security_state", "00 11 05 00", security_state_block{0x11, 0x05}),
        make_case("formatted", "00 00 00 01", formatted_block{true}),
    };
}

TEST(DataBlocks, EncodeAndDecodeTheirLayout) {
    for (const auto& c : block_cases()) {
        SCOPED_TRACE(c.name);
        // tag_p1 and tag_p2 split the 16-bit tag into the P1 and P2 bytes, and tag_of must join
        // them back to the same tag.
        EXPECT_EQ(tag_of(tag_p1(c.tag), tag_p2(c.tag)), static_cast<uint16_t>(c.tag));
        EXPECT_EQ(c.encode(), c.bytes);
        EXPECT_TRUE(c.decodes_to_expected(c.bytes));
        // Inputs one byte longer and one byte shorter than the fixed size must both fail.
        auto longer = c.bytes;
        longer.push_back(0);
        EXPECT_FALSE(c.decodes_to_expected(longer));
        EXPECT_FALSE(c.decodes_to_expected(std::span(c.bytes).first(c.bytes.size() - 1)));
    }
}

TEST(DataBlocks, ReadersTakeWhatTheTokenMayPutInReservedOrWideFields) {
    // Any non-zero formatted flag counts; reserved bytes are ignored; texts end at their NUL.
    EXPECT_TRUE(formatted_block::decode(hex("01 00 00 00"))->formatted);
    EXPECT_FALSE(formatted_block::decode(hex("00 00 00 00"))->formatted);
    // Bytes 0 and 3 are reserved, so FF there leaves the decoded state unchanged.
    EXPECT_EQ(*security_state_block::decode(hex("FF 01 02 FF")), (security_state_block{1, 2}));
    // The two FF bytes after the two sizes are ignored.
    EXPECT_EQ(*memory_block::decode(hex("00 00 00 10 00 00 00 08 FF FF")), (memory_block{16, 8}));
    // A block of 'x' with a single zero at byte 3. The first field ends there, while fields filled
    // to their width with no zero keep all 32 or 16 characters.
    std::vector<uint8_t> info(128, 'x');
    info[3] = 0;
    const auto d = token_info_block::decode(info);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->manufacturer, "xxx");
    EXPECT_EQ(d->model, std::string(32, 'x'));
    EXPECT_EQ(d->card_id, std::string(16, 'x'));
    // Texts longer than their fields are cut on encoding.
    const auto e = token_info_block{std::string(40, 'm'), {}, {}, std::string(20, 'c')}.encode();
    EXPECT_EQ(e[31], 'm');
    EXPECT_EQ(e[32], 0);
    EXPECT_EQ(e[111], 'c');
    EXPECT_EQ(e[112], 0);
}

TEST(DataBlocks, FileListOfBigEndianIdentifiers) {
    const std::vector<uint16_t> ids{0x2001, 0x4000, 0x32A6};
    // Each identifier becomes two big-endian bytes, with no count or separator.
    EXPECT_EQ(*file_list::encode(ids), hex("2001 4000 32A6"));
    EXPECT_EQ(file_list::decode(hex("2001 4000 32A6 FF")), ids);  // a trailing odd byte is dropped
    // 1024 identifiers of two bytes fill max_size, so max_size is 2048 bytes, and one identifier
    // more makes encode fail.
    EXPECT_EQ(file_list::encode(std::vector<uint16_t>(1024, 1))->size(), file_list::max_size);
    EXPECT_FALSE(file_list::encode(std::vector<uint16_t>(1025, 1)));
}

// Appends n copies of 'a' to a header to build a name of a chosen length.
std::vector<uint8_t> cat_name(std::vector<uint8_t> head, size_t n) {
    head.insert(head.end(), n, 'a');
    return head;
}

// A complete request with a two-character name, used as the reference for the layout and
// round-trip checks.
format_request sample_request() {
    format_request r;
    r.texts = {text_field<32>("Quorvex"), text_field<32>("PylcorTessivar"),
               text_field<32>(std::string(32, 'L')), text_field<32>("TESTCARD00000001")};
    r.capacity = 0x20000;
    r.option = 1;
    r.mf_name = "MF";
    // Each key slot gets the device key type, the default key value and its own try count from
    // device_key_tries.
    for (size_t i = 0; i < r.keys.size(); ++i)
        r.keys[i] = {device_key_type, text_field<32>(default_device_key), device_key_tries[i]};
    return r;
}

TEST(FormatRequest, LayoutAndRoundTrip) {
    const auto bytes = encode_format_request(sample_request());
    // The size is the fixed part plus the two characters of "MF".
    ASSERT_EQ(bytes.size(), format_layout::fixed_size + 2);
    // Bytes 0 to 17 are a fixed header ending in a zero byte, which decoding checks.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 18),
              hex("4445563A464F524D41543A454E41424C4500"));
    // Bytes 146 to 163 hold four zero bytes, the big-endian capacity 0x20000, six zero bytes,
    // option 01, the name length 02 and the two name bytes.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 146, bytes.begin() + 164),
              hex("00000000 00020000 000000000000 01 02 4D46"));
    // The first key record starts at byte 164 with its 4-byte type.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 164, bytes.begin() + 168), hex("40002020"));
    // Each key record is a 4-byte type, a 32-byte value and a tries byte, 37 bytes in all. So 164
    // + 36 = 200, and bytes 237 and 274 hold the tries of the next two slots.
    EXPECT_EQ(bytes[200], 10);
    EXPECT_EQ(bytes[237], 16);
    EXPECT_EQ(bytes[274], 10);
    const auto back = decode_format_request(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample_request());

    auto long_name = sample_request();
    long_name.mf_name = std::string(256, 'n');
    // A 256-character name cannot be encoded and gives an empty vector, while 255 characters
    // round-trip.
    EXPECT_TRUE(encode_format_request(long_name).empty());
    long_name.mf_name.pop_back();
    EXPECT_EQ(decode_format_request(encode_format_request(long_name))->mf_name, long_name.mf_name);
}

TEST(FormatRequest, RefusesMalformedRequests) {
    const auto good = encode_format_request(sample_request());
    struct row {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        error why;
    };
    // Size damage gives bad_length, including a name length of 3 when only 2 name bytes follow.
    // Changing the header, or the zero that ends it at byte 17, gives bad_format.
    const std::vector<row> rows = {
        {"no name", [](auto& b) { b.resize(format_layout::fixed_size); }, error::bad_length},
        {"a byte short", [](auto& b) { b.pop_back(); }, error::bad_length},
        {"a byte over", [](auto& b) { b.push_back(0); }, error::bad_length},
        {"name length beyond the data", [](auto& b) { b[format_layout::name_length] = 3; },
         error::bad_length},
        {"empty", [](auto& b) { b.clear(); }, error::bad_length},
        {"magic", [](auto& b) { b[0] = 'd'; }, error::bad_format},
        {"magic without its NUL", [](auto& b) { b[17] = ' '; }, error::bad_format},
    };
    for (const auto& r : rows) {
        auto bytes = good;
        r.damage(bytes);
        const auto d = decode_format_request(bytes);
        EXPECT_FALSE(d) << r.name;
        EXPECT_EQ(d.err(), r.why) << r.name;
    }
}

TEST(CredentialRecords, InstalPinRequestAndPinInfoRecordLayouts) {
    instal_pin_request q;
    q.id = 2;
    q.max_tries = 10;
    q.tries = 9;
    q.value = text_field<32>("12345678");
    q.access1 = 0xFF;
    q.access2 = 0x11;
    q.must_change = 1;
    q.state_bit = 0x01;
    // The layout is the id, a type word and the kind byte 82 (both written although q does not set
    // them), max tries 0A, tries 09 and the PIN in a zero-padded 32-byte field. Then come access1,
    // access2, must_change and state_bit: 44 bytes in all, so 43 bytes are refused.
    const auto bytes =
        hex("02 40002000 82 0A 09 3132333435363738 000000000000000000000000000000000000000000000000"
            "FF 11 01 01");
    const auto encoded = q.encode();
    EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()), bytes);
    EXPECT_EQ(instal_pin_request::decode(bytes), q);
    EXPECT_FALSE(instal_pin_request::decode(std::span(bytes).first(43)));

    // The record is a 4-byte big-endian id, max tries, tries, kind and four one-byte fields. That
    // is exactly 12 bytes, so a 13th byte is refused.
    const pin_info_record p{0x0102, 15, 14, credential_kind_pin, 0x10, 0xFF, 0x10, 1};
    const auto record = hex("00000102 0F 0E 82 10 FF 10 01");
    const auto e = p.encode();
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.end()), record);
    EXPECT_EQ(pin_info_record::decode(record), p);
    EXPECT_FALSE(pin_info_record::decode(hex("00000102 0F 0E 82 10 FF 10 01 00")));
}

TEST(FileCommands, CreateRequestOfADirectoryAndOfAFile) {
    create_request dir;
    dir.kind = file_kind_directory;
    dir.access = {0x11, 0x22, 0};
    dir.name = text_field<16>("mscp");
    dir.fid = 0x4000;
    // A directory request is 21 bytes: kind 00, two access bytes, the 16-byte name and the fid.
    // The third access byte is not written, and the round trip holds because it is 0.
    const auto dir_bytes = hex("00 11 22 6D736370000000000000000000000000 4000");
    EXPECT_EQ(dir.encode(), dir_bytes);
    EXPECT_EQ(*create_request::decode(dir_bytes), dir);

    create_request file;
    file.structure = structure_data;
    file.access = {0xFF, 0x11, 0x00};
    file.byte5 = 5;
    file.name = text_field<16>(std::string(16, 'n'));  // a full field has no NUL
    file.fid = 0x32A6;
    file.byte24 = 24;
    file.size = 4528;
    // A file request adds a structure byte, a third access byte, byte5, byte24 and a big-endian
    // size (4528 is 0x11B0), making 27 bytes in all.
    const auto file_bytes = hex("01 10 FF 11 00 05 6E6E6E6E6E6E6E6E6E6E6E6E6E6E6E6E 32A6 18 11B0");
    EXPECT_EQ(file.encode(), file_bytes);
    EXPECT_EQ(*create_request::decode(file_bytes), file);

    EXPECT_EQ(create_request::decode({}).err(), error::bad_length);
    // 21 bytes is a whole directory request, but kind 01 calls for the longer file layout.
    EXPECT_EQ(create_request::decode(std::span(file_bytes).first(21)).err(),
              error::bad_length);  // a file's kind
    auto other_kind = file_bytes;
    other_kind[0] = 2;
    // Kind 2 matches neither layout, so it gives bad_format.
    EXPECT_EQ(create_request::decode(other_kind).err(), error::bad_format);
    auto longer = dir_bytes;
    longer.push_back(0);
    EXPECT_EQ(create_request::decode(longer).err(), error::bad_length);
}

TEST(FileCommands, NamedFileRequests) {
    const auto data = std::vector<uint8_t>{1, 2, 3};
    // A read is a big-endian 16-bit value, the name length and the name, so 0012, then 06, then
    // the six name bytes.
    EXPECT_EQ(encode_read_binary("cardid", 0x0012), hex("0012 06 636172646964"));
    // An update puts its flag byte first, then the 16-bit value and the name. The data carries no
    // length and runs to the end.
    EXPECT_EQ(encode_update_binary("cardcf", 2, data, 1), hex("01 0002 06 636172646366 010203"));
    EXPECT_EQ(encode_delete_by_name("pub01"), hex("05 7075623031"));
    EXPECT_EQ(*decode_read_binary(hex("0012 06 636172646964")),
              (named_file{"cardid", 0x12, 0, {}}));
    EXPECT_EQ(*decode_update_binary(hex("01 0002 06 636172646366 010203")),
              (named_file{"cardcf", 2, 1, data}));
    EXPECT_EQ(*decode_delete_by_name(hex("05 7075623031")), (named_file{"pub01", 0, 0, {}}));
    // Names must be 1 to 16 characters, and the encoders signal a refusal by returning an empty
    // vector.
    for (const std::string& refused : {std::string{}, std::string(17, 'x')}) {
        EXPECT_TRUE(encode_read_binary(refused, 0).empty());
        EXPECT_TRUE(encode_update_binary(refused, 0, data, 0).empty());
        EXPECT_TRUE(encode_delete_by_name(refused).empty());
    }

    struct row {
        const char* name;
        result<named_file> decoded;
        error why;
    };
    // A name length that points past the data, or leftover bytes after it, is a length error; an
    // empty or 17-character name is a format error.
    const std::vector<row> rows = {
        {"read: trailing byte", decode_read_binary(hex("0000 01 61 00")), error::bad_length},
        {"read: name past the end", decode_read_binary(hex("0000 05 6161")), error::bad_length},
        {"read: empty name", decode_read_binary(hex("0000 00")), error::bad_format},
        {"read: name of 17", decode_read_binary(cat_name(hex("0000 11"), 17)), error::bad_format},
        {"update: no bytes", decode_update_binary(hex("00 0000 01 61")), error::bad_length},
        {"update: short header", decode_update_binary(hex("00 00")), error::bad_length},
        {"delete: trailing byte", decode_delete_by_name(hex("01 61 62")), error::bad_length},
        {"delete: nothing", decode_delete_by_name({}), error::bad_length},
    };
    for (const auto& r : rows) {
        EXPECT_FALSE(r.decoded) << r.name;
        EXPECT_EQ(r.decoded.err(), r.why) << r.name;
    }
}

TEST(KeyCommands, RequestLayouts) {
    const auto blob = hex("00000100 AABB");
    // The layout is two fids (the second being private_fid), the 32-bit algorithm, one byte, then
    // the usage bits. Sign is 01, and 03 adds decipher.
    EXPECT_EQ((gen_keypair_request{0x4100, 0x4200, alg::rsa2048, 8, key_usage_sign}.encode()),
              hex("4100 4200 40001001 08 01"));
    const auto gen = gen_keypair_request::decode(hex("4100 4200 40001011 00 03"));
    ASSERT_TRUE(gen);
    EXPECT_EQ(gen->private_fid, 0x4200);
    EXPECT_EQ(gen->algorithm, alg::ec521);
    EXPECT_EQ(gen->usage, key_usage_sign | key_usage_decipher);
    // The blob takes whatever follows the fixed header, with no length of its own in the request.
    EXPECT_EQ((import_public_request{0x4100, alg::rsa1024, 6, 2, blob}.encode()),
              hex("4100 40001000 06 02 00000100 AABB"));
    // decode returns views into its input, so these bytes are kept in a named vector that outlives
    // pub.
    const auto pub_bytes =
        hex("4100 40001000 06 02 00000100 AABB");  // decoding gives views into it
    const auto pub = import_public_request::decode(pub_bytes);
    ASSERT_TRUE(pub);
    EXPECT_EQ(std::vector<uint8_t>(pub->blob.begin(), pub->blob.end()), blob);
    EXPECT_EQ((import_private_request{0x4200, 0x4100, alg::ec256, 8, 1, blob}.encode()),
              hex("4200 4100 40001010 08 01 00000100 AABB"));
    // The scheme word is written only when encode gets true, and decode must be given the same
    // flag to read it.
    EXPECT_EQ((private_key_request{0x4200, alg::sha256, blob}.encode(true)),
              hex("4200 40000013 00000100 AABB"));
    EXPECT_EQ((private_key_request{0x4200, 0, blob}.encode(false)), hex("4200 00000100 AABB"));
    const auto sign_bytes = hex("4200 40000013 01");
    const auto sign = private_key_request::decode(sign_bytes, true);
    ASSERT_TRUE(sign);
    EXPECT_EQ(sign->scheme, alg::sha256);
    EXPECT_EQ(sign->input.size(), 1u);

    struct row {
        const char* name;
        bool refused;
    };
    const std::vector<row> rows = {
        {"gen: a byte short", !gen_keypair_request::decode(hex("4100 4200 40001011 00"))},
        {"gen: a byte over", !gen_keypair_request::decode(hex("4100 4200 40001011 00 03 00"))},
        {"public: short header", !import_public_request::decode(hex("4100 40001000 06"))},
        {"private: nothing wrapped",
         !import_private_request::decode(hex("4200 4100 40001010 08 01"))},
        {"sign: no input", !private_key_request::decode(hex("4200 40000013"), true)},
        {"decrypt: no input", !private_key_request::decode(hex("4200"), false)},
    };
    for (const auto& r : rows) EXPECT_TRUE(r.refused) << r.name;
    EXPECT_TRUE(import_public_request::decode(
        hex("4100 40001000 06 02")));  // the card judges an empty blob
}

TEST(SymmetricKeys, EachRowAgreesWithItsIdentifier) {
    // 0x400020xx are AES with 16-byte blocks, 0x400021xx triple DES with 8-byte blocks; even
    // identifiers are ECB, odd ones CBC; the key length follows the strength's family.
    for (const auto& k : sym_key_table) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.id);
        // The family follows the identifier's upper 24 bits, and any other range fails the row.
        const bool aes = (k.id & 0xFFFFFF00u) == 0x40002000u;
        EXPECT_TRUE(aes || (k.id & 0xFFFFFF00u) == 0x40002100u);
        EXPECT_EQ(k.family, aes ? sym_family::aes : sym_family::des3);
        EXPECT_EQ(k.block_bytes, aes ? 16 : 8);
        EXPECT_EQ(k.chaining, (k.id & 1u) != 0 ? sym_chaining::cbc : sym_chaining::ecb);
        if (aes) {
            // The key-bits check applies only to AES rows.
            EXPECT_EQ(k.key_bytes * 8u, k.strength);
        }
        // Lookup must return this very row, so no earlier row may reuse its identifier.
        EXPECT_EQ(find_sym_key(k.id), &k);
    }
    // The device key type placed in every format-request key slot is 32-byte AES.
    EXPECT_EQ(sym_key_length(device_key_type), 32u);
    EXPECT_EQ(find_sym_key(device_key_type)->family, sym_family::aes);
}

}  // namespace
}  // namespace halvesta::protocol
