/*
 * Implements the fake PC/SC layer. Each call takes mutex_, first consults its result queue through
 * scripted(), then checks its handle against the scene of readers, open contexts and cards, and
 * acts on it. Staleness is tracked with counters, not flags: stop_service bumps service_epoch_,
 * and card insertions, removals and resets draw fresh values from generation_. Contexts and card
 * handles remember the values they were opened under, and check_context and check_card compare
 * them. Scene changes call changed(), which wakes get_status_change waits on cv_ so they recompute
 * reader states through update_states.
 */
#include "platform/testing/fake_pcsc.h"

#include <algorithm>
#include <cstring>

namespace halvesta::platform::testing {

namespace {
// Shift and mask select the high 16 bits of a state word, where update_states keeps the event
// counter and the reader count; the SCARD_STATE_* flags are ORed into the rest.
constexpr DWORD counter_shift = 16;
constexpr DWORD counter_mask = 0xFFFF0000u;
}  // namespace

// A function-local static, so the vector is built once on first use and the returned reference
// stays valid for status and update_states to copy from.
const std::vector<uint8_t>& fake_pcsc::token_atr() {
    static const std::vector<uint8_t> atr = {0x3B, 0x9F, 0x11, 0x81, 0x31, 0xFE, 0x9F, 0x00,
                                             0x6A, 0x50, 0x79, 0x6C, 0x63, 0x6F, 0x72, 0x2D,
                                             0x45, 0x00, 0x00, 0x81, 0x90, 0x00, 0x77};
    return atr;
}

// ---- scene -------------------------------------------------------------------------------

void fake_pcsc::add_reader(const std::string& name, bool with_card) {
    std::lock_guard<std::mutex> lock(mutex_);
    reader r;
    r.name = name;
    r.card = with_card;
    // The value comes from the shared generation_ counter, which only grows, so a value is never
    // reused and a handle cannot match a different card by chance.
    r.card_generation = ++generation_;
    readers_.push_back(r);
    changed();
}

void fake_pcsc::remove_reader(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Open card handles on the removed reader stay in cards_; check_card then finds no reader and
    // reports SCARD_E_READER_UNAVAILABLE.
    std::erase_if(readers_, [&](const reader& r) { return r.name == name; });
    changed();
}

void fake_pcsc::insert_card(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Inserting into an unknown reader, or into one that already holds a card, does nothing and
    // wakes no one; event_count moves only on a real change, and update_states compares it.
    if (reader* r = find_reader(name); r != nullptr && !r->card) {
        r->card = true;
        r->card_generation = ++generation_;
        ++r->event_count;
        changed();
    }
}

void fake_pcsc::remove_card(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reader* r = find_reader(name); r != nullptr && r->card) {
        r->card = false;
        r->card_generation = ++generation_;
        ++r->event_count;
        changed();
    }
}

void fake_pcsc::reset_card(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the reset generation moves, not presence or event_count, so open handles see
    // SCARD_W_RESET_CARD while status-change waits see no change.
    if (reader* r = find_reader(name); r != nullptr) r->reset_generation = ++generation_;
}

void fake_pcsc::stop_service() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // Bumping the epoch marks every existing context and card handle stale for good; start_service
    // leaves the epoch as it is, so callers must establish new contexts after a restart.
    ++service_epoch_;
    changed();
}

void fake_pcsc::start_service() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    changed();
}

void fake_pcsc::set_responder(responder r) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(r);
}

void fake_pcsc::script(pcsc_call call, std::vector<LONG> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates an empty queue on first use; results are appended after any not yet
    // consumed, so two script calls for one kind queue up in order.
    auto& queue = scripts_[call];
    queue.insert(queue.end(), results.begin(), results.end());
}

// ---- observations ------------------------------------------------------------------------

int fake_pcsc::calls(pcsc_call call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

size_t fake_pcsc::open_contexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.size();
}

size_t fake_pcsc::open_cards() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_.size();
}

std::vector<std::vector<uint8_t>> fake_pcsc::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool fake_pcsc::wait_for_watcher(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Woken by the notify_all in get_status_change once a waiter has counted itself in watchers_;
    // false if the limit passes with no waiter.
    return cv_.wait_for(lock, limit, [&] { return watchers_ > 0; });
}

// ---- helpers -----------------------------------------------------------------------------

