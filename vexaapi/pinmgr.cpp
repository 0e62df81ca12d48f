/*
 * Builds the PIN manager's credential commands and sends each one through run with
 * VexaPrototcol_PinManager as the protocol buffer type. Each call either checks only the status or
 * parses the answer into the caller's buffers. The helpers joined and copy_of turn caller spans
 * into the owned data vector that make receives. install_pin_data encodes an install request and
 * wipes the intermediate copies that hold the PIN value. The install, unload and info commands are
 * compiled out when HALVESTA_VEXAAPI_MINIDRIVER is defined.
 */
#include "vexaapi/pinmgr.h"

#include <algorithm>

#include "crypto/secure.h"
#include "protocol/apdu.h"
#include "protocol/credentials.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

using protocol::command_id;

// Appends b directly after a with no length or separator between them. For example, a 4-byte old
// value and a 6-byte new value give 10 data bytes.
std::vector<uint8_t> joined(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::vector<uint8_t> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// make is handed an owned vector, so a span that only borrows the caller's bytes is copied into
// one first.
std::vector<uint8_t> copy_of(std::span<const uint8_t> a) {
    return {a.begin(), a.end()};
}

}  // namespace

std::vector<uint8_t> install_pin_data(const install_request& r) {
    // A value longer than its field yields an empty vector, which install_pin reports as
    // result_unusable. A shorter value fills only the front of q.value.
    if (r.value.size() > credential_value_size) return {};
    protocol::instal_pin_request q;
    q.id = r.id;
    q.type = r.type;
    q.kind = r.kind;
    // The one tries count is sent as both the maximum and the remaining tries, so a freshly
    // installed PIN starts with its full count.
    q.max_tries = q.tries = r.tries;
    std::copy(r.value.begin(), r.value.end(), q.value.begin());
    q.access1 = r.access1;
    q.access2 = r.access2;
    q.must_change = r.byte_a;
    q.state_bit = r.byte_b;
    // Both the request struct and the encoded array hold the PIN value, so both are wiped once it
    // has been copied into out. The returned vector still carries it.
    auto bytes = q.encode();
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    crypto::wipe_object(q);  // the PIN
    crypto::wipe(bytes);
    return out;
}

uint32_t vexaapi_pinmgr::get_challenge(uint8_t p1, std::span<uint8_t> out) {
    // The answer length goes out as Le, so it is bounded before anything is sent. An empty out, or
    // one larger than max_extended_ne, returns result_unusable without any exchange.
    if (out.empty() || out.size() > protocol::max_extended_ne) return result_unusable;
    const auto n = static_cast<int32_t>(out.size());
    // parse_exact accepts only an answer whose length is exactly out.size().
    return run<VexaPrototcol_PinManager>(make(command_id::get_challenge, {}, {.p1 = p1, .le = n}),
                                         [&](const answer_view& a) { return parse_exact(a, out); });
}

// key_id goes in P2 and the cryptogram is the data; only the status matters.
uint32_t vexaapi_pinmgr::external_auth(uint8_t key_id, std::span<const uint8_t> cryptogram) {
    return run<VexaPrototcol_PinManager>(
        make(command_id::external_auth, copy_of(cryptogram), {.p2 = key_id}), status_only);
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_pinmgr::install_pin(const install_request& r) {
    auto data = install_pin_data(r);
    // An empty encoding means the value was too long, so nothing is sent.
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_PinManager>(
        make(command_id::instal_pin, std::move(data), {.p1 = r.p1}), status_only);
}
#endif

uint32_t vexaapi_pinmgr::verify_pin(uint8_t p1, uint8_t pin_id,
                                    std::span<const uint8_t> cryptogram) {
    // p1 and pin_id become P1 and P2, and the cryptogram is copied as the data.
    return run<VexaPrototcol_PinManager>(
        make(command_id::verify_pin, copy_of(cryptogram), {.p1 = p1, .p2 = pin_id}), status_only);
}

uint32_t vexaapi_pinmgr::change_pin(uint8_t p1, uint8_t pin_id, std::span<const uint8_t> old_value,
                                    std::span<const uint8_t> new_value) {
    // The data is the old value followed immediately by the new one.
    return run<VexaPrototcol_PinManager>(
        make(command_id::change_pin, joined(old_value, new_value), {.p1 = p1, .p2 = pin_id}),
        status_only);
}

uint32_t vexaapi_pinmgr::unblock_pin(uint8_t p1, uint8_t pin_id, std::span<const uint8_t> first,
                                     std::span<const uint8_t> second) {
    // The data is first followed immediately by second, laid out as in change_pin.
    return run<VexaPrototcol_PinManager>(
        make(command_id::unblock_pin, joined(first, second), {.p1 = p1, .p2 = pin_id}),
        status_only);
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_pinmgr::unload_pin(uint8_t pin_id, std::span<const uint8_t> value) {
    return run<VexaPrototcol_PinManager>(
        make(command_id::unload_pin, copy_of(value), {.p2 = pin_id}), status_only);
}
#endif

// No data; the caller's p1 and p2 go out unchanged.
uint32_t vexaapi_pinmgr::clear_secure_state(uint8_t p1, uint8_t p2) {
    return run<VexaPrototcol_PinManager>(
        make(command_id::clear_secure_state, {}, {.p1 = p1, .p2 = p2}), status_only);
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_pinmgr::get_pin_info(uint8_t pin_id, vexaapi_pin_info& info) {
    // parse_pin_info fills info from the answer; info is left to the parser on a failing status.
    return run<VexaPrototcol_PinManager>(
        make(command_id::get_pin_info, {}, {.p2 = pin_id}),
        [&](const answer_view& a) { return parse_pin_info(a, info); });
}
#endif

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_pinmgr::list_pin_info(uint8_t kind, uint32_t& count, std::span<uint32_t> ids,
                                       std::span<uint8_t> counters) {
    // The requested count travels in P1, which is a single byte, so anything above 255 is refused
    // with result_unusable before sending. For example, 300 gives 2. On success,
    // parse_pin_info_list overwrites count with the number of records returned.
    if (count > 0xFF) return result_unusable;
    const auto p1 = static_cast<uint8_t>(count);
    return run<VexaPrototcol_PinManager>(
        make(command_id::get_pin_info_list, {}, {.p1 = p1, .p2 = kind}),
        [&](const answer_view& a) { return parse_pin_info_list(a, ids, counters, count); });
}
#endif

}  // namespace halvesta::vexaapi
