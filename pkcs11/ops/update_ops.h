#pragma once
// The multi-part update steps of a session, shared by the single entry points and the four
// composed ones (which run two of them under one hold of the module lock).

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/resolve.h"

namespace halvesta::pkcs11 {

CK_RV encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV decrypt_update(const resolved& r, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                     CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV digest_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV sign_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV verify_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);

// The composed updates: the cipher step first, then the digest, signature or verification
// step over the plaintext. The callers check the output length pointer first.
CK_RV digest_encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV sign_encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV decrypt_digest_update(const resolved& r, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen);
CK_RV decrypt_verify_update(const resolved& r, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen);

}  // namespace halvesta::pkcs11
