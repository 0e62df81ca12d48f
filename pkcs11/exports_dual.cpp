// The four composed update functions. Each holds the module lock once for both of its steps
// (ops/update_ops.cpp: the order of the steps, and a failure ends both operations).
#include "pkcs11/entry.h"
#include "pkcs11/ops/update_ops.h"

using namespace halvesta::pkcs11;

// Per PKCS#11, one plaintext part goes to both the digest and the encryption active on the
// session. The ciphertext comes back through pEncryptedPart and *pulEncryptedPartLen.
HALVESTA_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                            CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                            CK_ULONG_PTR pulEncryptedPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("partLen", ulPartLen)
            .output("encryptedLen", pEncryptedPart, pulEncryptedPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        // The length pointer is checked inside with_core but before on_session. A null pointer
        // therefore gives CKR_ARGUMENTS_BAD even when hSession is also invalid. pEncryptedPart is
        // not checked here, since a null buffer is how a PKCS#11 caller asks for the length alone.
        if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            return digest_encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
        });
    });
}

// Same shape as C_DigestEncryptUpdate, but the part feeds the session's signing operation instead
// of its digest.
HALVESTA_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                          CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                          CK_ULONG_PTR pulEncryptedPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("partLen", ulPartLen)
            .output("encryptedLen", pEncryptedPart, pulEncryptedPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        // As in the digest variant, only the length pointer is checked before the session is
        // looked up.
        if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            return sign_encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
        });
    });
}

// The input is ciphertext here. The recovered plaintext comes back through pPart and *pulPartLen,
// and it is the plaintext that is digested.
HALVESTA_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                            CK_ULONG_PTR pulPartLen) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .length("encryptedLen", ulEncryptedPartLen)
            .output("partLen", pPart, pulPartLen);
    });
    return with_core([&](Pkcs11Core& core) {
        // The output length pointer is checked before the session lookup. The output buffer itself
        // is left unchecked.
        if (pulPartLen == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            return decrypt_digest_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
        });
    });
}

// The ciphertext is decrypted, and the plaintext both comes back to the caller and feeds the
// session's verify operation.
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
            return decrypt_verify_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
        });
    });
}
