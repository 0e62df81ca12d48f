/*
 * Implements the test host that turns named card operations into APDUs and passes them to the
 * transmit callback it was built with. Every command goes through send, which builds the command,
 * wraps it with the channel keys when its class byte carries the secure-messaging bit, and splits
 * the answer into data and status word. open_channel runs a key agreement and stores the derived
 * keys in keys_, so it must succeed before any send_secure call, and each later call replaces
 * those keys. PIN and key proofs are AES-ECB encryptions of a fresh card challenge, so each proof
 * costs its own get_challenge round trip.
 */
#include "tests/token/token_host.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "protocol/bytes.h"
#include "protocol/crypto.h"
#include "protocol/kas.h"
#include "protocol/sm.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

// Chooses AES-128, -192 or -256 by key length, and any length other than 16 or 24 takes AES-256.
// Padding is off, so the result is only what the single update call wrote: a 32-byte challenge
// gives 32 bytes. out is sized one block larger than the input to leave the update room.
std::vector<uint8_t> aes_ecb(std::span<const uint8_t> key, std::span<const uint8_t> in) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0;
    EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Writes text into a fixed-width field. At most size bytes are copied and the rest is zero, so
// longer text is cut: "root" in a 16-byte field gives the 4 letters and 12 zero bytes.
void put_field(protocol::byte_builder& b, std::string_view text, size_t size) {
    std::vector<uint8_t> f(size, 0);
    std::copy_n(text.begin(), std::min(size, text.size()), f.begin());
    b.bytes(f);
}

}  // namespace

// The characters as bytes, with no terminating zero.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Reads hex digits in pairs and skips whitespace, so "4400 4500" gives 44 00 45 00. hi holds the
// pending high nibble, or -1 when there is none, so an odd trailing digit is dropped.
std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) continue;
        const int v =
            std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Sends the bytes unchanged. An answer too short to split into data and status word gives a
// default-constructed rsp.
rsp host::raw(std::span<const uint8_t> apdu) {
    const auto answer = transmit_(apdu);
    auto split = protocol::split_response(answer);
    if (!split) return {};
    return {std::move(split->data), split->sw};
}

// Throws instead of returning a status, so a wrapping or encoding failure stops the test rather
// than passing for a card answer.
std::vector<uint8_t> host::wrap(const protocol::command& c) const {
    auto w = protocol::wrap_command(c, keys_);
    if (!w) throw std::runtime_error("wrap failed");
    auto enc = protocol::encode_command(*w);
    if (!enc) throw std::runtime_error("encode failed");
    return *enc;
}

// Whether the command is protected follows the class byte that make_command builds, not the secure
// flag alone. Asking for protection on a command that cannot take it throws, and a command whose
// class already carries the bit is wrapped even with secure false.
rsp host::send(command_id id, std::vector<uint8_t> data, const protocol::command_args& args,
               bool secure) {
    protocol::command c = protocol::make_command(id, secure, std::move(data), args);
    if (secure && (c.cla & protocol::cla_sm_bit) == 0)
        throw std::runtime_error("command cannot be protected");
    if ((c.cla & protocol::cla_sm_bit) != 0) {
        const auto answer = transmit_(wrap(c));
        auto plain = protocol::unwrap_answer(answer, keys_);
        // The 0x8005 status is made up here, not sent by the card, so an answer that fails to
        // unwrap still reads as a failure.
        if (!plain) return {{}, 0x8005};
        return {std::move(plain->data), plain->sw};
    }
    auto enc = protocol::encode_command(c);
    if (!enc) throw std::runtime_error("encode failed");
    return raw(*enc);
}

