// The process-wide accessor of the PC/SC layer, with its test override, over the OS's own layer.
#include <atomic>

#include "platform/pcsc_api.h"
#include "platform/pcsc_native.h"

namespace halvesta::platform {
namespace {

std::atomic<pcsc_api*> override_api{nullptr};

}  // namespace

pcsc_api& pcsc() {
    pcsc_api* api = override_api.load(std::memory_order_acquire);
    return api != nullptr ? *api : native_pcsc();
}

pcsc_override::pcsc_override(pcsc_api& api)
    : previous_(override_api.exchange(&api, std::memory_order_acq_rel)) {}

pcsc_override::~pcsc_override() {
    override_api.store(previous_, std::memory_order_release);
}

}  // namespace halvesta::platform
