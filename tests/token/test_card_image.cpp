// The token image: what persists across a restart, what does not, and corrupt images.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "protocol/cd_area.h"
#include "tests/token/card_fixture.h"
#include "token/os/factory.h"
#include "token/os/image.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

// Gives each test process its own directory under the temporary path, named by process id, with
// the image at token.img inside it. Cards are opened directly with open_card, and tearing the card
// down plays the part of a restart.
class image_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("cardos-image-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "token.img").string();
    }
    // remove_all also removes any links the tests planted, so no case leaks into a later run.
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Whether this system makes symbolic links (Wine does not): the link cases need them.
    bool links_supported() {
        std::error_code ec;
        // The error_code overload reports failure without throwing. The probe link is removed
        // whether or not it was made, and only the creation error decides the answer.
        std::filesystem::create_symlink(dir / "probe-target", dir / "probe-link", ec);
        std::filesystem::remove(dir / "probe-link");
        return !ec;
    }
    // On a refusal, open_card returns null and, when why is given, writes the reason into it.
    std::unique_ptr<card_os> open(bool blank = false, std::string* why = nullptr) {
        return open_card({path, blank}, why);
    }
    std::vector<uint8_t> file_bytes() {
        // The stream follows a link at the path, so these are the bytes of the image a link leads
        // to. A missing file gives an empty vector.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void put_bytes(const std::vector<uint8_t>& b) {
        // Truncates, so the new bytes replace any longer image completely.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    std::filesystem::path dir;
    std::string path;
};

TEST_F(image_test, everything_acknowledged_comes_back_and_volatile_state_does_not) {
    std::vector<uint8_t> exported;
    {
        // The card lives only inside this block; its destruction at the brace is the restart the
        // rest of the test checks against.
        auto card = open();
        ASSERT_NE(card, nullptr);
        host h([&](std::span<const uint8_t> a) { return card->process(a); });
        ASSERT_EQ(h.format(), 0x9000);
        ASSERT_EQ(h.create_file("kept", 0x0701, 4, 0xFF, 0x11, 0x00), 0x9000);
        ASSERT_EQ(h.write("kept", 0, hex("CAFEF00D")), 0x9000);
        ASSERT_EQ(h.create_file("", 0x4400, 0, 0xFF, 0x11, 0x11, 0x20), 0x9000);
        ASSERT_EQ(h.create_file("", 0x4500, 0, 0x00, 0x11, 0x11, 0x30), 0x9000);
        // Generates a key pair into the two key files. The exported public key is kept so that it
        // can be compared byte for byte after the reload.
        ASSERT_EQ(h.send(command_id::asym_gen_keypair, hex("4400 4500 40001010 00 03")).sw, 0x9000);
        exported = h.send(command_id::asym_export_pub, hex("4400"), {.p1 = 1}).data;
        ASSERT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C9);  // counters persist too
        // A session key is generated and saved with P1 4 and P2 1; after the restart it is loaded
        // with the same P1 and P2, once the PIN is verified.
        ASSERT_EQ(h.send(command_id::gen_session_key, hex("40002020"), {.p2 = 1}).sw, 0x9000);
        ASSERT_EQ(h.send(command_id::save_session, {}, {.p1 = 4, .p2 = 1}).sw, 0x9000);
    }                        // the process ends without any further write
    auto card = open(true);  // an existing image wins over `blank`
    ASSERT_NE(card, nullptr);
    host h([&](std::span<const uint8_t> a) { return card->process(a); });
    // This answer is all zero after the restart, the volatile state that does not come back.
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x08}).data, hex("00000000"));
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    EXPECT_EQ(h.read("kept", 0, 4).data, hex("CAFEF00D"));
    EXPECT_EQ(h.send(command_id::asym_export_pub, hex("4400"), {.p1 = 1}).data, exported);
    // Byte 5 of the PIN info is the counter left at 9 by the single wrong PIN before the restart.
    EXPECT_EQ(h.send(command_id::get_pin_info, {}, {.p2 = 2}).data.at(5), 9);
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    EXPECT_EQ(h.send(command_id::load_session, {}, {.p1 = 4, .p2 = 1}).sw, 0x9000);
    const auto digest = std::vector<uint8_t>(32, 0x5A);
    protocol::byte_builder s;
    // The sign request is the key id 4500, a 32-bit word and a 32-byte digest. Signing with file
    // 4500 shows that the private half of the generated pair came back too.
    s.u16be(0x4500).u32be(0x40000013).bytes(digest);
    EXPECT_EQ(h.send(command_id::asym_sign, s.take()).sw, 0x9000);
}

