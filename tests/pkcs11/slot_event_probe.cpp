// Runs inside a virtual-token environment: loads the module, checks that the token present
// at the start is in slot 0 without being an event, then unplugs and plugs token 1 (the first
// token) with $VTOKEN and checks that each change comes out of C_WaitForSlotEvent as slot 0.
#include "tests/pkcs11/probe.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "slot event probe: %s\n", what.c_str());
    return 1;
}

bool vtoken(const char* verb) {
    try {
        halvesta::pkcs11::client::vtoken(verb, "1");
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slot event probe: %s\n", e.what());
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: slot_event_probe MODULE");
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    try {
        static halvesta::pkcs11::client::module loaded(argv[1]);
        p11 = &*loaded;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (p11->C_Initialize(nullptr) != CKR_OK) return fail("C_Initialize");

    // The token present at the start is in slot 0 from C_Initialize on (no C_GetSlotList), and
    // is no slot event, neither at once nor once the monitor has had its first look.
    CK_SLOT_INFO info{};
    if (p11->C_GetSlotInfo(0, &info) != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) == 0) {
        return fail("the token present at start is not in slot 0 after C_Initialize");
    }
    CK_SLOT_ID slot = 99;
    for (int look = 0; look < 2; ++look) {
        if (look == 1) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (CK_RV rv = p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            rv != CKR_NO_EVENT) {
            return fail("an event for the token present at start: rv " + std::to_string(rv));
        }
    }
    for (const char* verb : {"remove", "insert"}) {
        if (!vtoken(verb)) return fail(std::string("$VTOKEN ") + verb + " failed");
        slot = 99;
        CK_RV rv = halvesta::pkcs11::probe::wait_slot_event(*p11, slot, std::chrono::seconds(20))
                       .value_or(CKR_FUNCTION_FAILED);
        if (rv != CKR_OK || slot != 0) {
            return fail(std::string("after ") + verb + ": rv " + std::to_string(rv) + ", slot " +
                        std::to_string(slot));
        }
        std::printf("%s: slot event for slot %lu\n", verb, slot);
    }
    CK_SLOT_ID none = 0;
    if (p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &none, nullptr) != CKR_NO_EVENT) {
        return fail("an event too many");
    }
    if (p11->C_Finalize(nullptr) != CKR_OK) return fail("C_Finalize");
    return 0;
}
