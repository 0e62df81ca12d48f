// Key block and key-agreement message decoders, and agreement with the decoded point.
#include <cstdlib>

#include "protocol/kas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::protocol;
    const std::span<const uint8_t> raw(data, size);
    static auto ours = ephemeral_key::generate();
    if (!ours) std::abort();

    if (auto b = decode_key_block(raw)) {
        auto again = encode_key_block(*b);
        if (!std::equal(again.begin(), again.end(), raw.begin())) std::abort();
        (void)ours->agree(*b);  // must refuse points not on the curve, never crash
    }
    if (auto a = decode_kas_begin_answer(raw)) (void)encode_kas_begin_answer(*a);
    for (bool with_key_type : {false, true}) {
        if (auto f = decode_kas_finish(raw, with_key_type)) {
            auto again = encode_kas_finish(*f);
            if (!again || again->size() != size) std::abort();
        }
    }
    return 0;
}
