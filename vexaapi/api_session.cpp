// Flat device API: session-key commands, key-encryption keys, key wrap and the symmetric run.
#include "vexaapi/api_support.h"
#include "vexaapi/key_procedures.h"
#include "vexaapi/sessionkeymgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi {

using api::in;
using api::present;
using api::with_device;
using api::with_output;

// Results are built in local arrays and copied out only on result_ok, so a failed agreement leaves
// the caller's head and token_block unchanged. The caller must supply 4 and key_block_bytes bytes.
uint32_t vexaapi_session_key_kas(device_base* device, uint32_t scheme, uint8_t option,
                                 uint8_t head[4], uint8_t token_block[key_block_bytes]) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (head == nullptr || token_block == nullptr) return result_failed;
        std::array<uint8_t, 4> h{};
        std::array<uint8_t, key_block_bytes> block{};
        const uint32_t rc = vexaapi_sessionkeymgr(d).session_key_kas(scheme, option, h, block);
        if (rc == result_ok) {
            std::copy(h.begin(), h.end(), head);
            std::copy(block.begin(), block.end(), token_block);
        }
        return rc;
    });
}

uint32_t vexaapi_session_key_kas_finish(device_base* device, uint32_t scheme, uint32_t hash,
                                        uint8_t p2, uint32_t key_type, const uint8_t* identity,
                                        uint32_t identity_length,
                                        const uint8_t host_block[key_block_bytes]) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // host_block has no length argument. It is wrapped in a fixed-extent span of
        // key_block_bytes, so the caller must provide at least that many readable bytes.
        if (!present(identity, identity_length) || host_block == nullptr) return result_failed;
        return vexaapi_sessionkeymgr(d).session_key_kas_finish(
            scheme, hash, p2, key_type, in(identity, identity_length),
            std::span<const uint8_t, key_block_bytes>(host_block, key_block_bytes));
    });
}

uint32_t vexaapi_derive_wrap_key(device_base* device, uint8_t p2, uint32_t key_type, uint8_t* out,
                                 uint32_t* length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // *length is the capacity of `out`; a null `out` passes only when *length is 0.
        if (length == nullptr || !present(out, *length)) return result_failed;
        size_t n = 0;
        const uint32_t rc = derive_wrap_key(d, p2, key_type, api::out(out, *length), n);
        // *length is updated on result_ok and also on result_failed, with whatever n
        // derive_wrap_key left (0 if it did not set it). Other codes leave *length as it was.
        if (rc == result_ok || rc == result_failed) *length = static_cast<uint32_t>(n);
        return rc;
    });
}

uint32_t vexaapi_key_wrap(const uint8_t* kek, uint32_t kek_length, const uint8_t* key,
                          uint32_t key_length, uint8_t* out, uint32_t* length) {
    // Needs no device: the wrap is done on the host from the two given buffers.
    if (!present(kek, kek_length) || !present(key, key_length) || length == nullptr ||
        !present(out, *length))
        return result_failed;
    // n starts at the capacity, unlike derive_wrap_key's 0. *length is overwritten after every
    // call, whatever the result code.
    size_t n = *length;
    const uint32_t rc =
        key_wrap(in(kek, kek_length), in(key, key_length), api::out(out, *length), n);
    *length = static_cast<uint32_t>(n);
    return rc;
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_gen_session_key(device_base* device, uint8_t slot, uint32_t key_type) {
    // Takes no buffers, so only the device check guards slot and key_type.
    return with_device(device, [&](device_base& d) {
        return vexaapi_sessionkeymgr(d).gen_session_key(slot, key_type);
    });
}

uint32_t vexaapi_import_session_key(device_base* device, uint8_t p1, uint8_t slot,
                                    uint32_t key_type, const uint8_t* wrapped, uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(wrapped, length)) return result_failed;
        // The wrapped key is passed on as given; an empty one (null, 0) becomes an empty span.
        return vexaapi_sessionkeymgr(d).import_session_key(p1, slot, key_type, in(wrapped, length));
    });
}

