/*
 * Tracks the card's cache counters to tell which kinds of stored objects another process changed.
 * read_counters reads them from the cache file. check compares them with the last ones seen and
 * keeps the new ones. before_write and after_write, called in that order around a write, make sure
 * each write moves the counters without this process's own move reading as a change to it.
 */
#include "pkcs11/objects/freshness.h"

#include "cardfs/file_io.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

std::optional<cardfs::cache_counters> read_counters(device::device_base& device) {
    std::array<uint8_t, cardfs::cache_layout::counters_size> raw{};
    uint32_t rc = cardfs::select_root(device);
    if (rc == 0) rc = cardfs::read_exact(device, cardfs::cache_file.name, 0, raw);
    // The key directory is selected again whatever the read gave, so the device is left there on
    // failure too.
    cardfs::select_key_dir(device);
    if (rc != 0) return std::nullopt;
    return cardfs::decode_cache_counters(raw);
}

}  // namespace

stale_kinds kinds_moved(const cardfs::cache_counters& seen, const cardfs::cache_counters& now) {
    stale_kinds k;
    if (seen.file_freshness != now.file_freshness) k = {true, true, true};
    if (seen.container_freshness != now.container_freshness) k.containers = true;
    return k;
}

stale_kinds card_freshness::check(device::device_base& device) {
    const std::optional<cardfs::cache_counters> now = read_counters(device);
    if (!now) return {};
    const stale_kinds k = seen_ ? kinds_moved(*seen_, *now) : stale_kinds{};
    seen_ = now;
    return k;
}

void card_freshness::before_write(device::device_base& device) {
    before_ = read_counters(device);
}

void card_freshness::after_write(device::device_base& device) {
    std::optional<cardfs::cache_counters> now = read_counters(device);
    if (!now || !before_) return;
    // Without a verified PIN the token refuses the move; other processes then see the change
    // at their next log out or reload.
    if (*now == *before_) {
        if (cardfs::bump_cache_freshness(device) != 0) return;
        now = cardfs::bumped(*now);
    }
    // The new value counts as seen only when nobody else moved the counters since the last check;
    // otherwise the next check still reports their change.
    if (seen_ && *seen_ == *before_) seen_ = now;
    before_.reset();
}

}  // namespace halvesta::pkcs11
