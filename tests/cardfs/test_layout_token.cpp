// The layout procedures against halvesta-token: in process by default, through pcscd and the
// device layer when run under tools/vtoken. Every test but the blank-token one starts from a
// freshly formatted token (formatting an already formatted token each time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cardfs/attribute_bits.h"
#include "cardfs/certificates.h"
#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/format.h"
#include "cardfs/keys.h"
#include "cardfs/objects.h"
#include "device/device_api.h"
#include "protocol/key_blob.h"
#include "tests/cardfs/token_session.h"
#include "tests/protocol/hex.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/pin_procedures.h"

namespace halvesta::cardfs::testing {
namespace {

using protocol::test::hex;

// Instruction bytes, matched by first_with against byte 1 of each recorded command.
constexpr uint8_t ins_format_device = 0x02;
constexpr uint8_t ins_external_auth = 0x82;
constexpr uint8_t ins_get_data = 0xCA;
constexpr uint8_t ins_read_binary = 0x44;
constexpr uint8_t ins_update_binary = 0x45;
constexpr uint8_t ins_gen_keypair = 0x81;

// Each byte is seed ^ (i * 13) truncated to 8 bits; seed 0x30, for example, gives 30 3D 2A.
// Distinct seeds give distinct contents, so a value read from the wrong file shows up.
std::vector<uint8_t> filled(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return v;
}

std::vector<uint8_t> read_all(device_base& d, std::string_view name, size_t size) {
    std::vector<uint8_t> out;
    // A failed read is reported with the file name, and whatever arrived is returned, so the
    // comparison that follows fails too.
    EXPECT_EQ(read_file(d, name, size, out), 0u) << name;
    return out;
}

// Reads a file of the root directory, then returns to the key directory, which the other
// procedures expect to be current.
std::vector<uint8_t> read_root_file(device_base& d, const tree_entry& f) {
    EXPECT_EQ(select_root(d), 0u);
    auto out = read_all(d, f.name, f.size);
    EXPECT_EQ(select_key_dir(d), 0u);
    return out;
}

// Index of the first command with `ins`, or the number of commands.
size_t first_with(const recording_device& d, uint8_t ins) {
    // Commands of one byte or none have no instruction byte and are skipped.
    const auto it = std::find_if(d.sent.begin(), d.sent.end(),
                                 [ins](const auto& c) { return c.size() > 1 && c[1] == ins; });
    return static_cast<size_t>(it - d.sent.begin());
}

// Runs with the commands sent plain, so that their data can be read from the record.
struct plain_commands {
    // The scope lives as long as the object, so one declared at the top of a test covers every
    // later command of that test.
    device::secure_messaging_scope scope{false};
};

TEST(blank_token,
     formatting_sends_a_plain_format_device_without_authentication_and_builds_the_tree) {
    // true opens a blank token; no other test here does.
    auto session = token_session::open(true);
    ASSERT_NE(session, nullptr);
    auto& d = session->device();
    ASSERT_EQ(format_for_test(d, "HVBLANK000000042"), 0u);

    ASSERT_GE(d.sent.size(), 2u);
    EXPECT_EQ(d.sent[0], hex("00 CA 01 09 00"));  // "GetData" 0x0109 first, plain
    const size_t format = first_with(d, ins_format_device);
    ASSERT_LT(format, d.sent.size());
    // Class byte 0x80 marks the blank-token format command as sent without protection.
    EXPECT_EQ(d.sent[format][0], 0x80);
    // On a blank token, external authentication only comes after formatting.
    EXPECT_GT(first_with(d, ins_external_auth), format);

    // The identifier is the one given to format_for_test, read back from the root's card
    // identifier file.
    const auto id = decode_card_id(read_root_file(d, card_id_file));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->id, "HVBLANK000000042");
    // With nothing to keep, the maker is the default name.
    EXPECT_EQ(id->maker, "quorvex");
    // A fresh cache file is 16 zero bytes and a fresh cmapfile is 688 zero bytes, the latter read
    // by name from the key directory.
    EXPECT_EQ(read_root_file(d, cache_file), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(read_root_file(d, apps_file), hex("6D736370000000000000000000000000"));
    EXPECT_EQ(read_all(d, cmap_file.name, 688), std::vector<uint8_t>(688, 0));
}

class layout_on_token : public ::testing::Test {
protected:
    // Every test of this fixture gets a formatted token and a record emptied after formatting, so
    // the commands it checks are its own. A failed ASSERT here skips the test body.
    void SetUp() override {
        session = token_session::open(false);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(format_for_test(dev()), 0u);
        dev().sent.clear();
    }
    recording_device& dev() { return session->device(); }

