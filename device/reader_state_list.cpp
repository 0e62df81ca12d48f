/*
 * Keeps the notifier's reader-state array in step with the PC/SC reader list. update reads every
 * listed name, drops each entry no longer listed by moving the last entry into its hole, appends
 * new names as unaware up to capacity, then repoints each entry's szReader at its own string.
 * Entry 0, the plug-and-play pseudo-reader, is added once and is never dropped or compared.
 */
#include "device/reader_state_list.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace halvesta::device {

using platform::pcsc;

namespace {

// The reader multi-string, however long; a reader that appears between the length query and
// the read just means asking again.
LONG list_all_readers(SCARDCONTEXT context, std::vector<std::string>& out) {
    // Three tries: a listing that grows between the length query and the read gives
    // SCARD_E_INSUFFICIENT_BUFFER and starts over; after the third, that error is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = 0;
        LONG rv = pcsc().list_readers(context, nullptr, &length);
        if (rv != SCARD_S_SUCCESS) return rv;
        std::vector<char> buffer(length + 1, '\0');
        rv = pcsc().list_readers(context, buffer.data(), &length);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER) continue;
        if (rv != SCARD_S_SUCCESS) return rv;
        // The walk never reaches the byte added beyond the reported length, which stays NUL; an
        // empty name ends the multi-string.
        const size_t end = std::min<size_t>(length, buffer.size() - 1);
        for (size_t pos = 0; pos < end && buffer[pos] != '\0';) {
            std::string name(&buffer[pos]);
            pos += name.size() + 1;
            out.push_back(std::move(name));
        }
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
}

}  // namespace

void reader_state_list::put(size_t i, std::string name, DWORD current_state) {
    names_[i] = std::move(name);
    states_[i] = SCARD_READERSTATE{};
    states_[i].dwCurrentState = current_state;
}

// Names live in std::string objects that move about; the PC/SC entries point at them.
void reader_state_list::repoint() {
    for (size_t i = 0; i < count_; ++i) states_[i].szReader = names_[i].c_str();
}

void reader_state_list::clear() {
    for (size_t i = 0; i < count_; ++i) names_[i].clear();
    count_ = 0;
}

LONG reader_state_list::update(SCARDCONTEXT context) {
    if (count_ == 0) {
        put(0, platform::pnp_reader_name, SCARD_STATE_UNAWARE);
        count_ = 1;
    }
    std::vector<std::string> listed;
    LONG rv = list_all_readers(context, listed);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        listed.clear();
    } else if (rv != SCARD_S_SUCCESS) {
        // On a listing error the entries stay as they were, but are still repointed.
        repoint();
        return rv;
    }
    auto is_listed = [&](const std::string& name) {
        for (const std::string& l : listed) {
            if (l == name) return true;
        }
        return false;
    };
    // Starting at 1 keeps entry 0. After a swap i stays put, so the moved entry is tested too:
    // with 4 entries and entry 1 unlisted, count becomes 3, entry 3 moves to 1, and entry 1 is
    // tested again.
    for (size_t i = 1; i < count_;) {
        if (is_listed(names_[i])) {
            ++i;
            continue;
        }
        --count_;
        if (i != count_) {
            names_[i] = std::move(names_[count_]);
            states_[i] = states_[count_];
        }
        names_[count_].clear();
    }
    for (const std::string& l : listed) {
        // Readers past capacity are left out until a later update finds room.
        if (count_ >= capacity) break;
        bool known = false;
        for (size_t i = 1; i < count_; ++i) known = known || names_[i] == l;
        if (!known) put(count_++, l, SCARD_STATE_UNAWARE);
    }
    // Needed after every change, since moves and put replace the strings szReader points into.
    repoint();
    return SCARD_S_SUCCESS;
}

}  // namespace halvesta::device
