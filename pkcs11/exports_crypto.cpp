// Cryptographic entry points: encryption, decryption, digests, signatures, key management and
// random numbers.
#include "pkcs11/entry.h"
#include "pkcs11/ops/operations.h"
#include "pkcs11/ops/update_ops.h"
#include "pkcs11/sessions/session_ops.h"

using namespace halvesta::pkcs11;

// Encryption.

HALVESTA_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
    // Every entry here takes the same two steps. trace::detail names the call's own arguments for
    // the trace line, next to the session that with_session records itself. with_session then
    // resolves hSession and runs the work under the module lock, with exceptions turned into
    // CKR_HOST_MEMORY or CKR_GENERAL_ERROR.
    trace::detail([&](trace::line& l) { l.mechanism(pMechanism).number("key", hKey); });
    // with_session's function argument defaults to __builtin_FUNCTION(), evaluated here, so the
    // trace names C_EncryptInit; moving this call into a helper would change that name. A handle
    // that resolve_session refuses returns its result, and encrypt_init never runs.
    return with_session(hSession,
                        [&](const resolved& r) { return encrypt_init(r, pMechanism, hKey); });
}

// Single-part encryption of ulDataLen bytes at pData. Whether this is allowed after
// C_EncryptUpdate on the same session is for encrypt to decide, not this frame.
HALVESTA_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    trace::detail([&](trace::line& l) {
        // output() gets both the buffer and the length pointer, because under PKCS#11 a null
        // buffer asks only for the needed length in *pulEncryptedDataLen.
        l.length("dataLen", ulDataLen).output("encryptedLen", pEncryptedData, pulEncryptedDataLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return encrypt(r, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}

// Multi-part encryption runs C_EncryptInit, any number of C_EncryptUpdate calls, then
// C_EncryptFinal on one session handle. Each call takes the module lock anew, so calls from
// several threads on one session are serialized but not ordered.
HALVESTA_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG_PTR pulEncryptedPartLen) {
    trace::detail([&](trace::line& l) {
        l.length("partLen", ulPartLen).output("encryptedLen", pEncryptedPart, pulEncryptedPartLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

// Ends the multi-part operation; as with the other outputs, a null pLastEncryptedPart is the
// PKCS#11 length query.
HALVESTA_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                     CK_ULONG_PTR pulLastEncryptedPartLen) {
    trace::detail([&](trace::line& l) {
        l.output("encryptedLen", pLastEncryptedPart, pulLastEncryptedPartLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return encrypt_final(r, pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}

// Decryption.

HALVESTA_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
    // Decryption mirrors encryption call for call; in the trace labels, encryptedLen becomes the
    // input and dataLen the output.
    trace::detail([&](trace::line& l) { l.mechanism(pMechanism).number("key", hKey); });
    return with_session(hSession,
                        [&](const resolved& r) { return decrypt_init(r, pMechanism, hKey); });
}

HALVESTA_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                                CK_ULONG_PTR pulDataLen) {
    trace::detail([&](trace::line& l) {
        l.length("encryptedLen", ulEncryptedDataLen).output("dataLen", pData, pulDataLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return decrypt(r, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}

HALVESTA_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                      CK_ULONG_PTR pulPartLen) {
    trace::detail([&](trace::line& l) {
        l.length("encryptedLen", ulEncryptedPartLen).output("partLen", pPart, pulPartLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return decrypt_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

// The last plaintext part may likewise be queried for its length first with a null pLastPart.
HALVESTA_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                     CK_ULONG_PTR pulLastPartLen) {
    trace::detail([&](trace::line& l) { l.output("partLen", pLastPart, pulLastPartLen); });
    return with_session(
        hSession, [&](const resolved& r) { return decrypt_final(r, pLastPart, pulLastPartLen); });
}

// Message digests.

HALVESTA_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    // A digest takes a mechanism but no key, so only the mechanism is traced.
    trace::detail([&](trace::line& l) { l.mechanism(pMechanism); });
    return with_session(hSession, [&](const resolved& r) { return digest_init(r, pMechanism); });
}

HALVESTA_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    trace::detail([&](trace::line& l) {
        l.length("dataLen", ulDataLen).output("digestLen", pDigest, pulDigestLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return digest(r, pData, ulDataLen, pDigest, pulDigestLen);
    });
}

// Digest updates take input only, so no output is traced.
HALVESTA_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen) {
    trace::detail([&](trace::line& l) { l.length("partLen", ulPartLen); });
    return with_session(hSession,
                        [&](const resolved& r) { return digest_update(r, pPart, ulPartLen); });
}

HALVESTA_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    trace::detail([&](trace::line& l) { l.number("key", hKey); });
    return with_session(hSession, [&](const resolved& r) {
        // In PKCS#11, C_DigestKey feeds the value of the key object hKey into the running digest.
        // It is the one update step here whose operation result passes through update_result with
        // op_kind::digest instead of being returned directly.
        return update_result(r, op_kind::digest, digest_key(r, hKey));
    });
}

HALVESTA_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                    CK_ULONG_PTR pulDigestLen) {
    trace::detail([&](trace::line& l) { l.output("digestLen", pDigest, pulDigestLen); });
    return with_session(hSession,
                        [&](const resolved& r) { return digest_final(r, pDigest, pulDigestLen); });
}

// Signatures.

HALVESTA_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    // Signing and verifying follow encryption's pattern: an init, then either a single-part call
    // or updates and a final.
    trace::detail([&](trace::line& l) { l.mechanism(pMechanism).number("key", hKey); });
    return with_session(hSession,
                        [&](const resolved& r) { return sign_init(r, pMechanism, hKey); });
}

// Single-part signature; C_Sign and the C_SignUpdate/C_SignFinal pair are alternatives after one
// C_SignInit.
HALVESTA_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    trace::detail([&](trace::line& l) {
        l.length("dataLen", ulDataLen).output("signatureLen", pSignature, pulSignatureLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return sign(r, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

HALVESTA_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen) {
    trace::detail([&](trace::line& l) { l.length("partLen", ulPartLen); });
    return with_session(hSession,
                        [&](const resolved& r) { return sign_update(r, pPart, ulPartLen); });
}

HALVESTA_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                  CK_ULONG_PTR pulSignatureLen) {
    trace::detail([&](trace::line& l) { l.output("signatureLen", pSignature, pulSignatureLen); });
    return with_session(
        hSession, [&](const resolved& r) { return sign_final(r, pSignature, pulSignatureLen); });
}

HALVESTA_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey) {
    trace::detail([&](trace::line& l) { l.mechanism(pMechanism).number("key", hKey); });
    return with_session(hSession,
                        [&](const resolved& r) { return verify_init(r, pMechanism, hKey); });
}

HALVESTA_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    trace::detail([&](trace::line& l) {
        // Both lengths are inputs, since the caller supplies the signature to check. Both are
        // therefore traced with length() rather than output(), and the call has no output buffer.
        l.length("dataLen", ulDataLen).length("signatureLen", ulSignatureLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return verify(r, pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

HALVESTA_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen) {
    trace::detail([&](trace::line& l) { l.length("partLen", ulPartLen); });
    return with_session(hSession,
                        [&](const resolved& r) { return verify_update(r, pPart, ulPartLen); });
}

HALVESTA_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                    CK_ULONG ulSignatureLen) {
    trace::detail([&](trace::line& l) { l.length("signatureLen", ulSignatureLen); });
    return with_session(
        hSession, [&](const resolved& r) { return verify_final(r, pSignature, ulSignatureLen); });
}

// Key management.

HALVESTA_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                    CK_OBJECT_HANDLE_PTR phKey) {
    trace::detail([&](trace::line& l) {
        // phKey fills both pointer slots of output(), as the new key handle is the call's only
        // output and has no length pointer of its own.
        l.mechanism(pMechanism)
            .attributes("template", pTemplate, ulCount)
            .output("key", phKey, phKey);
    });
    return with_session(hSession, [&](const resolved& r) {
        return generate_key(r, pMechanism, pTemplate, ulCount, phKey);
    });
}

HALVESTA_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                        CK_ULONG ulPublicKeyAttributeCount,
                                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                        CK_ULONG ulPrivateKeyAttributeCount,
                                        CK_OBJECT_HANDLE_PTR phPublicKey,
                                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // The two templates are traced apart, each with its own count. The counts are the caller's and
    // are not checked against the arrays in this frame. Both new handles are traced as outputs.
    trace::detail([&](trace::line& l) {
        l.mechanism(pMechanism)
            .attributes("public", pPublicKeyTemplate, ulPublicKeyAttributeCount)
            .attributes("private", pPrivateKeyTemplate, ulPrivateKeyAttributeCount)
            .output("publicKey", phPublicKey, phPublicKey)
            .output("privateKey", phPrivateKey, phPrivateKey);
    });
    return with_session(hSession, [&](const resolved& r) {
        return generate_key_pair(r, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                 pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                 phPrivateKey);
    });
}

HALVESTA_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    // The wrapped key is the output and can be sized first with a null pWrappedKey. hKey is the
    // key to wrap, and hWrappingKey the key that encrypts it.
    trace::detail([&](trace::line& l) {
        l.mechanism(pMechanism)
            .number("wrappingKey", hWrappingKey)
            .number("key", hKey)
            .output("wrappedLen", pWrappedKey, pulWrappedKeyLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return wrap_key(r, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
}

HALVESTA_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    trace::detail([&](trace::line& l) {
        // Here the wrapped bytes are the input, so ulWrappedKeyLen is traced as a length, and the
        // new key's handle is the output.
        l.mechanism(pMechanism)
            .number("unwrappingKey", hUnwrappingKey)
            .length("wrappedLen", ulWrappedKeyLen)
            .attributes("template", pTemplate, ulAttributeCount)
            .output("key", phKey, phKey);
    });
    return with_session(hSession, [&](const resolved& r) {
        return unwrap_key(r, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                          ulAttributeCount, phKey);
    });
}

HALVESTA_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    trace::detail([&](trace::line& l) {
        // hBaseKey is the key the new one is derived from; the template and its count describe the
        // new key object.
        l.mechanism(pMechanism)
            .number("baseKey", hBaseKey)
            .attributes("template", pTemplate, ulAttributeCount)
            .output("key", phKey, phKey);
    });
    return with_session(hSession, [&](const resolved& r) {
        return derive_key(r, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
    });
}

// Random numbers.

// The token makes its own randomness: a seed is accepted and not used.
HALVESTA_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                                   CK_ULONG ulSeedLen) {
    trace::detail([&](trace::line& l) { l.length("seedLen", ulSeedLen); });
    return with_session(hSession, [&](const resolved&) {
        // The handle is resolved before this check, so a bad session returns resolve_session's
        // result even when the arguments are also bad. Then a null pSeed with ulSeedLen 0 gives
        // CKR_OK, a null pSeed with ulSeedLen 5 gives CKR_ARGUMENTS_BAD, and a non-null seed gives
        // CKR_OK without its bytes being read.
        return pSeed == nullptr && ulSeedLen != 0 ? CKR_ARGUMENTS_BAD : CKR_OK;
    });
}

HALVESTA_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                       CK_ULONG ulRandomLen) {
    // ulRandomLen is traced as a length, not an output: the caller fixes the buffer size, and
    // nothing is written back to a length pointer.
    trace::detail([&](trace::line& l) { l.length("length", ulRandomLen); });
    return with_session(
        hSession, [&](const resolved& r) { return generate_random(r, RandomData, ulRandomLen); });
}
