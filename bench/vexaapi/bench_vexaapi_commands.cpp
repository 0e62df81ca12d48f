// The cost of token commands through pcscd (run under tools/vtoken): one protected command
// including its key agreement, and one plain command.
#include <benchmark/benchmark.h>

#include <array>

#include "device/device_api.h"
#include "vexaapi/vexaapi.h"

namespace {

using namespace halvesta;

constexpr const char* reader = "PylcorTessivar Token 00 00";

device::device_base* token() {
    static device::device_base* dev = [] {
        device::device_base* d = nullptr;
        return device::vexaapi_connect_device(reader, &d) == 0 ? d : nullptr;
    }();
    return dev;
}

// "GetData" of the security state, plain.
void BM_PlainCommand(benchmark::State& state) {
    auto* dev = token();
    if (dev == nullptr) return state.SkipWithError("no token in the virtual reader");
    std::array<uint8_t, 100> out{};
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(out.size());
        if (vexaapi::vexaapi_get_data(dev, 0x0108, out.data(), &length) != 0)
            return state.SkipWithError("GetData failed");
    }
}
BENCHMARK(BM_PlainCommand)->Unit(benchmark::kMicrosecond);

// A fresh P-521 channel, then the same "GetData" protected, as every protected operation runs.
void BM_ProtectedCommandWithKeyAgreement(benchmark::State& state) {
    auto* dev = token();
    if (dev == nullptr) return state.SkipWithError("no token in the virtual reader");
    std::array<uint8_t, 100> out{};
    for (auto _ : state) {
        if (vexaapi::vexaapi_open_secure_channel(dev) != 0) return state.SkipWithError("key agreement failed");
        const device::secure_messaging_scope sm;
        uint32_t length = static_cast<uint32_t>(out.size());
        if (vexaapi::vexaapi_get_data(dev, 0x0108, out.data(), &length) != 0) return state.SkipWithError("protected GetData failed");
    }
}
BENCHMARK(BM_ProtectedCommandWithKeyAgreement)->Unit(benchmark::kMillisecond);

// The protected command alone, on a channel agreed once.
void BM_ProtectedCommandOnOpenChannel(benchmark::State& state) {
    auto* dev = token();
    if (dev == nullptr || vexaapi::vexaapi_open_secure_channel(dev) != 0)
        return state.SkipWithError("no channel");
    std::array<uint8_t, 100> out{};
    const device::secure_messaging_scope sm;
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(out.size());
        if (vexaapi::vexaapi_get_data(dev, 0x0108, out.data(), &length) != 0) {
            state.SkipWithError("protected GetData failed");
            break;
        }
    }
}
BENCHMARK(BM_ProtectedCommandOnOpenChannel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