    std::unique_ptr<token_session> session;
};

TEST_F(layout_on_token, formatting_a_formatted_token_is_protected_and_keeps_what_cardid_holds) {
    const struct {
        const char* name;
        std::vector<uint8_t> card_id;  // "cardid" as formatting finds it
        const char* id;
        const char* maker;
    } cases[] = {
        {"both kept", hex("4856 4F4C44 3030303030303030303030 0000 61636D65 0000000000000000 0000"),
         "HVOLD00000000000", "acme"},
        {"empty identifier replaced",
         hex("00000000000000000000000000000000 0000 61636D65 0000000000000000 0000"),
         "HVNEWSOURCE00001", "acme"},
        {"empty maker replaced",
         hex("4F4C44 00000000000000000000000000 0000 000000000000000000000000 0000"), "OLD",
         "quorvex"},
        {"both empty", std::vector<uint8_t>(32, 0), "HVNEWSOURCE00001", "quorvex"},
    };
    // Each case writes 32 bytes over the start of "cardid" and formats again. A non-empty
    // identifier or maker survives, while an empty identifier is taken from the new source and an
    // empty maker becomes the default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.card_id.size(), 32u);
        ASSERT_EQ(select_root(dev()), 0u);
        ASSERT_EQ(write_range(dev(), "cardid", 0, c.card_id), 0u);
        dev().sent.clear();

        ASSERT_EQ(format_for_test(dev(), "HVNEWSOURCE00001"), 0u);
        const size_t format = first_with(dev(), ins_format_device);
        ASSERT_LT(format, dev().sent.size());
        EXPECT_EQ(dev().sent[format][0], 0x84);  // protected
        // On a formatted token, authentication comes before the format command, which is now
        // protected.
        EXPECT_LT(first_with(dev(), ins_external_auth), format);
        const auto id = decode_card_id(read_root_file(dev(), card_id_file));
        ASSERT_TRUE(id);
        EXPECT_EQ(id->id, c.id);
        EXPECT_EQ(id->maker, c.maker);
        // Formatting still resets the cache file.
        EXPECT_EQ(read_root_file(dev(), cache_file), std::vector<uint8_t>(16, 0));
    }
}

TEST_F(layout_on_token, cache_bump_counts_up_from_zero_and_leaves_mscp_current) {
    EXPECT_EQ(read_root_file(dev(), cache_file), std::vector<uint8_t>(16, 0));
    const std::vector<uint8_t> after[] = {hex("01 01 0100 0100 00000000000000000000"),
                                          hex("01 02 0200 0200 00000000000000000000")};
    // Each bump must give exactly the listed 16 bytes, the first starting from the all-zero file.
    for (const auto& expected : after) {
        ASSERT_EQ(bump_cache_freshness(dev()), 0u);
        container_map map;
        EXPECT_EQ(read_container_map(dev(), map), 0u);  // "cmapfile" by name: "mscp" is current
        EXPECT_EQ(read_root_file(dev(), cache_file), expected);
    }
    ASSERT_EQ(select_root(dev()), 0u);
    // Overwriting the start of "cardid" changes what read_card_id returns; only the first six
    // characters are checked.
    ASSERT_EQ(write_range(dev(), "cardid", 0, hex("4143 4D45 3132")), 0u);
    std::string id;
    ASSERT_EQ(read_card_id(dev(), id), 0u);
    EXPECT_EQ(id.substr(0, 6), "ACME12");
}

TEST_F(layout_on_token, first_free_container_is_the_first_map_record_with_flags_zero) {
    // Builds a map record with the given flags byte and name.
    const auto rec = [](uint8_t flags, const char* name) {
        container_map_record r;
        r.set_name(name);
        r.flags = flags;
        return r;
    };
    const struct {
        const char* name;
        std::vector<container_map_record> records;  // from record 0
        uint32_t free;
    } cases[] = {
        {"empty map", {}, 0},
        {"a named record with flags 0 is free", {rec(1, "a"), rec(0, "stale name")}, 1},
        {"the default bit alone is not free", {rec(2, "d"), rec(0, "")}, 1},
        {"all valid", std::vector<container_map_record>(8, rec(1, "x")), no_free_container},
    };
    // Each case starts from an all-zero 688-byte cmapfile and writes its records from index 0, so
    // records from the previous case cannot remain. The search goes by flags alone: a name does
    // not make a record used, but flags 2 does, and eight used records give no_free_container.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write_range(dev(), "cmapfile", 0, std::vector<uint8_t>(688, 0)), 0u);
        for (uint32_t i = 0; i < c.records.size(); ++i)
            ASSERT_EQ(write_map_record(dev(), i, c.records[i]), 0u);
        uint32_t n = 99;
        ASSERT_EQ(find_free_container(dev(), n), 0u);
        EXPECT_EQ(n, c.free);
    }
}

