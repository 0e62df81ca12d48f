// Runs inside a virtual-token environment with one factory token: what a standard PKCS#11
// caller expects of the slot and session basics, through the module loaded as an application
// loads it. Every check runs; the exit status says whether any failed.
#include "tests/pkcs11/probe.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::expect_rv;
using halvesta::pkcs11::probe::failures;

std::string text(const CK_UTF8CHAR* field, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "conformance probe";
    if (argc != 2) {
        std::fprintf(stderr, "usage: conformance_probe MODULE\n");
        return 2;
    }
    module p11(argv[1]);
    expect_rv(p11->C_Initialize(nullptr), CKR_OK, "C_Initialize");

    // A caller that knows its slot id needs no C_GetSlotList first.
    CK_SLOT_INFO slot_info{};
    expect_rv(p11->C_GetSlotInfo(0, &slot_info), CKR_OK, "C_GetSlotInfo(0)");
    expect((slot_info.flags & CKF_TOKEN_PRESENT) != 0, "slot 0 shows no token after C_Initialize");
    CK_TOKEN_INFO token_info{};
    expect_rv(p11->C_GetTokenInfo(0, &token_info), CKR_OK, "C_GetTokenInfo(0)");
    CK_ULONG mechanisms = 0;
    expect_rv(p11->C_GetMechanismList(0, nullptr, &mechanisms), CKR_OK, "C_GetMechanismList(0)");
    expect(mechanisms >= 48, "at least the 48 listed mechanisms, not " + std::to_string(mechanisms));

    // CK_INFO text is blank-padded like every other PKCS#11 text field.
    CK_INFO info{};
    expect_rv(p11->C_GetInfo(&info), CKR_OK, "C_GetInfo");
    expect(text(info.manufacturerID, 32) == std::string("Quorvex Technology").append(14, ' '),
           "CK_INFO manufacturerID not blank-padded");
    expect(
        text(info.libraryDescription, 32) == std::string("Quorvex PKCS11# Library").append(9, ' '),
        "CK_INFO libraryDescription not blank-padded");

    // The slot list count is always set.
    std::array<CK_SLOT_ID, 8> ids{};
    CK_ULONG count = ids.size();
    expect_rv(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_OK, "C_GetSlotList(FALSE)");
    expect(count == 4, "C_GetSlotList(FALSE) with room for 8 gave count " + std::to_string(count));
    count = ids.size();
    expect_rv(p11->C_GetSlotList(CK_TRUE, ids.data(), &count), CKR_OK, "C_GetSlotList(TRUE)");
    expect(count == 1 && ids[0] == 0, "C_GetSlotList(TRUE): one token in slot 0");

    // Slots 1 to 3 are there but empty; 4 and beyond are no slots.
    std::string so_pin = "conformance-so";
    std::string user_pin = "conformance-user";
    std::string label(32, ' ');
    using slot_call = std::function<CK_RV(CK_SLOT_ID)>;
    const std::vector<std::pair<std::string, slot_call>> calls = {
        {"C_GetTokenInfo", [&](CK_SLOT_ID s) { return p11->C_GetTokenInfo(s, &token_info); }},
        {"C_GetMechanismList",
         [&](CK_SLOT_ID s) { return p11->C_GetMechanismList(s, nullptr, &count); }},
        {"C_GetMechanismInfo",
         [&](CK_SLOT_ID s) {
             CK_MECHANISM_INFO m{};
             return p11->C_GetMechanismInfo(s, CKM_SHA256, &m);
         }},
        {"C_OpenSession",
         [&](CK_SLOT_ID s) {
             CK_SESSION_HANDLE h = 0;
             return p11->C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
         }},
        {"C_InitToken",
         [&](CK_SLOT_ID s) {
             return p11->C_InitToken(s, utf8(so_pin), so_pin.size(), utf8(label));
         }},
    };
    for (const auto& [name, call] : calls) {
        for (CK_SLOT_ID s : {1ul, 2ul, 3ul}) {
            expect_rv(call(s), CKR_TOKEN_NOT_PRESENT, name + " on empty slot " + std::to_string(s));
        }
        for (CK_SLOT_ID s : {4ul, 99ul}) {
            expect_rv(call(s), CKR_SLOT_ID_INVALID, name + " on slot " + std::to_string(s));
        }
    }

    // Initialise the token, then: a context-specific login with nobody logged in is refused
    // and leaves the token unverified (C_Logout asks the token, which every process shares).
    expect_rv(p11->C_InitToken(0, utf8(so_pin), so_pin.size(), utf8(label)), CKR_OK,
              "C_InitToken(0)");
    CK_SESSION_HANDLE h = 0;
    expect_rv(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_OK, "C_OpenSession(0)");
    expect_rv(p11->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), CKR_OK, "SO login");
    expect_rv(p11->C_InitPIN(h, utf8(user_pin), user_pin.size()), CKR_OK, "C_InitPIN");
    expect_rv(p11->C_Logout(h), CKR_OK, "SO logout");
    expect_rv(p11->C_Login(h, CKU_CONTEXT_SPECIFIC, utf8(user_pin), user_pin.size()),
              CKR_USER_NOT_LOGGED_IN, "context-specific login with nobody logged in");
    expect_rv(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN,
              "the token was left verified by a refused context-specific login");
    expect_rv(p11->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size()), CKR_OK, "user login");
    expect_rv(p11->C_Login(h, CKU_CONTEXT_SPECIFIC, utf8(user_pin), user_pin.size()), CKR_OK,
              "context-specific login of the logged-in user");
    CK_SESSION_INFO session{};
    expect_rv(p11->C_GetSessionInfo(h, &session), CKR_OK, "C_GetSessionInfo");
    expect(session.state == CKS_RW_USER_FUNCTIONS, "the user stays logged in");
    expect_rv(p11->C_Logout(h), CKR_OK, "user logout");

    // A session whose token was pulled keeps answering CKR_DEVICE_REMOVED, also once the
    // token is back in the same slot.
    halvesta::pkcs11::client::vtoken("remove", "1");
    for (int i = 0; i < 100; ++i) {
        if (p11->C_GetSlotInfo(0, &slot_info) == CKR_OK &&
            (slot_info.flags & CKF_TOKEN_PRESENT) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    expect_rv(p11->C_GetSessionInfo(h, &session), CKR_DEVICE_REMOVED, "session of a pulled token");
    expect_rv(p11->C_GetTokenInfo(0, &token_info), CKR_TOKEN_NOT_PRESENT, "slot 0, token pulled");
    halvesta::pkcs11::client::vtoken("insert", "1");
    for (int i = 0; i < 100; ++i) {
        if (p11->C_GetSlotInfo(0, &slot_info) == CKR_OK &&
            (slot_info.flags & CKF_TOKEN_PRESENT) != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    expect((slot_info.flags & CKF_TOKEN_PRESENT) != 0, "the token came back in slot 0");
    expect_rv(p11->C_GetSessionInfo(h, &session), CKR_DEVICE_REMOVED,
              "session of a pulled token, the token back");

    expect_rv(p11->C_Finalize(nullptr), CKR_OK, "C_Finalize");
    return halvesta::pkcs11::probe::finish();
}