TEST_F(image_test, new_images_start_as_factory_or_blank_tokens) {
    // With no file at the path, blank=true makes an image with no MF that is not formatted, and
    // blank=false makes a factory image that has both.
    ASSERT_NE(open(true), nullptr);
    auto blank = decode_image(file_bytes());
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->mf);
    EXPECT_FALSE(blank->formatted);
    // The image is removed so that the second open makes a new one instead of loading the blank
    // one.
    std::filesystem::remove(path);
    ASSERT_NE(open(false), nullptr);
    auto factory = decode_image(file_bytes());
    ASSERT_TRUE(factory);
    EXPECT_TRUE(factory->mf);
    EXPECT_TRUE(factory->formatted);
}

// The CD area's size is set when the image is made and kept in it: a later start with another
// size keeps the image's area and its sectors. A size over the largest makes no card.
TEST_F(image_test, the_cd_area_keeps_its_size_and_sectors_in_the_image) {
    std::string why;
    // An area one sector over the largest is refused before any image is written, so no file
    // appears at the path.
    EXPECT_EQ(open_card({path, false, max_cd_sectors + 1}, &why), nullptr);
    EXPECT_NE(why.find("CD area"), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(path));
    // The area size comes back as four big-endian bytes: 00000064 is the 100 sectors the image was
    // made with.
    const auto area = [](host& h) {
        return h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x0A}).data;
    };
    const std::vector<uint8_t> sector(2048, 0x3C);
    {
        auto card = open_card({path, false, 100}, nullptr);
        ASSERT_NE(card, nullptr);
        host h([&](std::span<const uint8_t> a) { return card->process(a); });
        ASSERT_EQ(h.format(), 0x9000);
        ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
        ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
        // Sector 99 is the last one of a 100-sector area, numbered 0 to 99.
        ASSERT_EQ(h.send(command_id::write_cd, protocol::cd_write_request{99, sector}.encode()).sw,
                  0x9000);
        EXPECT_EQ(area(h), hex("00000064"));
    }
    // Reopened with a 5-sector option: the stored size of 100 wins, and sector 99, far beyond 5,
    // still reads back intact.
    auto card = open_card({path, false, 5}, nullptr);
    ASSERT_NE(card, nullptr);
    host h([&](std::span<const uint8_t> a) { return card->process(a); });
    EXPECT_EQ(area(h), hex("00000064")) << "the image's size, not the new option";
    const auto back = h.send(command_id::read_cd, protocol::cd_read_request{99, 1}.encode());
    EXPECT_EQ(back.data, sector);
}

TEST_F(image_test, corrupt_images_are_refused_with_a_reason) {
    {
        auto card = open();
        host h([&](std::span<const uint8_t> a) { return card->process(a); });
        ASSERT_EQ(h.format(), 0x9000);
    }
    // A formatted image is the base that each case damages one copy of.
    const auto good = file_bytes();
    struct damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // Header positions as used here: magic at 0, version at 9, reserved at 10, body length at 12
    // to 15, and the SHA-256 digest at 16 to 47. Byte 60 lies in the body, so flipping it breaks
    // only the digest check.
    const damage cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"magic", [](auto& b) { b[0] = 'X'; }},
        {"version", [](auto& b) { b[9] = 7; }},
        {"reserved header bytes", [](auto& b) { b[10] = 3; }},
        {"truncated", [](auto& b) { b.resize(b.size() - 1); }},
        {"extended", [](auto& b) { b.push_back(0); }},
        {"body bit", [](auto& b) { b[60] ^= 0x10; }},
        {"digest", [](auto& b) { b[20] ^= 0x01; }},
        {"header only", [](auto& b) { b.resize(48); }},
    };
    for (const damage& d : cases) {
        auto bytes = good;
        d.apply(bytes);
        put_bytes(bytes);
        std::string why;
        EXPECT_EQ(open(false, &why), nullptr) << d.what;
        EXPECT_FALSE(why.empty()) << d.what;
    }
    // Writing the good bytes back and opening again shows that the refusals left nothing behind
    // that would stop a later load.
    put_bytes(good);
    EXPECT_NE(open(), nullptr);
}