bool fake_pcsc::scripted(pcsc_call call, LONG* result) {
    // Every call is counted here, scripted or not. A popped SCARD_S_SUCCESS returns false so the
    // call runs normally; any other popped value is returned before the call checks its parameters
    // or handles. Example: script(transmit, {SCARD_S_SUCCESS, SCARD_E_TIMEOUT}) lets the first
    // transmit run and makes the second fail with SCARD_E_TIMEOUT.
    ++calls_[call];
    auto it = scripts_.find(call);
    if (it == scripts_.end() || it->second.empty()) return false;
    *result = it->second.front();
    it->second.pop_front();
    return *result != SCARD_S_SUCCESS;
}

LONG fake_pcsc::check_context(SCARDCONTEXT handle) const {
    // A stopped service fails before the handle is looked up, so even an unknown handle reads as
    // SCARD_E_NO_SERVICE.
    if (!running_) return SCARD_E_NO_SERVICE;
    auto it = contexts_.find(handle);
    if (it == contexts_.end()) return SCARD_E_INVALID_HANDLE;
    // A context from before a service restart talks to a daemon that is gone.
    if (it->second.service_epoch != service_epoch_) return SCARD_E_NO_SERVICE;
    return SCARD_S_SUCCESS;
}

LONG fake_pcsc::check_card(SCARDHANDLE handle, card** out) {
    if (!running_) return SCARD_E_NO_SERVICE;
    auto it = cards_.find(handle);
    if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
    card& c = it->second;
    if (c.service_epoch != service_epoch_) return SCARD_E_NO_SERVICE;
    reader* r = find_reader(c.reader);
    if (r == nullptr) return SCARD_E_READER_UNAVAILABLE;
    *out = &c;
    if (!r->card || r->card_generation != c.card_generation) return SCARD_W_REMOVED_CARD;
    if (r->reset_generation != c.reset_generation) return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
}

fake_pcsc::reader* fake_pcsc::find_reader(const std::string& name) {
    auto it = std::find_if(readers_.begin(), readers_.end(),
                           [&](const reader& r) { return r.name == name; });
    // The pointer into readers_ stays valid only until readers_ next changes; callers use it under
    // the same lock.
    return it == readers_.end() ? nullptr : &*it;
}

void fake_pcsc::changed() {
    // Callers hold mutex_, so woken waiters recheck their conditions only after the change is
    // complete.
    cv_.notify_all();
}

// ---- PC/SC calls -------------------------------------------------------------------------

LONG fake_pcsc::establish_context(DWORD, SCARDCONTEXT* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::establish, &rv)) return rv;
    if (handle == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (!running_) return SCARD_E_NO_SERVICE;
    *handle = next_context_++;
    contexts_[*handle].service_epoch = service_epoch_;
    return SCARD_S_SUCCESS;
}

LONG fake_pcsc::release_context(SCARDCONTEXT handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::release, &rv)) return rv;
    // The state is taken before erasing, so a context from before a restart is still released but
    // reports SCARD_E_NO_SERVICE rather than SCARD_E_INVALID_HANDLE.
    LONG state = check_context(handle);
    if (contexts_.erase(handle) == 0) return SCARD_E_INVALID_HANDLE;
    // Card handles opened through this context are released with it.
    std::erase_if(cards_, [&](const auto& entry) { return entry.second.context == handle; });
    return state;
}

LONG fake_pcsc::list_readers(SCARDCONTEXT handle, char* out, DWORD* length) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::list, &rv)) return rv;
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (rv = check_context(handle); rv != SCARD_S_SUCCESS) return rv;
    if (readers_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    // Builds a multi-string: each name NUL-terminated, plus one closing NUL; readers "A" and "B"
    // give "A\0B\0\0", 5 bytes.
    std::string multi;
    for (const reader& r : readers_) {
        multi += r.name;
        multi += '\0';
    }
    multi += '\0';
    const DWORD needed = static_cast<DWORD>(multi.size());
    // The needed size is written back before any buffer check, so a call with out null is a size
    // query and a too-small buffer still reports how much to allocate.
    const DWORD room = *length;
    *length = needed;
    if (out == nullptr) return SCARD_S_SUCCESS;
    if (room < needed) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, multi.data(), needed);
    return SCARD_S_SUCCESS;
}

