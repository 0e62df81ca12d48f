// Byte-exact encoding of the commands as the managers build them, from a table.
#include <gtest/gtest.h>

#include <functional>

#include "tests/vexaapi/fake_device.h"
#include "tests/vexaapi/test_support.h"
#include "vexaapi/configuremgr.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/sessionkeymgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi::test {
namespace {

using call = std::function<uint32_t(device::device_base&)>;

// One table row: the call to make against a device and the exact bytes it must send as its single
// command.
struct encoding_case {
    const char* name;
    call run;
    std::vector<uint8_t> expected;
};

// The file name used by the file commands, six ASCII bytes, also written into the expected
// encodings.
const std::vector<uint8_t> cardid = ascii("cardid");

// Output buffers are function statics so the captureless lambdas below can use them; their
// contents are never checked, since the table only compares what is sent.
std::vector<encoding_case> cases() {
    static std::array<uint8_t, 8> health{};
    static std::array<uint8_t, 4096> out{};
    static size_t length = 0;
    static uint32_t u32 = 0;
    static vexaapi_file_info info;
    static vexaapi_pin_info pin;
    static std::array<uint32_t, 10> ids{};
    static std::array<uint8_t, 10> counters{};
    // A public-key blob in the form export returns it: key size 1024 low byte first as 00 04 00
    // 00, then 260 key bytes; it is not static, so the one lambda using it captures it by value.
    const auto blob1024 = cat({hex("00 04 00 00"), repeat(260, 0x11)});
    return {
        {"GetHealthStatus, Le 8",
         [](auto& d) { return vexaapi_devmgr(d).get_health_status(health); },
         hex("80 05 00 00 08")},
        {"GetChallenge n = 16",
         [](auto& d) { return vexaapi_pinmgr(d).get_challenge(0, std::span(out).first(16)); },
         hex("00 84 00 00 10")},
        {"GetChallenge n = 255 short",
         [](auto& d) { return vexaapi_pinmgr(d).get_challenge(0, std::span(out).first(255)); },
         hex("00 84 00 00 FF")},
        {"GetChallenge n = 256 extended",
         [](auto& d) { return vexaapi_pinmgr(d).get_challenge(0, std::span(out).first(256)); },
         hex("00 84 00 00 00 01 00")},
        {"GetChallenge P1 01, 1024 bytes",
         [](auto& d) { return vexaapi_pinmgr(d).get_challenge(1, std::span(out).first(1024)); },
         hex("00 84 01 00 00 04 00")},
        {"ExternalAuth Lc 255 short",
         [](auto& d) { return vexaapi_pinmgr(d).external_auth(1, repeat(255, 0xAA)); },
         cat({hex("00 82 00 01 FF"), repeat(255, 0xAA)})},
        {"ExternalAuth Lc 256 extended",
         [](auto& d) { return vexaapi_pinmgr(d).external_auth(1, repeat(256, 0xAA)); },
         cat({hex("00 82 00 01 00 01 00"), repeat(256, 0xAA)})},
        {"VerifyPIN plain",
         [](auto& d) { return vexaapi_pinmgr(d).verify_pin(0, 2, repeat(16, 0x5A)); },
         cat({hex("00 20 00 02 10"), repeat(16, 0x5A)})},
        {"ClearSecureState", [](auto& d) { return vexaapi_pinmgr(d).clear_secure_state(0, 0); },
         hex("80 35 00 00")},
        {"GetPINInfo", [](auto& d) { return vexaapi_pinmgr(d).get_pin_info(2, pin); },
         hex("80 32 00 02 00")},
        {"GetPINInfo list",
         [](auto& d) {
             // count starts at the capacity of ids and counters; the kind 0x82 shows up as P2 of
             // the command.
             uint32_t count = 10;
             return vexaapi_pinmgr(d).list_pin_info(0x82, count, ids, counters);
         },
         hex("80 32 0A 82 00")},
        {"EnableDisableCD on", [](auto& d) { return vexaapi_configuremgr(d).enable_cd(1); },
         hex("F0 40 01 00")},
        {"EnableDisableCD off", [](auto& d) { return vexaapi_configuremgr(d).enable_cd(0); },
         hex("F0 40 00 00")},
        {"SecureMessageKAS step 1",
         [](auto& d) {
             std::array<uint8_t, 4> h{};
             std::array<uint8_t, key_block_bytes> b{};
             // Step 1 sends Lc 05: the algorithm 40 00 10 11 and a 00 byte, followed by Le 00 for
             // the card's answer.
             return vexaapi_devmgr(d).secure_message_kas_begin(0x40001011, 0, h, b);
         },
         hex("80 11 00 00 05 40 00 10 11 00 00")},
        {"SessionKeyKAS step 1",
         [](auto& d) {
             std::array<uint8_t, 4> h{};
             std::array<uint8_t, key_block_bytes> b{};
             // Encoded like SecureMessageKAS step 1 except for INS 12 instead of 11.
             return vexaapi_sessionkeymgr(d).session_key_kas(0x40001011, 0, h, b);
         },
         hex("80 12 00 00 05 40 00 10 11 00 00")},
        {"SelectFile by id", [](auto& d) { return vexaapi_filemgr(d).select_by_id(0x3F00, info); },
         hex("00 A4 00 00 02 3F 00 00")},
        {"SelectFile by name",
         [](auto& d) { return vexaapi_filemgr(d).select_by_name("mscp", info); },
         cat({hex("00 A4 04 01 04"), ascii("mscp"), hex("00")})},
        {"SelectFile by path, Lc 04",
         [](auto& d) { return vexaapi_filemgr(d).select_by_path(hex("3F 00 20 00"), info); },
         hex("00 A4 08 00 04 3F 00 20 00 00")},
        {"CreateFile directory",
         [](auto& d) { return vexaapi_filemgr(d).create_dir("root", 0x2000, 0x11, 0x10); },
         cat({hex("80 42 00 00 15 00 11 10"), ascii("root"), repeat(12, 0), hex("20 00")})},
        {"CreateFile binary file",
         [](auto& d) {
             // Lc 1B is 27 bytes, the length of the binary-file record parse_file_info reads, with
             // the name zero-padded to 16 bytes and followed by fid 20 01.
             return vexaapi_filemgr(d).create_file(
                 {structure_binary, 0x2001, 0, 32, 0, "cardid", 0xFF, 0x10, 0x00});
         },
         cat({hex("80 42 00 00 1B 01 00 FF 10 00 00"), cardid, repeat(10, 0),
              hex("20 01 00 00 20")})},
        {"CreateFile key file, no name",
         [](auto& d) {
             // An empty name goes out as 16 zero bytes, so the command keeps its 27-byte length.
             return vexaapi_filemgr(d).create_file(
                 {structure_private_key, 0x0031, 0, 0, 0, "", 0x10, 0x10, 0x11});
         },
         cat({hex("80 42 00 00 1B 01 30 10 10 11 00"), repeat(16, 0), hex("00 31 00 00 00")})},
        {"DeleteFile by id", [](auto& d) { return vexaapi_filemgr(d).delete_by_id(0x2001); },
         hex("80 43 02 00 02 20 01")},
        {"DeleteFile by name, Lc 07",
         [](auto& d) { return vexaapi_filemgr(d).delete_by_name(1, "cardid"); },
         cat({hex("80 43 03 01 07 06"), cardid})},
        {"ReadBinary cardid at 18 for 12",
         [](auto& d) { return vexaapi_filemgr(d).read("cardid", 18, 12, out, length); },
         cat({hex("80 44 40 00 09 00 12 06"), cardid, hex("0C")})},
        {"ReadBinary 1024 bytes, extended Le",
         [](auto& d) { return vexaapi_filemgr(d).read("cardid", 1024, 1024, out, length); },
         cat({hex("80 44 40 00 00 00 09 04 00 06"), cardid, hex("04 00")})},
        {"UpdateBinary",
         [](auto& d) { return vexaapi_filemgr(d).write("cardid", 18, hex("71 75"), 1); },
         cat({hex("80 45 40 00 0C 01 00 12 06"), cardid, hex("71 75")})},
        {"GetData", [](auto& d) { return vexaapi_filemgr(d).get_data(0x0101, out, length); },
         hex("00 CA 01 01 00")},
        {"PubData", [](auto& d) { return vexaapi_filemgr(d).put_data(0x0101, ascii("label")); },
         cat({hex("00 DA 01 01 05"), ascii("label")})},
        {"GenSessionKey",
         [](auto& d) { return vexaapi_sessionkeymgr(d).gen_session_key(2, 0x40002021); },
         hex("80 13 00 02 04 40 00 20 21")},
        {"SymImportSessionKey",
         [](auto& d) {
             // Lc 1C is 28: the 4-byte type 40 00 20 00 and the 24 key bytes, with the first two
             // arguments in P1 and P2.
             return vexaapi_sessionkeymgr(d).import_session_key(1, 2, 0x40002000, repeat(24, 0x33));
         },
         cat({hex("80 61 01 02 1C 40 00 20 00"), repeat(24, 0x33)})},
        {"SymCryptInit without IV: case 1",
         [](auto& d) { return vexaapi_sessionkeymgr(d).sym_crypt_init(2, 1, {}); },
         hex("80 63 01 02")},
        {"SymCryptInit with IV",
         [](auto& d) { return vexaapi_sessionkeymgr(d).sym_crypt_init(2, 1, repeat(16, 0x49)); },
         cat({hex("80 63 01 02 10"), repeat(16, 0x49)})},
        {"SymEncryptUpdate",
         [](auto& d) {
             // Update is case 4: Lc 20 with the 32 input bytes, then a short Le 00 for the output.
             return vexaapi_sessionkeymgr(d).sym_encrypt_update(repeat(32, 0x44), out, length);
         },
         cat({hex("80 64 00 00 20"), repeat(32, 0x44), hex("00")})},
        {"SymEncryptFinal without input",
         [](auto& d) { return vexaapi_sessionkeymgr(d).sym_encrypt_final({}, out, length); },
         hex("80 65 00 00 00")},
        {"SymDecryptFinal with input",
         [](auto& d) {
             // Final with input is case 4 like update; SymEncryptFinal without input sends only Le
             // 00 after the header.
             return vexaapi_sessionkeymgr(d).sym_decrypt_final(repeat(16, 0x44), out, length);
         },
         cat({hex("80 67 00 00 10"), repeat(16, 0x44), hex("00")})},
        {"SaveSession", [](auto& d) { return vexaapi_sessionkeymgr(d).save_session(2, 5); },
         hex("80 18 05 02")},
        {"LoadSession", [](auto& d) { return vexaapi_sessionkeymgr(d).load_session(2, 5); },
         hex("80 19 05 02")},
        {"AsymGenKeypair",
         [](auto& d) {
             // Lc 0A is ten bytes: ids 00 21 and 00 31, algorithm 40 00 10 01 and 00 03, followed
             // by Le 00.
             return vexaapi_keypairmgr(d).gen_keypair(0x0021, 0x0031, 0x40001001, 0, 3);
         },
         hex("80 81 00 00 0A 00 21 00 31 40 00 10 01 00 03 00")},
        {"AsymImportPub sends the key size big-endian",
         [blob1024](auto& d) {
             // The 264-byte blob pushes Lc to 272, extended as 00 01 10: 2-byte id, 4-byte
             // algorithm, 00 03, the size turned big-endian as 00 00 04 00 and the 260 key bytes.
             return vexaapi_keypairmgr(d).import_public_key(0x0021, 0x40001000, 0, 3, blob1024);
         },
         cat({hex("80 82 01 00 00 01 10 00 21 40 00 10 00 00 03 00 00 04 00"), repeat(260, 0x11)})},
        {"AsymImportPri RSA: 10 + 912 bytes, extended",
         [](auto& d) {
             // 10 header bytes plus 912 key bytes give Lc 922, extended as 00 03 9A, with no Le;
             // the first argument lands in P2.
             return vexaapi_keypairmgr(d).import_private_key(1, 0x0031, 0x0021, 0x40001001, 0, 3,
                                                             repeat(912, 0x77));
         },
         cat({hex("80 83 00 01 00 03 9A 00 31 00 21 40 00 10 01 00 03"), repeat(912, 0x77)})},
        {"AsymExportPub",
         [](auto& d) {
             // b4 and b5 are local because only the two-byte id in the command is checked.
             uint8_t b4 = 0, b5 = 0;
             return vexaapi_keypairmgr(d).export_public_key(0x0021, u32, b4, b5, out, length);
         },
         hex("80 84 01 00 02 00 21 00")},
        {"AsymSign",
         [](auto& d) {
             // Lc 26 is 38: id 00 31, algorithm 40 00 00 13 and the 32-byte input, then Le 00.
             return vexaapi_keypairmgr(d).sign(0x0031, 0x40000013, repeat(32, 0xD1), u32, out,
                                               length);
         },
         cat({hex("80 89 01 00 26 00 31 40 00 00 13"), repeat(32, 0xD1), hex("00")})},
        {"AsymEnDecrypt",
         [](auto& d) {
             // Lc 82 is 130: the 2-byte id and 128 input bytes, still short form.
             return vexaapi_keypairmgr(d).asym_crypt(0x0031, repeat(128, 0xC1), u32, out, length);
         },
         cat({hex("80 87 00 00 82 00 31"), repeat(128, 0xC1), hex("00")})},
        {"AsymKeyOperation, 2048-bit input: extended",
         [](auto& d) {
             // 2 + 256 bytes exceed 255, so Lc goes extended as 00 01 02 (258) and Le becomes the
             // two-byte 00 00 of the extended form.
             return vexaapi_keypairmgr(d).asym_key_operation(0x0031, repeat(256, 0xC1), u32, out,
                                                             length);
         },
         cat({hex("80 88 00 00 00 01 02 00 31"), repeat(256, 0xC1), hex("00 00")})},
    };
}

// Each case gets its own device answering 9000, its result is ignored, and exactly one command
// must have gone out; comparing hex strings gives readable failure output.
TEST(vexaapi_commands, EncodeByteExactFromTheTable) {
    for (const auto& c : cases()) {
        fake_device d;
        d.then_status(0x9000);
        c.run(d);
        ASSERT_EQ(d.sent.size(), 1u) << c.name;
        EXPECT_EQ(to_hex(d.sent[0]), to_hex(c.expected)) << c.name;
    }
}

// The format command goes out extended: Lc 01 13 is 275 data bytes, holding a marker, 32-byte text
// fields, parameters, the MF name and three 37-byte credential records.
TEST(vexaapi_commands, FormatDeviceLayoutIsExtendedWithMf) {
    // 40 characters must be cut to the 32-byte field, and 32 exactly must fill it without a
    // terminator.
    const std::string long_text(40, 'T');
    const std::string exact_text(32, 'U');
    format_request r;
    r.texts = {"label", long_text, exact_text, "TESTCARD00000001"};
    r.parameter = 0x20000;
    r.option = 1;
    r.mf_name = "MF";
    // These lengths differ from the 32 value bytes filled in, so the length goes out as given
    // while the whole value field is sent.
    const std::array<uint8_t, 3> lengths{10, 16, 10};
    for (size_t i = 0; i < 3; ++i) {
        r.credentials[i].type = 0x40002020;
        std::fill(r.credentials[i].value.begin(), r.credentials[i].value.end(),
                  static_cast<uint8_t>('0' + i));
        r.credentials[i].length = lengths[i];
    }
    fake_device d;
    d.then_status(0x9000);
    ASSERT_EQ(vexaapi_devmgr(d).format_device(r), 0u);
    ASSERT_EQ(d.sent.size(), 1u);
    const auto& apdu = d.sent[0];
    ASSERT_EQ(apdu.size(), 7u + 275u);
    EXPECT_EQ(to_hex({apdu.begin(), apdu.begin() + 7}), to_hex(hex("80 02 00 00 00 01 13")));
    const std::vector<uint8_t> data(apdu.begin() + 7, apdu.end());
    // Copies n data bytes from offset off, so each field can be checked on its own.
    auto at = [&](size_t off, size_t n) {
        return std::vector<uint8_t>(data.begin() + static_cast<long>(off),
                                    data.begin() + static_cast<long>(off + n));
    };
    // The 17-character marker plus its NUL take 18 bytes, so the first text starts at 18 and each
    // later one 32 bytes on: 50, 82 and, unchecked here, 114.
    EXPECT_EQ(at(0, 18), cat({ascii("DEV:FORMAT:ENABLE"), hex("00")}));
    EXPECT_EQ(at(18, 32), cat({ascii("label"), repeat(27, 0)}));
    EXPECT_EQ(at(50, 32), repeat(32, 'T'));  // 32 or more characters: the field is full, no NUL
    EXPECT_EQ(at(82, 32), repeat(32, 'U'));
    // The 15 bytes from 146 hold parameter 0x20000, visible as 00 02 00 00, and end with option 1.
    EXPECT_EQ(at(146, 15), hex("00 00 00 00 00 02 00 00 00 00 00 00 00 00 01"));
    // The MF name is length-prefixed: 02 then the two characters.
    EXPECT_EQ(at(161, 3), cat({hex("02"), ascii("MF")}));
    // Credential 0 starts at 164 with its 4-byte type, 32-byte value and 1-byte length; at 37
    // bytes each, credential 2 starts at 238 and its length is byte 274, the last of 275.
    EXPECT_EQ(at(164, 4), hex("40 00 20 20"));
    EXPECT_EQ(at(168, 32), repeat(32, '0'));
    EXPECT_EQ(at(200, 1), hex("0A"));
    EXPECT_EQ(at(238, 4), hex("40 00 20 20"));
    EXPECT_EQ(at(274, 1), hex("0A"));
}

// The InstalPin data is 44 bytes: id, 4-byte type, kind 82, tries twice as max and left, a 32-byte
// value field and four trailing bytes.
TEST(vexaapi_commands, InstalPinValueOf32CharactersFillsItsField) {
    const auto pin = ascii(std::string(32, '7'));
    const auto data = install_pin_data(
        {2, credential_type_pin, credential_kind_pin, 10, pin, 0xFF, 0x11, 1, 0x01, 0});
    EXPECT_EQ(to_hex(data), to_hex(cat({hex("02 40 00 20 00 82 0A 0A"), pin, hex("FF 11 01 01")})));
    // A key entry with no value keeps the full layout: 36 zero bytes cover the empty value field
    // and the four zero trailing arguments.
    const auto key =
        install_pin_data({3, credential_type_key, credential_kind_key, 0, {}, 0, 0, 0, 0, 0});
    EXPECT_EQ(to_hex(key), to_hex(cat({hex("03 4F FF FF FF 84 00 00"), repeat(36, 0)})));
    // One character over the 32-byte field makes the builder return an empty vector instead of
    // truncating.
    EXPECT_TRUE(install_pin_data(
                    {2, credential_type_pin, credential_kind_pin, 10, ascii(std::string(33, '7'))})
                    .empty());
}

// Each row asks for something that cannot be encoded: 17-character names against the 16-byte name
// field, a 33-byte PIN value, empty ExternalAuth data, a 0-byte challenge, a 513-byte identity
// record, and a 2040-byte write needing more than one exchange.
TEST(vexaapi_commands, WhatCannotBeBuiltIsNeverSent) {
    const std::array<std::pair<const char*, call>, 7> refused{{
        {"name of 17 characters",
         [](auto& d) { return vexaapi_filemgr(d).delete_by_name(1, "abcdefghijklmnopq"); }},
        {"directory name of 17",
         [](auto& d) { return vexaapi_filemgr(d).create_dir("abcdefghijklmnopq", 1, 0, 0); }},
        {"InstalPin value of 33",
         [](auto& d) {
             return vexaapi_pinmgr(d).install_pin(
                 {2, credential_type_pin, credential_kind_pin, 3, repeat(33, 1)});
         }},
        {"ExternalAuth without data",
         [](auto& d) { return vexaapi_pinmgr(d).external_auth(1, {}); }},
        {"GetChallenge of 0 bytes", [](auto& d) { return vexaapi_pinmgr(d).get_challenge(0, {}); }},
        {"identity record over 512",
         [](auto& d) {
             std::array<uint8_t, key_block_bytes> block{};
             return vexaapi_sessionkeymgr(d).session_key_kas_finish(
                 0x40001011, 0x40000015, 1, 0x40002021, repeat(513, 0), block);
         }},
        {"more than one exchange carries",
         [](auto& d) { return vexaapi_filemgr(d).write("big", 0, repeat(2040, 1), 0); }},
    }};
    // A fresh device with nothing queued; sent staying empty shows each refusal happens before any
    // exchange.
    for (const auto& [name, run] : refused) {
        fake_device d;
        EXPECT_EQ(run(d), result_unusable) << name;
        EXPECT_TRUE(d.sent.empty()) << name;
    }
}

// The flat functions reject a null device with 1 and a device missing from the reader list with 2,
// before sending anything.
TEST(vexaapi_commands, FlatFunctionsCheckTheDeviceFirst) {
    fake_device outsider;  // not a device of the reader list
    std::array<uint8_t, 8> out{};
    EXPECT_EQ(vexaapi_get_health_status(nullptr, out.data()), 1u);
    EXPECT_EQ(vexaapi_get_health_status(&outsider, out.data()), 2u);
    EXPECT_EQ(vexaapi_open_secure_channel(&outsider), 2u);
    // With every pointer null the result is still 1, the device-check result.
    EXPECT_EQ(vexaapi_verify_pin_text(nullptr, 2, nullptr, 0, nullptr), 1u);
    // outsider never exchanged: neither call that named it sent a command.
    EXPECT_TRUE(outsider.sent.empty());
}

}  // namespace
}  // namespace halvesta::vexaapi::test
