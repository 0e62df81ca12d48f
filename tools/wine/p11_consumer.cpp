// A Windows PKCS#11 application of ours, run under Wine against the virtual token: loads
// halvesta_pkcs11.dll with LoadLibrary as Windows applications do, then initialises the token,
// sets the PINs, generates an RSA-2048 and a P-256 key pair, signs a message with each, finds
// the objects and reads the public keys back. It writes, into the current folder, message.txt,
// rsa.pub.der / ec.pub.der (SubjectPublicKeyInfo) and rsa.sig / ec.sig (the ECDSA signature in
// DER), for OpenSSL on Linux to verify.
//
//   p11_consumer.exe MODULE.dll [SLOT_INDEX] [--sign-until-error | --check]
//
// --sign-until-error (a token pulled mid-run): logs in to the token made by a full run, signs
// over and over, writes "signing" to signing.txt after the first signature, and stops at the
// first failure: exit 0 when it is one of the results that say the token went away, 1 for any
// other. --check (after the token is back): logs in, finds both pairs and signs with each.
// --exit-without-finalize: logs in and signs, then ends with the module still initialised.
//
// With SLOT_INDEX (the n-th slot with a token, from 0) the files are named "<n>-..." so that
// several consumers can run side by side in one folder.
// Prints one line per step; exits 1 at the first step that fails.
#include "pkcs11/cryptoki.h"

#include <windows.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Every PKCS#11 step goes through here. A non-OK result becomes an exception carrying the step
// name and rv in hex, which main turns into one FAIL line and exit 1. The "ok" line appears only
// on success.
void check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        char text[160];
        std::snprintf(text, sizeof text, "%s failed: rv 0x%lx", what, static_cast<unsigned long>(rv));
        throw std::runtime_error(text);
    }
    std::printf("ok   %s\n", what);
}

// Same contract as check, for conditions that are not a CK_RV.
void expect(bool good, const std::string& what) {
    if (!good) throw std::runtime_error(what);
    std::printf("ok   %s\n", what.c_str());
}

// Empty unless main saw a slot index. main sets it before any file is written, so every output
// file of one run shares the prefix.
std::string file_prefix;

// Files are opened in binary mode, so DER and signature bytes reach OpenSSL on Linux unchanged. A
// failed open or short write throws and stops the run.
void write_file(const char* base, const bytes& data) {
    const std::string name = file_prefix + base;
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        throw std::runtime_error("cannot write " + name);
    }
    std::fclose(f);
}

// PKCS#11 takes non-const CK_UTF8CHAR pointers. The string must outlive the call. Its size() is
// always passed alongside, so no terminator is relied on.
CK_UTF8CHAR_PTR text(std::string& s) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data());
}

// Two-call pattern: the first call with a null pValue only sets ulValueLen, and the second fills
// the buffer of that size. The final resize keeps only what the module reported writing.
bytes attribute(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                CK_ATTRIBUTE_TYPE type, const char* what) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    check(p11->C_GetAttributeValue(s, o, &a, 1), what);
    bytes value(a.ulValueLen);
    a.pValue = value.data();
    check(p11->C_GetAttributeValue(s, o, &a, 1), what);
    value.resize(a.ulValueLen);
    return value;
}

// At most 16 handles are fetched in one C_FindObjects. Any count above 16 therefore reads as 16,
// which is enough for the exact checks of 2 made here.
CK_ULONG count_objects(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    check(p11->C_FindObjectsInit(s, &t, 1), "C_FindObjectsInit");
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    check(p11->C_FindObjects(s, found, 16, &n), "C_FindObjects");
    check(p11->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    return n;
}

// Single-part signing: C_SignInit once, then C_Sign with a null buffer for the length, then C_Sign
// again for the signature. Under PKCS#11 the length query leaves the operation active, so the
// second call still signs.
bytes sign(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE m,
           const std::string& message, const char* what) {
    CK_MECHANISM mech{m, nullptr, 0};
    check(p11->C_SignInit(s, &mech, key), what);
    auto* data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.data()));
    CK_ULONG length = 0;
    check(p11->C_Sign(s, data, ck_ulong(message.size()), nullptr, &length), what);
    bytes sig(length);
    check(p11->C_Sign(s, data, ck_ulong(message.size()), sig.data(), &length), what);
    sig.resize(length);
    return sig;
}

