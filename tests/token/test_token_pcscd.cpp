// The card OS through pcscd and vpcd, run under tools/vtoken: a scripted session from format
// to a verified signature, and a token killed in the middle of a write loop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "protocol/bytes.h"
#include "tests/token/pcsc_link.h"
#include "tests/token/token_host.h"
#include "token/crypto/asym_key.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

class through_pcscd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(link.connect()); }
    pcsc_link link;
    host h{[this](std::span<const uint8_t> apdu) { return link.transmit(apdu); }};
};

TEST_F(through_pcscd, scripted_session_ends_in_a_signature_openssl_verifies) {
    ASSERT_EQ(h.format(), 0x9000);
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);

    const auto note = bytes_of("written through pcscd");
    ASSERT_EQ(h.create_file("note", 0x0501, static_cast<uint16_t>(note.size()), 0xFF, 0x11, 0x00),
              0x9000);
    ASSERT_EQ(h.write("note", 0, note), 0x9000);
    EXPECT_EQ(h.read("note", 0, 1024).data, note);

    ASSERT_EQ(h.create_file("", 0x4400, 0, 0xFF, 0x11, 0x11, 0x20), 0x9000);
    ASSERT_EQ(h.create_file("", 0x4500, 0, 0x00, 0x11, 0x11, 0x30), 0x9000);
    ASSERT_EQ(h.send(command_id::asym_gen_keypair, hex("4400 4500 40001001 00 03")).sw, 0x9000);

    const auto message = bytes_of("signed on the virtual token");
    std::vector<uint8_t> digest(32);
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha256(), nullptr);
    protocol::byte_builder sign;
    sign.u16be(0x4500).u32be(0x40000013).bytes(digest);
    const auto sig = h.send(command_id::asym_sign, sign.take());
    ASSERT_EQ(sig.sw, 0x9000);
    ASSERT_EQ(sig.data.size(), 260u);

    const auto exported = h.send(command_id::asym_export_pub, hex("4400"), {.p1 = 1});
    ASSERT_EQ(exported.sw, 0x9000);
    auto pub = crypto::public_key::from_blob(0x40001001, std::span(exported.data).subspan(6),
                                             protocol::key_size_order::wire);
    ASSERT_TRUE(pub.ok());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub->evp()), 1);
    EXPECT_EQ(EVP_DigestVerify(md.get(), sig.data.data() + 4, 256, message.data(), message.size()),
              1);
}

// vpcd sends a 1-byte APDU as a bare 1-byte message, like its own control bytes, and waits for
// the answer; left unanswered it would hold the reader for every later process. Values that are
// not control bytes are answered as the malformed APDUs they are. (Values 0, 1, 2 and 4 cannot
// be told from vpcd's power and ATR messages; see docs/token-os.md.)
TEST_F(through_pcscd, a_one_byte_apdu_is_answered_and_the_reader_keeps_working) {
    const auto bounded = [](pcsc_link& l, std::vector<uint8_t> apdu) {
        auto answer = std::async(std::launch::async, [&l, apdu] { return l.transmit(apdu); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within 10 s: the reader is stuck";
            std::_Exit(1);  // the stuck exchange can neither finish nor be cancelled
        }
        return answer.get();
    };
    const std::vector<uint8_t> health{0x80, 0x05, 0x00, 0x00, 0x08};
    for (const uint8_t b : std::initializer_list<uint8_t>{0x03, 0x07, 0x80, 0xFF}) {
        SCOPED_TRACE(int{b});
        EXPECT_EQ(bounded(link, {b}), hex("6700"));
        EXPECT_EQ(bounded(link, health).size(), 10u);
    }
    // A later client, on a context of its own, finds the reader working.
    pcsc_link later;
    ASSERT_TRUE(later.connect());
    EXPECT_EQ(bounded(later, health).size(), 10u);
}

// Known and kept: the host libraries leave the card connected, so a PIN verified by a process
// stays verified after that process dies, for the next process, until the card is reset.
TEST_F(through_pcscd, a_dead_process_leaves_its_pin_verified_until_a_reset) {
    ASSERT_EQ(h.format(), 0x9000);
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    const auto pin_bits = [](host& on) {
        const auto r = on.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x08});
        return r.sw == 0x9000 && r.data.size() == 4 ? r.data[1] : 0xEE;
    };
    ASSERT_EQ(pin_bits(h), 0x00);
    link.disconnect();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process of its own verifies the user PIN and dies without disconnecting.
        pcsc_link own;
        host verifier([&](std::span<const uint8_t> apdu) { return own.transmit(apdu); });
        const bool ok = own.connect() && verifier.select_path({0x3F00, 0x2000, 0x4000}) == 0x9000 &&
                        verifier.verify_pin(2, user_pin) == 0x9000;
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the verifying process failed";

    pcsc_link later;
    host next([&](std::span<const uint8_t> apdu) { return later.transmit(apdu); });
    ASSERT_TRUE(later.connect());
    EXPECT_EQ(pin_bits(next), 0x01);
    ASSERT_TRUE(later.reset());
    EXPECT_EQ(pin_bits(next), 0x00);
}

TEST_F(through_pcscd, every_acknowledged_write_survives_a_killed_token) {
    const char* vtoken = std::getenv("VTOKEN");
    ASSERT_NE(vtoken, nullptr) << "run under tools/vtoken";
    ASSERT_EQ(h.format(), 0x9000);  // leaves "mscp" current and the SO verified
    constexpr uint16_t records = 2000;
    ASSERT_EQ(h.create_file("journal", 0x0601, records * 4, 0xFF, 0x11, 0x00), 0x9000);

    // The kill is fired from another thread once 100 writes are acknowledged, so it lands
    // while the loop keeps writing.
    std::atomic<int> acked{0};
    std::thread killer([&] {
        while (acked.load() < 100) std::this_thread::yield();
        std::system((std::string(vtoken) + " kill-token 1").c_str());
    });
    int last_acked = -1;
    for (uint16_t i = 0; i < records; ++i) {
        protocol::byte_builder rec;
        rec.u16be(i).u16be(static_cast<uint16_t>(~i));
        if (h.write("journal", static_cast<uint16_t>(i * 4), rec.take()) != 0x9000) break;
        last_acked = i;
        acked.store(i + 1);
    }
    killer.join();
    ASSERT_GE(last_acked, 99);
    ASSERT_LT(last_acked, records - 1) << "the token was never killed";

    ASSERT_EQ(std::system((std::string(vtoken) + " insert 1").c_str()), 0);
    ASSERT_TRUE(link.connect());
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    std::vector<uint8_t> journal;
    for (uint32_t offset = 0; offset < records * 4u; offset += 1024) {
        const auto part = h.read("journal", static_cast<uint16_t>(offset), 1024);
        ASSERT_EQ(part.sw, 0x9000);
        journal.insert(journal.end(), part.data.begin(), part.data.end());
    }
    for (int i = 0; i <= last_acked; ++i) {
        protocol::byte_builder rec;
        rec.u16be(static_cast<uint16_t>(i)).u16be(static_cast<uint16_t>(~i));
        ASSERT_EQ(std::vector<uint8_t>(journal.begin() + i * 4, journal.begin() + i * 4 + 4),
                  rec.view())
            << i;
    }
}

}  // namespace
}  // namespace halvesta::token::testing
