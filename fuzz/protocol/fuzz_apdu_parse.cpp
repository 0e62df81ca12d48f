// Command APDU parser: whatever parses must re-encode to the same bytes.
#include <cstdlib>

#include "protocol/apdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::protocol;
    const std::span<const uint8_t> raw(data, size);
    auto c = parse_command_apdu(raw);
    if (!c) return 0;
    auto again = encode_command_apdu(*c);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), raw.begin()))
        std::abort();
    return 0;
}