TEST_F(layout_on_token, the_688_byte_cmapfile_is_read_with_one_read_binary) {
    const plain_commands plain;
    container_map map;
    ASSERT_EQ(read_container_map(dev(), map), 0u);
    ASSERT_EQ(dev().count(ins_read_binary), 1u);
    const auto reads = dev().with_ins(ins_read_binary);
    // 0x02B0 = 2 × 256 + 176 = 688, so the whole file arrives in one command.
    EXPECT_EQ(std::vector<uint8_t>(reads[0].end() - 2, reads[0].end()), hex("02B0"));  // Le 688
}

TEST_F(layout_on_token, allocating_a_seventeenth_secret_key_returns_1_and_writes_nothing) {
    // Sixteen allocations with labels 'a' to 'p' take slots 0 to 15 in order.
    for (uint32_t i = 0; i < 16; ++i) {
        secret_key_record r;
        r.label[0] = static_cast<uint8_t>('a' + i);
        r.label_length = 1;
        uint32_t index = 99;
        ASSERT_EQ(allocate_secret_key(dev(), r, index), 0u);
        EXPECT_EQ(index, i);
    }
    // The 3008-byte keyObjects file is captured before the refused seventeenth allocation to show
    // it stays byte for byte the same.
    const auto before = read_all(dev(), "keyObjects", 3008);
    dev().sent.clear();
    uint32_t index = 99;
    // A return of 1 means no slot is free: index keeps its preset 99 and no update command is
    // sent.
    EXPECT_EQ(allocate_secret_key(dev(), secret_key_record{}, index), 1u);
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(dev().count(ins_update_binary), 0u);
    EXPECT_EQ(read_all(dev(), "keyObjects", 3008), before);

    // A freed slot is the next one taken.
    ASSERT_EQ(delete_secret_key(dev(), 5), 0u);
    ASSERT_EQ(allocate_secret_key(dev(), secret_key_record{}, index), 0u);
    EXPECT_EQ(index, 5u);
}

