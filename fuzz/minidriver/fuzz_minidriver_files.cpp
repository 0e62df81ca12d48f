// Arbitrary bytes into what the minidriver parses: a file or directory name (the name rule,
// lowercasing, certificate file references), a container's "cmapfile" and "contInfo" records
// as read from the card (the view the entry points take, certificate flags, recording and
// clearing keys, written back), and a PRIVATEKEYBLOB brought for import.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "cardfs/container_record.h"
#include "cardfs/minidriver_records.h"
#include "minidriver/capi_keys.h"
#include "minidriver/container_edit.h"
#include "minidriver/file_names.h"

namespace {

using namespace halvesta;
using namespace halvesta::minidriver;

void require(bool ok) {
    if (!ok) std::abort();
}

// Only the first 40 input bytes arrive here; a NUL is appended so c_str() always terminates, and
// length counts up to the first NUL, which is the name the library reads.
void names(std::span<const uint8_t> in) {
    std::string text(in.begin(), in.end());  // may hold NULs: the library sees up to the first
    text.push_back('\0');
    const size_t length = std::strlen(text.c_str());
    const name_verdict file = check_file_name(text.c_str());
    // The file check and the name rule must agree on the same prefix, and an accepted file name is
    // 1 to max_name_length characters long.
    require((file == name_verdict::ok) == follows_name_rule({text.c_str(), length}));
    require(file != name_verdict::ok || (length >= 1 && length <= max_name_length));
    const name_verdict dir = check_dir_name(text.c_str());
    // Directory names get only the upper bound, so an empty one may pass; the call with true below
    // is run for crashes only.
    require(dir != name_verdict::ok || length <= max_name_length);
    check_dir_name(text.c_str(), true);
    std::string lowered = text;
    // Lowercasing in place must neither insert a NUL, which would shorten the name, nor change the
    // file verdict.
    lowercase_in_place(lowered.data());
    require(std::strlen(lowered.c_str()) == length);
    require(check_file_name(lowered.c_str()) == file);
    if (const auto ref = cert_file_of({text.c_str(), length})) {
        require(ref->container < 8);
        require(ref->usage == cert_usage_exchange || ref->usage == cert_usage_signature);
        require(names_cert_file({text.c_str(), length}));
    }
    is_key_dir_name(text.c_str());
}

void records(std::span<const uint8_t> in) {
    constexpr size_t map_size = cardfs::cmap_layout::size;
    constexpr size_t record_size = cardfs::container_layout::size;
    // The input must hold a map record followed by a container record; bytes of those fixed sizes
    // always decode.
    if (in.size() < map_size + record_size) return;
    auto m = cardfs::decode_container_map_record(in.first(map_size));
    auto r = cardfs::decode_container_record(in.subspan(map_size, record_size));
    require(m && r);
    const container_view view = view_of(*m, *r);
    require(view.bits_of(1) == m->exchange_bits && view.bits_of(2) == m->signature_bits);
    require(view.bits_of(0) == 0 && view.bits_of(3) == 0);

    // The selector is also the map record's first byte. Bit 0 picks usage 1 or 2, and bit 1 sets
    // or clears the flag; 0x03 gives usage 2, present.
    const uint8_t sel = in[0];
    const uint32_t usage = 1u + (sel & 1u);
    const bool present = (sel & 2u) != 0;
    const auto before = *r;
    const bool changed = set_cert_flag(*r, usage, present);
    require(r->cert_present(usage) == (present ? 1 : 0));
    require(changed == (before != *r));

    // Key edits go to copies so r stays the reference: when r has magic, its signature certificate
    // must survive recording and clearing.
    auto m2 = *m;
    auto r2 = *r;
    record_key(m2, r2, usage, 2048);
    require(m2.is_valid() && r2.has_magic() && view_of(m2, r2).bits_of(usage) == 2048);
    clear_keys(m2, r2);
    require(view_of(m2, r2).empty() && m2.is_valid());
    require(r2.signature.certificate == r->signature.certificate || !r->has_magic());
    // Whatever the edits, the records still encode to their fixed sizes and decode again.
    const auto raw_m = cardfs::encode_container_map_record(m2);
    const auto raw_r = cardfs::encode_container_record(r2);
    require(cardfs::decode_container_map_record(raw_m).has_value());
    require(cardfs::decode_container_record(raw_r) == r2);
}

void key_blob(std::span<const uint8_t> in) {
    if (in.size() < private_blob_header_size) return;
    const size_t announced = private_key_blob_size(
        std::span<const uint8_t, private_blob_header_size>(in.data(), private_blob_header_size));
    // An announced size is either 0, or above the header and at most the header plus 1152 bytes (9
    // * 2048 / 16).
    require(announced == 0 || (announced > private_blob_header_size &&
                               announced <= private_blob_header_size + 9 * 2048 / 16));
    for (const uint32_t bits : {1024u, 2048u, 512u}) {
        const auto pair = parse_private_key_blob(in, bits);
        if (!pair) continue;
        // Any accepted parse needs a nonzero announced size that the input covers; the public blob
        // is bits/8 + 20 bytes, 276 for 2048.
        require(announced != 0 && in.size() >= announced);
        require(pair->public_key.key_bits == bits && pair->private_key.key_bits == bits);
        const auto pub = rsa_public_key_blob(pair->public_key, calg_rsa_keyx);
        require(pub.size() == bits / 8 + 20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    names(in.first(std::min<size_t>(in.size(), 40)));
    records(in);
    key_blob(in);
    return 0;
}
