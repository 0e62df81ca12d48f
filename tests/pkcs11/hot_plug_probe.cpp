// Runs inside tools/vtoken with three tokens: token 3 is taken out first, so tokens 1 and 2
// take slots 0 and 1. Removing token 1 and inserting token 3 gives slot 0 to token 3; each
// change comes out of C_WaitForSlotEvent (blocking and not blocking), a session of the removed
// token reports CKR_DEVICE_REMOVED, and a card in a reader that is not a token reader makes
// no event.
#include "tests/pkcs11/probe.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::vtoken;

constexpr auto event_limit = std::chrono::seconds(20);

void expect(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

// A blocking wait in another thread, bounded from outside: past the limit the library is
// finalized to end it.
CK_SLOT_ID blocking_event(const module& p11) {
    CK_SLOT_ID slot = 99;
    const auto rv = halvesta::pkcs11::probe::wait_slot_event(*p11, slot, event_limit);
    if (!rv) throw std::runtime_error("no slot event");
    module::check(*rv, "C_WaitForSlotEvent");
    return slot;
}

// Polls with CKF_DONT_BLOCK until an event comes.
CK_SLOT_ID polled_event(const module& p11) {
    const auto deadline = std::chrono::steady_clock::now() + event_limit;
    for (;;) {
        CK_SLOT_ID slot = 99;
        const CK_RV rv = p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_OK) return slot;
        expect(rv == CKR_NO_EVENT, "C_WaitForSlotEvent(CKF_DONT_BLOCK): rv 0x" + module::hex(rv));
        expect(std::chrono::steady_clock::now() < deadline, "no slot event (polled)");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void no_event_queued(const module& p11) {
    CK_SLOT_ID slot = 99;
    expect(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_NO_EVENT,
           "an event too many");
}

void run(const char* path) {
    vtoken("remove", "3");
    module p11(path);
    module::check(p11->C_Initialize(nullptr), "C_Initialize");
    expect(p11.slots() == std::vector<CK_SLOT_ID>{0, 1}, "two tokens in slots 0 and 1");
    expect(p11.slots(CK_FALSE) == std::vector<CK_SLOT_ID>{0, 1, 2, 3}, "four virtual slots");
    const std::string first = p11.serial(0);
    CK_SESSION_HANDLE h = 0;
    module::check(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), "C_OpenSession");

    vtoken("remove", "1");
    expect(blocking_event(p11) == 0, "removal of token 1 reported for slot 0");
    no_event_queued(p11);
    CK_SESSION_INFO info{};
    expect(p11->C_GetSessionInfo(h, &info) == CKR_DEVICE_REMOVED, "session of a removed token");
    expect(p11.slots() == std::vector<CK_SLOT_ID>{1}, "token 2 alone, in slot 1");

    vtoken("insert", "3");
    expect(polled_event(p11) == 0, "insertion of token 3 reported for slot 0");
    expect(p11.slots() == std::vector<CK_SLOT_ID>{1, 0}, "token 3 takes slot 0 again");
    expect(p11.serial(0) != first, "slot 0 holds another token");
    expect(p11->C_GetSessionInfo(h, &info) == CKR_DEVICE_REMOVED,
           "the old session does not reach the new token of its slot");
    module::check(p11->C_CloseSession(h), "C_CloseSession of the removed token's session");

    vtoken("insert-foreign");
    vtoken("remove", "2");
    expect(blocking_event(p11) == 1,
           "the next event is token 2's removal, none for the foreign card");
    no_event_queued(p11);
    expect(p11.slots() == std::vector<CK_SLOT_ID>{0}, "the foreign card is no token");
    module::check(p11->C_Finalize(nullptr), "C_Finalize");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hot_plug_probe MODULE\n");
        return 2;
    }
    try {
        run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hot plug probe: %s\n", e.what());
        return 1;
    }
    std::printf("hot plug probe: all checks passed\n");
    return 0;
}
