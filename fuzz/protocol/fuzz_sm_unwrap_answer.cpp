// Host side: unwrapping arbitrary protected answers.
#include <cstdlib>

#include "fuzz/protocol/fuzz_keys.h"
#include "protocol/sm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::protocol;
    static const channel_keys keys = fuzz::fixed_keys();
    auto a = unwrap_answer(std::span<const uint8_t>(data, size), keys);
    if (!a) return 0;
    // The plain data is never longer than what came in.
    if (a->data.size() + 2 > size) std::abort();
    return 0;
}