LONG fake_pcsc::connect(SCARDCONTEXT handle, const char* name, DWORD, DWORD, SCARDHANDLE* out,
                        DWORD* active_protocol) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::connect, &rv)) return rv;
    if (name == nullptr || out == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (rv = check_context(handle); rv != SCARD_S_SUCCESS) return rv;
    reader* r = find_reader(name);
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    // The new handle snapshots the reader's generations; check_card later compares them to detect
    // removal or reset.
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    *out = next_card_++;
    cards_[*out] = card{handle, r->name, service_epoch_, r->card_generation, r->reset_generation};
    if (active_protocol != nullptr) *active_protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG fake_pcsc::reconnect(SCARDHANDLE handle, DWORD, DWORD, DWORD, DWORD* active_protocol) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::reconnect, &rv)) return rv;
    card* c = nullptr;
    rv = check_card(handle, &c);
    // c stays null only for an unknown handle, a stopped or stale service, or a vanished reader; a
    // handle that got SCARD_W_REMOVED_CARD or SCARD_W_RESET_CARD is revived below.
    if (c == nullptr) return rv;
    // check_card already found this reader, so r is not null here.
    reader* r = find_reader(c->reader);
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    // Adopting the reader's current generations makes later calls on this handle succeed again,
    // even after a card was swapped.
    c->card_generation = r->card_generation;
    c->reset_generation = r->reset_generation;
    if (active_protocol != nullptr) *active_protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG fake_pcsc::disconnect(SCARDHANDLE handle, DWORD) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::disconnect, &rv)) return rv;
    // No service or state checks: only the handle must be open, so disconnect still works after a
    // stop.
    return cards_.erase(handle) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG fake_pcsc::transmit(SCARDHANDLE handle, std::span<const uint8_t> command, uint8_t* answer,
                         DWORD* answer_length) {
    std::unique_lock<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::transmit, &rv)) return rv;
    if (answer == nullptr || answer_length == nullptr) return SCARD_E_INVALID_PARAMETER;
    card* c = nullptr;
    if (rv = check_card(handle, &c); rv != SCARD_S_SUCCESS) return rv;
    // Recorded before the reply is made, so commands() lists it even when the answer buffer is too
    // small.
    commands_.emplace_back(command.begin(), command.end());
    std::string reader_name = c->reader;
    responder respond = responder_;
    // Dropped before the responder runs so it can call back into this object, for example
    // remove_card, without deadlocking; the reader name and responder were copied because both may
    // change once unlocked.
    lock.unlock();
    std::vector<uint8_t> reply =
        respond ? respond(reader_name, command) : std::vector<uint8_t>{0x90, 0x00};
    if (reply.size() > *answer_length) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(reply.begin(), reply.end(), answer);
    *answer_length = static_cast<DWORD>(reply.size());
    return SCARD_S_SUCCESS;
}

LONG fake_pcsc::begin_transaction(SCARDHANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::begin, &rv)) return rv;
    card* c = nullptr;
    return check_card(handle, &c);
}

LONG fake_pcsc::end_transaction(SCARDHANDLE handle, DWORD) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::end, &rv)) return rv;
    card* c = nullptr;
    return check_card(handle, &c);
}

LONG fake_pcsc::status(SCARDHANDLE handle, char* name, DWORD* name_length, DWORD* state,
                       DWORD* protocol, uint8_t* atr, DWORD* atr_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::status, &rv)) return rv;
    card* c = nullptr;
    if (rv = check_card(handle, &c); rv != SCARD_S_SUCCESS) return rv;
    if (name_length != nullptr) {
        const DWORD needed = static_cast<DWORD>(c->reader.size() + 1);
        // With name null the call only reports the length needed, the name plus its terminating
        // NUL.
        if (name != nullptr && *name_length < needed) return SCARD_E_INSUFFICIENT_BUFFER;
        if (name != nullptr) std::memcpy(name, c->reader.c_str(), needed);
        *name_length = needed;
    }
    if (state != nullptr) *state = SCARD_SPECIFIC;
    if (protocol != nullptr) *protocol = SCARD_PROTOCOL_T1;
    if (atr_length != nullptr) {
        const auto& a = token_atr();
        if (atr != nullptr && *atr_length < a.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        if (atr != nullptr) std::copy(a.begin(), a.end(), atr);
        *atr_length = static_cast<DWORD>(a.size());
    }
    return SCARD_S_SUCCESS;
}

