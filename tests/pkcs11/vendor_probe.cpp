// Runs inside a virtual-token environment with one factory token: the vendor functions
// through the module loaded as an application loads it. Every check runs; the exit status says
// whether any failed.
//
//   vendor_probe MODULE CERT       the PIN, label, format, container and login-state checks
//                                  (CERT: a DER certificate to store in a container)
//   vendor_probe MODULE hold PIN READY
//                                  logs the user in, reports ready through READY (a pipe, or a
//                                  file on Windows), then waits for stdin to close (the other
//                                  process of the login-state checks)
#include "pkcs11/vendor_api.h"
#include "tests/pkcs11/other_process.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::expect_rv;
using halvesta::pkcs11::probe::failures;
using halvesta::pkcs11::probe::report_ready_and_stay;
using halvesta::pkcs11::probe::with_other_process;

// Current PINs shared by every step; the unblock and format steps replace them, so later steps
// depend on the order main calls them in.
std::string so_pin = "so-secret-1";
std::string user_pin = "user-pin-1";

// The administrator's answer to the token's challenge: the SO PIN's proof, AES-128 in ECB
// mode under the first half of SHA-256(SO PIN), computed here from what the administrator
// knows.
std::array<CK_BYTE, 16> unblock_code(const std::string& pin, const std::array<CK_BYTE, 16>& ch) {
    // SHA-256 gives 32 bytes, and AES-128 takes only the first 16 of them as its key.
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), digest.data());
    std::array<CK_BYTE, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Padding is off, so the 16-byte challenge is one block and gives exactly 16 output bytes with
    // no final call.
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, ch.data(), 16) == 1;
    // The context is freed before the possible throw, so both paths release it.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES failed");
    return out;
}

// Wraps the loaded module: the vendor list and the two extra entry points are found by symbol at
// construction, and slot is set by main after C_Initialize.
class probe {
public:
    explicit probe(const char* path) : p11_(path) {
        // M_GetExtFunctionList is looked up by name, as an application loading the module would
        // do, not reached through the standard function list.
        auto get = reinterpret_cast<CK_RV (*)(M_FUNCTION_LIST_PTR_PTR)>(
            p11_.symbol("M_GetExtFunctionList"));
        check_login_ =
            reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE)>(p11_.symbol("M_CheckUserLogin"));
        update_state_ =
            reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE)>(p11_.symbol("M_UpdateSessionState"));
        // A missing export throws; main catches it, prints it and exits with 1.
        if (get == nullptr || check_login_ == nullptr || update_state_ == nullptr) {
            throw std::runtime_error("vendor functions not exported");
        }
        // A null output pointer must be refused before the real call fills m_.
        expect_rv(get(nullptr), CKR_ARGUMENTS_BAD, "M_GetExtFunctionList(NULL)");
        module::check(get(&m_), "M_GetExtFunctionList");
        expect(m_->version.major == 1 && m_->version.minor == 1, "vendor list version 1.1");
        // The list's own entry must be the exported function itself.
        expect(m_->M_GetExtFunctionList == get, "the list names M_GetExtFunctionList itself");
    }

    module& p11() { return p11_; }
    M_FUNCTION_LIST& m() { return *m_; }
    CK_RV check_user_login(CK_SESSION_HANDLE h) { return check_login_(h); }
    CK_RV update_session_state(CK_SESSION_HANDLE h) { return update_state_(h); }

    // Read-write unless asked otherwise; login_state opens a read-only session.
    CK_SESSION_HANDLE open(bool rw = true) {
        CK_SESSION_HANDLE h = 0;
        module::check(p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0),
                                          nullptr, nullptr, &h),
                      "C_OpenSession");
        return h;
    }
    // Uses expect, not check, so a failed call is counted and a zero-filled record is returned
    // while the run goes on.
    M_USER_INFO user_info(CK_USER_TYPE who) {
        M_USER_INFO info{};
        expect_rv(m_->M_GetUserInfo(slot, who, &info), CKR_OK, "M_GetUserInfo");
        return info;
    }
    CK_FLAGS token_flags() {
        CK_TOKEN_INFO info{};
        module::check(p11_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        return info.flags;
    }
    CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE who, std::string pin) {
        return p11_->C_Login(h, who, utf8(pin), pin.size());
    }
    // Sixteen random bytes from the token serve as the challenge that unblock_code answers.
    std::array<CK_BYTE, 16> challenge(CK_SESSION_HANDLE h) {
        std::array<CK_BYTE, 16> ch{};
        module::check(p11_->C_GenerateRandom(h, ch.data(), ch.size()), "C_GenerateRandom(16)");
        return ch;
    }

    // Stays 0 until main sets it to the first slot the module lists.
    CK_SLOT_ID slot = 0;

