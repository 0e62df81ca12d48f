// Secure messaging through the one send path: what is wrapped, the MAC input in short and
// extended form, padding, and how protected answers are read. Checked with OpenSSL.
#include <gtest/gtest.h>

#include "tests/protocol/openssl_oracle.h"
#include "tests/vexaapi/fake_device.h"
#include "tests/vexaapi/test_support.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/sessionkeymgr.h"

namespace halvesta::vexaapi::test {
namespace {

using protocol::test::ossl_aes256_cbc;
using protocol::test::ossl_cmac;

// Drives the command managers through a fake device that holds fixed channel keys, with the
// secure-messaging flag on for the fixture, and checks each wrapped command byte for byte. A
// wrapped command is a header with CLA 04 or 84, an Lc counting ciphertext plus a 16-byte MAC, the
// AES-256-CBC ciphertext of the padded data, and a CMAC over header and ciphertext.
// protected_answer builds token answers the same way so that reading them can be tested. part
// slices byte ranges out of recorded commands, and callers keep from plus n within the vector.
std::vector<uint8_t> part(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n)};
}

// SetUp gives the device and the expected-value helpers the same enc and mac keys.
class vexaapi_secure_messaging : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < 32; ++i) {
            enc[i] = static_cast<uint8_t>(0x10 + i);
            mac[i] = static_cast<uint8_t>(0xA0 + i);
        }
        device.set_channel_keys(enc, mac);
    }

    // A protected answer as the token builds it: padded, enciphered, MAC, status word.
    std::vector<uint8_t> protected_answer(const std::vector<uint8_t>& data, uint16_t sw = 0x9000) {
        auto padded = data;
        // Padding always adds 1 to 16 bytes, each of value n: 14 data bytes get two bytes of 02,
        // and 16 data bytes get a whole block of 10.
        const size_t n = 16 - padded.size() % 16;
        padded.insert(padded.end(), n, static_cast<uint8_t>(n));
        auto ct = ossl_aes256_cbc(enc, padded, true);
        return with_sw(cat({ct, ossl_cmac(mac, ct)}), sw);
    }

    std::array<uint8_t, 32> enc{};
    std::array<uint8_t, 32> mac{};
    fake_device device;
    // Turns secure messaging on for each test; a test can turn it off through on.scope.
    sm_flag on{1};
};

// Without data, only the MAC follows the header: Lc 0x10 counts its 16 bytes, and the MAC covers
// the five header bytes including that Lc.
TEST_F(vexaapi_secure_messaging, CommandWithoutDataCarriesOnlyTheMacOverFiveBytes) {
    device.then_status(0x9000);
    ASSERT_EQ(vexaapi_pinmgr(device).clear_secure_state(0, 0), 0u);
    const auto& sent = device.sent.at(0);
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(part(sent, 0, 5), hex("84 35 00 00 10"));
    EXPECT_EQ(part(sent, 5, 16), ossl_cmac(mac, hex("84 35 00 00 10")));
}

// Le 00 comes after the MAC, making 22 bytes, and is left out of the MAC input.
TEST_F(vexaapi_secure_messaging, LeFollowsTheMacAndIsNotCovered) {
    device.then_status(0x9000);
    std::array<uint8_t, 64> out{};
    size_t length = 0;
    vexaapi_filemgr(device).get_data(0x0108, out, length);
    const auto& sent = device.sent.at(0);
    ASSERT_EQ(sent.size(), 22u);
    EXPECT_EQ(part(sent, 0, 5), hex("04 CA 01 08 10"));
    EXPECT_EQ(part(sent, 5, 16), ossl_cmac(mac, hex("04 CA 01 08 10")));
    EXPECT_EQ(sent.back(), 0x00);
}

// 16 data bytes gain a full padding block of 10s, so Lc 0x30 is 32 bytes of ciphertext plus 16 of
// MAC.
TEST_F(vexaapi_secure_messaging, SixteenDataBytesArePaddedToThirtyTwo) {
    device.then_status(0x9000);
    const auto proof = repeat(16, 0x5A);
    ASSERT_EQ(vexaapi_pinmgr(device).verify_pin(0, 2, proof), 0u);
    const auto& sent = device.sent.at(0);
    ASSERT_EQ(sent.size(), 5u + 48u);
    EXPECT_EQ(part(sent, 0, 5), hex("04 20 00 02 30"));
    const auto ct = part(sent, 5, 32);
    EXPECT_EQ(ossl_aes256_cbc(enc, ct, false), cat({proof, repeat(16, 0x10)}));
    EXPECT_EQ(part(sent, 37, 16), ossl_cmac(mac, cat({hex("04 20 00 02 30"), ct})));
}

