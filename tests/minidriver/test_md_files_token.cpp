// Files, directories, containers and private-key operations of the minidriver through the real
// stack (pcscd, vpcd, halvesta-token), the library loaded as the base provider loads it.
// Signatures, public keys and decryptions are checked with OpenSSL; what the minidriver leaves
// on the token is read back through cardfs/, as the PKCS #11 module reads it, and the other
// way round.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "cardfs/certificates.h"
#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/keys.h"
#include "minidriver/file_access.h"
#include "protocol/getdata.h"
#include "protocol/key_blob.h"
#include "tests/minidriver/md_openssl.h"
#include "tests/minidriver/md_token.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver::test {
namespace {

// Exercises the minidriver's file calls on the token through the md_token helpers and compares
// them with what cardfs and vexaapi see on the same device. Covered are name rules and their error
// codes, enumeration order and hidden files, creation with access conditions, write limits and
// rights, and creation against the token's free memory. Tests that create directories or files
// remove them again, logging in as the administrator where a file needs it. pattern fills n bytes
// with seed + 7·i wrapped to 8 bits: seed 1 gives 1, 8, 15, and at i = 37 the value 260 wraps to
// 4.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

using files = md_token;

TEST_F(files, read_by_minidriver_names_with_case_length_and_character_rules) {
    std::vector<uint8_t> id;
    // The minidriver's upper-case name and cardfs's lower-case name read the same root file, so
    // the two paths must agree byte for byte.
    ASSERT_EQ(read_file(nullptr, "CARDID", id), 0u);
    std::vector<uint8_t> expected;
    ASSERT_EQ(cardfs::select_root(device()), 0u);
    ASSERT_EQ(cardfs::read_file(device(), "cardid", 32, expected), 0u);
    EXPECT_EQ(id, expected);

    // A writable array, not a literal, because CardReadFile lowercases the name it is given in
    // place.
    char upper[] = "CardCF";
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(fn<PFN_CARD_READ_FILE>("CardReadFile")(card(), nullptr, upper, 0, &data, &length),
              0u);
    EXPECT_STREQ(upper, "cardcf") << "the caller's name is lowercased in place";
    EXPECT_EQ(length, 16u);
    mdhost::md_host::free(data);

    struct row {
        const char* dir;
        const char* file;
        DWORD rc;
    };
    // A nine-character file or directory name and a colon fail the naming rules, while an empty
    // name and a seventeen-character directory are bad parameters. A missing directory is reported
    // as such. "mscp" is a directory, so reading it as a root file reports file not found, as does
    // contInfo, which enumeration does not list either.
    for (const row& r : {row{nullptr, "cardidxyz", sc::error_invalid_name},
                         row{nullptr, "card:id", sc::error_invalid_name},
                         row{nullptr, "", sc::e_invalid_parameter},
                         row{"", "cardid", sc::e_invalid_parameter},
                         row{"abcdefghijklmnopq", "cardid", sc::e_invalid_parameter},
                         row{"abcdefghi", "cardid", sc::error_invalid_name},
                         row{"nodir", "cardid", sc::e_dir_not_found},
                         row{nullptr, "nofile", sc::e_file_not_found},
                         row{nullptr, "mscp", sc::e_file_not_found},
                         row{"mscp", "contInfo", sc::e_file_not_found}}) {
        SCOPED_TRACE(std::string(r.dir ? r.dir : "(root)") + "/" + r.file);
        std::vector<uint8_t> out;
        EXPECT_EQ(read_file(r.dir, r.file, out), r.rc);
    }
}

TEST_F(files, enumeration_lists_token_order_and_hides_the_shared_vendor_files) {
    std::vector<std::string> names;
    // The first three names come in the token's order, not sorted.
    ASSERT_EQ(enum_files(nullptr, names), 0u);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "cardid");
    EXPECT_EQ(names[1], "cardcf");
    EXPECT_EQ(names[2], "cardapps");
    ASSERT_EQ(enum_files("mscp", names), 0u);
    EXPECT_TRUE(contains(names, "cmapfile"));
    // Vendor files the PKCS #11 side keeps in mscp are left out of the listing.
    for (const char* hidden : {"contInfo", "keyObjects", "ObjFileIdx"})
        EXPECT_FALSE(contains(names, hidden)) << hidden;
    EXPECT_EQ(enum_files("nodir", names), sc::e_dir_not_found);
    // Enumeration alone selects the directory by the name as given (and lowercases it after).
    EXPECT_EQ(enum_files("MSCP", names), sc::e_dir_not_found);

    // A caller's buffer gets the length only.
    char dir[] = "mscp";
    char* given = dir;
    DWORD length = 0;
    ASSERT_EQ(fn<PFN_CARD_ENUM_FILES>("CardEnumFiles")(card(), dir, &given, &length, 0), 0u);
    // The pointer comes back untouched, so no list was allocated; the call filled in only a
    // length, here more than nine bytes.
    EXPECT_EQ(given, dir);
    EXPECT_GT(length, 9u);
}

