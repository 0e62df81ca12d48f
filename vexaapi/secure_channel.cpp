/*
 * Opens a secure channel in two "SecureMessageKAS" steps through a device manager. The token's key
 * block from step one feeds agree_with. The finish data carries the scheme, the hash, the other
 * info and the host's block. The channel keys derived from the shared secret are installed on the
 * device only after both steps succeed.
 */
#include "vexaapi/secure_channel.h"

#include "crypto/secure.h"
#include "device/device_api.h"
#include "protocol/kas.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/key_agreement.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {

uint32_t open_secure_channel(device::device_base& device) {
    vexaapi_devmgr mgr(device);
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, key_block_bytes> token_block{};
    // The four head bytes are received but not used further.
    if (uint32_t rc = mgr.secure_message_kas_begin(protocol::kas_scheme, 0, head, token_block);
        rc != 0)
        return rc;

    host_agreement agreed;
    if (uint32_t rc = agree_with(token_block, agreed); rc != 0) return rc;
    const protocol::kas_finish finish{protocol::kas_scheme,
                                      protocol::kas_hash,
                                      std::nullopt,
                                      {kas_other_info.begin(), kas_other_info.end()},
                                      agreed.host};
    auto data = protocol::encode_kas_finish(finish);
    if (!data) return result_unusable;
    if (uint32_t rc = mgr.secure_message_kas_finish(std::move(data.value())); rc != 0) return rc;

    // The keys are derived from the agreed secret z and wiped from this copy once the device has
    // taken them.
    auto keys = protocol::derive_channel_keys(agreed.z);
    if (!keys) return result_unusable;
    device.set_channel_keys(keys->enc, keys->mac);
    crypto::wipe_object(keys.value());
    return result_ok;
}

}  // namespace halvesta::vexaapi