TEST_F(layout_on_token, a_record_without_the_magic_becomes_a_default_record_on_first_use) {
    const auto cert = filled(300, 0x30);
    const struct {
        const char* name;
        std::function<uint32_t()> use;
        std::function<void(container_record&)> expect;
    } cases[] = {
        {"key recorded", [&] { return record_key(dev(), 2, usage_exchange, 1024); },
         [](container_record&) {}},
        {"certificate written",
         [&] { return write_container_certificate(dev(), 2, usage_signature, cert); },
         [](container_record& r) { r.signature_cert_present = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(create_container(dev(), 2, "c2"), 0u);
        // A 566-byte filler record whose first four bytes are "XXXX" instead of the magic, written
        // over container 2's record at offset 2 × 566.
        auto bad = filled(566, 0x5C);
        std::copy_n("XXXX", 4, bad.begin());
        ASSERT_EQ(write_range(dev(), "contInfo", 2 * 566, bad), 0u);
        // The first use must discard that content. The record reads back as a default record, with
        // the certificate flag set in the certificate case.
        ASSERT_EQ(c.use(), 0u);
        container_record r;
        ASSERT_EQ(read_container_record(dev(), 2, r), 0u);
        auto expected = default_container_record();
        c.expect(expected);
        EXPECT_EQ(r, expected);
    }
}

TEST_F(layout_on_token, removing_one_half_of_container_3_zeroes_exactly_its_key_blocks_and_size) {
    const struct {
        const char* name;
        uint8_t mask;
        size_t from, to;  // zeroed bytes of the record, inclusive
        uint16_t signature_bits, exchange_bits;
    } cases[] = {
        {"signature", remove_signature_keys, 136, 281, 0, 1024},
        {"exchange", remove_exchange_keys, 351, 496, 2048, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Container 1 shares the file. All 4528 bytes (8 records of 566) are compared, so its
        // record must not change.
        ASSERT_EQ(create_container(dev(), 1, "neighbour"), 0u);
        ASSERT_EQ(create_container(dev(), 3, "three"), 0u);
        // Container 3's record is filler behind a valid magic, so the zeroed ranges stand out
        // against the 0xA5 bytes.
        auto full = filled(566, 0xA5);
        std::copy(container_magic.begin(), container_magic.end(), full.begin());
        ASSERT_EQ(write_range(dev(), "contInfo", 3 * 566, full), 0u);
        ASSERT_EQ(record_key(dev(), 3, usage_signature, 2048), 0u);
        ASSERT_EQ(record_key(dev(), 3, usage_exchange, 1024), 0u);
        const auto info_before = read_all(dev(), "contInfo", 4528);
        container_map map_before;
        ASSERT_EQ(read_container_map(dev(), map_before), 0u);

        ASSERT_EQ(remove_keys(dev(), 3, c.mask), 0u);

        // Exactly one range of 146 bytes is zeroed: 136 to 281 for the signature half, 351 to 496
        // for the exchange half. Both are counted from the start of record 3 at 3 × 566 = 1698.
        auto expected = info_before;
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(3 * 566 + c.from),
                  expected.begin() + static_cast<std::ptrdiff_t>(3 * 566 + c.to + 1), uint8_t{0});
        EXPECT_EQ(read_all(dev(), "contInfo", 4528), expected);
        // In the map only the removed half's bit count goes to zero; the other half keeps the size
        // it was recorded with.
        auto expected_map = map_before;
        expected_map[3].signature_bits = c.signature_bits;
        expected_map[3].exchange_bits = c.exchange_bits;
        container_map map;
        ASSERT_EQ(read_container_map(dev(), map), 0u);
        EXPECT_EQ(map, expected_map);
    }
}

TEST_F(layout_on_token, a_key_size_without_an_algorithm_sends_algorithm_0_and_records_nothing) {
    ASSERT_EQ(create_container(dev(), 0, "odd size"), 0u);
    const plain_commands plain;
    // A size with no algorithm of its own is still sent, with algorithm 0, and the token refuses
    // it.
    const uint32_t rc = generate_key_pair(dev(), 0, usage_signature, 384);
    EXPECT_NE(rc, 0u);  // the token refuses the algorithm
    const auto gen = dev().with_ins(ins_gen_keypair);
    // Exactly one key generation command goes out, compared byte for byte.
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0], hex("80 81 00 00 0A 4400 4500 00000000 00 03 00"));
    container_map_record m;
    // The failed generation leaves the map record's signature size at 0.
    ASSERT_EQ(read_map_record(dev(), 0, m), 0u);
    EXPECT_EQ(m.signature_bits, 0u);
}

TEST_F(layout_on_token, an_eleventh_standalone_certificate_gives_6A89) {
    std::vector<std::string> expected;
    // Ten certificates of 100 to 109 bytes take the names standalone_cert_name(0) to
    // standalone_cert_name(9).
    for (uint8_t i = 0; i < 10; ++i) {
        std::string name;
        ASSERT_EQ(create_standalone_certificate(dev(), filled(100 + i, i), name), 0u);
        EXPECT_EQ(name, standalone_cert_name(i));
        expected.push_back(name);
    }
    std::string name = "untouched";
    // The eleventh returns status 0x6A89 and leaves the output name as it was.
    EXPECT_EQ(create_standalone_certificate(dev(), filled(50, 0xEE), name), 0x6A89u);
    EXPECT_EQ(name, "untouched");
    std::vector<std::string> names;
    ASSERT_EQ(list_standalone_certificates(dev(), names), 0u);
    EXPECT_EQ(names, expected);

    // A deleted name is the next one handed out, and its file holds the new content.
    ASSERT_EQ(delete_standalone_certificate(dev(), "cert03"), 0u);
    ASSERT_EQ(create_standalone_certificate(dev(), filled(77, 3), name), 0u);
    EXPECT_EQ(name, "cert03");
    std::vector<uint8_t> der;
    ASSERT_EQ(read_whole_file(dev(), name, der), 0u);
    EXPECT_EQ(der, filled(77, 3));
}

