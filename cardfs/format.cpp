/*
 * Carries out formatting as one fixed chain of token commands. It reads the formatted block. On a
 * formatted token it authenticates, opens the secure channel and keeps the "cardid" texts. Then it
 * runs "FormatDevice", selects MF, opens a new channel, resets and authenticates the device
 * credential, creates root, installs the PINs and key credentials, verifies the SO PIN, builds the
 * tree, switches CD, runs the caller's step and writes the maker mark. Each helper in the
 * anonymous namespace wraps a single manager call, or a short series of them, and returns a
 * result, so format_token can stop at the first failure. The scope object sm carries the
 * secure-messaging flag through these steps.
 */
#include "cardfs/format.h"

#include <vector>

#include "cardfs/file_io.h"
#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "device/device_api.h"
#include "protocol/format_device.h"
#include "protocol/getdata.h"
#include "vexaapi/configuremgr.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/proofs.h"
#include "vexaapi/results.h"
#include "vexaapi/secure_channel.h"

namespace halvesta::cardfs {

using device::device_base;
namespace vx = vexaapi;

namespace {

constexpr std::string_view mf_name = "MF";
// Passed as the last install byte of the SO PIN; user_pin_state_bit plays the same role for the
// user PIN.
constexpr uint8_t so_pin_state_bit = 0x10;
constexpr uint8_t user_pin_state_bit = 0x01;
// Key credentials 3 through 10 inclusive, eight in all.
constexpr uint8_t first_key_credential = 3;
constexpr uint8_t last_key_credential = 10;

std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
    // A view of the string's own bytes, with no copy, valid only while the string lives.
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool pin_length_ok(std::string_view pin) noexcept {
    // Both bounds are inclusive: 8 and 32 characters pass, while 7 and 33 fail.
    return pin.size() >= min_pin_length && pin.size() <= max_pin_length;
}

// A non-empty text in the given "cardid" field replaces `text`; failures change nothing.
void keep_card_id_field(device_base& device, size_t offset, size_t size, std::string& text) {
    std::vector<uint8_t> raw;
    // Read before "FormatDevice" erases the old tree. A failed read or an empty field keeps the
    // default text (the id taken from card_id_source, or maker_text).
    if (read_range(device, card_id_file.name, offset, size, raw) != 0) return;
    if (std::string found = field_text(raw); !found.empty()) text = std::move(found);
}

uint32_t format_device(device_base& device, const format_params& p, std::string_view card_id) {
    vx::format_request r;
    // The fourth text sent is the card identifier.
    r.texts = {p.texts[0], p.texts[1], p.texts[2], card_id};
    r.parameter = format_capacity;
    r.option = p.option;
    r.mf_name = mf_name;
    for (size_t i = 0; i < r.credentials.size(); ++i) {
        r.credentials[i].type = protocol::device_key_type;
        const auto key = bytes_of(protocol::default_device_key);
        std::copy(key.begin(), key.end(), r.credentials[i].value.begin());
        // Every credential gets the default device key, and its length field is filled from the
        // try count in device_key_tries at the same index.
        r.credentials[i].length = protocol::device_key_tries[i];
    }
    return vx::vexaapi_devmgr(device).format_device(r);
}

uint32_t install_pin(device_base& device, uint8_t id, uint8_t tries, std::string_view pin,
                     uint8_t byte_a, uint8_t byte_b) {
    // Every PIN is installed with the fixed bytes 0xFF, 0xFF; only the two caller bytes differ
    // between the SO and user PINs.
    return vx::vexaapi_pinmgr(device).install_pin({id, vx::credential_type_pin,
                                                   vx::credential_kind_pin, tries, bytes_of(pin),
                                                   0xFF, 0xFF, byte_a, byte_b, 0});
}

void install_key_credentials(device_base& device) {
    const std::array<uint8_t, vx::credential_value_size> zero{};
    // Results are ignored, so a credential that fails to install does not stop the formatting.
    for (uint8_t id = first_key_credential; id <= last_key_credential; ++id)
        vx::vexaapi_pinmgr(device).install_pin(
            {id, vx::credential_type_key, vx::credential_kind_key, 0, zero, 0xFF, 0xFF, 0, 0, 0});
}

uint32_t create_fixed_file(device_base& device, const tree_entry& f) {
    vx::create_file_request r;
    r.structure = vx::structure_binary;
    // Unlike create_named_file, the identifier and all three access bytes come from the tree
    // entry.
    r.fid = f.id;
    r.size = f.size;
    r.name = f.name;
    r.access1 = f.access1;
    r.access2 = f.access2;
    r.access3 = f.access3;
    return vx::vexaapi_filemgr(device).create_file(r);
}

uint32_t create_dir(device_base& device, const tree_entry& d) {
    return vx::vexaapi_filemgr(device).create_dir(d.name, d.id, d.access1, d.access2);
}

uint32_t write_at(device_base& device, const tree_entry& f, uint16_t offset,
                  std::span<const uint8_t> bytes, uint8_t flag) {
    // Sent as one "UpdateBinary", without the splitting that write_range does.
    return vx::vexaapi_filemgr(device).write(f.name, offset, bytes, flag);
}

// Steps after the PINs: the minidriver files of "root" ("cardid" with the identifier but no
// maker mark yet), then "mscp" and an empty "cmapfile" (written in one "UpdateBinary"). Every
// failure ends the formatting: a token whose tree is incomplete must not be reported as formatted.
uint32_t build_tree(device_base& device, std::string_view card_id) {
    for (const tree_entry* f : {&card_id_file, &cache_file, &apps_file})
        if (const uint32_t rc = create_fixed_file(device, *f); rc != 0) return rc;
    if (const uint32_t rc = write_at(device, apps_file, 0, apps_name(), 1); rc != 0) return rc;
    // card_id was already cut to id_size in format_token; the field is padded to that size.
    const auto id_field = padded_field<card_id_layout::id_size>(card_id);
    if (const uint32_t rc = write_at(device, card_id_file, card_id_layout::id, id_field, 0);
        rc != 0)
        return rc;
    const std::array<uint8_t, cache_layout::size> zero_cache{};
    if (const uint32_t rc = write_at(device, cache_file, 0, zero_cache, 1); rc != 0) return rc;
    if (const uint32_t rc = create_dir(device, key_dir); rc != 0) return rc;
    if (const uint32_t rc = create_fixed_file(device, cmap_file); rc != 0) return rc;
    // The map is zeroed over the full size of "cmapfile" in one write, so no container is in use
    // afterwards.
    const std::vector<uint8_t> zero_map(cmap_file.size, 0);
    return write_at(device, cmap_file, 0, zero_map, 1);
}

// The last step: the maker mark in "cardid" says that formatting finished. A card that was
// pulled before it holds the formatted flag without the mark, which the libraries recognise as
// one of ours that is not initialised. "mscp" is current again afterwards.
uint32_t write_maker_mark(device_base& device, std::string_view maker) {
    if (const uint32_t rc = select_root(device); rc != 0) return rc;
    const auto maker_field = padded_field<card_id_layout::maker_size>(maker);
    const uint32_t rc = write_at(device, card_id_file, card_id_layout::maker, maker_field, 1);
    // When the write succeeded, the selection's result is returned. Otherwise the write's failure
    // wins and a selection failure is dropped; the key directory is selected in both cases.
    if (const uint32_t selected = select_key_dir(device); rc == 0) return selected;
    return rc;
}

uint32_t switch_cd(uint8_t cd_option, device_base& device) {
    // cd_option_enable (0) sends enable_cd(1), and cd_option_disable (1) sends enable_cd(0).
    if (cd_option == cd_option_enable) return vx::vexaapi_configuremgr(device).enable_cd(1);
    if (cd_option == cd_option_disable) return vx::vexaapi_configuremgr(device).enable_cd(0);
    // Any other value, such as the default 0xFF, sends nothing and returns 0.
    return 0;
}

}  // namespace

uint32_t format_token(device_base& device, const format_params& p, format_step then) {
    // Checked before anything is sent to the token.
    if (!pin_length_ok(p.so_pin) || !pin_length_ok(p.user_pin)) return vx::result_failed;
    std::string card_id(p.card_id_source.substr(0, card_id_layout::id_size));
    std::string maker(maker_text);

    protocol::formatted_block formatted;
    // The formatted block is read before any authentication or channel.
    if (const uint32_t rc = vx::vexaapi_filemgr(device).get_block(formatted); rc != 0) return rc;
    // sm starts from the current secure-messaging flag.
    device::secure_messaging_scope sm(device::vexaapi_secure_messaging() != 0);
    if (formatted.formatted) {
        // On a formatted token, a failed authentication or channel returns before "FormatDevice"
        // runs.
        if (const uint32_t rc = vx::authenticate_device(device, 1); rc != 0) return rc;
        if (const uint32_t rc = vx::open_secure_channel(device); rc != 0) return rc;
        sm.set(true);
        // The result of select_root is ignored; if it fails, the reads below fail too and keep the
        // defaults.
        select_root(device);
        keep_card_id_field(device, card_id_layout::id, card_id_layout::id_size, card_id);
        keep_card_id_field(device, card_id_layout::maker, card_id_layout::maker_size, maker);
    }

    const uint32_t formatted_rc = format_device(device, p, card_id);
    // The flag goes off right after "FormatDevice", before its result is checked.
    sm.set(false);
    if (formatted_rc != 0) return formatted_rc;
    vx::vexaapi_file_info mf;
    // MF is selected by identifier before the new channel is opened.
    if (const uint32_t rc = vx::vexaapi_filemgr(device).select_by_id(mf_id, mf); rc != 0) return rc;
    // The flag follows whether the channel opened. A failed channel is not returned, and the later
    // steps run without secure messaging.
    sm.set(vx::open_secure_channel(device) == 0);
    if (const uint32_t rc = vx::reset_device_credential(device); rc != 0) return rc;
    if (const uint32_t rc = vx::authenticate_device(device, 1); rc != 0) return rc;
    if (const uint32_t rc = create_dir(device, root_dir); rc != 0) return rc;
    if (const uint32_t rc =
            install_pin(device, vx::pin_id_so, p.so_tries, p.so_pin, 0, so_pin_state_bit);
        rc != 0)
        return rc;
    if (const uint32_t rc =
            install_pin(device, vx::pin_id_user, p.user_tries, p.user_pin, 1, user_pin_state_bit);
        rc != 0)
        return rc;
    // Runs after both PINs are installed.
    install_key_credentials(device);
    uint32_t tries = 0;
    // The SO PIN is verified before the tree is built, and stays verified when format_token
    // returns. The remaining-tries output is not used here.
    if (const uint32_t rc = vx::verify_pin_text(device, vx::pin_id_so, bytes_of(p.so_pin), tries);
        rc != 0)
        return rc;
    if (const uint32_t rc = build_tree(device, card_id); rc != 0) return rc;
    if (const uint32_t rc = switch_cd(p.cd_option, device); rc != 0) return rc;
    // A failure in the caller's step returns before the maker mark is written.
    if (then != nullptr) {
        if (const uint32_t rc = then(device); rc != 0) return rc;
    }
    // `maker` is either maker_text or the text kept from the token before formatting.
    return write_maker_mark(device, maker);
}

}  // namespace halvesta::cardfs
