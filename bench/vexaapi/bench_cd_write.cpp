// The CD area's write command through the device API (run under tools/vtoken): a 1 MiB image
// written with vexaapi_write_cd_sectors, as the management library stores an image in 64 KiB
// pieces, plain. Reported: MB/s (bytes_per_second), and the APDUs each MiB takes
// (apdus_per_MiB), counted at pcsc-lite's SCardTransmit. The token rewrites its image file after
// every command (the virtual token's images sit on a tmpfs of the run, so no disk flush is in
// the figure); the read of the same image is measured beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/pkcs11/pcsc_counter.h"
#include "cardfs/format.h"
#include "device/device_api.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

namespace {

using namespace halvesta;

constexpr const char* reader = "PylcorTessivar Token 00 00";
constexpr char user_pin[] = "bench-user-pin";
constexpr uint32_t sector = 2048;
constexpr uint32_t piece_sectors = 32;   // 64 KiB
constexpr uint32_t image_sectors = 512;  // 1 MiB

// The token formatted with a user PIN, the user verified.
device::device_base* token() {
    static device::device_base* dev = []() -> device::device_base* {
        device::device_base* d = nullptr;
        if (device::vexaapi_connect_device(reader, &d) != 0) return nullptr;
        cardfs::format_params p;
        p.texts = {"Quorvex", "PylcorTessivar", "bench"};
        p.card_id_source = "BENCHCD000000001";
        p.so_pin = "bench-so-pin";
        p.so_tries = 15;
        p.user_pin = user_pin;
        p.user_tries = 10;
        if (cardfs::format_token(*d, p) != 0) return nullptr;
        const auto* pin = reinterpret_cast<const uint8_t*>(user_pin);
        if (vexaapi::vexaapi_verify_pin_text(d, vexaapi::pin_id_user, pin, sizeof user_pin - 1,
                                             nullptr) != 0)
            return nullptr;
        return d;
    }();
    return dev;
}

std::vector<uint8_t> image() {
    std::vector<uint8_t> out(size_t{image_sectors} * sector);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    return out;
}

void report(benchmark::State& state, uint64_t apdus) {
    const auto bytes = static_cast<int64_t>(state.iterations()) * image_sectors * sector;
    state.SetBytesProcessed(bytes);
    state.counters["apdus_per_MiB"] =
        benchmark::Counter(static_cast<double>(apdus) * (1 << 20) / static_cast<double>(bytes));
}

void BM_CdWriteImageInPieces(benchmark::State& state) {
    auto* dev = token();
    if (dev == nullptr) return state.SkipWithError("no formatted token in the virtual reader");
    const auto bytes = image();
    bench::reset_counted();
    const bench::count_pcsc counting;
    for (auto _ : state) {
        for (uint32_t first = 0; first < image_sectors; first += piece_sectors) {
            if (vexaapi::vexaapi_write_cd_sectors(dev, first, piece_sectors,
                                                  bytes.data() + size_t{first} * sector) != 0)
                return state.SkipWithError("WriteCDSectors failed");
        }
    }
    report(state, bench::counted().apdus);
}
BENCHMARK(BM_CdWriteImageInPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CdReadImageInPieces(benchmark::State& state) {
    auto* dev = token();
    if (dev == nullptr) return state.SkipWithError("no formatted token in the virtual reader");
    std::vector<uint8_t> out(size_t{image_sectors} * sector);
    bench::reset_counted();
    const bench::count_pcsc counting;
    for (auto _ : state) {
        for (uint32_t first = 0; first < image_sectors; first += piece_sectors) {
            if (vexaapi::vexaapi_read_cd_sectors(dev, first, piece_sectors,
                                                 out.data() + size_t{first} * sector) != 0)
                return state.SkipWithError("ReadCDSectors failed");
        }
    }
    report(state, bench::counted().apdus);
}
BENCHMARK(BM_CdReadImageInPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