struct key_pair {
    CK_OBJECT_HANDLE public_key = 0;
    CK_OBJECT_HANDLE private_key = 0;
};

// A token key pair with the one-byte CKA_ID `id`: the public half verifies and takes `shape`
// (size, exponent or curve), the private half is private and signs.
key_pair generate_pair(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism,
                       std::span<const CK_ATTRIBUTE> shape, CK_BYTE id, const char* what) {
    // Both templates point at `yes` and `id`, which live on this stack frame, so they must stay
    // alive until C_GenerateKeyPair returns.
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> public_template{
        {CKA_TOKEN, &yes, sizeof yes}, {CKA_VERIFY, &yes, sizeof yes}, {CKA_ID, &id, sizeof id}};
    // The caller's shape attributes are appended after the three common ones. RSA adds modulus
    // bits and exponent, EC adds curve parameters.
    public_template.insert(public_template.end(), shape.begin(), shape.end());
    CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_SIGN, &yes, sizeof yes},
                                       {CKA_ID, &id, sizeof id}};
    CK_MECHANISM m{mechanism, nullptr, 0};
    key_pair out;
    // 4 is the element count of private_template.
    check(p11->C_GenerateKeyPair(s, &m, public_template.data(), ck_ulong(public_template.size()),
                                 private_template, 4, &out.public_key, &out.private_key),
          what);
    return out;
}

// Two-pass DER encoding: the first call sizes it, and the second writes while advancing p. The key
// is freed only after a successful encode. A null key from from_params becomes an exception here.
bytes spki_der(EVP_PKEY* key) {
    if (key == nullptr) throw std::runtime_error("public key not built");
    const int n = i2d_PUBKEY(key, nullptr);
    bytes der(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = der.data();
    if (n <= 0 || i2d_PUBKEY(key, &p) != n) throw std::runtime_error("public key not encoded");
    EVP_PKEY_free(key);
    return der;
}

// Takes ownership of `bld` and always frees it. Returns a public-only key, or null if any step
// fails, so the caller gets a single failure signal.
EVP_PKEY* from_params(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || params == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// The big-endian attribute bytes become BIGNUMs. n and e are freed only after from_params, because
// the builder refers to them until OSSL_PARAM_BLD_to_param runs inside it.
bytes rsa_spki(const bytes& modulus, const bytes& exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    EVP_PKEY* key = from_params("RSA", bld);
    BN_free(n);
    BN_free(e);
    return spki_der(key);
}

// CKA_EC_POINT is the DER OCTET STRING of the point: its content is the point itself.
bytes ec_spki(const bytes& ec_point) {
    // Only the short DER form is accepted: tag 0x04 and a one-byte length equal to the rest. For
    // P-256's 65-byte uncompressed point the attribute is 67 bytes, the second byte is 65 (0x41),
    // and the point starts at offset 2.
    if (ec_point.size() < 2 || ec_point[0] != 0x04 || ec_point[1] != ec_point.size() - 2) {
        throw std::runtime_error("CKA_EC_POINT is not a short DER OCTET STRING");
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The group name is fixed here, so it must match the curve that run() puts in CKA_EC_PARAMS
    // for the EC pair.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, ec_point.data() + 2,
                                     ec_point.size() - 2);
    return spki_der(from_params("EC", bld));
}

// PKCS#11 gives r || s; OpenSSL's tools read the DER ECDSA-Sig-Value.
bytes ecdsa_der(const bytes& raw) {
    // r and s are equal halves. For P-256 the 64-byte signature gives r from bytes 0–31 and s from
    // 32–63. ECDSA_SIG_set0 takes ownership of both BIGNUMs, and ECDSA_SIG_free releases them.
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr),
                   BN_bin2bn(raw.data() + half, half, nullptr));
    const int n = i2d_ECDSA_SIG(sig, nullptr);
    bytes der(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return der;
}

// Loads the module and initialises it; the function list.
CK_FUNCTION_LIST* load(const char* module_path) {
    // The module is never freed, so it stays loaded for the rest of the process and the function
    // list stays valid.
    HMODULE module = LoadLibraryA(module_path);
    expect(module != nullptr, std::string("LoadLibrary ") + module_path);
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(module, "C_GetFunctionList")));
    expect(get_list != nullptr, "GetProcAddress C_GetFunctionList");
    CK_FUNCTION_LIST* p11 = nullptr;
    check(get_list(&p11), "C_GetFunctionList");

    // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use its own OS locking for calls
    // from several threads.
    CK_C_INITIALIZE_ARGS init{};
    init.flags = CKF_OS_LOCKING_OK;
    check(p11->C_Initialize(&init), "C_Initialize");
    return p11;
}

