#pragma once
// The token's "cardcf" counters as the sign that another process changed stored objects: a
// search reads them once and reloads the kinds whose counters moved since they were last seen;
// every write of a stored object moves them.

#include "cardfs/minidriver_records.h"
#include "device/device_base.h"

#include <cstdint>
#include <optional>

namespace halvesta::pkcs11 {

struct stale_kinds {
    bool data = false, containers = false, secrets = false;
};

// Which kinds a change of the counters touches: the container counter the containers, the file
// counter every kind (certificates, data objects and secret keys all live in files).
stale_kinds kinds_moved(const cardfs::cache_counters& seen, const cardfs::cache_counters& now);

class card_freshness {
public:
    // Reads the counters and says which kinds moved since they were last seen (none the first
    // time, or when they cannot be read).
    stale_kinds check(device::device_base& device);
    // Around a write of this process: the counters are read before it; after it they are moved
    // unless the write moved them itself. When nobody else had moved them since they were last
    // seen, the move is this process's own and is no change for it.
    void before_write(device::device_base& device);
    void after_write(device::device_base& device);

private:
    std::optional<cardfs::cache_counters> seen_;
    std::optional<cardfs::cache_counters> before_;
};

}  // namespace halvesta::pkcs11
