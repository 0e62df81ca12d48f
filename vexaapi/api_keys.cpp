// Flat device API: asymmetric key commands and procedures.
#include "vexaapi/api_support.h"
#include "vexaapi/key_procedures.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi {

using api::in;
using api::present;
using api::with_device;
using api::with_output;

namespace {

// The result operations: header value to an optional pointer.
template <class Op>
uint32_t with_result(device_base* device, const uint8_t* input, uint32_t input_length, uint8_t* out,
                     uint32_t* length, uint32_t* header, Op&& op) {
    // Shared body of sign, asym_crypt and asym_key_operation. It rejects absent input before
    // sending anything, runs `op` on a new vexaapi_keypairmgr over the device, and routes the
    // result bytes through with_output.
    return with_device(device, [&](device_base& d) -> uint32_t {
        if (!present(input, input_length)) return result_failed;
        // Starts at 0 and is only copied out after success.
        uint32_t value = 0;
        const uint32_t rc = with_output(out, length, [&](std::span<uint8_t> buffer, size_t& got) {
            return op(vexaapi_keypairmgr(d), in(input, input_length), value, buffer, got);
        });
        // The header is optional, so a null `header` still lets the result bytes be returned. On
        // failure *header is left as it was.
        if (rc == result_ok && header != nullptr) *header = value;
        return rc;
    });
}

}  // namespace

uint32_t vexaapi_gen_keypair(device_base* device, uint16_t public_fid, uint16_t private_fid,
                             uint32_t algorithm, uint8_t byte8, uint8_t byte9) {
    return with_device(device, [&](device_base& d) {
        // The two file identifiers, the algorithm and both bytes are forwarded unchanged.
        return vexaapi_keypairmgr(d).gen_keypair(public_fid, private_fid, algorithm, byte8, byte9);
    });
}

uint32_t vexaapi_import_public_key(device_base* device, uint16_t public_fid, uint32_t algorithm,
                                   uint8_t byte6, uint8_t byte7, const uint8_t* blob,
                                   uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // An absent blob fails before the key manager is used.
        if (!present(blob, length)) return result_failed;
        return vexaapi_keypairmgr(d).import_public_key(public_fid, algorithm, byte6, byte7,
                                                       in(blob, length));
    });
}

uint32_t vexaapi_import_private_key(device_base* device, uint8_t p2, uint16_t private_fid,
                                    uint16_t public_fid, uint32_t algorithm, uint8_t byte8,
                                    uint8_t byte9, const uint8_t* wrapped, uint32_t length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // The wrapped key must be present. p2 and both identifiers are forwarded unchanged.
        if (!present(wrapped, length)) return result_failed;
        return vexaapi_keypairmgr(d).import_private_key(p2, private_fid, public_fid, algorithm,
                                                        byte8, byte9, in(wrapped, length));
    });
}

uint32_t vexaapi_export_public_key(device_base* device, uint16_t public_fid, uint32_t* algorithm,
                                   uint8_t* byte4, uint8_t* byte5, uint8_t* blob,
                                   uint32_t* length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // algorithm, byte4 and byte5 are required. The blob and its length are optional outputs
        // handled by with_output.
        if (algorithm == nullptr || byte4 == nullptr || byte5 == nullptr) return result_failed;
        return with_output(blob, length, [&](std::span<uint8_t> buffer, size_t& got) {
            return vexaapi_keypairmgr(d).export_public_key(public_fid, *algorithm, *byte4, *byte5,
                                                           buffer, got);
        });
    });
}

uint32_t vexaapi_sign(device_base* device, uint16_t private_fid, uint32_t scheme,
                      const uint8_t* input, uint32_t input_length, uint8_t* out, uint32_t* length,
                      uint32_t* header) {
    return with_result(device, input, input_length, out, length, header,
                       [&](vexaapi_keypairmgr&& m, std::span<const uint8_t> data, uint32_t& value,
                           std::span<uint8_t> buffer, size_t& got) {
                           // The scheme selects the signing form, and the 4-byte header value
                           // comes back through `value`.
                           return m.sign(private_fid, scheme, data, value, buffer, got);
                       });
}

uint32_t vexaapi_asym_crypt(device_base* device, uint16_t private_fid, const uint8_t* input,
                            uint32_t input_length, uint8_t* out, uint32_t* length,
                            uint32_t* header) {
    return with_result(device, input, input_length, out, length, header,
                       [&](vexaapi_keypairmgr&& m, std::span<const uint8_t> data, uint32_t& value,
                           std::span<uint8_t> buffer, size_t& got) {
                           // Only the private key identifier and the input are sent, with no
                           // scheme argument.
                           return m.asym_crypt(private_fid, data, value, buffer, got);
                       });
}

uint32_t vexaapi_asym_key_operation(device_base* device, uint16_t private_fid, const uint8_t* input,
                                    uint32_t input_length, uint8_t* out, uint32_t* length,
                                    uint32_t* header) {
    return with_result(device, input, input_length, out, length, header,
                       [&](vexaapi_keypairmgr&& m, std::span<const uint8_t> data, uint32_t& value,
                           std::span<uint8_t> buffer, size_t& got) {
                           // Same shape as asym_crypt, calling asym_key_operation instead.
                           return m.asym_key_operation(private_fid, data, value, buffer, got);
                       });
}

uint32_t vexaapi_import_key_pair(device_base* device, uint16_t public_fid, uint16_t private_fid,
                                 uint32_t algorithm, const uint8_t* public_blob,
                                 uint32_t public_length, const uint8_t* private_blob,
                                 uint32_t private_length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // Both blobs are required. Unlike the single-key calls, this goes through the
        // import_key_pair procedure rather than one key manager command.
        if (!present(public_blob, public_length) || !present(private_blob, private_length))
            return result_failed;
        return import_key_pair(d, public_fid, private_fid, algorithm,
                               in(public_blob, public_length), in(private_blob, private_length));
    });
}

uint32_t vexaapi_read_public_key(device_base* device, uint16_t public_fid, uint32_t* algorithm,
                                 uint8_t* blob, uint32_t* length) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // `algorithm` is required and is filled by the read_public_key procedure along with the
        // blob.
        if (algorithm == nullptr) return result_failed;
        return with_output(blob, length, [&](std::span<uint8_t> buffer, size_t& got) {
            return read_public_key(d, public_fid, *algorithm, buffer, got);
        });
    });
}

}  // namespace halvesta::vexaapi