uint32_t vexaapi_sym_crypt_init(device_base* device, uint8_t slot, uint8_t mode, const uint8_t* iv,
                                uint32_t iv_length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(iv, iv_length)) return result_failed;
        // An empty IV is allowed by present() and reaches sym_crypt_init as an empty span; the
        // manager decides whether the mode accepts it.
        return vexaapi_sessionkeymgr(d).sym_crypt_init(slot, mode, in(iv, iv_length));
    });
}

namespace {

using sym_op = uint32_t (vexaapi_sessionkeymgr::*)(std::span<const uint8_t>, std::span<uint8_t>,
                                                   size_t&);

// The four update/final entry points share this through a member-function pointer. Checks run in
// order: device, then input, then the out/length pair in with_output. *length changes only on
// result_ok.
uint32_t sym_step(device_base* device, sym_op op, const uint8_t* input, uint32_t input_length,
                  uint8_t* out, uint32_t* length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(input, input_length)) return result_failed;
        return with_output(out, length, [&](std::span<uint8_t> buffer, size_t& got) {
            // The manager is built only after every check has passed, and it lives just for this
            // one step.
            vexaapi_sessionkeymgr mgr(d);
            // The selected member runs on the input and fills `buffer`, reporting the bytes
            // written in `got`.
            return (mgr.*op)(in(input, input_length), buffer, got);
        });
    });
}

}  // namespace

uint32_t vexaapi_sym_encrypt_update(device_base* device, const uint8_t* input,
                                    uint32_t input_length, uint8_t* out, uint32_t* length) {
    return sym_step(device, &vexaapi_sessionkeymgr::sym_encrypt_update, input, input_length, out,
                    length);
}

uint32_t vexaapi_sym_encrypt_final(device_base* device, const uint8_t* input, uint32_t input_length,
                                   uint8_t* out, uint32_t* length) {
    return sym_step(device, &vexaapi_sessionkeymgr::sym_encrypt_final, input, input_length, out,
                    length);
}

uint32_t vexaapi_sym_decrypt_update(device_base* device, const uint8_t* input,
                                    uint32_t input_length, uint8_t* out, uint32_t* length) {
    return sym_step(device, &vexaapi_sessionkeymgr::sym_decrypt_update, input, input_length, out,
                    length);
}

uint32_t vexaapi_sym_decrypt_final(device_base* device, const uint8_t* input, uint32_t input_length,
                                   uint8_t* out, uint32_t* length) {
    return sym_step(device, &vexaapi_sessionkeymgr::sym_decrypt_final, input, input_length, out,
                    length);
}

uint32_t vexaapi_save_session(device_base* device, uint8_t slot, uint8_t p1) {
    // Save and load take only slot and p1, so the device check is their only gate.
    return with_device(
        device, [&](device_base& d) { return vexaapi_sessionkeymgr(d).save_session(slot, p1); });
}

uint32_t vexaapi_load_session(device_base* device, uint8_t slot, uint8_t p1) {
    return with_device(
        device, [&](device_base& d) { return vexaapi_sessionkeymgr(d).load_session(slot, p1); });
}

uint32_t vexaapi_import_wrapped_session_key(device_base* device, uint8_t p1, uint8_t slot,
                                            uint32_t key_type, const uint8_t* key,
                                            uint32_t key_length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(key, key_length)) return result_failed;
        // Unlike import_session_key above, this goes through a procedure rather than a single
        // manager call.
        return import_wrapped_session_key(d, p1, slot, key_type, in(key, key_length));
    });
}

uint32_t vexaapi_sym_run(device_base* device, uint8_t slot, uint8_t mode, const uint8_t* iv,
                         uint32_t iv_length, int encrypt, const uint8_t* input,
                         uint32_t input_length, uint8_t* out, uint32_t* length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // IV and input are checked before with_output checks `out` and `length`. Any nonzero
        // `encrypt` selects encryption.
        if (!present(iv, iv_length) || !present(input, input_length)) return result_failed;
        return with_output(out, length, [&](std::span<uint8_t> buffer, size_t& got) {
            return sym_run(d, slot, mode, in(iv, iv_length), encrypt != 0, in(input, input_length),
                           buffer, got);
        });
    });
}
#endif

}  // namespace halvesta::vexaapi