// The token's public block comes back from begin, and the host agrees with it using a fresh
// ephemeral key. The host's own block goes back in finish with zeroed other info and SHA-512.
// keys_ changes only after finish returns 9000.
uint16_t host::open_channel() {
    const auto begin = send(command_id::secure_message_kas_begin,
                            protocol::encode_kas_begin({protocol::alg::ec521, 0}));
    if (begin.sw != 0x9000) return begin.sw;
    const auto token = protocol::decode_kas_begin_answer(begin.data);
    auto eph = protocol::ephemeral_key::generate();
    // Local failures return 0, which is never 9000, so callers treat them like a card refusal.
    if (!token || !eph) return 0;
    auto z = eph->agree(token->block);
    if (!z) return 0;
    protocol::kas_finish fin;
    fin.scheme = protocol::alg::ec521;
    fin.hash = protocol::alg::sha512;
    fin.other_info.assign(protocol::kas_other_info_size, 0);
    fin.block = eph->public_block();
    auto data = protocol::encode_kas_finish(fin);
    const auto finish = send(command_id::secure_message_kas_finish, *data);
    if (finish.sw != 0x9000) return finish.sw;
    auto keys = protocol::derive_channel_keys(*z);
    keys_ = *keys;
    return finish.sw;
}

// le asks for n bytes. The status is dropped and only the data is returned.
std::vector<uint8_t> host::challenge(size_t n) {
    return send(command_id::get_challenge, {}, {.p1 = 0, .le = static_cast<int32_t>(n)}).data;
}