TEST_F(layout_on_token, a_container_certificate_of_another_size_replaces_the_old_file) {
    // The sizes shrink and grow (1500, 400, 2600), and each write replaces the file; every read
    // must return exactly the last value.
    for (size_t size : {1500u, 400u, 2600u}) {
        const auto der = filled(size, static_cast<uint8_t>(size));
        ASSERT_EQ(write_container_certificate(dev(), 4, usage_exchange, der), 0u);
        std::vector<uint8_t> back;
        ASSERT_EQ(read_container_certificate(dev(), 4, usage_exchange, back), 0u);
        EXPECT_EQ(back, der);
    }
    ASSERT_EQ(delete_container_certificate(dev(), 4, usage_exchange), 0u);
    container_record r;
    ASSERT_EQ(read_container_record(dev(), 4, r), 0u);
    EXPECT_EQ(r.exchange_cert_present, 0);
    // Deleting again: the file is gone, the byte stays clear.
    EXPECT_EQ(delete_container_certificate(dev(), 4, usage_exchange), 0u);
}

TEST_F(layout_on_token, data_objects_take_the_lowest_free_slot_and_reuse_its_file_name) {
    data_object_record pub;
    data_object_record pri;
    pri.flags = data_flag_private | data_flag_modifiable;
    uint32_t index = 99;
    // The three allocations take slots 0, 1 and 2. The file name is built from the private flag
    // and the slot, so the private object in slot 1 is "pri01".
    ASSERT_EQ(allocate_data_object(dev(), pub, filled(10, 1), index), 0u);
    ASSERT_EQ(allocate_data_object(dev(), pri, filled(1500, 2), index), 0u);
    ASSERT_EQ(allocate_data_object(dev(), pub, filled(20, 3), index), 0u);
    std::vector<data_object_entry> objects;
    ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[1].record.value_file(), "pri01");

    // Deleting slot 1 frees it for the next allocation, and the public object placed there gets
    // "pub01".
    ASSERT_EQ(delete_data_object(dev(), objects[1].record), 0u);
    ASSERT_EQ(allocate_data_object(dev(), pub, filled(30, 4), index), 0u);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[1].record.value_file(), "pub01");
    std::vector<uint8_t> value;
    ASSERT_EQ(read_data_object_value(dev(), objects[1].record, value), 0u);
    EXPECT_EQ(value, filled(30, 4));

    // A value of another size replaces the file and the record's size.
    ASSERT_EQ(write_data_object_value(dev(), objects[1].record, filled(2100, 5)), 0u);
    ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
    // Enumerating again shows that the record's stored size follows the new 2100-byte value.
    EXPECT_EQ(objects[1].record.value_size, 2100u);
    ASSERT_EQ(read_data_object_value(dev(), objects[1].record, value), 0u);
    EXPECT_EQ(value, filled(2100, 5));
}

