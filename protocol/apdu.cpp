/*
 * Converts between the host's command objects, the explicit ISO command form and raw bytes, and
 * splits or joins answers. Host encoding runs to_command_apdu (resolving automatic cases and
 * checking Lc/Le), then encoded_size, then write_command_apdu into a byte_writer; the card runs
 * parse_command_apdu on received bytes. encoded_size is the shared gate: each writer refuses a
 * command it rates 0, so the narrowing casts in the writer only ever turn 256 and 65536 into 00
 * and 00 00.
 */
#include "protocol/apdu.h"

namespace halvesta::protocol {

std::optional<command_apdu> parse_command_apdu(std::span<const uint8_t> raw) {
    byte_reader r(raw);
    command_apdu c;
    c.cla = r.get_u8();
    c.ins = r.get_u8();
    c.p1 = r.get_u8();
    c.p2 = r.get_u8();
    // Fewer than 4 bytes: each get_u8 past the end returned 0 and latched the failure, so one
    // check covers all four.
    if (!r.ok()) return std::nullopt;
    const size_t body = r.remaining();
    if (body == 0) return c;  // case 1
    // A single body byte is Le; otherwise a non-zero first byte is a short Lc and a zero first
    // byte starts the extended form.
    const uint8_t b0 = r.get_u8();
    if (body == 1) {  // case 2 short
        c.ne = b0 == 0 ? 256u : b0;
        return c;
    }
    if (b0 != 0) {  // case 3 or 4 short
        auto data = r.get_bytes(b0);
        if (!r.ok()) return std::nullopt;
        c.data.assign(data.begin(), data.end());
        if (r.remaining() == 0) return c;
        const uint8_t le = r.get_u8();
        // done() rejects any byte after the single Le, so a short case 4 is exactly 4 + 1 + Lc + 1
        // bytes.
        if (!r.done()) return std::nullopt;
        c.ne = le == 0 ? 256u : le;
        return c;
    }
    c.extended = true;
    // With only one byte left this read fails, so a 6-byte command whose body starts with 00 is
    // rejected.
    const uint16_t n = r.get_u16be();
    if (!r.ok()) return std::nullopt;
    // Three body bytes 00 nn nn with nothing after carry Le only, e.g. 00 00 00 expects 65536
    // bytes.
    if (r.remaining() == 0) {  // case 2 extended
        c.ne = n == 0 ? 65536u : n;
        return c;
    }
    if (n == 0) return std::nullopt;  // extended Lc is never 0
    auto data = r.get_bytes(n);
    if (!r.ok()) return std::nullopt;
    c.data.assign(data.begin(), data.end());
    if (r.remaining() == 0) return c;  // case 3 extended
    // Extended Le after data is two bytes without its own leading 00; a lone trailing byte makes
    // this read fail.
    const uint16_t le = r.get_u16be();
    if (!r.done()) return std::nullopt;
    c.ne = le == 0 ? 65536u : le;
    return c;
}

size_t encoded_size(const command_apdu& c) noexcept {
    const size_t lc = c.data.size();
    if (!c.extended) {
        if (lc > max_short_lc || c.ne > max_short_ne) return 0;
        // Header, then Lc and data when present, then one Le byte, e.g. 3 data bytes with ne 256
        // gives 4 + 4 + 1 = 9.
        return 4 + (lc ? 1 + lc : 0) + (c.ne ? 1 : 0);
    }
    if (lc > max_extended_lc || c.ne > max_extended_ne) return 0;
    if (lc == 0 && c.ne == 0) return 0;  // no extended form of case 1
    // Le only: header, 00 and a two-byte Le.
    if (lc == 0) return 7;
    // Header plus 00 and a two-byte Lc is 7, e.g. 300 data bytes and no Le gives 307, and 309 with
    // Le.
    return 7 + lc + (c.ne ? 2 : 0);
}

bool write_command_apdu(const command_apdu& c, byte_writer& out) noexcept {
    // The size check first guarantees lc and ne fit the chosen form, so the casts below cannot
    // truncate any other value.
    if (encoded_size(c) == 0) return false;
    out.put_u8(c.cla);
    out.put_u8(c.ins);
    out.put_u8(c.p1);
    out.put_u8(c.p2);
    const size_t lc = c.data.size();
    if (!c.extended) {
        if (lc) {
            out.put_u8(static_cast<uint8_t>(lc));
            out.put_bytes(c.data);
        }
        if (c.ne) out.put_u8(static_cast<uint8_t>(c.ne));  // 256 -> 00
        return out.ok();
    }
    // The leading 00 marks the extended form and is written once, also before a lone Le.
    out.put_u8(0);
    if (lc) {
        out.put_u16be(static_cast<uint16_t>(lc));
        out.put_bytes(c.data);
    }
    if (c.ne) out.put_u16be(static_cast<uint16_t>(c.ne));  // 65536 -> 00 00
    return out.ok();
}

std::optional<std::vector<uint8_t>> encode_command_apdu(const command_apdu& c) {
    const size_t n = encoded_size(c);
    if (n == 0) return std::nullopt;
    std::vector<uint8_t> buf(n);
    byte_writer w(buf);
    // The buffer holds exactly n bytes, so a write that fails or stops short leaves a size
    // mismatch and is refused.
    if (!write_command_apdu(c, w) || w.size() != n) return std::nullopt;
    return buf;
}

apdu_case resolve_case(apdu_case k, size_t lc, int32_t le) noexcept {
    const auto v = static_cast<uint32_t>(k);
    // Only the automatic cases 34..36 are rewritten: the low nibble gives 2..4 and adding 16 gives
    // 18..20, e.g. auto4 with 300 data bytes becomes 0x24 & 0x0F = 4, then 20 (ext4).
    if (v < 34 || v > 36) return k;
    const uint32_t base = v & 0x0F;
    // Le 256 also selects extended even though short Le 00 could carry it; Le 0 and a negative Le
    // never do.
    const bool ext = le >= 256 || lc >= 256;
    return static_cast<apdu_case>(ext ? base + 16 : base);
}

std::optional<command_apdu> to_command_apdu(const command& c) {
    const size_t lc = c.data.size();
    const apdu_case k = resolve_case(c.kase, lc, c.le);
    const bool ext = k == apdu_case::ext2 || k == apdu_case::ext3 || k == apdu_case::ext4;
    if (c.le < 0) return std::nullopt;
    const auto le = static_cast<uint32_t>(c.le);
    // Case 1 skips the limit check; its switch arm demands no data and Le 0 instead.
    if (k != apdu_case::case1) {
        if (!ext && (le > max_short_ne || lc > max_short_lc)) return std::nullopt;
        if (ext && (le > max_extended_ne || lc > max_extended_lc)) return std::nullopt;
    }
    command_apdu a{c.cla, c.ins, c.p1, c.p2, {}, 0, ext};
    switch (k) {
        case apdu_case::case1:
            if (lc != 0 || le != 0) return std::nullopt;
            break;
        case apdu_case::case2:
        case apdu_case::ext2:
            if (lc != 0) return std::nullopt;
            // Le 0 means the answer length is not known, so ne takes the form's maximum, which the
            // writer emits as 00 or 00 00.
            a.ne = le ? le : (ext ? max_extended_ne : max_short_ne);
            break;
        case apdu_case::case3:
        case apdu_case::ext3:
            if (lc == 0 || le != 0) return std::nullopt;
            a.data = c.data;
            break;
        case apdu_case::case4:
        case apdu_case::ext4:
            if (lc == 0) return std::nullopt;
            a.data = c.data;
            a.ne = le ? le : (ext ? max_extended_ne : max_short_ne);
            break;
        // Any other value, including a number outside the enum, is refused.
        default: return std::nullopt;
    }
    return a;
}

int32_t encoded_length(const command& c) {
    auto a = to_command_apdu(c);
    // Same validation as encode_command, so the length reported here matches what it writes.
    if (!a) return encode_invalid;
    const size_t n = encoded_size(*a);
    if (n == 0) return encode_failed;
    return static_cast<int32_t>(n);
}

int32_t encode_command(const command& c, std::span<uint8_t> out) {
    auto a = to_command_apdu(c);
    if (!a) return encode_invalid;
    const size_t n = encoded_size(*a);
    if (n == 0) return encode_failed;
    // Checked before writing, so a too small buffer is left untouched.
    if (out.size() < n) return encode_buffer_too_small;
    byte_writer w(out);
    if (!write_command_apdu(*a, w) || w.size() != n) return encode_failed;
    return static_cast<int32_t>(n);
}

std::optional<std::vector<uint8_t>> encode_command(const command& c) {
    auto a = to_command_apdu(c);
    if (!a) return std::nullopt;
    return encode_command_apdu(*a);
}

std::optional<response_apdu> split_response(std::span<const uint8_t> raw) {
    if (raw.size() < 2) return std::nullopt;
    const size_t n = raw.size() - 2;
    response_apdu r;
    r.data.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
    // The last two bytes are the status word, high byte first; a 2-byte answer gives empty data.
    r.sw = static_cast<uint16_t>((raw[n] << 8) | raw[n + 1]);
    return r;
}

std::vector<uint8_t> join_response(std::span<const uint8_t> data, uint16_t sw) {
    std::vector<uint8_t> out(data.begin(), data.end());
    out.push_back(static_cast<uint8_t>(sw >> 8));
    out.push_back(static_cast<uint8_t>(sw));
    return out;
}

}  // namespace halvesta::protocol
