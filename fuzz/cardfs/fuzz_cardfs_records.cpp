// Arbitrary bytes into every record decoder of the on-token layout: the whole input and its
// prefix of each record's length. A record that decodes must encode to the same bytes, and
// every length-bounded view it offers must stay inside its field.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "cardfs/container_record.h"
#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "cardfs/object_records.h"

namespace {

using namespace halvesta::cardfs;

// std::abort, unlike assert, is not compiled out by NDEBUG, so every failed check is a crash the
// fuzzer records.
void require(bool ok) {
    if (!ok) std::abort();
}

template <class Decode, class Encode, class Check>
void exercise(std::span<const uint8_t> in, size_t size, Decode decode, Encode encode, Check check) {
    // Each decoder sees the whole input and its prefix cut at the record length, and only a part
    // of exactly that length may decode. With a 10-byte input and a 4-byte record, only the prefix
    // must decode; with a 3-byte input, neither part may.
    for (auto part : {in, in.first(std::min(in.size(), size))}) {
        const auto r = decode(part);
        require(r.has_value() == (part.size() == size));
        if (!r) continue;
        const auto out = encode(*r);
        // Decoding then encoding must give back exactly the bytes read, so no byte of a record may
        // be lost or altered.
        require(std::equal(out.begin(), out.end(), part.begin(), part.end()));
        check(*r);
    }
}

template <size_t Bits>
void check_map(const allocation_map<Bits>& m) {
    // count, highest_set and lowest_clear must agree: a set bit is reported exactly when count is
    // above zero, a clear bit exactly when count is below Bits, and each reported position holds
    // the value claimed.
    const size_t n = m.count();
    require(n <= Bits);
    const auto high = m.highest_set();
    const auto low = m.lowest_clear();
    require(high.has_value() == (n > 0) && (!high || m.test(*high)));
    require(low.has_value() == (n < Bits) && (!low || !m.test(*low)));
}

void check_container(const container_record& r) {
    require(r.signature_key_id().size() <= container_layout::id_size);
    require(r.exchange_key_id().size() <= container_layout::id_size);
    // Both key halves are checked, each for its public key, private key and certificate labels.
    for (const auto* h : {&r.signature, &r.exchange}) {
        require(label_of(h->public_key).size() <= container_layout::label_size);
        require(label_of(h->private_key).size() <= container_layout::label_size);
        require(label_of(h->certificate).size() <= container_layout::label_size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    exercise(in, container_layout::size, decode_container_record, encode_container_record,
             check_container);
    exercise(in, cmap_layout::size, decode_container_map_record, encode_container_map_record,
             [](const container_map_record& r) {
                 // The limit halves name_size, counting the name in two-byte units.
                 require(r.name_units().size() <= cmap_layout::name_size / 2);
             });
    exercise(in, cmap_layout::file_size, decode_container_map, encode_container_map,
             [](const container_map&) {});
    exercise(in, secret_layout::header_size, decode_secret_key_header, encode_secret_key_header,
             [](const secret_key_header& h) { check_map(h.map); });
    exercise(in, secret_layout::record_size, decode_secret_key_record, encode_secret_key_record,
             [](const secret_key_record& r) {
                 require(r.label_bytes().size() <= secret_layout::label_size);
                 require(r.id_bytes().size() <= secret_layout::id_size);
                 require(r.value_bytes().size() <= secret_layout::value_size);
             });
    exercise(in, data_layout::header_size, decode_data_object_header, encode_data_object_header,
             [](const data_object_header& h) { check_map(h.map); });
    exercise(in, data_layout::record_size, decode_data_object_record, encode_data_object_record,
             [](const data_object_record& r) {
                 require(r.label_bytes().size() <= data_layout::label_size);
                 require(r.application_bytes().size() <= data_layout::application_size);
                 require(r.object_id_bytes().size() <= data_layout::object_id_size);
                 require(r.value_file().size() <= data_layout::file_name_size);
                 // A value change writes under the record's other name, never one outside the
                 // index's own names.
                 if (r.index < data_layout::record_count) {
                     const std::string next = next_value_file(r);
                     require(is_data_value_name_of(next, r.index));
                     require(next.size() < data_layout::file_name_size);
                     // The next name must differ from the current one, so a value change never
                     // writes over the file still in use.
                     require(next != current_value_file(r));
                 }
             });
    exercise(in, cache_layout::counters_size, decode_cache_counters, encode_cache_counters,
             [](const cache_counters&) {});
    // The card id is decoded from a prefix only and is not required to fail on a short input; when
    // it does decode, its id and maker must fit their fields.
    if (const auto id = decode_card_id(in.first(std::min(in.size(), card_id_layout::size))))
        require(id->id.size() <= card_id_layout::id_size &&
                id->maker.size() <= card_id_layout::maker_size);
    // libFuzzer expects 0 from every run.
    return 0;
}