// A new value goes into the record's other file and the record is switched to it; the old file
// goes. Records of older tokens (empty name field) change the same way, and a name outside the
// index's own is never deleted.
TEST_F(layout_on_token, a_value_change_writes_the_other_file_then_switches_the_record) {
    uint32_t index = 99;
    ASSERT_EQ(allocate_data_object(dev(), data_object_record{}, filled(10, 1), index), 0u);
    std::vector<data_object_entry> objects;
    struct step {
        size_t size;
        const char* name;  // the file the record names afterwards
        const char* gone;  // the file deleted
    };
    // The record alternates between its two names. Even a same-size 10-byte write moves it to
    // "pub00n", then 3000 bytes move it back to "pub00", and 40 bytes move it to "pub00n" again.
    for (const step& s : {step{10, "pub00n", "pub00"}, step{3000, "pub00", "pub00n"},
                          step{40, "pub00n", "pub00"}}) {
        ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
        data_object_record r = objects.at(0).record;
        // r is updated in place and must equal the record stored afterwards.
        ASSERT_EQ(write_data_object_value(dev(), r, filled(s.size, uint8_t(s.size))), 0u);
        ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
        EXPECT_EQ(objects.at(0).record, r);
        EXPECT_EQ(r.value_file(), s.name);
        EXPECT_EQ(r.value_size, s.size);
        std::vector<uint8_t> value;
        ASSERT_EQ(read_data_object_value(dev(), r, value), 0u);
        EXPECT_EQ(value, filled(s.size, uint8_t(s.size)));
        size_t size = 0;
        // status_not_found shows that the file left behind was deleted.
        EXPECT_EQ(file_size(dev(), s.gone, size), status_not_found) << s.gone;
    }

    // An older token's record without a name: its file is the first name, the change the second.
    data_object_record old = objects.at(0).record;
    ASSERT_EQ(write_data_object_value(dev(), old, filled(40, 2)), 0u);  // back to "pub00"
    // Clearing file_name and storing the record imitates an older token's record. Its file is
    // taken to be the first name, so the next change writes "pub00n" and deletes "pub00".
    old.file_name = {};
    ASSERT_EQ(update_data_object(dev(), old), 0u);
    ASSERT_EQ(write_data_object_value(dev(), old, filled(50, 3)), 0u);
    EXPECT_EQ(old.value_file(), "pub00n");
    size_t size = 0;
    EXPECT_EQ(file_size(dev(), "pub00", size), status_not_found);

    // A record naming a file of the layout: deleting it leaves that file alone.
    data_object_record foreign = old;
    // The name field is set to the cmapfile's name; deleting the object must leave that file at
    // its full size.
    foreign.file_name = {};
    const std::string cmap(cmap_file.name);
    std::copy(cmap.begin(), cmap.end(), foreign.file_name.begin());
    ASSERT_EQ(update_data_object(dev(), foreign), 0u);
    ASSERT_EQ(delete_data_object(dev(), foreign), 0u);
    EXPECT_EQ(file_size(dev(), cmap_file.name, size), 0u);
    EXPECT_EQ(size, cmap_layout::file_size);
}

TEST_F(layout_on_token, stray_or_missing_value_files_do_not_block_data_objects) {
    // A value file left by an interrupted allocation (bit clear) is replaced.
    ASSERT_EQ(create_named_file(dev(), "pub00", 5, 0xFF, 0xFF), 0u);
    uint32_t index = 99;
    // The 40-byte value must replace the stray 5-byte file, so slot 0 is still taken and its value
    // reads back whole.
    ASSERT_EQ(allocate_data_object(dev(), data_object_record{}, filled(40, 9), index), 0u);
    EXPECT_EQ(index, 0u);
    std::vector<data_object_entry> objects;
    ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
    ASSERT_EQ(objects.size(), 1u);
    std::vector<uint8_t> value;
    ASSERT_EQ(read_data_object_value(dev(), objects[0].record, value), 0u);
    EXPECT_EQ(value, filled(40, 9));

    // A value file already gone: the object is still deleted.
    ASSERT_EQ(vexaapi::vexaapi_filemgr(dev()).delete_by_name(1, "pub00"), 0u);
    // Deleting the object succeeds even though its value file is already missing, and no object
    // remains.
    ASSERT_EQ(delete_data_object(dev(), objects[0].record), 0u);
    ASSERT_EQ(enumerate_data_objects(dev(), objects), 0u);
    EXPECT_TRUE(objects.empty());
}