// The AES-128 key is the first 16 bytes of the PIN's SHA-256, so only the encrypted challenge
// reaches the card.
std::vector<uint8_t> host::pin_proof(std::string_view pin, std::span<const uint8_t> challenge) {
    std::vector<uint8_t> digest(32);
    unsigned int len = 0;
    EVP_Digest(pin.data(), pin.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return aes_ecb(std::span(digest).first(16), challenge);
}

// The key bytes are used directly, so the 32-character default key gives AES-256.
std::vector<uint8_t> host::key_proof(std::span<const uint8_t> key,
                                     std::span<const uint8_t> challenge) {
    return aes_ecb(key, challenge);
}

// Device keys answer a 32-byte challenge, while verify_pin uses 16 bytes.
uint16_t host::external_auth(uint8_t key_id, std::string_view key) {
    const auto c = challenge(32);
    return send(command_id::external_auth, key_proof(bytes_of(key), c), {.p2 = key_id}).sw;
}

uint16_t host::verify_pin(uint8_t id, std::string_view pin) {
    const auto c = challenge(16);
    return send(command_id::verify_pin, pin_proof(pin, c), {.p1 = 0, .p2 = id}).sw;
}

// A new channel is opened first because the new PIN travels in clear inside the data, covered only
// by secure messaging. The data is the 16-byte proof followed by the new PIN.
uint16_t host::change_pin(uint8_t id, std::string_view old_pin, std::string_view new_pin) {
    if (const uint16_t s = open_channel(); s != 0x9000) return s;
    auto data = pin_proof(old_pin, challenge(16));
    const auto fresh = bytes_of(new_pin);
    data.insert(data.end(), fresh.begin(), fresh.end());
    return send_secure(command_id::change_pin, data, {.p1 = 0, .p2 = id}).sw;
}

// Same layout as change_pin, but the proof is made from the SO value.
uint16_t host::unblock_pin(uint8_t id, std::string_view so, std::string_view new_pin) {
    if (const uint16_t s = open_channel(); s != 0x9000) return s;
    auto data = pin_proof(so, challenge(16));
    const auto fresh = bytes_of(new_pin);
    data.insert(data.end(), fresh.begin(), fresh.end());
    return send_secure(command_id::unblock_pin, data, {.p1 = 0, .p2 = id}).sw;
}

// The data holds the id, a 32-bit value chosen by kind, the kind, the tries twice, the value in a
// zero-padded 32-byte field, two 0xFF bytes, and then a and b. It is always sent protected, so a
// channel must already be open.
uint16_t host::instal_pin(uint8_t id, uint8_t kind, uint8_t tries, std::string_view value,
                          uint8_t a, uint8_t b) {
    protocol::byte_builder d;
    d.u8(id).u32be(kind == 0x82 ? 0x40002000 : 0x4FFFFFFF).u8(kind).u8(tries).u8(tries);
    put_field(d, value, 32);
    d.u8(0xFF).u8(0xFF).u8(a).u8(b);
    return send_secure(protocol::command_id::instal_pin, d.take(), {.p1 = 0}).sw;
}

// Built from fixed-width fields. It ends with three credential entries, each holding the default
// key in 32 bytes followed by a length byte of 10, 16 and 10.
std::vector<uint8_t> host::format_data(std::string_view label, std::string_view card_id) {
    protocol::byte_builder b;
    put_field(b, "DEV:FORMAT:ENABLE", 18);
    put_field(b, "Quorvex", 32);
    put_field(b, "PylcorTessivar", 32);
    put_field(b, label, 32);
    put_field(b, card_id, 32);
    b.zeros(4).u32be(0x20000).zeros(6).u8(0).u8(2).bytes(bytes_of("MF"));
    const uint8_t lengths[] = {10, 16, 10};
    for (uint8_t len : lengths) {
        b.u32be(0x40002020);
        put_field(b, default_key, 32);
        b.u8(len);
    }
    return b.take();
}

uint16_t host::format(std::string_view so, std::string_view user, uint8_t so_tries,
                      uint8_t user_tries) {
    using protocol::command_id;
    // Any nonzero byte in the 4-byte answer means the card was formatted before. A re-format must
    // then go protected, after device key 1 is authenticated, while a first format goes plain.
    const auto formatted = send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x09});
    if (formatted.sw != 0x9000 || formatted.data.size() != 4) return formatted.sw;
    const bool again =
        std::any_of(formatted.data.begin(), formatted.data.end(), [](uint8_t b) { return b != 0; });
    std::string card_id = "TESTCARD00000001";
    if (again) {
        if (const uint16_t s = external_auth(1); s != 0x9000) return s;
        if (const uint16_t s = open_channel(); s != 0x9000) return s;
    }
    auto r = send(command_id::format_device, format_data("test token", card_id), {}, again);
    if (r.sw != 0x9000) return r.sw;
    // From here each step returns the first status that is not 9000, except the statuses the loop
    // and the card-file writes ignore.
    if (const uint16_t s = select_path({0x3F00}); s != 0x9000) return s;
    if (const uint16_t s = open_channel(); s != 0x9000) return s;
    {  // Reset credential 1 to the device key: proof of the current key, then the new one.
        auto data = key_proof(bytes_of(default_key), challenge(32));
        const auto key = bytes_of(default_key);
        data.insert(data.end(), key.begin(), key.end());
        if (const uint16_t s = send_secure(command_id::change_pin, data, {.p1 = 0, .p2 = 1}).sw;
            s != 0x9000)
            return s;
    }
    if (const uint16_t s = external_auth(1); s != 0x9000) return s;
    if (const uint16_t s = create_dir("root", 0x2000, 0x11, 0x11); s != 0x9000) return s;
    if (const uint16_t s = instal_pin(1, 0x82, so_tries, so, 0, 0x10); s != 0x9000) return s;
    if (const uint16_t s = instal_pin(2, 0x82, user_tries, user, 1, 0x01); s != 0x9000) return s;
    // Ids 3 to 10 are installed with kind 0x84 and an empty value, and their statuses are not
    // checked.
    for (uint8_t id = 3; id <= 10; ++id) instal_pin(id, 0x84, 0, "", 0, 0);
    // The SO PIN is verified before the card files are created and is still verified when format
    // returns.
    if (const uint16_t s = verify_pin(1, so); s != 0x9000) return s;
    if (const uint16_t s = create_file("cardid", 0x2001, 32, 0xFF, 0x10, 0x00); s != 0x9000)
        return s;
    if (const uint16_t s = create_file("cardcf", 0x2002, 16, 0xFF, 0x11, 0x00); s != 0x9000)
        return s;
    if (const uint16_t s = create_file("cardapps", 0x2003, 16, 0xFF, 0x10, 0x00); s != 0x9000)
        return s;
    write("cardapps", 0, bytes_of(std::string_view("mscp\0\0\0\0", 8)), 1);
    write("cardid", 0, bytes_of(card_id), 0);
    write("cardid", 18, bytes_of(std::string_view("quorvex\0\0\0\0\0", 12)), 1);
    write("cardcf", 0, std::vector<uint8_t>(16, 0), 1);
    if (const uint16_t s = create_dir("mscp", 0x4000, 0xFF, 0x11); s != 0x9000) return s;
    if (const uint16_t s = create_file("cmapfile", 0x4001, 688, 0xFF, 0x11, 0x00); s != 0x9000)
        return s;
    if (const uint16_t s = write("cmapfile", 0, std::vector<uint8_t>(688, 0), 1); s != 0x9000)
        return s;
    return send(command_id::enable_disable_cd, {}, {.p1 = 1}).sw;
}

