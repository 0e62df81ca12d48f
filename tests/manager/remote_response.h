#pragma once
// The administrator's answer to a remote-unblock challenge, computed apart from the token:
// AES-128 (key: the first 16 bytes of SHA-256 of the SO PIN) over the 16 challenge bytes, as
// hexadecimal text.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <QByteArray>
#include <QString>

namespace halvesta::manager::test {

inline QString remote_response(const QByteArray& so_pin, const QString& challenge_hex) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(so_pin.constData()),
           static_cast<size_t>(so_pin.size()), digest);
    const QByteArray challenge = QByteArray::fromHex(challenge_hex.toLatin1());
    unsigned char out[32] = {};
    int length = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &length,
                      reinterpret_cast<const unsigned char*>(challenge.constData()),
                      static_cast<int>(challenge.size()));
    EVP_CIPHER_CTX_free(ctx);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), length).toHex());
}

}  // namespace halvesta::manager::test
