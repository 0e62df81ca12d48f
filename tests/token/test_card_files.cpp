// The file tree: select forms and answer layouts, create and delete, reads and writes, memory.
#include "tests/token/card_fixture.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

// Formats the card before each test, so every test starts from the same fresh tree with "mscp"
// current and the SO verified. The helpers wrap a raw select and two GET DATA queries (free memory
// and the child listing) that the tests below compare against.
class file_test : public card_test {
protected:
    // The base set-up runs first so that the format goes to the card it prepares; an ASSERT
    // failing here stops the test before its body runs.
    void SetUp() override {
        card_test::SetUp();
        ASSERT_EQ(h.format(), 0x9000);  // leaves "mscp" current and the SO verified
    }
    // Returns the whole response so that a test can check both the status and the answer layout of
    // a hex-text SELECT.
    rsp select(const char* apdu) { return h.raw(apdu); }
    uint32_t free_memory() {
        const auto m = h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x03}).data;
        // Bytes 4 to 7 of the answer are read as one big-endian count, for example 00 00 10 00
        // gives 4096. The code relies on the answer holding at least eight bytes.
        return (uint32_t{m[4]} << 24) | (uint32_t{m[5]} << 16) | (uint32_t{m[6]} << 8) | m[7];
    }
    // Compared below as raw bytes: the two-byte ids of the current directory's children, for
    // example "4001 0101" once file 0101 has been made in "mscp".
    std::vector<uint8_t> listing() {
        return h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x06}).data;
    }
};