// Sends the ids as consecutive big-endian 16-bit values, so {3F00, 2000, 4000} gives 6 bytes.
uint16_t host::select_path(std::vector<uint16_t> ids) {
    protocol::byte_builder b;
    for (uint16_t id : ids) b.u16be(id);
    return send(protocol::command_id::select_file_by_path, b.take()).sw;
}

uint16_t host::create_dir(std::string_view name, uint16_t fid, uint8_t a1, uint8_t a2) {
    protocol::byte_builder b;
    b.u8(0).u8(a1).u8(a2);
    put_field(b, name, 16);
    b.u16be(fid);
    return send(protocol::command_id::create_file, b.take()).sw;
}

uint16_t host::create_file(std::string_view name, uint16_t fid, uint16_t size, uint8_t a1,
                           uint8_t a2, uint8_t a3, uint8_t structure) {
    protocol::byte_builder b;
    b.u8(1).u8(structure).u8(a1).u8(a2).u8(a3).u8(0);
    put_field(b, name, 16);
    b.u16be(fid).u8(0).u16be(size);
    return send(protocol::command_id::create_file, b.take()).sw;
}

// The data is the flag, the offset, a one-byte name length, the name, and then the bytes to write.
uint16_t host::write(std::string_view name, uint16_t offset, std::span<const uint8_t> bytes,
                     uint8_t flag) {
    protocol::byte_builder b;
    b.u8(flag)
        .u16be(offset)
        .u8(static_cast<uint8_t>(name.size()))
        .bytes(bytes_of(name))
        .bytes(bytes);
    return send(protocol::command_id::update_binary, b.take()).sw;
}

// count goes out as le, and the name is sent in the same length-prefixed form as in write.
rsp host::read(std::string_view name, uint16_t offset, uint32_t count) {
    protocol::byte_builder b;
    b.u16be(offset).u8(static_cast<uint8_t>(name.size())).bytes(bytes_of(name));
    return send(protocol::command_id::read_binary, b.take(), {.le = static_cast<int32_t>(count)});
}

// Runs the same agreement as open_channel but with the session-key commands, passing key_type into
// finish and into the derivation. keys_ is left unchanged, and only the derived key is returned.
std::optional<std::vector<uint8_t>> host::derive_kek(uint8_t p2, uint32_t key_type) {
    const auto begin = send(protocol::command_id::session_key_kas_begin,
                            protocol::encode_kas_begin({protocol::alg::ec521, 0}));
    if (begin.sw != 0x9000) return std::nullopt;
    const auto token = protocol::decode_kas_begin_answer(begin.data);
    auto eph = protocol::ephemeral_key::generate();
    if (!token || !eph) return std::nullopt;
    auto z = eph->agree(token->block);
    protocol::kas_finish fin;
    fin.scheme = protocol::alg::ec521;
    fin.hash = protocol::alg::sha512;
    fin.key_type = key_type;
    fin.other_info.assign(protocol::kas_other_info_size, 0);
    fin.block = eph->public_block();
    auto data = protocol::encode_kas_finish(fin);
    if (send(protocol::command_id::session_key_kas_finish, *data, {.p2 = p2}).sw != 0x9000)
        return std::nullopt;
    auto kek = protocol::derive_kek(*z, key_type);
    if (!kek) return std::nullopt;
    return *kek;
}

}  // namespace halvesta::token::testing
