// Against the token: files selected, created, written and read in 1024-byte pieces, deleted.
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

using vexaapi_token_files = token_test;

// Every file write and read below moves at most 1024 bytes.
constexpr uint32_t piece = 1024;

TEST_F(vexaapi_token_files, SelectCreateWriteReadDelete) {
    vexaapi_file_info info;
    // 0x2000 is the "root" directory that format() creates.
    ASSERT_EQ(vexaapi_select_file_by_id(dev, 0x2000, &info), 0u);
    EXPECT_TRUE(info.is_directory());
    EXPECT_STREQ(info.name.data(), "root");
    // The path holds two bytes per level: the MF 3F00, then root 2000.
    const std::array<uint8_t, 4> path{0x3F, 0x00, 0x20, 0x00};
    ASSERT_EQ(vexaapi_select_file_by_path(dev, path.data(), 4, &info), 0u);
    EXPECT_EQ(info.fid, 0x2000);

    constexpr uint16_t size = 3000;
    ASSERT_EQ(
        vexaapi_create_file(dev, structure_binary, 0x2101, 0, size, 0, "records", 0xFF, 0x11, 0x00),
        0u);
    // A second create with the same id and name returns 0x6A89.
    EXPECT_EQ(
        vexaapi_create_file(dev, structure_binary, 0x2101, 0, size, 0, "records", 0xFF, 0x11, 0x00),
        0x6A89u);
    ASSERT_EQ(vexaapi_select_file_by_name(dev, "records", &info), 0u);
    EXPECT_FALSE(info.is_directory());
    EXPECT_EQ(info.size, size);
    // raw bytes 24 and 25 echo the 0xFF and 0x11 passed at creation.
    EXPECT_EQ(info.raw[24], 0xFF);
    EXPECT_EQ(info.raw[25], 0x11);

    std::vector<uint8_t> content(size);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
    // 3000 bytes go out at offsets 0, 1024 and 2048, the last piece being 952 bytes.
    for (uint32_t at = 0; at < size; at += piece) {
        const uint32_t n = std::min<uint32_t>(piece, size - at);
        ASSERT_EQ(vexaapi_write_file(dev, "records", static_cast<uint16_t>(at), content.data() + at,
                                     n, 0),
                  0u)
            << at;
    }
    std::vector<uint8_t> back;
    // The loop stops at the first short piece: here the reads return 1024, 1024 and then 952
    // bytes.
    for (uint32_t at = 0;; at += piece) {
        std::array<uint8_t, piece> chunk{};
        uint32_t length = piece;
        ASSERT_EQ(vexaapi_read_file(dev, "records", static_cast<uint16_t>(at), piece, chunk.data(),
                                    &length),
                  0u);
        back.insert(back.end(), chunk.begin(), chunk.begin() + length);
        if (length < piece) break;
    }
    EXPECT_EQ(back, content);

    std::array<uint8_t, 12> mark{};
    uint32_t length = 12;
    ASSERT_EQ(vexaapi_read_file(dev, "records", 18, 12, mark.data(), &length), 0u);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(mark[0], content[18]);
    // A capacity of 11 against a request for 12 bytes returns status 3.
    length = 11;
    EXPECT_EQ(vexaapi_read_file(dev, "records", 18, 12, mark.data(), &length), 3u)
        << "buffer too small";
    // Two bytes at offset 2999 would run one byte past the 3000-byte file, so the write returns
    // 0x6B00.
    EXPECT_EQ(vexaapi_write_file(dev, "records", size - 1, content.data(), 2, 0), 0x6B00u);

    std::array<uint8_t, 2048> ids{};
    length = static_cast<uint32_t>(ids.size());
    // Root is selected again before object 0x0106 is read. That object comes back as exactly the
    // id 0x2101, as two big-endian bytes.
    ASSERT_EQ(vexaapi_select_file_by_id(dev, 0x2000, &info), 0u);
    ASSERT_EQ(vexaapi_get_data(dev, 0x0106, ids.data(), &length), 0u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(ids[0] << 8 | ids[1], 0x2101);

    ASSERT_EQ(vexaapi_delete_file_by_name(dev, 1, "records"), 0u);
    // Once the file is deleted, both selecting and deleting it again return 0x6A82.
    EXPECT_EQ(vexaapi_select_file_by_name(dev, "records", &info), 0x6A82u);
    EXPECT_EQ(vexaapi_delete_file_by_name(dev, 1, "records"), 0x6A82u);
    // The 17-character name gets status 2, not a status code from the token.
    EXPECT_EQ(vexaapi_select_file_by_name(dev, "seventeen-chars-x", &info), 2u);
}

TEST_F(vexaapi_token_files, DirectoriesByIdAndByName) {
    vexaapi_file_info info;
    ASSERT_EQ(vexaapi_create_dir(dev, "mscp", 0x4000, 0xFF, 0x11), 0u);
    ASSERT_EQ(vexaapi_select_file_by_name(dev, "mscp", &info), 0u);
    EXPECT_TRUE(info.is_directory());
    EXPECT_EQ(info.fid, 0x4000);
    // raw byte 20 echoes the 0x11 passed as the last argument of vexaapi_create_dir.
    EXPECT_EQ(info.raw[20], 0x11);
    const std::array<uint8_t, 6> path{0x3F, 0x00, 0x20, 0x00, 0x40, 0x00};
    // Selecting mscp by its three-level path makes the file created next go inside it.
    ASSERT_EQ(vexaapi_select_file_by_path(dev, path.data(), 6, &info), 0u);
    ASSERT_EQ(
        vexaapi_create_file(dev, structure_binary, 0x4001, 0, 688, 0, "cmapfile", 0xFF, 0x11, 0),
        0u);
    ASSERT_EQ(vexaapi_select_file_by_id(dev, 0x4000, &info), 0u);
    // While mscp still holds 0x4001, deleting it returns 0x6A81. Once the child is gone, the
    // delete succeeds and the path no longer selects.
    EXPECT_EQ(vexaapi_delete_file_by_id(dev, 0x4000), 0x6A81u) << "not empty";
    ASSERT_EQ(vexaapi_delete_file_by_id(dev, 0x4001), 0u);
    ASSERT_EQ(vexaapi_delete_file_by_id(dev, 0x4000), 0u);
    EXPECT_EQ(vexaapi_select_file_by_path(dev, path.data(), 6, &info), 0x6A82u);
}

}  // namespace
}  // namespace halvesta::vexaapi::test
