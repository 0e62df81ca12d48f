// Cryptographic entry points: encryption, decryption, digests, signatures, key management and
// random numbers.
#include "pkcs11/entry.h"
#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/sessions/update_ops.h"

using namespace halvesta::pkcs11;

// Encryption.

HALVESTA_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR,
                                    CK_OBJECT_HANDLE) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG_PTR pulEncryptedPartLen) {
    return with_session(hSession, [&](const resolved& r) {
        return encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

HALVESTA_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

// Decryption.

HALVESTA_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR,
                                    CK_OBJECT_HANDLE) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                      CK_ULONG_PTR pulPartLen) {
    return with_session(hSession, [&](const resolved& r) {
        return decrypt_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

HALVESTA_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

// Message digests.

HALVESTA_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                               CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen) {
    return with_session(hSession,
                        [&](const resolved& r) { return digest_update(r, pPart, ulPartLen); });
}

HALVESTA_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

// Signatures.

HALVESTA_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                             CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen) {
    return with_session(hSession,
                        [&](const resolved& r) { return sign_update(r, pPart, ulPartLen); });
}

HALVESTA_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                               CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen) {
    return with_session(hSession,
                        [&](const resolved& r) { return verify_update(r, pPart, ulPartLen); });
}

HALVESTA_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

// Key management.

HALVESTA_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR,
                                    CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR,
                                        CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                                        CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return with_session(hSession, not_built);
}

// Random numbers.

// The token makes its own randomness: a seed is accepted and not used.
HALVESTA_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                                   CK_ULONG ulSeedLen) {
    return with_session(hSession, [&](const resolved&) {
        return pSeed == nullptr && ulSeedLen != 0 ? CKR_ARGUMENTS_BAD : CKR_OK;
    });
}

HALVESTA_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                       CK_ULONG ulRandomLen) {
    return with_session(
        hSession, [&](const resolved& r) { return generate_random(r, RandomData, ulRandomLen); });
}