TEST_F(layout_on_token, refused_input_and_failed_reads_change_nothing) {
    format_params p;
    p.card_id_source = "HVTEST0000000001";
    // Each pair is refused with 1 before any command is sent: first a 7-character SO PIN, then an
    // 8-character SO PIN with a 33-character user PIN.
    const std::pair<std::string_view, std::string_view> pins[] = {
        {"1234567", "87654321"},
        {"12345678", std::string_view("123456789012345678901234567890123")}};
    for (const auto& [so, user] : pins) {
        p.so_pin = so;
        p.user_pin = user;
        EXPECT_EQ(format_token(dev(), p), 1u);
    }
    EXPECT_TRUE(dev().sent.empty());  // the token was never touched

    // Four more refusals. A 40-character container name gives 1, container index 8 and key usage 3
    // each give result_no_key_container, and a 65536-byte value gives 1. None of them sends an
    // update command.
    EXPECT_EQ(create_container(dev(), 0, std::string(40, 'n')), 1u);
    EXPECT_EQ(create_container(dev(), 8, "x"), result_no_key_container);
    EXPECT_EQ(generate_key_pair(dev(), 0, 3, 2048), result_no_key_container);
    uint32_t index = 0;
    EXPECT_EQ(allocate_data_object(dev(), data_object_record{}, std::vector<uint8_t>(65536), index),
              1u);
    EXPECT_EQ(dev().count(ins_update_binary), 0u);

    // Without "cardcf" the bump reads nothing and so writes nothing; "mscp" is current again.
    ASSERT_EQ(select_root(dev()), 0u);
    // Removes the cache file from root; the bump then fails with 0x6A82 on its read and writes
    // nothing.
    ASSERT_EQ(vexaapi::vexaapi_filemgr(dev()).delete_by_name(1, "cardcf"), 0u);
    dev().sent.clear();
    EXPECT_EQ(bump_cache_freshness(dev()), 0x6A82u);
    EXPECT_EQ(dev().count(ins_update_binary), 0u);
    container_map map;
    // Even after that failure the key directory is current again, so the map reads by name.
    EXPECT_EQ(read_container_map(dev(), map), 0u);
}

// Everything the layout holds, read back through the procedures and as raw files.
struct token_contents {
    loaded_containers containers;
    std::vector<secret_key_entry> secrets;
    std::vector<data_object_entry> objects;
    std::vector<std::vector<uint8_t>> values;
    std::vector<std::vector<uint8_t>> certificates;
    std::vector<std::vector<uint8_t>> public_keys;
    std::vector<std::vector<uint8_t>> files;
    std::string card_id;
    bool operator==(const token_contents&) const = default;
};

// Gathers the containers, the secret keys and the data objects with their values. It also collects
// the signature certificate and public key of containers 0 and 1, the raw key-directory files, the
// root cache file and the card identifier.
token_contents read_contents(device_base& d) {
    token_contents c;
    EXPECT_EQ(load_containers(d, c.containers), 0u);
    EXPECT_EQ(enumerate_secret_keys(d, c.secrets), 0u);
    EXPECT_EQ(enumerate_data_objects(d, c.objects), 0u);
    for (const auto& o : c.objects) {
        std::vector<uint8_t> v;
        EXPECT_EQ(read_data_object_value(d, o.record, v), 0u);
        c.values.push_back(v);
    }
    for (uint32_t n : {0u, 1u}) {
        std::vector<uint8_t> der;
        EXPECT_EQ(read_container_certificate(d, n, usage_signature, der), 0u);
        c.certificates.push_back(der);
        uint32_t algorithm = 0;
        std::vector<uint8_t> blob;
        EXPECT_EQ(read_public_key(d, n, usage_signature, algorithm, blob), 0u);
        // The algorithm's low byte is appended to the blob so the comparison also covers the
        // algorithm; static_cast keeps only those 8 bits.
        blob.push_back(static_cast<uint8_t>(algorithm));
        c.public_keys.push_back(blob);
    }
    // files[0] to files[3] are the key-directory files; files[4] is the cache file from root.
    for (const tree_entry* f : {&cmap_file, &container_file, &secret_key_file, &data_object_file})
        c.files.push_back(read_all(d, f->name, f->size));
    c.files.push_back(read_root_file(d, cache_file));
    EXPECT_EQ(read_card_id(d, c.card_id), 0u);
    return c;
}