private:
    module p11_;
    M_FUNCTION_LIST* m_ = nullptr;
    CK_RV (*check_login_)(CK_SESSION_HANDLE) = nullptr;
    CK_RV (*update_state_)(CK_SESSION_HANDLE) = nullptr;
};

// Must run first: the C_InitToken, SO login and C_InitPIN sequence gives the user PIN the ten
// tries pin_state starts from.
void initialise(probe& t) {
    std::string label = "vendor";
    label.resize(32, ' ');
    module::check(t.p11()->C_InitToken(t.slot, utf8(so_pin), so_pin.size(), utf8(label)),
                  "C_InitToken");
    const CK_SESSION_HANDLE h = t.open();
    module::check(t.login(h, CKU_SO, so_pin), "C_Login(SO)");
    module::check(t.p11()->C_InitPIN(h, utf8(user_pin), user_pin.size()), "C_InitPIN");
    module::check(t.p11()->C_CloseSession(h), "C_CloseSession");
}

// The user PIN record after 0, 2, 9 and 10 wrong PINs, against C_GetTokenInfo's flags.
void pin_state(probe& t) {
    struct row {
        int wrong_so_far;
        uint32_t tries;
        uint8_t count_low, final_try, locked;
        CK_FLAGS flags;
    };
    // Tries left are 10 minus the wrong PINs; the count-low byte is set from the first failure,
    // final-try only at exactly one try left, and at zero locked replaces final-try.
    const row rows[] = {
        {0, 10, 0, 0, 0, 0},
        {2, 8, 1, 0, 0, CKF_USER_PIN_COUNT_LOW},
        {9, 1, 1, 1, 0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {10, 0, 1, 0, 1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
    };
    const CK_SESSION_HANDLE h = t.open();
    int wrong = 0;
    const CK_FLAGS user_flags =
        CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    for (const row& r : rows) {
        // The counter carries over between rows, so the rows stand at 0, 2, 9 and 10 wrong PINs in
        // total; the login results are not checked here.
        for (; wrong < r.wrong_so_far; ++wrong) t.login(h, CKU_USER, "wrong-pin-0");
        const std::string at = "after " + std::to_string(r.wrong_so_far) + " wrong user PINs";
        const M_USER_INFO info = t.user_info(CKU_USER);
        expect(info.triesLeft == r.tries, at + ": tries left " + std::to_string(info.triesLeft));
        expect(info.maxTries == 10, at + ": maximum " + std::to_string(info.maxTries));
        expect(
            info.countLow == r.count_low && info.finalTry == r.final_try && info.locked == r.locked,
            at + ": count low/final/locked bytes");
        expect((t.token_flags() & user_flags) == r.flags, at + ": C_GetTokenInfo flags");
    }
    // Once locked, even the right user PIN is refused with CKR_PIN_LOCKED.
    expect_rv(t.login(h, CKU_USER, user_pin), CKR_PIN_LOCKED, "blocked user PIN");

    // One wrong SO PIN takes the SO record from 15 tries to 14 and sets its count-low byte and
    // CKF_SO_PIN_COUNT_LOW.
    expect_rv(t.login(h, CKU_SO, "wrong-so-pin"), CKR_PIN_INCORRECT, "wrong SO PIN");
    const M_USER_INFO so = t.user_info(CKU_SO);
    expect(so.triesLeft == 14 && so.maxTries == 15 && so.countLow == 1 && so.finalTry == 0,
           "SO record after one wrong SO PIN");
    expect((t.token_flags() & CKF_SO_PIN_COUNT_LOW) != 0, "CKF_SO_PIN_COUNT_LOW");
    M_USER_INFO other{};
    expect_rv(t.m().M_GetUserInfo(t.slot, 7, &other), CKR_USER_TYPE_INVALID, "user type 7");
    // A null record pointer is accepted with CKR_OK.
    expect_rv(t.m().M_GetUserInfo(t.slot, CKU_USER, nullptr), CKR_OK, "M_GetUserInfo(NULL)");
    // Slot 40 holds no token and answers CKR_DEVICE_REMOVED.
    expect_rv(t.m().M_GetUserInfo(40, CKU_USER, &other), CKR_DEVICE_REMOVED, "no token in slot");
    t.p11()->C_CloseSession(h);
}

// Text placed so that its last byte is the last byte of a readable page, with a page that may
// not be read after it: any read past the text faults.
class page_end_text {
public:
    explicit page_end_text(const std::string& text) {
        base_ = halvesta::pkcs11::client::host::map_with_guard(page_);
        // The text ends on the last readable byte of the mapping, so its length may not exceed
        // page_.
        at_ = base_ + page_ - text.size();
        std::memcpy(at_, text.data(), text.size());
    }
    // Not copyable, so the mapping is released by exactly one destructor.
    page_end_text(const page_end_text&) = delete;
    page_end_text& operator=(const page_end_text&) = delete;
    ~page_end_text() { halvesta::pkcs11::client::host::unmap_with_guard(base_, page_); }
    CK_UTF8CHAR_PTR get() { return reinterpret_cast<CK_UTF8CHAR_PTR>(at_); }

private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
    char* at_ = nullptr;
};

// Starts with the user PIN locked by pin_state.
void unblock_with_so(probe& t) {
    const CK_SESSION_HANDLE h = t.open();
    std::string too_long(33, 'x');
    std::string too_short = "short";
    std::string fresh = "user-pin-2";
    std::string wrong_so = "not-the-so-pin";
    // New PINs of 33 and of 5 characters are refused for their length, before the SO PIN matters.
    expect_rv(t.m().M_UnblockUserPin(h, utf8(so_pin), 0, utf8(too_long), too_long.size()),
              CKR_PIN_LEN_RANGE, "unblock with a 33-character PIN");
    expect_rv(t.m().M_UnblockUserPin(h, utf8(so_pin), 0, utf8(too_short), too_short.size()),
              CKR_PIN_LEN_RANGE, "unblock with a 5-character PIN");
    // Taken here so only the null and the wrong SO PIN calls fall between; the check below allows
    // a drop of exactly one.
    const uint32_t so_tries = t.user_info(CKU_SO).triesLeft;
    expect_rv(t.m().M_UnblockUserPin(h, nullptr, 0, utf8(fresh), fresh.size()), CKR_ARGUMENTS_BAD,
              "unblock without the SO PIN");
    expect_rv(t.m().M_UnblockUserPin(h, utf8(wrong_so), wrong_so.size(), utf8(fresh), fresh.size()),
              CKR_PIN_INCORRECT, "unblock with a wrong SO PIN");
    expect(t.user_info(CKU_USER).locked == 1, "a wrong SO PIN unblocked the user PIN");
    expect(t.user_info(CKU_SO).triesLeft == so_tries - 1,
           "the length refusals reached the token, or the wrong SO PIN did not count");
    // Without a length the SO PIN is read up to its terminator and at most 32 bytes, never
    // past them: each text ends where the page that may be read ends.
    struct page_row {
        const char* name;
        std::string text;
        CK_RV expected;
    };
    const page_row page_rows[] = {
        {"32 characters, no terminator, at a page end", std::string(32, 'w'), CKR_PIN_INCORRECT},
        {"the SO PIN and its terminator at a page end", so_pin + '\0', CKR_OK},
    };
    // The first row costs an SO try but may not fault: reading stops after 32 bytes; the second
    // reads the real SO PIN up to its terminator and unblocks the user PIN.
    for (const page_row& r : page_rows) {
        page_end_text at_end(r.text);
        expect_rv(t.m().M_UnblockUserPin(h, at_end.get(), 0, utf8(fresh), fresh.size()), r.expected,
                  std::string("unblock with an SO PIN of ") + r.name);
    }
    expect_rv(t.login(h, CKU_USER, fresh), CKR_OK, "login with the unblocked PIN");
    t.p11()->C_Logout(h);
    // Later steps log in with the new PIN.
    user_pin = fresh;
    t.p11()->C_CloseSession(h);
}

void unblock_remotely(probe& t) {
    const CK_SESSION_HANDLE h = t.open();
    // Ten wrong PINs lock the user PIN again, as pin_state showed.
    for (int i = 0; i < 10; ++i) t.login(h, CKU_USER, "wrong-pin-0");
    expect(t.user_info(CKU_USER).locked == 1, "user PIN blocked again");
    std::string fresh = "user-pin-3";

    // A response computed with the wrong SO PIN leaves the PIN blocked.
    std::array<CK_BYTE, 16> code = unblock_code("guessed-so-pin", t.challenge(h));
    // The code derived from a guessed SO PIN is refused and the PIN stays locked.
    expect_rv(t.m().M_RemoteUnblockPin(h, code.data(), code.size(), utf8(fresh), fresh.size()),
              CKR_PIN_INCORRECT, "remote unblock with a wrong response");
    expect_rv(t.login(h, CKU_USER, fresh), CKR_PIN_LOCKED, "still blocked after a wrong response");

    // A right response to an old challenge: each challenge answers once.
    const std::array<CK_BYTE, 16> ch = t.challenge(h);
    code = unblock_code(so_pin, ch);
    std::string too_long(33, 'y');
    // The length refusal comes before the right code is used, and the same code still unblocks on
    // the next call.
    expect_rv(t.m().M_RemoteUnblockPin(h, code.data(), code.size(), utf8(too_long), 33),
              CKR_PIN_LEN_RANGE, "remote unblock with a 33-character PIN");
    expect_rv(t.m().M_RemoteUnblockPin(h, code.data(), code.size(), utf8(fresh), fresh.size()),
              CKR_OK, "remote unblock with the administrator's response");
    expect_rv(t.login(h, CKU_USER, fresh), CKR_OK, "login after the remote unblock");
    t.p11()->C_Logout(h);
    user_pin = fresh;
    t.p11()->C_CloseSession(h);
}

void label_and_format(probe& t) {
    const CK_SESSION_HANDLE h = t.open();
    module::check(t.login(h, CKU_USER, user_pin), "C_Login(user)");
    std::string label = "relabelled";
    // The label is handed over with its terminator, and C_GetTokenInfo reads it back padded with
    // blanks to 32 bytes.
    label.push_back('\0');
    expect_rv(t.m().M_SetTokenLabel(h, utf8(label)), CKR_OK, "M_SetTokenLabel");
    CK_TOKEN_INFO info{};
    module::check(t.p11()->C_GetTokenInfo(t.slot, &info), "C_GetTokenInfo");
    std::string want = "relabelled";
    want.resize(32, ' ');
    expect(std::string(reinterpret_cast<char*>(info.label), 32) == want, "label read back");
    // An empty label leaves the token without one (blank), never the old one kept.
    std::string empty(1, '\0');
    expect_rv(t.m().M_SetTokenLabel(h, utf8(empty)), CKR_OK, "M_SetTokenLabel(\"\")");
    module::check(t.p11()->C_GetTokenInfo(t.slot, &info), "C_GetTokenInfo");
    expect(std::string(reinterpret_cast<char*>(info.label), 32) == std::string(32, ' '),
           "the label after M_SetTokenLabel(\"\"): " +
               std::string(reinterpret_cast<char*>(info.label), 32));

    // Only the return code is checked, not what is written into ext.
    CK_BYTE ext[2] = {0xEE, 0xEE};
    expect_rv(t.m().M_GetTokenExtInfo(t.slot, ext), CKR_OK, "M_GetTokenExtInfo");
    expect_rv(t.m().M_GetTokenExtInfo(40, ext), CKR_DEVICE_REMOVED, "M_GetTokenExtInfo(no token)");

    // A data object that formatting must take away, beside the eight containers.
    const CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string value = "kept until formatting";
    // A token data object whose absence after formatting shows that formatting removes objects as
    // well as containers.
    CK_ATTRIBUTE object[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof data},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
    CK_OBJECT_HANDLE handle = 0;
    expect_rv(t.p11()->C_CreateObject(h, object, 3, &handle), CKR_OK, "token data object");

    // Zero-filled, so each strcpy'd field is terminated; the five-character user PIN is refused
    // first and then replaced.
    M_FORMAT_PARAMS record{};
    std::strcpy(record.label, "formatted");
    std::strcpy(record.soPin, "so-secret-2");
    std::strcpy(record.userPin, "short");
    record.userPinRetries = 10;
    record.soPinRetries = 15;
    record.restrictedAlgorithms = 2;
    expect_rv(t.m().M_FormatToken(h, &record), CKR_PIN_LEN_RANGE, "format with a short PIN");
    std::strcpy(record.userPin, "user-pin-9");
    expect_rv(t.m().M_FormatToken(h, nullptr), CKR_ARGUMENTS_BAD, "M_FormatToken(NULL)");
    expect_rv(t.m().M_FormatToken(h, &record), CKR_OK, "M_FormatToken");
    t.p11()->C_CloseSession(h);

    // Read after the session is closed: the label comes from the formatted token.
    module::check(t.p11()->C_GetTokenInfo(t.slot, &info), "C_GetTokenInfo");
    want = "formatted";
    want.resize(32, ' ');
    expect(std::string(reinterpret_cast<char*>(info.label), 32) == want, "label after formatting");
    const CK_SESSION_HANDLE g = t.open();
    expect_rv(t.login(g, CKU_USER, user_pin), CKR_PIN_INCORRECT,
              "the old user PIN after formatting");
    expect_rv(t.login(g, CKU_USER, "user-pin-9"), CKR_OK, "the new user PIN after formatting");
    // An empty template matches every object the logged-in user can see; n starts at 99 so the 0
    // must come from the call.
    module::check(t.p11()->C_FindObjectsInit(g, nullptr, 0), "C_FindObjectsInit");
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 99;
    module::check(t.p11()->C_FindObjects(g, found, 8, &n), "C_FindObjects");
    t.p11()->C_FindObjectsFinal(g);
    expect(n == 0, "objects left after formatting: " + std::to_string(n));
    CK_ULONG length = 1000;
    expect_rv(t.m().M_EnumContainer(g, nullptr, &length), CKR_OK,
              "M_EnumContainer after formatting");
    expect(length == 0, "containers left after formatting");
    t.p11()->C_Logout(g);
    expect_rv(t.login(g, CKU_SO, "so-secret-2"), CKR_OK, "the new SO PIN after formatting");
    t.p11()->C_Logout(g);
    t.p11()->C_CloseSession(g);
    // login_state runs after this and uses the PINs set by the format.
    user_pin = "user-pin-9";
    so_pin = "so-secret-2";
}

// Reads byte by byte until EOF; a file that cannot be opened throws, which main turns into exit
// status 1.
std::vector<CK_BYTE> read_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<CK_BYTE> bytes;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
        bytes.push_back(static_cast<CK_BYTE>(c));
    std::fclose(f);
    return bytes;
}

// Matches certificates whose vendor attribute 0x80000066 holds the container name, the same
// attribute the certificate is created with; at most 16 handles are collected.
std::vector<CK_OBJECT_HANDLE> certificates_in(probe& t, CK_SESSION_HANDLE h, std::string name) {
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                           {0x80000066UL, name.data(), static_cast<CK_ULONG>(name.size())}};
    module::check(t.p11()->C_FindObjectsInit(h, tmpl, 2), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG n = 0;
    module::check(t.p11()->C_FindObjects(h, found.data(), found.size(), &n), "C_FindObjects");
    t.p11()->C_FindObjectsFinal(h);
    found.resize(n);
    return found;
}

// The string is cut to the smaller of the reported length and the buffer size, so a length larger
// than the buffer is never read past.
std::string enumerate(probe& t, CK_SESSION_HANDLE h, CK_RV& rv, CK_ULONG capacity) {
    std::vector<CK_BYTE> names(capacity, 0);
    CK_ULONG length = capacity;
    rv = t.m().M_EnumContainer(h, names.data(), &length);
    return std::string(reinterpret_cast<char*>(names.data()), std::min<CK_ULONG>(length, capacity));
}

// Containers made, listed, described and deleted with their objects.
void containers(probe& t, const char* path, const char* cert_path) {
    const CK_SESSION_HANDLE h = t.open();
    module::check(t.login(h, CKU_USER, user_pin), "C_Login(user)");
    CK_ULONG length = 1000;
    expect_rv(t.m().M_EnumContainer(h, nullptr, &length), CKR_OK, "M_EnumContainer, none");
    expect(length == 0, "no containers on a fresh token");

    std::string alpha = "alpha";
    std::string beta = "beta";
    expect_rv(t.m().M_CreateContainer(h, utf8(alpha)), CKR_OK, "M_CreateContainer(alpha)");
    expect_rv(t.m().M_CreateContainer(h, utf8(beta)), CKR_OK, "M_CreateContainer(beta)");
    // A second container with an existing name is refused with CKR_M_CONTAINER_EXISTS.
    expect_rv(t.m().M_CreateContainer(h, utf8(alpha)), CKR_M_CONTAINER_EXISTS, "alpha again");

    length = 1000;
    expect_rv(t.m().M_EnumContainer(h, nullptr, &length), CKR_OK, "M_EnumContainer size query");
    // 11 bytes: "alpha" and its terminator make 6, "beta" and its terminator 5.
    expect(length == 11, "name list length " + std::to_string(length));
    CK_RV rv = CKR_OK;
    const std::string names = enumerate(t, h, rv, 11);
    expect(rv == CKR_OK && names == std::string("alpha\0beta\0", 11), "name list bytes");
    // The byte after the last name counts: one short is too small, and nothing is written
    // beyond the room given.
    struct room_row {
        CK_ULONG room;
        CK_RV expected;
    };
    // Room of 10 or 1 is too small and 11 or 12 suffices; every call reports the 11 needed, and
    // the bytes from the room onward must keep their 0xA5 filling.
    for (const room_row& r : {room_row{10, CKR_DATA_LEN_RANGE}, room_row{11, CKR_OK},
                              room_row{12, CKR_OK}, room_row{1, CKR_DATA_LEN_RANGE}}) {
        std::vector<CK_BYTE> out(16, 0xA5);
        CK_ULONG n = r.room;
        expect_rv(t.m().M_EnumContainer(h, out.data(), &n), r.expected,
                  "M_EnumContainer into " + std::to_string(r.room) + " bytes");
        expect(n == 11, "the length needed, not " + std::to_string(n));
        expect(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(r.room), out.end(),
                           [](CK_BYTE b) { return b == 0xA5; }),
               "M_EnumContainer wrote past " + std::to_string(r.room) + " bytes");
    }
    // With a null buffer and *pulLen 0 the call is CKR_DATA_LEN_RANGE, not a size query like the
    // 1000 above, yet it still reports 11.
    length = 0;
    expect_rv(t.m().M_EnumContainer(h, nullptr, &length), CKR_DATA_LEN_RANGE, "*pulLen 0");
    expect(length == 11, "the length needed after CKR_DATA_LEN_RANGE");

    // Non-zero starting values, so the zeros checked below come from the call.
    CK_ULONG sig = 99, exch = 99;
    CK_BYTE sig_cert = 9, exch_cert = 9;
    expect_rv(t.m().M_GetContainerInfo(h, utf8(alpha), nullptr, &sig, &exch, &sig_cert, &exch_cert),
              CKR_OK, "M_GetContainerInfo(alpha)");
    expect(sig == 0 && exch == 0 && sig_cert == 0 && exch_cert == 0, "an empty container");
    std::string unknown = "gamma";
    expect_rv(
        t.m().M_GetContainerInfo(h, utf8(unknown), nullptr, &sig, &exch, &sig_cert, &exch_cert),
        CKR_M_NO_SUCH_CONTAINER, "M_GetContainerInfo(unknown)");

    // A certificate stored in alpha's signature half.
    std::vector<CK_BYTE> der = read_file(cert_path);
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string id = "alpha-id";
    std::string subject_placeholder = "x";
    CK_ATTRIBUTE cert[] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
        {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE*>(&type), sizeof type},
        {CKA_TOKEN, &yes, 1},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_SUBJECT, subject_placeholder.data(),
         static_cast<CK_ULONG>(subject_placeholder.size())},
        {CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size())},
        {0x80000066UL, alpha.data(), static_cast<CK_ULONG>(alpha.size())}};
    CK_OBJECT_HANDLE object = 0;
    // Seven attributes, the last naming alpha through the vendor attribute, which places the
    // certificate in alpha's signature half.
    expect_rv(t.p11()->C_CreateObject(h, cert, 7, &object), CKR_OK, "certificate into alpha");
    expect_rv(t.m().M_GetContainerInfo(h, utf8(alpha), nullptr, &sig, &exch, &sig_cert, &exch_cert),
              CKR_OK, "M_GetContainerInfo(alpha) with a certificate");
    expect(sig_cert == 1 && exch_cert == 0, "alpha's signature certificate is present");
    expect(certificates_in(t, h, alpha).size() == 1, "the certificate is found in alpha");

    t.p11()->C_Logout(h);
    // After logout the delete is refused with CKR_SESSION_READ_ONLY even though the session was
    // opened read-write.
    expect_rv(t.m().M_DeleteContainer(h, utf8(alpha)), CKR_SESSION_READ_ONLY,
              "M_DeleteContainer without a verified PIN");
    module::check(t.login(h, CKU_USER, user_pin), "C_Login(user)");
    expect(certificates_in(t, h, alpha).size() == 1, "alpha kept its certificate");
    // Another process logs in and ends, which clears the token's verified PIN: this process's
    // login stands, and its held PIN is proven again for the query and the delete.
    with_other_process({"vendor_probe", path, "hold", user_pin}, [] {});
    expect_rv(t.check_user_login(h), CKR_OK, "M_CheckUserLogin after another process ended");
    with_other_process({"vendor_probe", path, "hold", user_pin}, [] {});
    expect_rv(t.m().M_DeleteContainer(h, utf8(alpha)), CKR_OK, "M_DeleteContainer(alpha)");
    expect(certificates_in(t, h, alpha).empty(), "alpha's certificate is gone");
    // c_str() stops at the first terminator, so this compares the first name only, which must now
    // be beta.
    const std::string left = enumerate(t, h, rv, 64);
    expect(rv == CKR_OK && std::string(left.c_str()) == "beta", "only beta is left");

    // Eight containers at most: the ninth finds the token full and writes nothing.
    for (int i = 1; i < 8; ++i) {
        std::string name = "box" + std::to_string(i);
        expect_rv(t.m().M_CreateContainer(h, utf8(name)), CKR_OK,
                  "M_CreateContainer(" + name + ")");
    }
    std::string ninth = "box8";
    expect_rv(t.m().M_CreateContainer(h, utf8(ninth)), CKR_DEVICE_MEMORY, "a ninth container");
    expect_rv(t.m().M_ReloadObjects(h), CKR_OK, "M_ReloadObjects");
    length = 1000;
    expect_rv(t.m().M_EnumContainer(h, nullptr, &length), CKR_OK, "M_EnumContainer after reload");
    // 40 bytes: "beta" and its terminator give 5, and each of box1 to box7 another 5.
    expect(length == 5 + 7 * 5, "eight containers after reload, length " + std::to_string(length));
    t.p11()->C_Logout(h);
    t.p11()->C_CloseSession(h);
}

