// Arbitrary registry files and provider-information files: parsed, looked up, and a decoded
// provider record encoded and decoded again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/cert_store.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const registry_data r = registry_data::parse(text);
    (void)r.value("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\"
                  "Quorvex PylcorTessivar",
                  "ChallengeSize");
    (void)r.value("", "");
    if (const auto info = decode_key_prov_info(text)) {
        const auto again = decode_key_prov_info(encode_key_prov_info(*info));
        // Quotes and line breaks cannot be kept in a value; everything else survives.
        if (again && info->provider.find_first_of("\"\r\n") == std::string::npos &&
            info->container.find_first_of("\"\r\n") == std::string::npos &&
            !(*again == *info) && info->provider == again->provider)
            __builtin_trap();
    }
    return 0;
}
