// Flat device API: PIN and authentication commands and the PIN procedures.
#include "vexaapi/api_support.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi {

using api::in;
using api::present;
using api::with_device;

namespace {

// Shared by both challenge entry points, which differ only in the p1 they pass (0 or 1). The
// device check runs first, so a rejected device returns its own code before `out` is looked at. A
// null `out` fails with result_failed even when n is 0, which is stricter than present().
// Otherwise the manager gets a span over the caller's n bytes.
uint32_t challenge(device_base* device, uint8_t p1, uint32_t n, uint8_t* out) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (out == nullptr) return result_failed;
        return vexaapi_pinmgr(d).get_challenge(p1, std::span(out, n));
    });
}

// Runs a procedure that may store a count in `slot`; the count reaches *p when p is given.
template <class F>
uint32_t with_count(uint32_t* p, F&& f) {
    // The slot starts from the caller's *p, so the procedure can read it as well as set it.
    // Without p it starts at 0.
    uint32_t slot = p != nullptr ? *p : 0;
    const uint32_t rc = f(slot);
    // The slot is copied back for every result code, not only result_ok, so a count the procedure
    // sets on a failing call still reaches the caller.
    if (p != nullptr) *p = slot;
    return rc;
}

}  // namespace

// Plain challenge: passes p1 = 0 to get_challenge.
uint32_t vexaapi_get_challenge(device_base* device, uint32_t n, uint8_t* out) {
    return challenge(device, 0, n, out);
}

// Same as vexaapi_get_challenge except that get_challenge receives p1 = 1.
uint32_t vexaapi_get_challenge_ext(device_base* device, uint32_t n, uint8_t* out) {
    return challenge(device, 1, n, out);
}

uint32_t vexaapi_external_auth(device_base* device, uint8_t key_id, const uint8_t* cryptogram,
                               uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // present() lets a null cryptogram through when length is 0, and in() turns it into an
        // empty span. Null with a nonzero length fails before any command is sent.
        if (!present(cryptogram, length)) return result_failed;
        return vexaapi_pinmgr(d).external_auth(key_id, in(cryptogram, length));
    });
}

uint32_t vexaapi_verify_pin(device_base* device, uint8_t pin_id, uint8_t p1,
                            const uint8_t* cryptogram, uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(cryptogram, length)) return result_failed;
        // The API takes pin_id before p1, but verify_pin takes p1 first. change_pin and
        // unblock_pin below keep the same swap.
        return vexaapi_pinmgr(d).verify_pin(p1, pin_id, in(cryptogram, length));
    });
}

uint32_t vexaapi_change_pin(device_base* device, uint8_t pin_id, uint8_t p1,
                            const uint8_t* old_proof, uint32_t old_length, const uint8_t* new_value,
                            uint32_t new_length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // Both buffers are checked before anything is sent, so a bad new value stops the call even
        // when the old proof is fine.
        if (!present(old_proof, old_length) || !present(new_value, new_length))
            return result_failed;
        return vexaapi_pinmgr(d).change_pin(p1, pin_id, in(old_proof, old_length),
                                            in(new_value, new_length));
    });
}

uint32_t vexaapi_unblock_pin(device_base* device, uint8_t pin_id, uint8_t p1, const uint8_t* first,
                             uint32_t first_length, const uint8_t* second, uint32_t second_length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // Both halves of the unblock data must pass present() before unblock_pin is called.
        if (!present(first, first_length) || !present(second, second_length)) return result_failed;
        return vexaapi_pinmgr(d).unblock_pin(p1, pin_id, in(first, first_length),
                                             in(second, second_length));
    });
}

uint32_t vexaapi_clear_secure_state(device_base* device, uint8_t p1, uint8_t p2) {
    // Takes no buffers, so the device check is the only gate.
    return with_device(
        device, [&](device_base& d) { return vexaapi_pinmgr(d).clear_secure_state(p1, p2); });
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_install_pin(device_base* device, uint8_t id, uint32_t type, uint8_t tries,
                             const uint8_t* value, uint32_t value_length, uint8_t access1,
                             uint8_t access2, uint8_t byte_a, uint8_t byte_b, uint8_t p1) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(value, value_length)) return result_failed;
        // The aggregate's field order is what install_pin expects. This is the PIN form: it
        // carries the caller's try count and both extra bytes.
        return vexaapi_pinmgr(d).install_pin({id, type, credential_kind_pin, tries,
                                              in(value, value_length), access1, access2, byte_a,
                                              byte_b, p1});
    });
}

uint32_t vexaapi_install_key(device_base* device, uint8_t id, uint32_t type, const uint8_t* value,
                             uint32_t value_length, uint8_t access1, uint8_t access2, uint8_t p1) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(value, value_length)) return result_failed;
        // Keys reuse install_pin with credential_kind_key, a try count of 0 and both extra bytes
        // set to 0.
        return vexaapi_pinmgr(d).install_pin({id, type, credential_kind_key, 0,
                                              in(value, value_length), access1, access2, 0, 0, p1});
    });
}

