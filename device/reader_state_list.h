#pragma once
// The readers the card presence notifier watches: entry 0 is the plug-and-play pseudo-reader,
// the others are the readers PC/SC lists, up to ten entries in all. Each entry owns its name.

#include "platform/pcsc_api.h"

#include <array>
#include <string>

namespace halvesta::device {

class reader_state_list {
public:
    static constexpr size_t capacity = 10;

    // Adds entry 0 on first use, drops readers that are no longer listed (the last entry fills
    // the hole) and appends new ones as unaware. SCARD_S_SUCCESS or the listing error.
    LONG update(SCARDCONTEXT context);
    void clear();

    SCARD_READERSTATE* states() { return states_.data(); }
    const SCARD_READERSTATE& state(size_t i) const { return states_[i]; }
    SCARD_READERSTATE& state(size_t i) { return states_[i]; }
    const std::string& name(size_t i) const { return names_[i]; }
    size_t size() const { return count_; }

private:
    void put(size_t i, std::string name, DWORD current_state);
    void repoint();

    std::array<std::string, capacity> names_;
    std::array<SCARD_READERSTATE, capacity> states_{};
    size_t count_ = 0;
};

}  // namespace halvesta::device