TEST_F(files, create_write_read_info_and_delete_in_a_new_directory) {
    // Creating a directory needs a verified user. The upper-case name creates "mdtest", so the
    // lower-case repeat collides, and an access condition of 3 is refused.
    EXPECT_EQ(create_dir("mdtest", user_create_delete_dir_ac), sc::w_security_violation);
    ASSERT_TRUE(login_user());
    ASSERT_EQ(create_dir("MDTEST", user_create_delete_dir_ac), 0u);
    EXPECT_EQ(create_dir("mdtest", user_create_delete_dir_ac), sc::error_file_exists);
    EXPECT_EQ(create_dir("mdtest2", 3), sc::e_invalid_parameter);

    std::vector<std::string> names;
    // An empty directory enumerates as file not found, not as an empty list.
    EXPECT_EQ(enum_files("mdtest", names), sc::e_file_not_found) << "an empty directory";

    const auto bytes = pattern(3000, 1);
    ASSERT_EQ(create_file("mdtest", "data", 3000, everyone_read_user_write_ac), 0u);
    EXPECT_EQ(create_file("mdtest", "data", 10, everyone_read_user_write_ac),
              sc::error_file_exists);
    EXPECT_EQ(create_file("mdtest", "data2", 10, 7), sc::e_invalid_parameter);
    // The size was fixed at creation; writing under "DATA" and reading under "data" reach the same
    // 3000 bytes.
    ASSERT_EQ(write_file("mdtest", "DATA", bytes), 0u);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("mdtest", "data", back), 0u);
    EXPECT_EQ(back, bytes);

    CARD_FILE_INFO info{};
    ASSERT_EQ(file_info("mdtest", "data", info), 0u);
    EXPECT_EQ(info.dwVersion, 1u);
    EXPECT_EQ(info.cbFileSize, 3000u);
    EXPECT_EQ(info.AccessCondition, everyone_read_user_write_ac);
    // Only version 1 of the info structure is accepted; version 2 is a revision mismatch.
    info.dwVersion = 2;
    name_buffer d("mdtest"), f("data");
    EXPECT_EQ(fn<PFN_CARD_GET_FILE_INFO>("CardGetFileInfo")(card(), d.get("x"), f.get("x"), &info),
              sc::error_revision_mismatch);

    // Each access condition comes back as it was asked, when the user may read the file's
    // information: never for a file nobody reads, nor for the administrator's file.
    for (const auto& [ac, rc] : {std::pair{user_write_execute_ac, sc::w_security_violation},
                                 std::pair{everyone_read_admin_write_ac, sc::success},
                                 std::pair{user_read_write_ac, sc::success},
                                 std::pair{admin_read_write_ac, sc::w_security_violation}}) {
        // Each file is named after its numeric access condition, which gives the four extra names
        // deleted later.
        const std::string name = "ac" + std::to_string(ac);
        ASSERT_EQ(create_file("mdtest", name.c_str(), 8, ac), 0u);
        info = CARD_FILE_INFO{};
        ASSERT_EQ(file_info("mdtest", name.c_str(), info), rc) << ac;
        if (rc == 0) {
            EXPECT_EQ(info.AccessCondition, ac);
        }
    }

    ASSERT_EQ(enum_files("mdtest", names), 0u);
    // Five entries: data, created first and listed first, and the four access-condition files.
    EXPECT_EQ(names.front(), "data");
    EXPECT_EQ(names.size(), 5u);

    // A directory is deleted only when empty; the administrator login below lets every listed file
    // go.
    EXPECT_EQ(delete_dir("mdtest"), sc::error_dir_not_empty);
    // The administrator's file needs the administrator.
    EXPECT_EQ(delete_file("mdtest", "ac6"), sc::w_security_violation);
    ASSERT_TRUE(login_admin());
    for (const auto& name : names) ASSERT_EQ(delete_file("mdtest", name.c_str()), 0u) << name;
    EXPECT_EQ(read_file("mdtest", "data", back), sc::e_file_not_found);
    EXPECT_EQ(delete_file("mdtest", "data"), sc::e_file_not_found);
    ASSERT_EQ(delete_dir("mdtest"), 0u);
    EXPECT_EQ(delete_dir("mdtest"), sc::e_dir_not_found);
    // With the directory gone, a read reports the directory missing rather than the file.
    EXPECT_EQ(read_file("mdtest", "data", back), sc::e_dir_not_found);
}