// Builds the answer a select gives for a directory: a type byte of 0, the name padded with NULs
// (or cut) to exactly 16 bytes, then the given hex of the id and access bytes. For example,
// ("root", "2000 11 11") gives 1 + 16 + 4 = 21 bytes.
std::vector<uint8_t> dir_info(const char* name, const char* fid_access) {
    std::vector<uint8_t> out{0};
    std::string n(name);
    n.resize(16, '\0');
    out.insert(out.end(), n.begin(), n.end());
    const auto rest = hex(fid_access);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST_F(file_test, every_select_form_answers_with_the_layout_of_its_target) {
    struct row {
        const char* apdu;
        std::vector<uint8_t> answer;
    };
    const std::vector<uint8_t> root = dir_info("root", "2000 11 11");
    const std::vector<uint8_t> mscp = dir_info("mscp", "4000 FF 11");
    std::vector<uint8_t> cardid = dir_info("cardid", "2001 00 00 0020 00 FF 10 00");
    // A leading 1 marks a file where dir_info leaves 0 for a directory; the rest of the file's
    // layout is given in the hex.
    cardid[0] = 1;
    const row rows[] = {
        {"00 A4 08 00 04 3F00 2000 00", root},             // path with the MF
        {"00 A4 08 00 02 2000 00", root},                  // path without it
        {"00 A4 04 01 04 6D736370 00", mscp},              // child by name
        {"00 A4 03 00 00", dir_info("MF", "3F00 80 00")},  // parent (minidriver)
        {"00 A4 02 00 02 2001 00", cardid},                // file by id (minidriver form)
        {"00 A4 00 00 02 4000 00", mscp},                  // child directory by id
        {"00 A4 04 00 04 726F6F74 00", root},  // by name, minidriver P2 00: "root" itself
        {"00 A4 00 00 02 3F00 00", dir_info("MF", "3F00 80 00")},
    };
    // The parent, child and by-name forms are relative to the current directory, so root is made
    // current before the first row.
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    for (const row& r : rows) {
        const auto got = select(r.apdu);
        EXPECT_EQ(got.sw, 0x9000) << r.apdu;
        EXPECT_EQ(got.data, r.answer) << r.apdu;
        // A successful select moves the current directory, so root is chosen again before the next
        // row, or the rows would depend on their order.
        ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    }
    // Each one misses: an unknown id, an unknown name, a path through a child that does not exist,
    // and a path that goes through file 2001 as if it were a directory.
    const char* missing[] = {"00 A4 00 00 02 1234 00", "00 A4 04 01 05 6E6F6E6F6E 00",
                             "00 A4 08 00 04 2000 9999 00", "00 A4 08 00 04 2001 2002 00"};
    for (const char* apdu : missing) EXPECT_EQ(select(apdu).sw, 0x6A82) << apdu;
    // A path of two-byte ids cannot have an odd length, so three data bytes are refused as a wrong
    // length rather than looked up.
    EXPECT_EQ(select("00 A4 08 00 03 3F00 20 00").sw, 0x6700);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    // From "mscp" the parent is root, which answers with the same layout the rows expect for root.
    EXPECT_EQ(select("00 A4 03 00 00").data, root);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    EXPECT_EQ(select("00 A4 03 00 00").sw, 0x6A82);  // the MF has no parent
}

TEST_F(file_test, key_files_answer_36_bytes_and_structure_10_files_28) {
    // A key file has an empty name and size 0. Its optional last argument, 0x20, comes back at
    // byte 23 of a 36-byte answer, while a plain file answers 28 bytes.
    ASSERT_EQ(h.create_file("", 0x4400, 0, 0xFF, 0x11, 0x11, 0x20), 0x9000);
    ASSERT_EQ(h.create_file("other", 0x1111, 4, 0x11, 0x10, 0x00, 0x10), 0x9000);
    auto key = select("00 A4 00 00 02 4400 00");
    ASSERT_EQ(key.data.size(), 36u);
    EXPECT_EQ(key.data[23], 0x20);
    EXPECT_EQ(std::vector<uint8_t>(key.data.begin() + 24, key.data.end()),
              hex("00000000 0000 00 00 FF 11 11 00"));
    auto other = select("00 A4 00 00 02 1111 00");
    ASSERT_EQ(other.data.size(), 28u);
    // From byte 21 the plain file's answer holds the two-byte size 0004 and then five more bytes
    // built from its creation arguments.
    EXPECT_EQ(std::vector<uint8_t>(other.data.begin() + 21, other.data.end()),
              hex("0004 10 00 11 10 00"));
}

TEST_F(file_test, create_and_delete_keep_the_rules_of_the_tree) {
    ASSERT_EQ(h.create_file("alpha", 0x0101, 8, 0xFF, 0x11, 0x00), 0x9000);
    // A duplicate of either the name or the id is refused with the same status. The next three
    // lines show that a name with a space, the MF's own id, and a last argument of 0x40 are
    // refused as bad data.
    EXPECT_EQ(h.create_file("alpha", 0x0102, 8, 0xFF, 0x11, 0x00), 0x6A89);  // same name
    EXPECT_EQ(h.create_file("beta", 0x0101, 8, 0xFF, 0x11, 0x00), 0x6A89);   // same id
    EXPECT_EQ(h.create_file("bad name", 0x0103, 8, 0xFF, 0x11, 0x00), 0x6A80);
    EXPECT_EQ(h.create_file("gamma", 0x3F00, 8, 0xFF, 0x11, 0x00), 0x6A80);
    EXPECT_EQ(h.create_file("delta", 0x0104, 8, 0xFF, 0x11, 0x00, 0x40), 0x6A80);
    // None of the refused creates left anything behind: only 4001, already present after the
    // format, and 0101 are listed.
    EXPECT_EQ(listing(), hex("4001 0101"));

    ASSERT_EQ(h.create_dir("sub", 0x5000, 0x11, 0x11), 0x9000);  // and it becomes current
    ASSERT_EQ(h.create_file("inner", 0x5001, 4, 0xFF, 0x11, 0x00), 0x9000);
    EXPECT_EQ(listing(), hex("5001"));
    // A directory that still has a child is not deleted.
    EXPECT_EQ(h.send(command_id::delete_file_by_id, hex("5000")).sw, 0x6A81);  // not empty
    // Delete by name takes a length byte followed by the name; P2 1 is the form used for both
    // deletes here.
    ASSERT_EQ(h.send(command_id::delete_file_by_name, hex("05 696E6E6572"), {.p2 = 1}).sw, 0x9000);
    // The name is gone after the first delete, so the same request now finds nothing.
    EXPECT_EQ(h.send(command_id::delete_file_by_name, hex("05 696E6E6572"), {.p2 = 1}).sw, 0x6A82);
    ASSERT_EQ(h.send(command_id::delete_file_by_id, hex("5000")).sw,
              0x9000);  // itself: parent current
    // After the directory deletes itself, its parent "mscp" is current again, so the listing is
    // back to its earlier state.
    EXPECT_EQ(listing(), hex("4001 0101"));
    EXPECT_EQ(h.send(command_id::delete_file_by_id, hex("3F00")).sw, 0x6982);
    // The length byte says 6 but only five name bytes follow, so the request is refused as a wrong
    // length before any lookup.
    EXPECT_EQ(h.send(command_id::delete_file_by_name, hex("06 616C706861"), {.p2 = 1}).sw, 0x6700);

    // Clearing the secure state drops the SO verification made by the format; from here, each
    // refusal comes from the access byte named in its comment.
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    EXPECT_EQ(h.send(command_id::delete_file_by_id, hex("0101")).sw, 0x6982);  // write byte 11
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    EXPECT_EQ(h.create_file("epsilon", 0x0105, 8, 0xFF, 0x11, 0x00), 0x6982);  // root: create-in 11
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    EXPECT_EQ(h.create_dir("other", 0x6000, 0x11, 0x11), 0x6982);  // the MF: device key 1
    // After external authentication with device key 1, the same creation in the MF is accepted.
    ASSERT_EQ(h.external_auth(1), 0x9000);
    EXPECT_EQ(h.create_dir("other", 0x6000, 0x11, 0x11), 0x9000);
}

TEST_F(file_test, reads_and_writes_respect_size_offsets_and_access) {
    ASSERT_EQ(h.create_file("data", 0x0201, 10, 0x11, 0x11, 0x00), 0x9000);
    // Fills all ten bytes so that every read row below has known content.
    ASSERT_EQ(h.write("data", 0, hex("00 01 02 03 04 05 06 07 08 09")), 0x9000);
    struct row {
        uint16_t offset;
        uint32_t count;
        uint16_t sw;
        const char* data;
    };
    // Reads are clamped to what is left in the file: a read at offset 7 asking for 10 bytes gets
    // 3. An offset equal to the size gives an empty success, and one past it is refused.
    const row rows[] = {
        {0, 10, 0x9000, "00010203040506070809"},
        {7, 10, 0x9000, "070809"},  // short read at the end
        {2, 3, 0x9000, "020304"},
        {10, 4, 0x9000, ""},  // at the end: nothing left
        {11, 1, 0x6B00, ""},
        {0, 256, 0x9000, "00010203040506070809"},
    };
    for (const row& r : rows) {
        const auto got = h.read("data", r.offset, r.count);
        EXPECT_EQ(got.sw, r.sw) << r.offset;
        EXPECT_EQ(got.data, hex(r.data)) << r.offset;
    }
    // Unlike reads, writes are not clamped: 8 + 3 bytes overruns the ten-byte file and nothing is
    // written. The bytes at 8 and 9 are still replaced later by the two-byte write, as the read of
    // 6..9 shows.
    EXPECT_EQ(h.write("data", 8, hex("AA BB CC")), 0x6B00);  // past the fixed size
    EXPECT_EQ(h.write("data", 11, hex("AA")), 0x6B00);
    EXPECT_EQ(h.write("data", 8, hex("AA BB")), 0x9000);
    // The fourth argument is a flag byte; 2 is outside its allowed values.
    EXPECT_EQ(h.write("data", 0, hex("01"), 2), 0x6A80);  // flag byte is 0 or 1
    EXPECT_EQ(h.read("data", 6, 4).data, hex("0607AABB"));
    EXPECT_EQ(h.read("nothing", 0, 4).sw, 0x6A82);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    EXPECT_EQ(h.read("mscp", 0, 4).sw, 0x6A82);  // a directory is not a file
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    // With the secure state cleared, both read and write of "data" are refused. Verifying PIN 2 is
    // enough to read again.
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    EXPECT_EQ(h.read("data", 0, 4).sw, 0x6982);
    EXPECT_EQ(h.write("data", 0, hex("FF")), 0x6982);
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    EXPECT_EQ(h.read("data", 0, 2).data, hex("0001"));
}

TEST_F(file_test, free_memory_falls_with_files_and_runs_out) {
    const uint32_t before = free_memory();
    ASSERT_EQ(h.create_file("big", 0x0301, 1000, 0xFF, 0xFF, 0x00), 0x9000);
    const uint32_t after = free_memory();
    // Only a lower bound is checked, so a create may spend more than the 1000 content bytes on its
    // own records.
    EXPECT_GE(before - after, 1000u);
    EXPECT_EQ(h.create_file("huge", 0x0302, 0xFFFF, 0xFF, 0xFF, 0x00), 0x9000);
    // The first 0xFFFF-byte file fits, but a second one does not, and the card answers that memory
    // is exhausted.
    EXPECT_EQ(h.create_file("huge2", 0x0303, 0xFFFF, 0xFF, 0xFF, 0x00), 0x6A84);
    EXPECT_EQ(h.send(command_id::delete_file_by_id, hex("0302")).sw, 0x9000);
    // After the delete, free memory equals the value before the huge file, so a delete gives back
    // exactly what its create took.
    EXPECT_EQ(free_memory(), after);
}

TEST_F(file_test, label_is_written_by_a_verified_pin) {
    // PUB DATA with P1 01 and P2 01 sets the label. The same P1 and P2 in GET DATA return an info
    // block with the label at offset 64, a NUL after it at 73, and a fixed seven-byte string at
    // the start.
    ASSERT_EQ(h.send(command_id::pub_data, bytes_of("New label"), {.p1 = 0x01, .p2 = 0x01}).sw,
              0x9000);
    const auto info = h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01}).data;
    EXPECT_EQ(std::string(info.begin() + 64, info.begin() + 73), "New label");
    EXPECT_EQ(info[73], 0);
    EXPECT_EQ(std::string(info.begin(), info.begin() + 7), "Quorvex");
    // A 33-byte label is refused as a wrong length.
    EXPECT_EQ(
        h.send(command_id::pub_data, std::vector<uint8_t>(33, 'x'), {.p1 = 0x01, .p2 = 0x01}).sw,
        0x6700);
}

}  // namespace
}  // namespace halvesta::token::testing
