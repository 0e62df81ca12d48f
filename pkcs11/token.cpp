#include "pkcs11/token.h"

#include <algorithm>
#include <cstring>

namespace halvesta::pkcs11 {

namespace {

// Copies `text` into a fixed PKCS#11 text field, padded with blanks.
template <std::size_t N>
void set_padded(CK_UTF8CHAR (&field)[N], std::string_view text) {
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

CK_TOKEN_INFO initial_token_info() {
    CK_TOKEN_INFO info{};
    set_padded(info.label, "Pylcor Halvesta");
    set_padded(info.manufacturerID, "Quorvex");
    set_padded(info.model, "E");
    set_padded(info.serialNumber, "");
    info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS;
    info.ulMaxPinLen = 32;
    info.ulMinPinLen = 8;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    return info;
}

}  // namespace

pkcs11_token::pkcs11_token(std::string_view reader_name)
    : reader_name_(reader_name.substr(0, reader_name_max)), info_(initial_token_info()) {}

pkcs11_token::~pkcs11_token() {
    close();
}

// The token holds no device connection yet, so there is nothing to drop.
CK_RV pkcs11_token::close() {
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
