// The registry in force on Linux: the INI file HALVESTA_REGISTRY names, or the default path.
#include "platform/registry.h"

#include <cstdlib>
#include <fstream>

namespace halvesta::platform {

std::string registry_path() {
    const char* env = std::getenv(registry_env);
    return (env && *env) ? std::string(env) : std::string(registry_default_path);
}

std::optional<std::vector<uint8_t>> registry_value(std::string_view key, std::string_view name) {
    std::ifstream in(registry_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > registry_max_file_size) return std::nullopt;
    }
    return registry_data::parse(text).value(key, name);
}

}  // namespace halvesta::platform