// Another process logs the user in; this one asks the token and takes the user's state into
// one session, which C_GetSessionInfo recomputes from this process's own login state.
void login_state(probe& t, const char* path) {
    // Read-only on purpose: M_CheckUserLogin answers CKR_SESSION_READ_ONLY here while nobody is
    // logged in.
    const CK_SESSION_HANDLE ro = t.open(false);
    expect_rv(t.check_user_login(ro), CKR_SESSION_READ_ONLY, "M_CheckUserLogin, nobody logged in");
    expect_rv(t.update_session_state(ro), CKR_USER_NOT_LOGGED_IN,
              "M_UpdateSessionState while nobody is logged in");
    expect_rv(t.update_session_state(987654), CKR_SESSION_HANDLE_INVALID,
              "M_UpdateSessionState(unknown session)");

    with_other_process({"vendor_probe", path, "hold", user_pin}, [&] {
        expect_rv(t.check_user_login(ro), CKR_OK, "M_CheckUserLogin, user logged in elsewhere");
        expect_rv(t.update_session_state(ro), CKR_OK, "M_UpdateSessionState");
        CK_SESSION_INFO info{};
        module::check(t.p11()->C_GetSessionInfo(ro, &info), "C_GetSessionInfo");
        // Though the user's state was taken in, C_GetSessionInfo reports a read-only public
        // session because this process has not logged in itself.
        expect(info.state == CKS_RO_PUBLIC_SESSION, "C_GetSessionInfo recomputes the state");
    });
    t.p11()->C_CloseSession(ro);
}