// Only "no such file" at the image path makes a new token. Whatever else stops the image being
// looked at is refused with the reason, and the path is left exactly as it was: a link is
// never replaced by a new factory image.
TEST_F(image_test, an_image_path_that_cannot_be_looked_at_is_refused_and_left_alone) {
    if (!links_supported()) GTEST_SKIP() << "no symbolic links on this system";
    namespace fs = std::filesystem;
    const fs::path image = path;
    struct row {
        const char* what;
        std::function<void()> make;
    };
    // Each row leaves something at the image path that is not a missing file, so a new token must
    // never be made there.
    const row rows[] = {
        {"dangling link", [&] { fs::create_symlink(dir / "missing.img", image); }},
        {"link to itself", [&] { fs::create_symlink(image, image); }},
        {"two links in a loop",
         [&] {
             fs::create_symlink(dir / "other.img", image);
             fs::create_symlink(image, dir / "other.img");
         }},
        {"link to a link that leads nowhere",
         [&] {
             fs::create_symlink(dir / "other.img", image);
             fs::create_symlink(dir / "missing.img", dir / "other.img");
         }},
        {"directory", [&] { fs::create_directory(image); }},
    };
    // Records each entry's name and, for links, their target, so any replaced or retargeted link
    // shows up as a difference.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const bool link = fs::is_symlink(e.symlink_status());
            names.insert(e.path().filename().string() +
                         (link ? " -> " + fs::read_symlink(e.path()).string() : ""));
        }
        return names;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from an empty directory, so the links of one row cannot affect the next.
        fs::remove_all(dir);
        fs::create_directories(dir);
        r.make();
        const auto before = listing();
        // Both blank settings are refused, and the reason must name the image path.
        for (const bool blank : {false, true}) {
            std::string why;
            EXPECT_FALSE(open(blank, &why));
            EXPECT_NE(why.find(path), std::string::npos) << why;
        }
        EXPECT_EQ(listing(), before);
    }
}

// A link to an image is followed both ways: the image it leads to is loaded and rewritten, the
// link stays, and no temporary file is left beside either.
TEST_F(image_test, an_image_behind_a_link_is_written_through_the_link) {
    if (!links_supported()) GTEST_SKIP() << "no symbolic links on this system";
    namespace fs = std::filesystem;
    fs::create_directories(dir / "real");
    const fs::path real = dir / "real" / "token.img";
    // The first card is made at real/token.img and dropped at once, so that a factory image exists
    // behind the link.
    ASSERT_NE(open_card({real.string(), false}, nullptr), nullptr);
    // The link target is relative, so it resolves from the link's own directory.
    fs::create_symlink(fs::path("real") / "token.img", path);
    const auto factory = file_bytes();
    {
        auto card = open();
        ASSERT_NE(card, nullptr);
        host h([&](std::span<const uint8_t> a) { return card->process(a); });
        ASSERT_EQ(h.format(), 0x9000);
    }
    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), fs::path("real") / "token.img");
    const auto formatted = file_bytes();
    EXPECT_NE(formatted, factory);
    ASSERT_TRUE(decode_image(formatted));
    // The outer directory holds only "real" and the link, and "real" holds only the image: no
    // temporary file was left beside either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), {}), 1);
}

