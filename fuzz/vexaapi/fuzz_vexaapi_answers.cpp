// Arbitrary answers to every command of the host command layer through a device that plays
// them: answer parsing, secure-messaging unwrapping and the multi-step procedures must never
// crash or read past a buffer.
//
// Input: byte 0 picks the operation, byte 1 the mode (bit 0: secure-messaging flag on; bit 1:
// answers are turned into valid protected answers so the parsers behind the unwrap are
// reached), then answers as 2-byte big-endian lengths followed by that many bytes. When the
// input runs out the device answers 90 00.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_api.h"
#include "device/device_base.h"
#include "protocol/bytes.h"
#include "protocol/sm.h"
#include "vexaapi/configuremgr.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/key_procedures.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/secure_channel.h"
#include "vexaapi/sessionkeymgr.h"

namespace {

using namespace halvesta;
using namespace halvesta::vexaapi;

// Plays the fuzz input back as device answers, one length-prefixed answer per exchange. In order,
// it consumes one shared reader across every command of a run.
class playing_device final : public device::device_base {
public:
    playing_device(std::span<const uint8_t> answers, bool make_valid)
        : in_(answers), make_valid_(make_valid) {
        // Fixed channel keys, so a given input always drives the same wrapping and unwrapping.
        std::array<uint8_t, 32> enc{}, mac{};
        enc.fill(0x11);
        mac.fill(0x22);
        set_channel_keys(enc, mac);
    }

    // With fewer than 2 input bytes left, the answer is 90 00. Otherwise it reads a big-endian
    // length and takes at most what remains: a length of 0x0005 with 3 bytes left gives a 3-byte
    // answer, and a length of 0 gives an empty one.
    uint32_t exchange(std::span<const uint8_t> command, uint8_t* answer, size_t* length) override {
        std::vector<uint8_t> raw{0x90, 0x00};
        if (in_.remaining() >= 2) {
            const uint16_t n = in_.get_u16be();
            const auto bytes = in_.get_bytes(std::min<size_t>(n, in_.remaining()));
            raw.assign(bytes.begin(), bytes.end());
        }
        // Wraps only when mode bit 1 is set, the command's first byte has bit 0x04, and the answer
        // has at least 2 bytes. The last two bytes become the status word: 01 02 90 00 wraps body
        // 01 02 with 0x9000. If wrapping fails, the body goes on without those two bytes.
        if (make_valid_ && !command.empty() && (command[0] & 0x04) != 0 && raw.size() >= 2) {
            protocol::channel_keys keys;
            std::copy_n(encryption_key(), 32, keys.enc.begin());
            std::copy_n(mac_key(), 32, keys.mac.begin());
            const uint16_t sw = static_cast<uint16_t>(raw[raw.size() - 2] << 8 | raw.back());
            raw.resize(raw.size() - 2);
            auto wrapped = protocol::wrap_answer(raw, sw, keys);
            if (wrapped) raw = std::move(wrapped.value());
        }
        // A lone EE byte reaches the callers' transport-failure paths. An answer longer than the
        // caller's buffer returns 2 before anything is copied.
        if (raw.size() == 1 && raw[0] == 0xEE) return 1;  // a transport failure
        if (raw.size() > *length) return 2;
        std::copy(raw.begin(), raw.end(), answer);
        *length = raw.size();
        return 0;
    }

private:
    protocol::byte_reader in_;
    bool make_valid_;
};

// Every case shares one 2048-byte output buffer and the same 1234 text. Each call's result is
// ignored; only crashes and overreads matter.
void run(uint8_t op, playing_device& d) {
    std::array<uint8_t, 2048> out{};
    size_t length = 0;
    uint32_t u32 = 0;
    uint8_t b4 = 0, b5 = 0;
    vexaapi_file_info info;
    vexaapi_pin_info pin;
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, key_block_bytes> block{};
    const std::array<uint8_t, 4> text{'1', '2', '3', '4'};
    // The op byte is reduced modulo 25: op 200 gives 0 (health status), and op 24 or 49 falls to
    // the default CD-sector read.
    switch (op % 25) {
        case 0: vexaapi_devmgr(d).get_health_status(std::span(out).first<8>()); break;
        case 1: vexaapi_pinmgr(d).get_challenge(0, std::span(out).first(16)); break;
        case 2: vexaapi_devmgr(d).secure_message_kas_begin(0x40001011, 0, head, block); break;
        case 3: vexaapi_pinmgr(d).get_pin_info(2, pin); break;
        case 4: {
            std::array<uint32_t, 10> ids{};
            std::array<uint8_t, 10> counters{};
            uint32_t count = 10;
            vexaapi_pinmgr(d).list_pin_info(0x82, count, ids, counters);
            break;
        }
        case 5: vexaapi_filemgr(d).select_by_id(0x3F00, info); break;
        case 6:
            vexaapi_filemgr(d).select_by_path(std::array<uint8_t, 4>{0x3F, 0, 0x20, 0}, info);
            break;
        case 7: vexaapi_filemgr(d).read("cardid", 0, 64, std::span(out).first(64), length); break;
        case 8: vexaapi_filemgr(d).get_data(0x0108, std::span(out).first(100), length); break;
        case 9:
            vexaapi_keypairmgr(d).export_public_key(0x21, u32, b4, b5, std::span(out).first(264),
                                                    length);
            break;
        case 10:
            vexaapi_keypairmgr(d).sign(0x31, 0x40000013, text, u32, std::span(out).first(256),
                                       length);
            break;
        case 11:
            vexaapi_keypairmgr(d).asym_crypt(0x31, text, u32, std::span(out).first(128), length);
            break;
        case 12:
            vexaapi_sessionkeymgr(d).sym_decrypt_update(text, std::span(out).first(32), length);
            break;
        case 13: vexaapi_sessionkeymgr(d).session_key_kas(0x40001011, 0, head, block); break;
        case 14: open_secure_channel(d); break;
        case 15: verify_pin_text(d, 2, text, u32); break;
        case 16: change_pin_text(d, 2, text, text, u32); break;
        case 17: unblock_with_code(d, text, text, u32); break;
        case 18: set_user_pin(d, text); break;
        case 19: read_public_key(d, 0x21, u32, std::span(out).first(264), length); break;
        case 20: derive_wrap_key(d, 1, 0x40002021, std::span(out).first(32), length); break;
        case 21: import_wrapped_session_key(d, 1, 2, 0x40002121, std::array<uint8_t, 24>{}); break;
        // Splits the buffer into its first 1500 bytes for input and the remaining 548 for output,
        // so the spans never overlap and together fill 2048.
        case 22:
            sym_run(d, 2, 1, {}, false, std::span(out).first(1500),
                    std::span(out).subspan(1500, 548), length);
            break;
        case 23: authenticate_device(d, 3); break;
        default: {
            // Room for three 2048-byte sectors, 6144 bytes.
            std::vector<uint8_t> sectors(3 * 2048);
            vexaapi_configuremgr(d).read_cd_sectors(7, sectors);
            break;
        }
    }
}

}  // namespace

// Inputs under 2 bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Declared before the device and the run, so the secure-messaging flag from bit 0 of byte 1
    // holds for the whole run.
    const device::secure_messaging_scope sm((data[1] & 1) != 0);
    playing_device d(std::span(data + 2, size - 2), (data[1] & 2) != 0);
    run(data[0], d);
    return 0;
}
