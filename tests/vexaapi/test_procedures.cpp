// Host procedures over a fake device: PIN proofs and the results of verification, device
// authentication, the key agreement, key-encryption keys, key wrap, key import and the
// symmetric run.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "device/device_api.h"
#include "protocol/sm.h"
#include "tests/protocol/openssl_oracle.h"
#include "tests/vexaapi/fake_device.h"
#include "tests/vexaapi/key_agreeing_card.h"
#include "tests/vexaapi/test_support.h"
#include "vexaapi/key_procedures.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/secure_channel.h"

namespace halvesta::vexaapi::test {
namespace {

using protocol::test::ossl_key_wrap;

// Runs the host's PIN, device-authentication, key-agreement, wrap-key, key-wrap, key-import and
// symmetric procedures against fake devices, and checks both the status each returns and the exact
// commands it sent. Expected ciphertexts come from OpenSSL through ossl_ecb and the shared
// key-wrap oracle, and recorded traffic is read back with data_of and ins_sequence. Procedures
// that need agreed keys run against key_agreeing_card, whose per-instruction statuses,
// key-encryption keys and last finishing input the tests set or inspect. After the protected
// procedures, the global secure-messaging flag is read to show it is left at 0.
std::vector<uint8_t> ossl_ecb(std::span<const uint8_t> key, std::span<const uint8_t> in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 16);
    int len = 0;
    // A 16-byte key selects AES-128 and any other length selects AES-256, so the tests pass only
    // 16- or 32-byte keys.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    // Padding is off and no final call is made, so the input must be whole 16-byte blocks and the
    // result is exactly what the update wrote, resized to len.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len));
    return out;
}

// Yields the command's data field, or an empty vector when the bytes do not parse as a command
// APDU.
std::vector<uint8_t> data_of(const std::vector<uint8_t>& apdu) {
    auto a = protocol::parse_command_apdu(apdu);
    return a ? a->data : std::vector<uint8_t>{};
}

// Collects byte 1, the instruction, of every recorded command in order; at() throws on a command
// shorter than two bytes.
std::vector<uint8_t> ins_sequence(const fake_device& d) {
    std::vector<uint8_t> out;
    for (const auto& c : d.sent) out.push_back(c.at(1));
    return out;
}

// Each answer to the verification maps to a result and a tries count. In these rows 63C2, 63C0 and
// 64C5 store their low nibble in tries, and 6983 stores 0. Other statuses come back with tries
// left at 77. 00 00 and an empty answer count as no status word and give 0x8005. Only 9000 yields
// 0.
TEST(vexaapi_pin_procedures, OnlyStatus9000VerifiesAPin) {
    const auto challenge = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    const struct {
        const char* what;
        std::vector<uint8_t> answer;  // to "VerifyPIN"
        uint32_t result;
        uint32_t tries;  // 77: untouched
    } rows[] = {
        {"9000", hex("90 00"), 0, 77},
        {"wrong PIN, two tries left", hex("63 C2"), 0x63C2, 2},
        {"wrong PIN, none left", hex("63 C0"), 0x63C0, 0},
        {"counter report is no success", hex("64 C5"), 0x64C5, 5},
        {"blocked", hex("69 83"), 0x6983, 0},
        {"other status above 6400", hex("6A 88"), 0x6A88, 77},
        {"security status", hex("69 82"), 0x6982, 77},
        {"00 00 is no status word", hex("00 00"), 0x8005, 77},
        {"no status word at all", {}, 0x8005, 77},
    };
    for (const auto& row : rows) {
        fake_device d;
        // The first answer is the 16-byte challenge put behind a status word by with_sw; the
        // second is the row's answer to the verification.
        d.then(with_sw(challenge)).then(row.answer);
        uint32_t tries = 77;
        EXPECT_EQ(verify_pin_text(d, 2, ascii("1234"), tries), row.result) << row.what;
        EXPECT_EQ(tries, row.tries) << row.what;
        ASSERT_EQ(d.sent.size(), 2u);
        EXPECT_EQ(to_hex(d.sent[0]), to_hex(hex("00 84 00 00 10"))) << row.what;
        std::array<uint8_t, 32> digest{};
        // The expected proof is built from the SHA-256 of the PIN text: its first 16 bytes are the
        // AES-128 key that enciphers the one-block challenge. It is sent after 00 20 00 02 10,
        // with the PIN reference 2 passed in as P2.
        SHA256(reinterpret_cast<const unsigned char*>("1234"), 4, digest.data());
        const auto proof = ossl_ecb(std::span(digest).first(16), challenge);
        EXPECT_EQ(to_hex(d.sent[1]), to_hex(cat({hex("00 20 00 02 10"), proof}))) << row.what;
    }

    uint32_t tries = 77;
    fake_device no_challenge;
    no_challenge.then(hex("6D 00"));
    // A failed challenge returns its own status, and the procedure stops before building a proof.
    EXPECT_EQ(verify_pin_text(no_challenge, 2, ascii("1234"), tries), 0x6D00u);
    EXPECT_EQ(no_challenge.sent.size(), 1u) << "no proof without a challenge";
}

TEST(vexaapi_pin_procedures, TransportFailureNeverVerifies) {
    // Small codes and a full 32-bit code must each come back unchanged as the result.
    for (uint32_t failure : {1u, 2u, 0x80100069u}) {
        fake_device d;
        // A 9000 is queued for the verification, so a success would show if the injected failure
        // were ignored.
        d.then(with_sw(repeat(16, 3))).then_status(0x9000);
        d.fail_exchange(1, failure);  // the challenge arrives, the verification does not
        uint32_t tries = 77;
        // A PC/SC code is passed on (a card that went away is told apart), never success.
        EXPECT_EQ(verify_pin_text(d, 2, ascii("1234"), tries), failure) << failure;
        EXPECT_EQ(tries, 77u);
    }
}

// authenticate_device asks for a 32-byte challenge and sends it enciphered with AES-256 ECB under
// the key the test expects, with reference 3 in P2. reset_device_credential does the same
// challenge step, then sends the cryptogram followed by that key in a protected command.
TEST(vexaapi_pin_procedures, DeviceAuthenticationAndCredentialReset) {
    const auto challenge = cat({repeat(16, 0x01), repeat(16, 0x02)});
    const auto key = ascii("86420975318642097531864209753186");
    const auto cryptogram = ossl_ecb(key, challenge);
    fake_device d;
    d.then(with_sw(challenge)).then_status(0x9000);
    EXPECT_EQ(authenticate_device(d, 3), 0u);
    ASSERT_EQ(d.sent.size(), 2u);
    // Le 0x20 requests the 32-byte challenge.
    EXPECT_EQ(to_hex(d.sent[0]), to_hex(hex("00 84 00 00 20")));
    EXPECT_EQ(to_hex(d.sent[1]), to_hex(cat({hex("00 82 00 03 20"), cryptogram})));

    fake_device reset;
    reset.then(with_sw(challenge)).then_status(0x9000);
    EXPECT_EQ(reset_device_credential(reset), 0u);
    ASSERT_EQ(reset.sent.size(), 2u);
    // The reset command goes out with CLA 84 although this test never sets the secure-messaging
    // flag.
    EXPECT_EQ(reset.sent[1][0], 0x84) << "always protected";
    // Unwrapping with default-constructed channel keys must succeed so that the plain data can be
    // compared.
    auto plain = protocol::unwrap_command(reset.sent[1], protocol::channel_keys{});
    ASSERT_TRUE(plain);
    EXPECT_EQ(to_hex({reset.sent[1].begin(), reset.sent[1].begin() + 4}),
              to_hex(hex("84 33 00 01")));
    EXPECT_EQ(plain->data, cat({cryptogram, key}));
}

// Protected PIN procedures first open a channel by key agreement, then send their last command
// wrapped under the agreed keys, and leave the secure-messaging flag at 0. When the agreement
// fails, nothing protected is sent.
TEST(vexaapi_pin_procedures, ProtectedProceduresOpenTheChannelAndClearTheFlagAfter) {
    key_agreeing_card card;
    card.statuses[0x33] = 0x63C1;
    card.statuses[0x84] = 0x9000;
    fake_device d;
    // Challenge requests get as many bytes of 9 as their Le asks for; every other command goes to
    // the card model, whose statuses entries the test sets per instruction.
    d.answer_with([&](std::span<const uint8_t> c) {
        if (c[1] == 0x84) return with_sw(repeat(protocol::parse_command_apdu(c)->ne, 9));
        return card(c);
    });
    uint32_t tries = 0;
    // The sequence is the two agreement steps (11 11), a challenge (84) and the change (33); 63C1
    // comes back as the result and stores 1 in tries.
    EXPECT_EQ(change_pin_text(d, 2, ascii("1234"), ascii("5678"), tries), 0x63C1u);
    EXPECT_EQ(tries, 1u);
    EXPECT_EQ(device::vexaapi_secure_messaging(), 0);
    EXPECT_EQ(ins_sequence(d), hex("11 11 84 33"));
    ASSERT_TRUE(card.channel);
    auto change = protocol::unwrap_command(d.sent.back(), *card.channel);
    ASSERT_TRUE(change) << "wrapped with the keys just agreed";
    // The data is the 16-byte proof followed by the 4-byte new PIN.
    EXPECT_EQ(change->data.size(), 16u + 4u);
    EXPECT_EQ(std::vector<uint8_t>(change->data.end() - 4, change->data.end()), ascii("5678"));

    d.sent.clear();
    card.statuses[0x34] = 0x9000;
    // Unblocking with the SO PIN takes the same path, with P1 00 and P2 02 on the unblock command.
    EXPECT_EQ(unblock_with_so_pin(d, ascii("so-pin"), ascii("1111"), tries), 0u);
    EXPECT_EQ(ins_sequence(d), hex("11 11 84 34"));
    EXPECT_EQ(to_hex({d.sent.back().begin(), d.sent.back().begin() + 4}),
              to_hex(hex("84 34 00 02")));

    d.sent.clear();
    card.statuses[0x34] = 0x63C3;
    uint32_t value = 0;
    // Unblocking with a code needs no challenge: the 16-byte code and the new PIN go straight into
    // the protected command with P1 01, and 63C3 stores 3 in value.
    EXPECT_EQ(unblock_with_code(d, repeat(16, 0xC0), ascii("2222"), value), 0x63C3u);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(ins_sequence(d), hex("11 11 34"));
    EXPECT_EQ(to_hex({d.sent.back().begin(), d.sent.back().begin() + 4}),
              to_hex(hex("84 34 01 02")));
    auto unblock = protocol::unwrap_command(d.sent.back(), *card.channel);
    ASSERT_TRUE(unblock);
    EXPECT_EQ(unblock->data, cat({repeat(16, 0xC0), ascii("2222")}));

    d.sent.clear();
    card.statuses[0x82] = 0x9000;
    card.statuses[0x34] = 0x9000;
    // Setting the user PIN first authenticates the device (challenge 84, then 82), then agrees
    // keys and sends 34 with P1 02, again leaving the flag at 0.
    EXPECT_EQ(set_user_pin(d, ascii("3333")), 0u);
    EXPECT_EQ(ins_sequence(d), hex("84 82 11 11 34"));
    EXPECT_EQ(to_hex({d.sent.back().begin(), d.sent.back().begin() + 4}),
              to_hex(hex("84 34 02 02")));
    EXPECT_EQ(device::vexaapi_secure_messaging(), 0);

    d.sent.clear();
    card.finish_status = 0x6A80;  // the channel fails: nothing protected goes out
    EXPECT_EQ(change_pin_text(d, 2, ascii("1234"), ascii("5678"), tries), 0x6A80u);
    EXPECT_EQ(ins_sequence(d), hex("11 11"));
}

// A successful agreement leaves the device's encryption and MAC keys equal to the card's channel
// keys, with both steps sent under CLA 80. Each failure returns its own code and keeps the earlier
// keys.
TEST(vexaapi_key_agreement, ChannelKeysAreTheTokensAndChangeOnlyOnSuccess) {
    key_agreeing_card card;
    fake_device d;
    d.answer_with(std::ref(card));
    ASSERT_EQ(open_secure_channel(d), 0u);
    ASSERT_TRUE(card.channel);
    EXPECT_TRUE(std::equal(card.channel->enc.begin(), card.channel->enc.end(), d.encryption_key()));
    EXPECT_TRUE(std::equal(card.channel->mac.begin(), card.channel->mac.end(), d.mac_key()));
    // The finishing input is 216 bytes. This checks its first eight bytes, the 64 zero bytes after
    // them, four bytes from offset 72 and four zero bytes at the end; the rest is not checked.
    ASSERT_EQ(card.last_finish.size(), 216u);
    EXPECT_EQ(to_hex({card.last_finish.begin(), card.last_finish.begin() + 8}),
              to_hex(hex("40 00 10 11 40 00 00 15")));
    EXPECT_EQ(std::vector<uint8_t>(card.last_finish.begin() + 8, card.last_finish.begin() + 72),
              repeat(64, 0));
    EXPECT_EQ(to_hex({card.last_finish.begin() + 72, card.last_finish.begin() + 76}),
              to_hex(hex("09 02 00 00")));
    EXPECT_EQ(std::vector<uint8_t>(card.last_finish.end() - 4, card.last_finish.end()),
              repeat(4, 0));
    EXPECT_EQ(d.sent[0][0], 0x80);
    EXPECT_EQ(d.sent[1][0], 0x80);

    // The keys are saved to show that none of the three failures below replaces them.
    const std::vector<uint8_t> keys_before(d.encryption_key(), d.encryption_key() + 32);
    card.finish_status = 0x6A80;
    EXPECT_EQ(open_secure_channel(d), 0x6A80u);
    card.finish_status.reset();
    card.answer_off_curve = true;
    d.sent.clear();
    // An answer point off the curve returns 2, and the second step is never sent.
    EXPECT_EQ(open_secure_channel(d), 2u);
    EXPECT_EQ(d.sent.size(), 1u) << "no step 2 after a bad token point";
    card.answer_off_curve = false;
    fake_device short_answer;
    // A first answer of 147 bytes is too short and returns 3.
    short_answer.then(with_sw(repeat(147, 1)));
    EXPECT_EQ(open_secure_channel(short_answer), 3u);
    EXPECT_EQ(std::vector<uint8_t>(d.encryption_key(), d.encryption_key() + 32), keys_before);
    {
        sm_flag on{1};
        d.sent.clear();
        // Even with the flag on, the agreement commands are sent unwrapped and the flag is not
        // cleared.
        ASSERT_EQ(open_secure_channel(d), 0u);
        EXPECT_EQ(d.sent[0][0], 0x80) << "never wrapped";
        EXPECT_EQ(device::vexaapi_secure_messaging(), 1) << "the flag is the caller's";
    }
}

// The wrap-key length comes from the key type: 32 and 16 bytes for the two listed types, and 0,
// still with success, for a type not in the table. An output that is too small returns 1 with the
// needed length and sends nothing.
TEST(vexaapi_key_agreement, WrapKeyLengthFollowsTheKeyType) {
    key_agreeing_card card;
    fake_device d;
    d.answer_with(std::ref(card));
    std::array<uint8_t, 32> kek{};
    size_t length = 0;
    ASSERT_EQ(derive_wrap_key(d, 1, 0x40002021, kek, length), 0u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(std::vector<uint8_t>(kek.begin(), kek.end()), card.keks.at(1));
    // The finishing input grows by four bytes to 220, and the key type follows its first eight
    // bytes.
    ASSERT_EQ(card.last_finish.size(), 220u);
    EXPECT_EQ(to_hex({card.last_finish.begin(), card.last_finish.begin() + 12}),
              to_hex(hex("40 00 10 11 40 00 00 15 40 00 20 21")));
    EXPECT_EQ(to_hex({d.sent[1].begin(), d.sent[1].begin() + 4}), to_hex(hex("80 12 01 01")));

    ASSERT_EQ(derive_wrap_key(d, 2, 0x40002110, kek, length), 0u);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(derive_wrap_key(d, 3, 0x40003000, kek, length), 0u) << "a type absent from the table";
    EXPECT_EQ(length, 0u);

    d.sent.clear();
    // The length check comes before any exchange: nothing is sent, yet length reports the 32 bytes
    // required.
    EXPECT_EQ(derive_wrap_key(d, 1, 0x40002021, std::span(kek).first(16), length), 1u);
    EXPECT_EQ(length, 32u);
    EXPECT_TRUE(d.sent.empty());
}

// The wrapped output is the key length plus 8. The known-answer vector and each accepted row are
// checked against OpenSSL. A 20-byte key, an 8-byte key, an empty key and a 20-byte key-encryption
// key are each refused with 1.
TEST(vexaapi_key_wrap, LengthsAndPublishedVector) {
    const auto kek = hex("000102030405060708090A0B0C0D0E0F");
    std::array<uint8_t, 64> out{};
    size_t length = 0;
    ASSERT_EQ(key_wrap(kek, hex("00112233445566778899AABBCCDDEEFF"), out, length), 0u);
    EXPECT_EQ(to_hex({out.begin(), out.begin() + static_cast<long>(length)}),
              to_hex(hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5")));  // RFC 3394 4.1

    // Rows take the first kek bytes of this 32-byte key, so one buffer serves the 32-, 24- and
    // 20-byte cases.
    const auto kek256 = repeat(32, 0x4B);
    const struct {
        const char* what;
        size_t kek;
        size_t key;
        size_t out;
        uint32_t result;
        size_t length;
    } rows[] = {
        {"24-byte triple-DES key wraps to 32", 32, 24, 64, 0, 32},
        {"20-byte key refused", 32, 20, 64, 1, 99},
        {"8-byte key refused: one block cannot be wrapped", 32, 8, 64, 1, 99},
        {"empty key refused", 32, 0, 64, 1, 99},
        {"AES-192 key-encryption key", 24, 16, 64, 0, 24},
        {"20-byte key-encryption key refused", 20, 16, 64, 1, 99},
        {"output short by one: needed length stored", 32, 24, 31, 1, 32},
    };
    for (const auto& row : rows) {
        const auto key = repeat(row.key, 0x6B);
        // Refused rows expect length to stay 99, except the short output, which stores the 32
        // bytes it needs: 24 plus 8.
        length = 99;
        EXPECT_EQ(
            key_wrap(std::span(kek256).first(row.kek), key, std::span(out).first(row.out), length),
            row.result)
            << row.what;
        EXPECT_EQ(length, row.length) << row.what;
        if (row.result == 0) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(length)),
                      ossl_key_wrap(std::span(kek256).first(row.kek), key, true))
                << row.what;
        }
    }
}

// import_key_pair sends the public key (82), agrees a key-encryption key (12 12), then sends the
// private key wrapped under it (83). In both blobs the four leading bytes go out reversed.
TEST(vexaapi_key_import, PrivateKeyTravelsWrappedWithItsKeySizeBigEndian) {
    key_agreeing_card card;
    fake_device d;
    d.answer_with(std::ref(card));
    const auto pub = cat({hex("09 02 00 00"), repeat(140, 0x21)});
    const auto pri = cat({hex("09 02 00 00"), repeat(68, 0x31)});
    ASSERT_EQ(import_key_pair(d, 0x0021, 0x0031, 0x40001011, pub, pri), 0u);
    EXPECT_EQ(ins_sequence(d), hex("82 12 12 83"));
    // Lc 0x98 = 152 is the 2-byte identifier, the 4-byte algorithm, 00 03 and the 144-byte blob,
    // whose first bytes 09 02 00 00 go out as 00 00 02 09.
    EXPECT_EQ(to_hex(d.sent[0]).substr(0, 3 * 19),
              to_hex(hex("80 82 01 00 98 00 21 40 00 10 11 00 03 00 00 02 09 21 21")));
    const auto& imp = d.sent[3];
    // Lc 0x5A = 90 is both 2-byte identifiers, the algorithm, 00 03 and 80 wrapped bytes, because
    // the 72-byte private blob wraps to 72 plus 8.
    EXPECT_EQ(to_hex({imp.begin(), imp.begin() + 15}),
              to_hex(hex("80 83 00 01 5A 00 31 00 21 40 00 10 11 00 03")));
    const auto wrapped = std::vector<uint8_t>(imp.begin() + 15, imp.end());
    ASSERT_EQ(wrapped.size(), 80u);
    // Unwrapping with the card's key shows the reversed size bytes in front of the 68 private
    // bytes.
    EXPECT_EQ(ossl_key_wrap(card.keks.at(1), wrapped, false),
              cat({hex("00 00 02 09"), repeat(68, 0x31)}));

    d.sent.clear();
    const auto rsa_pub = repeat(264, 1);
    const auto rsa_pri = repeat(904, 2);
    ASSERT_EQ(import_key_pair(d, 0x0022, 0x0032, 0x40001001, rsa_pub, rsa_pri), 0u);
    // The 904-byte RSA private blob wraps to 912 bytes, and 912 plus the 10 header bytes is 922 =
    // 0x039A. That Lc is written in the three-byte extended form 00 03 9A.
    EXPECT_EQ(to_hex({d.sent[3].begin(), d.sent[3].begin() + 7}),
              to_hex(hex("80 83 00 01 00 03 9A")));

    d.sent.clear();
    // Neither refusal sends anything: one pairs an EC-sized private blob with an RSA algorithm,
    // the other uses an algorithm that is not a key pair.
    EXPECT_EQ(import_key_pair(d, 0x0022, 0x0032, 0x40001001, rsa_pub, pri), 1u)
        << "blob of the other algorithm";
    EXPECT_EQ(import_key_pair(d, 0x0022, 0x0032, 0x40002000, rsa_pub, rsa_pri), 1u)
        << "not a key-pair algorithm";
    EXPECT_TRUE(d.sent.empty());
    // A failing public-key answer is returned at once, and no agreement follows.
    card.statuses[0x82] = 0x6A84;
    EXPECT_EQ(import_key_pair(d, 0x0022, 0x0032, 0x40001001, rsa_pub, rsa_pri), 0x6A84u);
    EXPECT_EQ(d.sent.size(), 1u);
}

// read_public_key takes a 4-byte algorithm, two bytes, and a blob whose size must match the
// algorithm: 264 bytes for RSA, 144 for EC. The blob's size field comes back reversed, so 00 00 04
// 00 becomes 00 04 00 00.
TEST(vexaapi_key_import, PublicKeyReadingChecks) {
    auto answer = [](uint32_t alg, size_t blob) {
        protocol::byte_builder b;
        // The answer is the algorithm big-endian, then 00 03, then a blob that starts with 1024
        // big-endian and is padded with blob minus 4 zeros, so it is blob bytes in all.
        b.u32be(alg).u8(0).u8(3).u32be(1024).zeros(blob - 4);
        return with_sw(b.take());
    };
    const struct {
        const char* what;
        std::vector<uint8_t> raw;
        size_t capacity;
        uint32_t result;
    } rows[] = {
        {"RSA", answer(0x40001000, 264), 264, 0},
        {"EC", answer(0x40001010, 144), 144, 0},
        {"unknown algorithm", answer(0x40001002, 264), 264, 2},
        {"buffer below 264 for RSA", answer(0x40001001, 264), 263, 1},
        {"buffer below 144 for EC", answer(0x40001011, 144), 143, 1},
        {"RSA blob of the EC size", answer(0x40001001, 144), 264, 3},
        {"answer too short", with_sw(hex("40 00 10")), 264, 3},
    };
    for (const auto& row : rows) {
        fake_device d;
        d.then(row.raw);
        std::vector<uint8_t> out(row.capacity);
        uint32_t alg = 0;
        size_t length = 0;
        // Results in these rows are 2 for an unknown algorithm, 1 for a buffer one byte short, and
        // 3 for a blob of the wrong size or an answer cut short.
        EXPECT_EQ(read_public_key(d, 0x21, alg, out, length), row.result) << row.what;
        if (row.result == 0) {
            EXPECT_EQ(length, row.capacity) << row.what;
            EXPECT_EQ(to_hex({out.begin(), out.begin() + 4}), to_hex(hex("00 04 00 00")))
                << row.what;
        }
    }
}

// Each session-key import agrees a new key-encryption key, names the key type (13) and sends the
// key wrapped under it (61). A key whose length cannot be wrapped, or whose wrapped form would
// pass 256 bytes, sends nothing.
TEST(vexaapi_session_keys, ImportWrapsUnderAFreshKeyEveryTime) {
    key_agreeing_card card;
    fake_device d;
    d.answer_with(std::ref(card));
    const auto key = repeat(24, 0x3D);
    ASSERT_EQ(import_wrapped_session_key(d, 1, 2, 0x40002121, key), 0u);
    EXPECT_EQ(ins_sequence(d), hex("12 12 13 61"));
    EXPECT_EQ(to_hex({d.sent[1].begin(), d.sent[1].begin() + 4}), to_hex(hex("80 12 01 01")));
    EXPECT_EQ(to_hex(d.sent[2]), to_hex(hex("80 13 00 02 04 40 00 21 21")));
    const auto& imp = d.sent[3];
    // Lc 0x24 = 36 is the 4-byte type plus the 32-byte wrap of the 24-byte key.
    EXPECT_EQ(to_hex({imp.begin(), imp.begin() + 9}), to_hex(hex("80 61 01 02 24 40 00 21 21")));
    const std::vector<uint8_t> wrapped(imp.begin() + 9, imp.end());
    EXPECT_EQ(wrapped.size(), 32u);
    const auto first_kek = card.keks.at(1);
    EXPECT_EQ(ossl_key_wrap(first_kek, wrapped, false), key);

    d.sent.clear();
    ASSERT_EQ(import_wrapped_session_key(d, 1, 3, 0x40002121, key), 0u);
    EXPECT_EQ(ins_sequence(d), hex("12 12 13 61")) << "agreed again, not cached";
    // The new agreement gives a different key-encryption key for the same reference.
    EXPECT_NE(card.keks.at(1), first_kek);

    d.sent.clear();
    // A 20-byte key cannot be wrapped, and a 256-byte key would wrap to 264 bytes.
    EXPECT_EQ(import_wrapped_session_key(d, 1, 2, 0x40002121, repeat(20, 1)), 1u);
    EXPECT_EQ(import_wrapped_session_key(d, 1, 2, 0x40002121, repeat(256, 1)), 1u)
        << "wrapped form over 256 bytes";
    EXPECT_TRUE(d.sent.empty());
}

// sym_run initialises (63), sends the input in pieces of at most 1024 bytes (64), finishes (65),
// and writes each answer's data right after the previous one.
TEST(vexaapi_session_keys, SymmetricRunSendsKilobytePiecesAndConcatenates) {
    fake_device d;
    // Updates answer with their input inverted, the finish with 16 bytes of F0, and the
    // initialisation with no data.
    d.answer_with([](std::span<const uint8_t> c) {
        if (c[1] == 0x63) return with_sw({});
        auto a = protocol::parse_command_apdu(c);
        auto out = a->data;
        for (auto& b : out) b ^= 0xFF;
        if (c[1] == 0x65) out = repeat(16, 0xF0);
        return with_sw(out);
    });
    const auto input = repeat(2500, 0x0F);
    std::vector<uint8_t> out(2516);
    size_t length = 0;
    ASSERT_EQ(sym_run(d, 2, 1, repeat(16, 0), true, input, out, length), 0u);
    EXPECT_EQ(ins_sequence(d), hex("63 64 64 64 65"));
    EXPECT_EQ(data_of(d.sent[1]).size(), 1024u);
    // 2500 bytes split into pieces of 1024, 1024 and 452.
    EXPECT_EQ(data_of(d.sent[3]).size(), 452u);
    EXPECT_EQ(to_hex(d.sent[4]), to_hex(hex("80 65 00 00 00")));
    // The output is 2500 updated bytes plus 16 from the finish; the first byte is 0F inverted and
    // the last comes from the finish.
    EXPECT_EQ(length, 2516u);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[2515], 0xF0);

    std::vector<uint8_t> small(2515);
    d.sent.clear();
    // A buffer one byte short returns 1. The initialisation still goes out, here as 80 63 01 02
    // with no data field because the 16-byte value passed is empty this time.
    EXPECT_EQ(sym_run(d, 2, 1, {}, true, input, small, length), 1u);
    EXPECT_EQ(to_hex(d.sent[0]), to_hex(hex("80 63 01 02")));
}

}  // namespace
}  // namespace halvesta::vexaapi::test