TEST_F(layout_on_token, records_and_files_come_back_identical_after_the_token_is_replugged) {
    auto& d = dev();
    ASSERT_EQ(create_container(d, 0, "{6B1F0C55-RSA-SIGNATURE}"), 0u);
    ASSERT_EQ(create_container(d, 1, "ec-p256"), 0u);
    // One bump before the keys are generated, so the cache file later shows the bytes of exactly
    // one bump.
    ASSERT_EQ(bump_cache_freshness(d), 0u);
    ASSERT_EQ(generate_key_pair(d, 0, usage_signature, 2048), 0u);
    ASSERT_EQ(generate_key_pair(d, 1, usage_signature, 256), 0u);

    // What the PKCS #11 layer keeps in the record: identifiers, labels, key types, flags.
    container_record r0;
    // Record fields are changed and written back so the round trip also covers values the
    // procedures do not set themselves.
    ASSERT_EQ(read_container_record(d, 0, r0), 0u);
    r0.signature_id.fill(0x5A);
    r0.signature_id_length = 20;
    r0.signature.public_key.label[0] = 'K';
    r0.signature.public_key.label_length = 1;
    r0.signature.private_key.key_type = key_type_rsa;
    r0.signature.private_key.flags |= 1u << 12;
    ASSERT_EQ(write_container_record(d, 0, r0), 0u);

    ASSERT_EQ(write_container_certificate(d, 0, usage_signature, filled(1300, 0xC0)), 0u);
    ASSERT_EQ(write_container_certificate(d, 1, usage_signature, filled(700, 0xC1)), 0u);

    uint32_t index = 0;
    data_object_record obj;
    obj.label_length = 4;
    std::copy_n("note", 4, obj.label.begin());
    obj.object_id_length = 3;
    obj.flags = data_flag_private | data_flag_modifiable;
    // The objects land in slots 0, 1 and 2: the private one as "pri00", the two public ones as
    // "pub01" and "pub02".
    ASSERT_EQ(allocate_data_object(d, obj, filled(1500, 0xD0), index), 0u);
    obj.flags = data_flag_modifiable;
    ASSERT_EQ(allocate_data_object(d, obj, filled(10, 0xD1), index), 0u);
    ASSERT_EQ(allocate_data_object(d, obj, filled(2100, 0xD2), index), 0u);

    secret_key_record key;
    key.key_type = 0x1F;
    key.value.fill(0x42);
    key.value_length = 32;
    key.flags = absent_flags(secret_key_bits);
    key.slot = 3;
    // Two secret keys, in slots 3 and 4, with 32- and 16-byte values.
    ASSERT_EQ(allocate_secret_key(d, key, index), 0u);
    key.value_length = 16;
    key.slot = 4;
    ASSERT_EQ(allocate_secret_key(d, key, index), 0u);

    const token_contents before = read_contents(d);
    EXPECT_EQ(before.containers.in_use, 2u);
    EXPECT_EQ(before.containers.map[0].signature_bits, 2048);
    EXPECT_EQ(before.containers.map[1].signature_bits, 256);
    EXPECT_EQ(before.containers.records[0].signature_cert_present, 1);
    EXPECT_EQ(before.containers.records[1].signature_cert_present, 1);
    EXPECT_EQ(before.secrets.size(), 2u);
    ASSERT_EQ(before.objects.size(), 3u);
    EXPECT_EQ(before.objects[0].record.value_file(), "pri00");
    EXPECT_EQ(before.objects[2].record.value_file(), "pub02");
    EXPECT_EQ(before.public_keys[0].size(), 265u);  // RSA blob and the algorithm's low byte 0x01
    EXPECT_EQ(before.public_keys[1].size(), 145u);  // EC blob and 0x10
    EXPECT_EQ(before.files[4], hex("01 01 0100 0100 00000000000000000000"));

    // After replugging, the key directory is selected and the user PIN verified before anything is
    // read. Every part must then match what was read before.
    ASSERT_TRUE(session->replug());
    ASSERT_EQ(select_key_dir(d), 0u);  // PINs live in "root": look them up from "mscp"
    uint32_t tries = 0;
    // The span views the characters of user_pin as bytes without copying them.
    const std::span<const uint8_t> pin(reinterpret_cast<const uint8_t*>(user_pin.data()),
                                       user_pin.size());
    ASSERT_EQ(vexaapi::verify_pin_text(d, vexaapi::pin_id_user, pin, tries), 0u);
    const token_contents after = read_contents(d);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace halvesta::cardfs::testing
