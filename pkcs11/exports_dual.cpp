// The four composed update functions. Each holds the module lock once for both of its steps.
// The first step's result is returned when it fails or when there is no output buffer (a
// length query), else the second step's.
#include "pkcs11/entry.h"
#include "pkcs11/sessions/update_ops.h"

using namespace halvesta::pkcs11;

HALVESTA_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                            CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                            CK_ULONG_PTR pulEncryptedPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("partLen", ulPartLen)
            .output("encryptedLen", pEncryptedPart, pulEncryptedPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            CK_RV rv = encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
            if (rv != CKR_OK || pEncryptedPart == nullptr) return rv;
            return digest_update(r, pPart, ulPartLen);
        });
    });
}

HALVESTA_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                          CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                          CK_ULONG_PTR pulEncryptedPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("partLen", ulPartLen)
            .output("encryptedLen", pEncryptedPart, pulEncryptedPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            CK_RV rv = encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
            if (rv != CKR_OK || pEncryptedPart == nullptr) return rv;
            return sign_update(r, pPart, ulPartLen);
        });
    });
}

// The second step works on the *pulPartLen bytes of plaintext the decryption produced.
HALVESTA_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                            CK_ULONG_PTR pulPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("encryptedLen", ulEncryptedPartLen)
            .output("partLen", pPart, pulPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        if (pulPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            CK_RV rv = decrypt_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
            if (rv != CKR_OK || pPart == nullptr) return rv;
            return digest_update(r, pPart, *pulPartLen);
        });
    });
}

HALVESTA_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                            CK_ULONG_PTR pulPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("encryptedLen", ulEncryptedPartLen)
            .output("partLen", pPart, pulPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        if (pulPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            CK_RV rv = decrypt_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
            if (rv != CKR_OK || pPart == nullptr) return rv;
            return verify_update(r, pPart, *pulPartLen);
        });
    });
}
