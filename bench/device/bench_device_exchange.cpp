// One short exchange ("GetHealthStatus") through the device layer, pcscd and vpcd. Run under
// tools/vtoken: the device connects once, then every iteration is one command and its answer.
#include "device/device_api.h"
#include "device/device_sc_manager.h"

#include <benchmark/benchmark.h>

namespace {

using namespace halvesta::device;

constexpr uint8_t get_health_status[] = {0x80, 0x05, 0x00, 0x00, 0x08};

void BM_GetHealthStatus(benchmark::State& state) {
    device_base* device = nullptr;
    if (uint32_t rc = vexaapi_connect_device("PylcorTessivar Token 00 00", &device); rc != 0) {
        state.SkipWithError("no token: run under tools/vtoken");
        return;
    }
    uint8_t answer[64];
    for (auto _ : state) {
        size_t length = sizeof answer;
        if (device->exchange(get_health_status, answer, &length) != 0 || length != 10) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    vexaapi_disconnect_device(device);
}
BENCHMARK(BM_GetHealthStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