// The temporary file's name is never written through: a link planted there (or a stale file of
// a killed token) is replaced by a file of the token's own, and the file it led to is untouched.
TEST_F(image_test, a_link_planted_at_the_temporary_name_is_not_followed) {
    if (!links_supported()) GTEST_SKIP() << "no symbolic links on this system";
    namespace fs = std::filesystem;
    const fs::path victim = dir / "victim";
    // The "keep" bytes are written at the image path and then moved to the victim, so the image
    // path itself is empty when the token opens.
    put_bytes({'k', 'e', 'e', 'p'});
    fs::rename(path, victim);
    fs::create_symlink(victim, path + ".tmp");
    ASSERT_NE(open(), nullptr);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(decode_image(file_bytes()));
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    // symlink_status does not follow links, so even a dangling link left at the temporary name
    // would count as existing here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

TEST_F(image_test, a_body_that_breaks_the_rules_is_refused_even_with_a_valid_digest) {
    // A blank state first round-trips, so that only the rule broken below causes the refusal;
    // encode_image gives each broken state a valid digest.
    persistent_state p = blank_state();
    auto image = encode_image(p);
    ASSERT_TRUE(decode_image(image));
    p.capacity = 1;  // below the smallest capacity
    EXPECT_FALSE(decode_image(encode_image(p)));
    p.capacity = default_capacity;
    node mf;
    mf.is_dir = true;
    mf.fid = mf_fid;
    node a;
    a.fid = 0x1000;
    a.name = "a";
    node b = a;
    b.name = "b";
    // The two children differ in name but share id 0x1000, and the reason must mention a
    // duplicate.
    mf.children = {a, b};  // two files with one id
    p.mf = mf;
    std::string why;
    EXPECT_FALSE(decode_image(encode_image(p), &why));
    EXPECT_NE(why.find("duplicate"), std::string::npos) << why;
}

// Bodies a digest cannot catch: each is given a valid header, and each must be refused, since
// an image loads only in the one form the card writes.
TEST_F(image_test, a_body_in_any_form_but_the_written_one_is_refused) {
    // Rewrites the body length at 12 to 15 big-endian and the SHA-256 of the body at 16, so that
    // the header is valid and only the body's own rules can refuse the image.
    const auto reseal = [](std::vector<uint8_t> image) {
        const auto body = std::span(image).subspan(image_header_size);
        const auto length = static_cast<uint32_t>(body.size());
        for (size_t i = 0; i < 4; ++i) image[12 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        unsigned int len = 0;
        EVP_Digest(body.data(), body.size(), image.data() + 16, &len, EVP_sha256(), nullptr);
        return image;
    };
    // Rotates the two records of the given size that end tail bytes before the end, which swaps
    // them. With record 38 and tail 8, these are the two saved keys, followed by the area size and
    // sector count.
    const auto swap_last_two = [](std::vector<uint8_t>& b, size_t record, size_t tail) {
        const auto end = b.end() - static_cast<std::ptrdiff_t>(tail);
        std::rotate(end - 2 * static_cast<std::ptrdiff_t>(record),
                    end - static_cast<std::ptrdiff_t>(record), end);
    };
    // Each state holds exactly two of something (files, saved keys, sectors) so that their order
    // can be broken.
    const persistent_state blank = blank_state();
    persistent_state with_file = blank;
    with_file.mf.emplace();
    with_file.mf->is_dir = true;
    with_file.mf->fid = mf_fid;
    with_file.mf->children.emplace_back();
    with_file.mf->children.back().fid = 0x1000;
    with_file.mf->children.back().name = "a";
    persistent_state with_keys = blank;
    for (const uint8_t number : {uint8_t{1}, uint8_t{2}})
        with_keys.saved_keys[number] = {0, crypto::secret_bytes(std::vector<uint8_t>(32, number))};
    persistent_state with_sectors = blank;
    for (const uint32_t at : {3u, 5u})
        with_sectors.cd_sectors[at] = std::vector<uint8_t>(cd_sector_size, 0x5A);

    struct row {
        const char* what;
        const persistent_state& state;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* reason;
    };
    // A four-sector area with sector 3, its last valid index, set.
    persistent_state small_area = blank;
    small_area.cd_size = 4;
    small_area.cd_sectors[3] = std::vector<uint8_t>(cd_sector_size, 0x5A);
    // Writes v big-endian into the four bytes that start from_end bytes before the end.
    const auto set_u32 = [](std::vector<uint8_t>& b, size_t from_end, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            b[b.size() - from_end + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // A sector record is a four-byte index followed by the sector's bytes.
    constexpr size_t sector_record = 4 + cd_sector_size;
    // Tails of the body: saved-key count (2), CD area size (4) and CD sector count (4); a leaf
    // file ends in its key flag (1), credential count (2) and child count (2).
    const row rows[] = {
        {"MF flag 2", blank, [](auto& b) { b[b.size() - 11] = 2; }, "flag"},
        {"key flag 2 on a file", with_file, [](auto& b) { b[b.size() - 15] = 2; }, "flag"},
        {"saved keys out of order", with_keys, [&](auto& b) { swap_last_two(b, 38, 8); },
         "saved key"},
        {"CD sectors out of order", with_sectors,
         [&](auto& b) { swap_last_two(b, sector_record, 0); }, "CD sector"},
        {"CD area over the largest", blank, [&](auto& b) { set_u32(b, 8, max_cd_sectors + 1); },
         "CD area size"},
        {"more sectors than the area", with_sectors,
         [&](auto& b) { set_u32(b, 8 + 2 * sector_record, 1); }, "CD sector count"},
        {"a sector beyond the area", small_area, [&](auto& b) { set_u32(b, sector_record, 4); },
         "CD sector"},
    };
    // Each state first decodes cleanly, so the damage alone causes the refusal, and the reason
    // must contain the expected words.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto image = encode_image(r.state);
        ASSERT_TRUE(decode_image(image));
        r.damage(image);
        std::string why;
        EXPECT_FALSE(decode_image(reseal(image), &why));
        EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    }

    // A version 1 image has no area size (its area had 8192 sectors): it loads, and is written
    // as version 2.
    auto v1 = encode_image(with_sectors);
    // The area size sits before the sector count (4) and the two sector records. Removing those
    // four bytes and setting the version byte at 9 to 1 gives the older layout.
    const auto size_at = static_cast<std::ptrdiff_t>(v1.size() - 8 - 2 * sector_record);
    v1.erase(v1.begin() + size_at, v1.begin() + size_at + 4);
    v1[9] = 1;
    const auto old = decode_image(reseal(v1));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->cd_size, fixed_cd_sectors);
    // Re-encoding must give exactly the bytes of with_sectors, so the decoded old image takes
    // fixed_cd_sectors as its area, which must equal blank_state's area size for the two encodings
    // to match.
    EXPECT_EQ(encode_image(*old), encode_image(with_sectors));
}

}  // namespace
}  // namespace halvesta::token::testing
