// Arbitrary registry files: parsed and looked up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvesta::platform;
    // The view spans all size bytes, NULs included, so the parser sees the input exactly as given.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The parsed data is then queried under a long fixed path and under the empty key and name.
    const registry_data r = registry_data::parse(text);
    (void)r.value("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\"
                  "Quorvex PylcorTessivar",
                  "ChallengeSize");
    (void)r.value("", "");
    return 0;
}
