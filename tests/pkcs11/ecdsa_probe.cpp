// ECDSA through the real stack (tools/vtoken, one token): a P-521 key pair generated through
// the module, the length rules of C_Sign and C_SignFinal (a length query and a short buffer
// keep the operation, the signature ends it), and a token pulled between C_SignUpdate and
// C_SignFinal: CKR_DEVICE_REMOVED, the operation gone, and after the token is back the same
// key is found and signs.
#include "tests/pkcs11/probe.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace halvesta::pkcs11::probe;

namespace {

// The PINs live at file level so that main formats the token with them and user_session can log
// the user in again with the same PIN after the token is reinserted.
std::string so_pin = "so-secret-1";
std::string user_pin = "user-pin-1";
// Each call opens a fresh read-write session on slot and logs the user in, so it can be used both
// before and after the token is pulled.
CK_SESSION_HANDLE user_session(const module& m, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    module::check(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  "C_OpenSession");
    module::check(m->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size()), "C_Login");
    return h;
}

// The private key with this CKA_ID.
CK_OBJECT_HANDLE find_key(const module& m, CK_SESSION_HANDLE h, std::vector<uint8_t> id) {
    // The template matches on class and CKA_ID, so only a private key carrying this exact id can
    // match; id is taken by value and outlives the search.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    module::check(m->C_FindObjectsInit(h, t, 2), "C_FindObjectsInit");
    // At most one handle is asked for. Zero matches leaves n at 0, and the function returns
    // CK_INVALID_HANDLE.
    module::check(m->C_FindObjects(h, &found, 1, &n), "C_FindObjects");
    m->C_FindObjectsFinal(h);
    return n == 1 ? found : CK_INVALID_HANDLE;
}

}  // namespace

// A usage error exits with 2, which keeps it apart from 1, the status for failed checks.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    probe_name = "FAIL";
    try {
        module m(argv[1]);
        module::check(m->C_Initialize(nullptr), "C_Initialize");
        // The slot is taken from wait_for_token rather than assumed to be 0.
        CK_SLOT_ID slot = wait_for_token(m);
        std::string label = "ecdsa";
        // PKCS#11 labels are fixed 32-byte fields padded with blanks, so "ecdsa" is padded to that
        // length.
        label.resize(32, ' ');
        module::check(m->C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label)), "C_InitToken");
        CK_SESSION_HANDLE h = 0;
        module::check(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                      "C_OpenSession");
        module::check(m->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login(SO)");
        module::check(m->C_InitPIN(h, utf8(user_pin), user_pin.size()), "C_InitPIN");
        // Closing the SO's session ends the SO login before the user logs in on a new session.
        m->C_CloseSession(h);

        h = user_session(m, slot);
        std::vector<uint8_t> params = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
        std::vector<uint8_t> id = {0x52, 0x1A};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub_t[] = {
            {CKA_EC_PARAMS, params.data(), static_cast<CK_ULONG>(params.size())},
            {CKA_TOKEN, &yes, 1},
            {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
        // CKA_PRIVATE makes the key visible only to a logged-in user. For that reason find_key is
        // later called on a user session.
        CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
        CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        module::check(m->C_GenerateKeyPair(h, &gen, pub_t, 3, priv_t, 3, &pub, &priv),
                      "C_GenerateKeyPair");
        // The 200-byte buffer has room for the 136-byte attribute.
        std::vector<uint8_t> point(200);
        CK_ATTRIBUTE read{CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size())};
        module::check(m->C_GetAttributeValue(h, pub, &read, 1), "C_GetAttributeValue");
        // 136 bytes is 3 DER header bytes plus the 133-byte point, as the message states.
        expect(read.ulValueLen == 136 && point[0] == 0x04 && point[1] == 0x81 && point[2] == 0x85 &&
                   point[3] == 0x04,
               "P-521 CKA_EC_POINT is the DER OCTET STRING of a 133-byte point");

        // Length rules of C_Sign: query, short buffer, done.
        CK_MECHANISM mech{CKM_ECDSA_SHA512, nullptr, 0};
        std::vector<uint8_t> data(500, 0x33), sig(200);
        module::check(m->C_SignInit(h, &mech, priv), "C_SignInit");
        CK_ULONG len = 0;
        expect_rv(m->C_Sign(h, data.data(), data.size(), nullptr, &len), CKR_OK, "C_Sign query");
        // A P-521 signature is r and s at 66 bytes each, which gives 132 bytes.
        expect(len == 132, "P-521 signature length " + std::to_string(len));
        // A buffer one byte short must give CKR_BUFFER_TOO_SMALL, set len back to 132 and keep the
        // operation, so the next call with len 132 can succeed.
        len = 131;
        expect_rv(m->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL,
                  "C_Sign short buffer");
        expect(len == 132, "short buffer: length 132");
        expect_rv(m->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_OK, "C_Sign");
        // A completed C_Sign ends the operation, so a following C_SignFinal finds nothing to
        // finish.
        expect_rv(m->C_SignFinal(h, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED,
                  "the signature ended the operation");
        module::check(m->C_VerifyInit(h, &mech, pub), "C_VerifyInit");
        expect_rv(m->C_Verify(h, data.data(), data.size(), sig.data(), 132), CKR_OK, "C_Verify");

        // Multi-part: a length query keeps the operation, then the token goes.
        module::check(m->C_SignInit(h, &mech, priv), "C_SignInit");
        module::check(m->C_SignUpdate(h, data.data(), data.size()), "C_SignUpdate");
        len = 0;
        // A length query with a null buffer must leave the multi-part operation active.
        expect_rv(m->C_SignFinal(h, nullptr, &len), CKR_OK, "C_SignFinal query");
        vtoken("remove", "1");
        len = sig.size();
        expect_rv(m->C_SignFinal(h, sig.data(), &len), CKR_DEVICE_REMOVED, "C_SignFinal, token pulled");
        // The operation is gone; once the module has seen the slot empty, so is the session.
        const CK_RV after = m->C_SignUpdate(h, data.data(), data.size());
        // Both results are accepted, since the module may not yet have seen the slot empty when
        // this call arrives.
        expect(after == CKR_DEVICE_REMOVED || after == CKR_OPERATION_NOT_INITIALIZED,
               "C_SignUpdate after the pulled signature: rv 0x" + module::hex(after));
        // Once the module has seen the slot empty, the old session itself answers
        // CKR_DEVICE_REMOVED.
        wait_for_empty(m);
        expect_rv(m->C_SignInit(h, &mech, priv), CKR_DEVICE_REMOVED, "the session lost its token");
        vtoken("insert", "1");
        slot = wait_for_token(m);
        // The old session stays dead even with the token back, so a new one is opened.
        h = user_session(m, slot);
        // The key is looked up again by CKA_ID, which also shows the token object survived
        // removal.
        priv = find_key(m, h, id);
        expect(priv != CK_INVALID_HANDLE, "the key is found again");
        module::check(m->C_SignInit(h, &mech, priv), "C_SignInit after reinsertion");
        len = sig.size();
        expect_rv(m->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_OK,
                  "C_Sign after reinsertion");
        expect(len == 132, "signature after reinsertion");
        // The result of C_Finalize is not checked.
        m->C_Finalize(nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        return 1;
    }
    // The exit status is 0 only when no expect failed.
    if (failures == 0) std::printf("ecdsa probe: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
