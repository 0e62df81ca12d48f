// The cost of token commands through pcscd (run under tools/vtoken): one protected command
// including its key agreement, one plain command, and one P-521 key pair plus shared secret
// alone. After the run it prints what the protected command costs against its parts: the
// target is protected <= 1.5 x (2 x key pair and derive + 2 x plain command), both sides of
// the channel doing one key pair and one derive and the two key-agreement steps each being
// one exchange.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "crypto/ec.h"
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
        if (vexaapi::vexaapi_open_secure_channel(dev) != 0)
            return state.SkipWithError("key agreement failed");
        const device::secure_messaging_scope sm;
        uint32_t length = static_cast<uint32_t>(out.size());
        if (vexaapi::vexaapi_get_data(dev, 0x0108, out.data(), &length) != 0)
            return state.SkipWithError("protected GetData failed");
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

// One OpenSSL P-521 key pair and one shared secret with a fixed peer, as each side of the
// channel computes them.
void BM_P521KeyPairAndDerive(benchmark::State& state) {
    auto peer = crypto::ecdh_key::generate(crypto::curve::p521);
    if (!peer) return state.SkipWithError("no peer key");
    std::array<uint8_t, 66> z{};
    for (auto _ : state) {
        auto key = crypto::ecdh_key::generate(crypto::curve::p521);
        if (!key || !key->derive(peer->public_point(), z))
            return state.SkipWithError("key agreement failed");
        benchmark::DoNotOptimize(z);
    }
}
BENCHMARK(BM_P521KeyPairAndDerive)->Unit(benchmark::kMicrosecond);

// The console output as usual, and each benchmark's wall time per iteration kept for the
// summary (the mean when the run has repetitions).
class summary_reporter : public benchmark::ConsoleReporter {
public:
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if (r.run_type == Run::RT_Aggregate && !mean) continue;
            const double seconds =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto& slot = seconds_[r.run_name.function_name];
            if (mean || !slot.second) slot = {seconds, mean};
        }
    }

    // Time in ms of a benchmark, or a negative value when it did not run.
    double ms(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? -1 : it->second.first * 1e3;
    }

private:
    std::map<std::string, std::pair<double, bool>> seconds_;
};

void print_ratio(const summary_reporter& r) {
    const double protected_ms = r.ms("BM_ProtectedCommandWithKeyAgreement");
    const double keypair_ms = r.ms("BM_P521KeyPairAndDerive");
    const double plain_ms = r.ms("BM_PlainCommand");
    if (protected_ms < 0 || keypair_ms < 0 || plain_ms < 0) return;
    const double parts = 2 * keypair_ms + 2 * plain_ms;
    const double ratio = protected_ms / parts;
    std::printf(
        "\nprotected command with key agreement: %.3f ms\n"
        "P-521 key pair + derive:              %.3f ms\n"
        "plain command:                        %.3f ms\n"
        "ratio protected / (2 x key pair + derive + 2 x plain) = %.3f / %.3f = %.2f (target <= "
        "1.5: %s)\n",
        protected_ms, keypair_ms, plain_ms, protected_ms, parts, ratio,
        ratio <= 1.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratio(reporter);
    return 0;
}
