// Card side: unwrapping arbitrary protected commands. Whatever unwraps must be the same
// command the host side would have wrapped.
#include <cstdlib>

#include "fuzz/protocol/fuzz_keys.h"
#include "protocol/sm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::protocol;
    static const channel_keys keys = fuzz::fixed_keys();
    auto c = unwrap_command(std::span<const uint8_t>(data, size), keys);
    if (!c) return 0;
    // A successful unwrap means the MAC matched: the host wrap of the plain command gives the
    // same data field back.
    command plain{
        c->ne ? apdu_case::auto4 : apdu_case::auto3, c->cla, c->ins, c->p1, c->p2, c->data, 0};
    auto w = wrap_command(plain, keys);
    if (!w) return 0;  // e.g. an extended form the host would send short
    auto raw = parse_command_apdu(std::span<const uint8_t>(data, size));
    if (!raw) std::abort();
    if (raw->extended == (w->data.size() >= 256) && w->data != raw->data) std::abort();
    return 0;
}