// CK_TRUE lists only slots that hold a token, so slot_index counts tokens, not slots. With two
// tokens, index 1 is the second one, and index 2 fails the expect before the list is read.
CK_SLOT_ID token_slot(CK_FUNCTION_LIST* p11, size_t slot_index) {
    CK_ULONG count = 0;
    check(p11->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList (count)");
    expect(count > slot_index, "a token is present in slot " + std::to_string(slot_index));
    std::vector<CK_SLOT_ID> slots(count);
    check(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    return slots[slot_index];
}

// A full run sets user_pin_text, then changes it to new_user_pin_text. The later modes therefore
// log in with the new PIN and need a token made by a full run.
const char* const so_pin_text = "wine-so-pin-1";
const char* const user_pin_text = "wine-user-pin-1";
const char* const new_user_pin_text = "wine-user-pin-2";

// A user session on the token a full run made.
CK_SESSION_HANDLE user_session(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE s = 0;
    check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
          "C_OpenSession");
    std::string pin = new_user_pin_text;
    check(p11->C_Login(s, CKU_USER, text(pin), ck_ulong(pin.size())), "C_Login (user)");
    return s;
}

// At most one handle is requested, so n is 0 or 1, and the expect only proves that at least one
// key of this type exists. The first match is used.
CK_OBJECT_HANDLE private_key(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_KEY_TYPE type) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    check(p11->C_FindObjectsInit(s, t, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    check(p11->C_FindObjects(s, &key, 1, &n), "C_FindObjects");
    check(p11->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    expect(n == 1, "the private key is found");
    return key;
}

// The results that tell an application its token went away (or took its session with it).
bool token_gone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_DEVICE_ERROR;
}

int sign_until_error(const char* module_path, size_t slot_index) {
    CK_FUNCTION_LIST* p11 = load(module_path);
    const CK_SESSION_HANDLE s = user_session(p11, token_slot(p11, slot_index));
    const CK_OBJECT_HANDLE key = private_key(p11, s, CKK_RSA);
    CK_BYTE data[32] = {};
    // 512 bytes holds a signature of up to a 4096-bit modulus, more than the 2048-bit key needs.
    CK_BYTE sig[512];
    for (int round = 0; round < 100000; ++round) {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // Reset every round, because C_Sign overwrites length with the signature's size.
        CK_ULONG length = sizeof sig;
        CK_RV rv = p11->C_SignInit(s, &mech, key);
        // C_Sign is skipped when C_SignInit already failed. That first failure is what gets
        // reported.
        if (rv == CKR_OK) rv = p11->C_Sign(s, data, sizeof data, sig, &length);
        if (rv != CKR_OK) {
            std::printf("%s after %d signatures: rv 0x%lx\n",
                        token_gone(rv) ? "ok   the fault is reported" : "FAIL unexpected result",
                        round, static_cast<unsigned long>(rv));
            p11->C_Finalize(nullptr);
            return token_gone(rv) ? 0 : 1;
        }
        // Written once, after the first good signature, so whoever watches for signing.txt knows
        // signing is under way before it pulls the token.
        if (round == 0) write_file("signing.txt", bytes{'s'});
    }
    // Reached only if 100000 signatures all succeed, which counts as a failure of the scenario.
    std::printf("FAIL the token never went away\n");
    return 1;
}

int check_keys(const char* module_path, size_t slot_index) {
    CK_FUNCTION_LIST* p11 = load(module_path);
    const CK_SESSION_HANDLE s = user_session(p11, token_slot(p11, slot_index));
    // Exactly two private keys are expected, the RSA and EC ones a full run created. Then each is
    // used once to show the keys work again.
    expect(count_objects(p11, s, CKO_PRIVATE_KEY) == 2, "both private keys are still there");
    const std::string message = "after the token came back";
    sign(p11, s, private_key(p11, s, CKK_RSA), CKM_SHA256_RSA_PKCS, message, "C_Sign (RSA)");
    sign(p11, s, private_key(p11, s, CKK_EC), CKM_ECDSA_SHA256, message, "C_Sign (ECDSA)");
    check(p11->C_Finalize(nullptr), "C_Finalize");
    return 0;
}

void run(const char* module_path, size_t slot_index) {
    CK_FUNCTION_LIST* p11 = load(module_path);
    CK_INFO info{};
    check(p11->C_GetInfo(&info), "C_GetInfo");
    expect(info.cryptokiVersion.major == 2, "Cryptoki version 2.x");

    const CK_SLOT_ID slot = token_slot(p11, slot_index);

    std::string so_pin = so_pin_text;
    std::string user_pin = user_pin_text;
    std::string new_user_pin = new_user_pin_text;
    std::string label = "wine";
    // CK_TOKEN_INFO.label is 32 bytes, blank-padded with no terminator. The label is padded the
    // same way, so the 32-byte memcmp below compares like with like.
    label.resize(32, ' ');
    // C_InitToken gives the token a fresh state, which is why exactly two keys of each class are
    // expected after generation.
    check(p11->C_InitToken(slot, text(so_pin), ck_ulong(so_pin.size()), text(label)),
          "C_InitToken");
    CK_TOKEN_INFO token{};
    check(p11->C_GetTokenInfo(slot, &token), "C_GetTokenInfo");
    expect(std::memcmp(token.label, label.data(), 32) == 0, "token label reads back");

    CK_SESSION_HANDLE s = 0;
    check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
          "C_OpenSession");
    // Order matters: only the SO may C_InitPIN, and the SO must log out before the user can log in
    // on the same session.
    check(p11->C_Login(s, CKU_SO, text(so_pin), ck_ulong(so_pin.size())), "C_Login (SO)");
    check(p11->C_InitPIN(s, text(user_pin), ck_ulong(user_pin.size())), "C_InitPIN");
    check(p11->C_Logout(s), "C_Logout (SO)");
    check(p11->C_Login(s, CKU_USER, text(user_pin), ck_ulong(user_pin.size())), "C_Login (user)");
    check(p11->C_SetPIN(s, text(user_pin), ck_ulong(user_pin.size()), text(new_user_pin),
                        ck_ulong(new_user_pin.size())),
          "C_SetPIN");
    check(p11->C_Logout(s), "C_Logout (user)");
    // After C_SetPIN the old PIN must be rejected with CKR_PIN_INCORRECT specifically. Success or
    // any other code fails the expect.
    expect(p11->C_Login(s, CKU_USER, text(user_pin), ck_ulong(user_pin.size())) ==
               CKR_PIN_INCORRECT,
           "the old user PIN is refused");
    check(p11->C_Login(s, CKU_USER, text(new_user_pin), ck_ulong(new_user_pin.size())),
          "C_Login (new user PIN)");

    // CKA_MODULUS_BITS is a CK_ULONG, while CKA_PUBLIC_EXPONENT is a big-endian byte string.
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE rsa_shape[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    const key_pair rsa = generate_pair(p11, s, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa_shape, 0x01,
                                       "C_GenerateKeyPair (RSA-2048)");
    // The curve given here must match the fixed group name in ec_spki, or ec.pub.der would
    // describe a different curve than the token's key.
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE ec_shape[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    const key_pair ec =
        generate_pair(p11, s, CKM_EC_KEY_PAIR_GEN, ec_shape, 0x02, "C_GenerateKeyPair (P-256)");

    expect(count_objects(p11, s, CKO_PRIVATE_KEY) == 2, "two private keys found");
    expect(count_objects(p11, s, CKO_PUBLIC_KEY) == 2, "two public keys found");

    const std::string message = "Signed by halvesta_pkcs11.dll under Wine\n";
    write_file("message.txt", bytes(message.begin(), message.end()));
    write_file("rsa.sig", sign(p11, s, rsa.private_key, CKM_SHA256_RSA_PKCS, message,
                               "C_Sign (SHA256-RSA-PKCS)"));
    write_file("ec.sig", ecdsa_der(sign(p11, s, ec.private_key, CKM_ECDSA_SHA256, message,
                                        "C_Sign (ECDSA-SHA256)")));

    const bytes modulus = attribute(p11, s, rsa.public_key, CKA_MODULUS, "CKA_MODULUS");
    // 2048 bits / 8 = 256 bytes. A modulus of any other length would not be the requested 2048
    // bits.
    expect(modulus.size() == 256, "a 2048-bit modulus");
    write_file("rsa.pub.der",
               rsa_spki(modulus, attribute(p11, s, rsa.public_key, CKA_PUBLIC_EXPONENT,
                                           "CKA_PUBLIC_EXPONENT")));
    write_file("ec.pub.der",
               ec_spki(attribute(p11, s, ec.public_key, CKA_EC_POINT, "CKA_EC_POINT")));

    check(p11->C_CloseSession(s), "C_CloseSession");
    check(p11->C_Finalize(nullptr), "C_Finalize");
}

}  // namespace

// Any argument starting with '-' sets the mode, and the last one wins. Any other argument is the
// slot index and sets the prefix: "1" gives "1-rsa.sig". A non-numeric index parses as 0 via
// strtoul.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        const char* module_path = argc > 1 ? argv[1] : "halvesta_pkcs11.dll";
        size_t slot_index = 0;
        std::string mode;
        for (int i = 2; i < argc; ++i) {
            if (argv[i][0] == '-') {
                mode = argv[i];
            } else {
                slot_index = std::strtoul(argv[i], nullptr, 10);
                file_prefix = std::to_string(slot_index) + "-";
            }
        }
        if (mode == "--sign-until-error") return sign_until_error(module_path, slot_index);
        if (mode == "--check") return check_keys(module_path, slot_index);
        // C_Finalize and C_CloseSession are deliberately left out, so the process ends with the
        // module initialised and a session open.
        if (mode == "--exit-without-finalize") {
            CK_FUNCTION_LIST* p11 = load(module_path);
            const CK_SESSION_HANDLE s = user_session(p11, token_slot(p11, slot_index));
            sign(p11, s, private_key(p11, s, CKK_RSA), CKM_SHA256_RSA_PKCS, "bye", "C_Sign");
            std::printf("ok   ending with the module initialised and a session open\n");
            return 0;
        }
        run(module_path, slot_index);
        std::printf("consumer: all steps passed\n");
        return 0;
    } catch (const std::exception& e) {
        std::printf("FAIL %s\n", e.what());
        return 1;
    }
}