// Fills the event states the way pcsc-lite does: the per-reader event counter in the high 16
// bits, the reader count in the high 16 bits of the plug-and-play entry. True if any changed.
bool fake_pcsc::update_states(SCARD_READERSTATE* states, DWORD count, size_t readers_at_start) {
    bool any = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& s = states[i];
        if ((s.dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
        if (std::strcmp(s.szReader, pnp_reader_name) == 0) {
            // The caller's known reader count is the high 16 bits of its current state; a zero
            // there falls back to the count when this wait began. Example: 2 readers at start,
            // caller passes 0, a third arrives: event state becomes 3<<16 with
            // SCARD_STATE_CHANGED.
            const DWORD known = (s.dwCurrentState & counter_mask) != 0
                                    ? s.dwCurrentState >> counter_shift
                                    : static_cast<DWORD>(readers_at_start);
            s.dwEventState = static_cast<DWORD>(readers_.size() << counter_shift);
            if (readers_.size() != known) {
                s.dwEventState |= SCARD_STATE_CHANGED;
                any = true;
            }
            continue;
        }
        const reader* r = find_reader(s.szReader);
        if (r == nullptr) {
            s.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
            // Counts as a change only when the caller did not already hold SCARD_STATE_UNKNOWN, so
            // a caller that copies the event state back is not woken again by the same missing
            // reader.
            any = any || (s.dwCurrentState & SCARD_STATE_UNKNOWN) == 0;
            continue;
        }
        const DWORD presence = r->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
        const DWORD counter = static_cast<DWORD>(r->event_count) << counter_shift;
        s.dwEventState = counter | presence;
        s.cbAtr = 0;
        if (r->card) {
            const auto& a = token_atr();
            std::copy(a.begin(), a.end(), s.rgbAtr);
            s.cbAtr = static_cast<DWORD>(a.size());
        }
        // Example: the caller holds counter 2<<16 with PRESENT, and a removal and reinsertion made
        // event_count 4; the counters differ, so CHANGED is set though presence matches.
        const bool differs =
            s.dwCurrentState == SCARD_STATE_UNAWARE ||
            (s.dwCurrentState & counter_mask) != counter ||
            (s.dwCurrentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) != presence;
        if (differs) {
            s.dwEventState |= SCARD_STATE_CHANGED;
            any = true;
        }
    }
    return any;
}

LONG fake_pcsc::get_status_change(SCARDCONTEXT handle, DWORD timeout_ms, SCARD_READERSTATE* states,
                                  DWORD count) {
    std::unique_lock<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::get_status_change, &rv)) return rv;
    if (count > 0 && states == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (rv = check_context(handle); rv != SCARD_S_SUCCESS) return rv;
    // Fixed once, so spurious wakeups do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const size_t readers_at_start = readers_.size();
    // Captured so that a stop followed by a start during the wait still ends it with
    // SCARD_F_COMM_ERROR.
    const uint64_t epoch = service_epoch_;
    context& ctx = contexts_[handle];
    // A cancel that came before this wait is dropped; only a wait in progress is cancelled.
    ctx.cancel_requested = false;
    ++ctx.waiting;
    // Counted and announced so wait_for_watcher can see that a wait is under way.
    ++watchers_;
    cv_.notify_all();
    for (;;) {
        // States are compared before any waiting, so a difference that already exists returns at
        // once.
        if (update_states(states, count, readers_at_start)) break;
        if (!running_ || service_epoch_ != epoch) {
            rv = SCARD_F_COMM_ERROR;  // what pcsc-lite gives when the daemon dies
            break;
        }
        if (ctx.cancel_requested) {
            rv = SCARD_E_CANCELLED;
            break;
        }
        if (timeout_ms != INFINITE) {
            // On timeout one last comparison runs, so a change landing at the deadline wins over
            // SCARD_E_TIMEOUT.
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
                !update_states(states, count, readers_at_start)) {
                rv = running_ ? SCARD_E_TIMEOUT : SCARD_F_COMM_ERROR;
                break;
            }
        } else {
            // An infinite wait ends only after a notify: a scene change, a cancel or a stop.
            cv_.wait(lock);
        }
    }
    // Every exit leaves the loop by break, so these counters are always undone.
    --ctx.waiting;
    --watchers_;
    ctx.cancel_requested = false;
    return rv;
}

LONG fake_pcsc::cancel(SCARDCONTEXT handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    LONG rv = SCARD_S_SUCCESS;
    if (scripted(pcsc_call::cancel, &rv)) return rv;
    if (rv = check_context(handle); rv != SCARD_S_SUCCESS) return rv;
    context& ctx = contexts_[handle];
    // Like pcsc-lite, a cancel only reaches a wait that is in progress.
    if (ctx.waiting > 0) ctx.cancel_requested = true;
    // Wakes the waiter so it sees cancel_requested; the notify goes out even when nothing waits.
    changed();
    return SCARD_S_SUCCESS;
}

}  // namespace halvesta::platform::testing