// The other process of the login-state checks: it loads its own module instance, logs the user in
// on the first slot and stays until report_ready_and_stay returns; a false return gives exit
// status 1.
int hold_login(const char* path, std::string pin, const char* ready) {
    module p11(path);
    module::check(p11->C_Initialize(nullptr), "C_Initialize");
    CK_SESSION_HANDLE h = 0;
    module::check(p11->C_OpenSession(p11.slots().at(0), CKF_SERIAL_SESSION, nullptr, nullptr, &h),
                  "C_OpenSession");
    module::check(p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), "C_Login");
    if (!report_ready_and_stay(ready, true)) return 1;
    p11->C_Finalize(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "vendor probe";
    try {
        // Five arguments with "hold" select the other-process mode, and any other count but three
        // is a usage error.
        if (argc == 5 && std::string(argv[2]) == "hold")
            return hold_login(argv[1], argv[3], argv[4]);  // module, PIN, ready pipe
        if (argc != 3) {
            std::fprintf(stderr, "usage: vendor_probe MODULE CERT\n");
            return 2;
        }
        probe t(argv[1]);
        // C_Initialize comes before slots() is asked for the first slot.
        module::check(t.p11()->C_Initialize(nullptr), "C_Initialize");
        t.slot = t.p11().slots().at(0);
        // The steps depend on each other: each starts from the PIN and token state left by the one
        // before, and containers must run before label_and_format so that formatting removes them.
        initialise(t);
        pin_state(t);
        unblock_with_so(t);
        unblock_remotely(t);
        containers(t, argv[1], argv[2]);
        label_and_format(t);
        login_state(t, argv[1]);
        t.p11()->C_Finalize(nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vendor probe: %s\n", e.what());
        return 1;
    }
    // Every check has run; the exit status is 1 when any of them failed, as for a thrown error.
    if (failures != 0) std::fprintf(stderr, "vendor probe: %d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