uint32_t vexaapi_unload_pin(device_base* device, uint8_t pin_id, const uint8_t* value,
                            uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // An empty value (null with length 0) is passed on as an empty span.
        if (!present(value, length)) return result_failed;
        return vexaapi_pinmgr(d).unload_pin(pin_id, in(value, length));
    });
}

uint32_t vexaapi_get_pin_info(device_base* device, uint8_t pin_id, vexaapi_pin_info* info) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // `info` is written by get_pin_info through the reference; a null pointer fails before any
        // command.
        if (info == nullptr) return result_failed;
        return vexaapi_pinmgr(d).get_pin_info(pin_id, *info);
    });
}

uint32_t vexaapi_list_pin_info(device_base* device, uint8_t kind, uint32_t* count, uint32_t* ids,
                               uint8_t* counters) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // `count` is always required. Both arrays may be null only when *count is 0; with any
        // nonzero *count, both must be given.
        if (count == nullptr || ((ids == nullptr || counters == nullptr) && *count != 0))
            return result_failed;
        // The capacity is read once, so both spans are sized from the caller's original *count. A
        // null array (possible only when capacity is 0) gets an empty span.
        const uint32_t capacity = *count;
        return vexaapi_pinmgr(d).list_pin_info(kind, *count, std::span(ids, ids ? capacity : 0),
                                               std::span(counters, counters ? capacity : 0));
    });
}
#endif

// The pin is turned into a 16-byte proof on the host through make_pin_proof.
uint32_t vexaapi_pin_proof(device_base* device, const uint8_t* pin, uint32_t pin_length,
                           uint8_t proof[16]) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(pin, pin_length) || proof == nullptr) return result_failed;
        pin_proof p{};
        const uint32_t rc = make_pin_proof(d, in(pin, pin_length), p);
        // The caller's 16-byte buffer is written only on result_ok; on any other code it keeps its
        // old contents.
        if (rc == result_ok) std::copy(p.begin(), p.end(), proof);
        return rc;
    });
}

uint32_t vexaapi_verify_pin_text(device_base* device, uint8_t pin_id, const uint8_t* pin,
                                 uint32_t pin_length, uint32_t* tries) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(pin, pin_length)) return result_failed;
        // with_count passes the caller's *tries in and writes back whatever verify_pin_text
        // leaves, whatever the result.
        return with_count(
            tries, [&](uint32_t& x) { return verify_pin_text(d, pin_id, in(pin, pin_length), x); });
    });
}

uint32_t vexaapi_change_pin_text(device_base* device, uint8_t pin_id, const uint8_t* old_pin,
                                 uint32_t old_length, const uint8_t* new_pin, uint32_t new_length,
                                 uint32_t* tries) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(old_pin, old_length) || !present(new_pin, new_length)) return result_failed;
        return with_count(tries, [&](uint32_t& x) {
            // Both PIN texts are checked before change_pin_text runs; the count travels through
            // with_count as in the verify case.
            return change_pin_text(d, pin_id, in(old_pin, old_length), in(new_pin, new_length), x);
        });
    });
}

uint32_t vexaapi_unblock_pin_with_so(device_base* device, const uint8_t* so_pin, uint32_t so_length,
                                     const uint8_t* new_user_pin, uint32_t new_length,
                                     uint32_t* tries) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // No pin_id is taken here; unblock_with_so_pin picks the PINs itself.
        if (!present(so_pin, so_length) || !present(new_user_pin, new_length)) return result_failed;
        return with_count(tries, [&](uint32_t& x) {
            return unblock_with_so_pin(d, in(so_pin, so_length), in(new_user_pin, new_length), x);
        });
    });
}

uint32_t vexaapi_unblock_pin_with_code(device_base* device, const uint8_t* code,
                                       uint32_t code_length, const uint8_t* new_user_pin,
                                       uint32_t new_length, uint32_t* value) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(code, code_length) || !present(new_user_pin, new_length)) return result_failed;
        // The out parameter here is named `value`, but it is handled the same way as the tries
        // counts: read in, then written back on every result.
        return with_count(value, [&](uint32_t& x) {
            return unblock_with_code(d, in(code, code_length), in(new_user_pin, new_length), x);
        });
    });
}

uint32_t vexaapi_device_auth(device_base* device, uint8_t key_id) {
    // Only the device check guards this call; key_id goes straight to authenticate_device.
    return with_device(device, [&](device_base& d) { return authenticate_device(d, key_id); });
}

uint32_t vexaapi_reset_device_credential(device_base* device) {
    // Takes no arguments besides the device, so the device check is the only gate.
    return with_device(device, [](device_base& d) { return reset_device_credential(d); });
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_set_user_pin(device_base* device, const uint8_t* new_pin, uint32_t new_length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(new_pin, new_length)) return result_failed;
        // The new PIN is only checked with present(); set_user_pin receives the span as given.
        return set_user_pin(d, in(new_pin, new_length));
    });
}
#endif

}  // namespace halvesta::vexaapi
