/*
 * Implements secure messaging on both sides. The host wraps commands with wrap_command and reads
 * answers through read_answer and unwrap_answer; the card reverses this with unwrap_command and
 * wrap_answer. Each sender pads with pad16, enciphers under keys.enc and appends an AES-CMAC under
 * keys.mac. Each receiver checks the MAC before the length, decryption or padding. Padded
 * plaintext buffers are wiped as soon as they have been enciphered or unpadded.
 */
#include "protocol/sm.h"

#include "crypto/secure.h"
#include "protocol/bytes.h"
#include "protocol/commands.h"
#include "protocol/crypto.h"

namespace halvesta::protocol {

namespace {

// Protected commands always carry data, so the case keeps only whether Le is present.
std::optional<apdu_case> protected_case(apdu_case k) {
    // Every listed case maps to auto3 or auto4. Case 1 gains data because a MAC field is always
    // added, so only the presence of Le decides.
    switch (k) {
        case apdu_case::case1:
        case apdu_case::case3:
        case apdu_case::ext3:
        case apdu_case::auto3: return apdu_case::auto3;
        case apdu_case::case2:
        case apdu_case::case4:
        case apdu_case::ext2:
        case apdu_case::ext4:
        case apdu_case::auto2:
        case apdu_case::auto4: return apdu_case::auto4;
    }
    // Reached only for a value outside the listed enumerators; wrap_command turns it into
    // invalid_argument.
    return std::nullopt;
}

// Header, Lc field (1 byte short, 3 bytes extended) and ciphertext: what the command MAC covers.
std::vector<uint8_t> command_mac_input(const command_apdu& a, std::span<const uint8_t> ciphertext) {
    // Lc counts the MAC field even though the MAC is not yet computed, e.g. 32 bytes of ciphertext
    // give Lc 48 (0x30).
    const size_t lc = ciphertext.size() + sm_mac_size;
    byte_builder b;
    b.u8(a.cla).u8(a.ins).u8(a.p1).u8(a.p2);
    // The extended form writes a zero byte and then Lc big-endian, matching the 3-byte Lc of the
    // encoded command.
    if (a.extended)
        b.u8(0).u16be(static_cast<uint16_t>(lc));
    else
        b.u8(static_cast<uint8_t>(lc));
    b.bytes(ciphertext);
    return b.take();
}

}  // namespace

result<command> wrap_command(const command& plain, const channel_keys& keys) {
    auto k = protected_case(plain.kase);
    if (!k) return error::invalid_argument;
    command out{*k, plain.cla, plain.ins, plain.p1, plain.p2, {}, plain.le};
    // Empty data stays empty, so the wrapped data is just the 16-byte MAC field (Lc 16).
    if (!plain.data.empty()) {
        auto padded = pad16(plain.data);
        auto ct = aes256_cbc_encrypt(keys.enc, padded);
        crypto::wipe(padded);
        if (!ct) return ct.err();
        out.data = std::move(ct.value());
    }
    const size_t ct_len = out.data.size();
    out.data.resize(ct_len + sm_mac_size, 0);  // MAC field, filled below

    // The encoding is checked with the MAC field already in place, so the size check sees the
    // final length.
    auto a = to_command_apdu(out);
    if (!a) return error::invalid_argument;
    const size_t n = encoded_size(*a);
    if (n == 0 || n > sm_scratch_size) return error::invalid_argument;

    // first(ct_len) keeps the zeroed MAC field out of the MAC input.
    auto mac = aes_cmac(keys.mac, command_mac_input(*a, std::span(out.data).first(ct_len)));
    if (!mac) return mac.err();
    std::copy(mac->begin(), mac->end(), out.data.begin() + static_cast<std::ptrdiff_t>(ct_len));
    return out;
}

result<response_apdu> unwrap_answer(std::span<const uint8_t> raw, const channel_keys& keys) {
    if (raw.size() < 2) return error::too_short;
    const size_t dlen = raw.size() - 2;
    // The status word is the last two bytes, big-endian: 90 00 gives 0x9000.
    const auto sw = static_cast<uint16_t>((raw[dlen] << 8) | raw[dlen + 1]);
    if (dlen == 0) return response_apdu{{}, sw};
    if (dlen < sm_mac_size) return error::too_short;
    const auto d = raw.first(dlen);
    const auto ct = d.first(dlen - sm_mac_size);
    // The MAC is checked before the length and the padding, so a wrong key or a changed answer
    // reports bad_mac rather than a padding or length error.
    auto mac = aes_cmac(keys.mac, ct);
    if (!mac) return mac.err();
    if (!equal_ct(*mac, d.last(sm_mac_size))) return error::bad_mac;
    if (ct.size() % 16 != 0) return error::bad_length;
    auto pt = aes256_cbc_decrypt(keys.enc, ct);
    if (!pt) return pt.err();
    auto data = unpad16(*pt, unpad_rule::answer);
    crypto::wipe(*pt);
    if (!data) return data.err();
    return response_apdu{std::move(data.value()), sw};
}

response_apdu read_answer(std::span<const uint8_t> raw, bool was_protected,
                          const channel_keys& keys) {
    if (raw.size() < 2) return {{}, sw_bad_answer};
    // An unprotected answer is only split; a failing split_response also maps to sw_bad_answer.
    if (!was_protected) return split_response(raw).value_or(response_apdu{{}, sw_bad_answer});
    auto a = unwrap_answer(raw, keys);
    if (!a) return {{}, sw_bad_answer};
    return std::move(a.value());
}

result<command_apdu> unwrap_command(std::span<const uint8_t> raw, const channel_keys& keys) {
    auto a = parse_command_apdu(raw);
    if (!a) return error::bad_format;
    return unwrap_command(*a, keys);
}

result<command_apdu> unwrap_command(const command_apdu& received, const channel_keys& keys) {
    if ((received.cla & cla_sm_bit) == 0) return error::bad_format;
    const size_t n = received.data.size();
    if (n < sm_mac_size) return error::too_short;
    const auto data = std::span<const uint8_t>(received.data);
    const auto ct = data.first(n - sm_mac_size);
    // The MAC is recomputed over the received header and Lc form, so a changed header byte or an
    // Lc in the other form fails as bad_mac.
    auto mac = aes_cmac(keys.mac, command_mac_input(received, ct));
    if (!mac) return mac.err();
    if (!equal_ct(*mac, data.last(sm_mac_size))) return error::bad_mac;
    if (ct.size() % 16 != 0) return error::bad_length;

    command_apdu plain{received.cla, received.ins, received.p1,      received.p2,
                       {},           received.ne,  received.extended};
    if (ct.empty()) return plain;  // a command without data carries only the MAC
    auto pt = aes256_cbc_decrypt(keys.enc, ct);
    if (!pt) return pt.err();
    // The card uses the strict rule here and the host the answer rule in unwrap_answer; what each
    // rule accepts is decided inside unpad16.
    auto unpadded = unpad16(*pt, unpad_rule::strict);
    crypto::wipe(*pt);
    if (!unpadded) return unpadded.err();
    plain.data = std::move(unpadded.value());
    return plain;
}

result<std::vector<uint8_t>> wrap_answer(std::span<const uint8_t> data, uint16_t sw,
                                         const channel_keys& keys) {
    if (data.empty()) return join_response({}, sw);
    auto padded = pad16(data);
    auto ct = aes256_cbc_encrypt(keys.enc, padded);
    crypto::wipe(padded);
    if (!ct) return ct.err();
    // The answer MAC covers the ciphertext alone, unlike the command MAC, which also covers header
    // and Lc.
    auto mac = aes_cmac(keys.mac, *ct);
    if (!mac) return mac.err();
    std::vector<uint8_t> out = std::move(ct.value());
    out.insert(out.end(), mac->begin(), mac->end());
    return join_response(out, sw);
}

}  // namespace halvesta::protocol