TEST_F(files, a_directory_holding_only_the_hidden_vendor_file_lists_nothing) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(create_dir("onlyci", user_create_delete_dir_ac), 0u);
    // "contInfo" put there the way the PKCS #11 side names it (the minidriver lowercases).
    vexaapi::vexaapi_file_info info;
    ASSERT_EQ(cardfs::select_root(device()), 0u);
    ASSERT_EQ(vexaapi::vexaapi_select_file_by_name(&device(), "onlyci", &info), 0u);
    ASSERT_TRUE(info.is_directory());
    ASSERT_EQ(cardfs::create_named_file(device(), "contInfo", 16, 0xFF, 0x11), 0u);
    std::vector<std::string> names;
    // A directory whose only file is contInfo enumerates as empty, the same not-found result as a
    // new directory.
    EXPECT_EQ(enum_files("onlyci", names), sc::e_file_not_found);
    ASSERT_EQ(create_file("onlyci", "cardid", 8, everyone_read_user_write_ac), 0u);
    ASSERT_EQ(enum_files("onlyci", names), 0u);
    EXPECT_EQ(names, std::vector<std::string>{"cardid"});
    // The directory is selected again so the delete by name acts inside it; contInfo goes through
    // vexaapi because the minidriver does not list it.
    ASSERT_EQ(vexaapi::vexaapi_select_file_by_name(&device(), "onlyci", &info), 0u);
    ASSERT_EQ(vexaapi::vexaapi_delete_file_by_name(&device(), 1, "contInfo"), 0u);
    ASSERT_EQ(delete_file("onlyci", "cardid"), 0u);
    EXPECT_EQ(delete_dir("onlyci"), 0u);
}

TEST_F(files, writes_beyond_limits_and_without_rights_are_refused) {
    // 65536 bytes is over the limit and an empty write is a bad parameter; both are reported while
    // nobody is verified, ahead of the rights check the third write hits.
    EXPECT_EQ(write_file(nullptr, "cardcf", std::vector<uint8_t>(65536)), sc::e_write_too_many);
    EXPECT_EQ(write_file(nullptr, "cardcf", {}), sc::e_invalid_parameter);
    EXPECT_EQ(write_file(nullptr, "cardcf", pattern(16, 3)), sc::w_security_violation);
    EXPECT_EQ(delete_file(nullptr, "cardcf"), sc::w_security_violation) << "nobody verified";
    ASSERT_TRUE(login_user());
    // A verified user still cannot write or delete cardid; a missing file is reported as not
    // found.
    EXPECT_EQ(write_file(nullptr, "cardid", pattern(16, 3)), sc::w_security_violation)
        << "admin-written file";
    EXPECT_EQ(write_file(nullptr, "nofile", pattern(16, 3)), sc::e_file_not_found);
    EXPECT_EQ(delete_file(nullptr, "cardid"), sc::w_security_violation);
}

// Reads the token's memory block with GET DATA under its tag and returns its free count. A block
// that does not decode gives 0, which the caller's ASSERT_GT then rejects.
uint32_t free_memory() {
    std::array<uint8_t, protocol::memory_block::size> raw{};
    uint32_t got = raw.size();
    EXPECT_EQ(vexaapi::vexaapi_get_data(&md_token::device(),
                                        static_cast<uint16_t>(protocol::memory_block::tag),
                                        raw.data(), &got),
              0u);
    const auto block = protocol::memory_block::decode(raw);
    return block ? block->free : 0;
}

TEST_F(files, creating_more_than_the_free_memory_makes_no_file) {
    ASSERT_TRUE(login_user());
    // A filler first, so that the free memory is below the largest file size.
    const uint32_t before = free_memory();
    ASSERT_GT(before, 2000u);
    // The filler takes all but 1000 bytes, capped at 65535; with 3000 bytes free it is 2000 bytes.
    // This pushes the free memory under the largest file size, so one byte more than free is a
    // size that can be asked.
    const DWORD filler = std::min<DWORD>(65535, before - 1000);
    ASSERT_EQ(create_file("mscp", "filler", filler, user_read_write_ac), 0u);
    const uint32_t free_bytes = free_memory();
    ASSERT_LT(free_bytes, 65535u);
    // A request one byte over the free memory is refused, takes no memory and leaves no entry;
    // 70000 is above the largest size and refused too.
    EXPECT_EQ(create_file("mscp", "big", free_bytes + 1, everyone_read_user_write_ac),
              sc::e_invalid_parameter);
    EXPECT_EQ(free_memory(), free_bytes);
    std::vector<std::string> names;
    ASSERT_EQ(enum_files("mscp", names), 0u);
    EXPECT_FALSE(contains(names, "big"));
    EXPECT_EQ(create_file("mscp", "big", 70000, everyone_read_user_write_ac),
              sc::e_invalid_parameter);
    EXPECT_EQ(delete_file("mscp", "filler"), 0u);
}

}  // namespace
}  // namespace halvesta::minidriver::test