// Lc stays one byte while ciphertext plus MAC is below 256. 223 bytes pad to 224, and plus 16
// gives 0xF0. 224 bytes pad to 240, plus 16 reaches 256, and Lc becomes 00 01 00. 300 bytes pad to
// 304 and give 00 01 40. In every case the MAC covers the whole header, including the longer Lc.
TEST_F(vexaapi_secure_messaging,
       ExtendedFormWhenPaddedDataAndMacReach256AndTheMacCoversThreeLcBytes) {
    const struct {
        size_t data;
        std::vector<uint8_t> lc;
    } rows[] = {{223, hex("F0")}, {224, hex("00 01 00")}, {300, hex("00 01 40")}};
    for (const auto& row : rows) {
        fake_device d;
        d.set_channel_keys(enc, mac);
        d.then_status(0x9000);
        const auto value = repeat(row.data, 0x3C);
        ASSERT_EQ(vexaapi_filemgr(d).put_data(0x0101, value), 0u);
        const auto& sent = d.sent.at(0);
        const size_t header = 4 + row.lc.size();
        // Padding always adds at least one byte, so the length rounds up to the next whole block
        // even when the data is already aligned.
        const size_t ct_len = (row.data / 16 + 1) * 16;
        ASSERT_EQ(sent.size(), header + ct_len + 16) << row.data;
        EXPECT_EQ(part(sent, 0, header), cat({hex("04 DA 01 01"), row.lc})) << row.data;
        const auto ct = part(sent, header, ct_len);
        EXPECT_EQ(part(sent, header + ct_len, 16), ossl_cmac(mac, part(sent, 0, header + ct_len)))
            << row.data;
        EXPECT_EQ(part(ossl_aes256_cbc(enc, ct, false), 0, row.data), value);
    }
}

// The CLA decides wrapping. CLA 80 and CLA 00 commands go out plain even with the flag on. The
// change-PIN command is wrapped as 84 even after the flag is turned off, and its Lc 0x30 is 20
// bytes padded to 32, plus the MAC.
TEST_F(vexaapi_secure_messaging, OnlyCommandsWithTheSecureMessagingClaAreWrapped) {
    std::array<uint8_t, 16> out{};
    size_t length = 0;
    device.then_status(0x9000).then_status(0x9000).then_status(0x9000);
    vexaapi_sessionkeymgr(device).sym_encrypt_update(repeat(16, 1), out, length);  // CLA 80 always
    vexaapi_pinmgr(device).get_challenge(0, out);                                  // CLA 00 always
    EXPECT_EQ(part(device.sent.at(0), 0, 5), hex("80 64 00 00 10"));
    EXPECT_EQ(part(device.sent.at(1), 0, 5), hex("00 84 00 00 10"));
    on.scope.set(false);
    vexaapi_pinmgr(device).change_pin(0, 2, repeat(16, 1), ascii("1234"));  // always protected
    EXPECT_EQ(part(device.sent.at(2), 0, 5), hex("84 33 00 02 30"));
}

TEST_F(vexaapi_secure_messaging, ProtectedAnswers) {
    const auto data = ascii("verified state");
    auto bad_mac = protected_answer(data);
    // Flips a bit inside the MAC, which sits just before the two status bytes.
    bad_mac[bad_mac.size() - 3] ^= 0x01;
    auto ct_only = protected_answer(data);
    ct_only.erase(ct_only.end() - 18, ct_only.end() - 2);  // drop the MAC: 16 bytes no longer check
    // A MAC over empty data, with nothing else, is a valid answer carrying no data.
    const auto mac_only = with_sw(ossl_cmac(mac, {}));
    const auto bad_pad = [&] {
        const auto ct = ossl_aes256_cbc(enc, repeat(16, 0x11), true);  // last byte 17
        return with_sw(cat({ct, ossl_cmac(mac, ct)}));
    }();
    // Fifteen bytes cannot be CBC ciphertext, even with a valid MAC over them.
    const auto not_blocks = [&] {
        const auto odd = repeat(15, 0x01);
        return with_sw(cat({odd, ossl_cmac(mac, odd)}));
    }();
    const struct {
        const char* what;
        std::vector<uint8_t> raw;
        uint32_t result;
        std::vector<uint8_t> data;
    } rows[] = {
        {"data, MAC and status", protected_answer(data), 0, data},
        {"status word alone passes unchanged", hex("90 00"), 0, {}},
        {"status word alone, a failure", hex("6A 82"), 0x6A82, {}},
        {"MAC only: empty data", mac_only, 0, {}},
        {"token status behind protected data", protected_answer(data, 0x6982), 0x6982, {}},
        {"MAC mismatch", bad_mac, 0x8005, {}},
        {"ciphertext whose MAC is missing", ct_only, 0x8005, {}},
        {"fewer than 16 bytes before the status", with_sw(repeat(15, 0)), 0x8005, {}},
        {"ciphertext not whole blocks", not_blocks, 0x8005, {}},
        {"bad padding", bad_pad, 0x8005, {}},
    };
    // Every failing row, including a token status behind data that checks, must leave out and
    // length untouched, which the 0xEE fill and 777 reveal.
    for (const auto& row : rows) {
        fake_device d;
        d.set_channel_keys(enc, mac);
        d.then(row.raw);
        std::array<uint8_t, 64> out{};
        out.fill(0xEE);
        size_t length = 777;
        EXPECT_EQ(vexaapi_filemgr(d).get_data(0x0108, out, length), row.result) << row.what;
        if (row.result == 0) {
            EXPECT_EQ(length, row.data.size()) << row.what;
            EXPECT_EQ(part({out.begin(), out.end()}, 0, length), row.data) << row.what;
        } else {
            EXPECT_EQ(length, 777u) << row.what << ": the caller sees no data";
            EXPECT_EQ(out[0], 0xEE) << row.what;
        }
    }
}

}  // namespace
}  // namespace halvesta::vexaapi::test
