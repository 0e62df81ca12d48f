// Flat device API: device and configuration commands.
#include "vexaapi/api_support.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/secure_channel.h"
#include "vexaapi/vexaapi.h"

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
#include <algorithm>
#include <cstdint>

#include "protocol/cd_area.h"
#include "vexaapi/configuremgr.h"
#endif

namespace halvesta::vexaapi {

using api::with_device;

uint32_t vexaapi_open_secure_channel(device_base* device) {
    // Returns whatever open_secure_channel returns, passed through with_device.
    return with_device(device, [](device_base& d) { return open_secure_channel(d); });
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_get_health_status(device_base* device, uint8_t out[health_status_size]) {
    return with_device(device, [&](device_base& d) -> uint32_t {
        // A null `out` fails before any command is sent. Otherwise `out` must hold
        // health_status_size bytes.
        if (out == nullptr) return result_failed;
        return vexaapi_devmgr(d).get_health_status(
            std::span<uint8_t, health_status_size>(out, health_status_size));
    });
}

uint32_t vexaapi_format_device(device_base* device, const char* text1, const char* text2,
                               const char* text3, const char* text4, uint32_t parameter,
                               uint8_t option, const char* mf_name,
                               std::span<const format_credential, 3> credentials) {
    return with_device(device, [&](device_base& d) {
        // Gathers the arguments into one format_request. The three credentials are copied in
        // order.
        format_request r;
        r.texts = {api::text_of(text1), api::text_of(text2), api::text_of(text3),
                   api::text_of(text4)};
        r.parameter = parameter;
        r.option = option;
        r.mf_name = api::text_of(mf_name);
        std::copy(credentials.begin(), credentials.end(), r.credentials.begin());
        return vexaapi_devmgr(d).format_device(r);
    });
}

uint32_t vexaapi_enable_cd(device_base* device, uint8_t on_off) {
    return with_device(device,
                       [&](device_base& d) { return vexaapi_configuremgr(d).enable_cd(on_off); });
}

namespace {

// Runs `step(first, count, offset)` over a range of sectors in pieces of at most one command.
template <class Step>
uint32_t by_command(uint32_t first, uint32_t count, const void* buffer, Step&& step) {
    // Rejects a null buffer, a zero count and a range whose last sector, first + count - 1, would
    // pass UINT32_MAX. Testing count - 1 avoids overflowing first + count. For example, first =
    // UINT32_MAX and count = 2 fails because 1 > 0.
    if (buffer == nullptr || count == 0 || count - 1 > UINT32_MAX - first) return result_failed;
    for (uint32_t done = 0; done < count;) {
        // Splits the range into pieces. With a limit of 2, a count of 5 runs as pieces of 2, 2 and
        // 1.
        const uint32_t n = std::min(count - done, protocol::cd_max_sectors_per_command);
        // The offset is computed in size_t so the byte position cannot wrap at 32 bits. The first
        // nonzero result stops the loop, and pieces already done stay done.
        if (const uint32_t rc = step(first + done, n, size_t{done} * protocol::cd_sector_size);
            rc != 0)
            return rc;
        done += n;
    }
    return result_ok;
}

}  // namespace

uint32_t vexaapi_write_cd_sectors(device_base* device, uint32_t first, uint32_t count,
                                  const uint8_t* sectors) {
    return with_device(device, [&](device_base& d) {
        // The caller's buffer must hold count * cd_sector_size bytes. Each piece writes from its
        // own offset within that buffer.
        return by_command(first, count, sectors, [&](uint32_t at, uint32_t n, size_t offset) {
            return vexaapi_configuremgr(d).write_cd_sectors(
                at, std::span(sectors + offset, n * protocol::cd_sector_size));
        });
    });
}

uint32_t vexaapi_read_cd_sectors(device_base* device, uint32_t first, uint32_t count,
                                 uint8_t* out) {
    return with_device(device, [&](device_base& d) {
        // Each piece fills its slice of `out`, so `out` needs count * cd_sector_size bytes.
        return by_command(first, count, out, [&](uint32_t at, uint32_t n, size_t offset) {
            return vexaapi_configuremgr(d).read_cd_sectors(
                at, std::span(out + offset, n * protocol::cd_sector_size));
        });
    });
}
#endif

}  // namespace halvesta::vexaapi
