#pragma once
// One token in a token reader, as a numbered slot sees it.

#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvesta::pkcs11 {

inline constexpr int32_t no_slot = -1;

// Who is logged in on the token.
enum class login_state : int32_t { security_officer = 0, user = 1, nobody = 2 };

class pkcs11_token {
public:
    static constexpr std::size_t reader_name_max = 255;  // bytes, without the NUL

    explicit pkcs11_token(std::string_view reader_name);
    pkcs11_token(const pkcs11_token&) = delete;
    pkcs11_token& operator=(const pkcs11_token&) = delete;
    virtual ~pkcs11_token();

    const std::string& reader_name() const { return reader_name_; }
    int32_t slot_id() const { return slot_id_; }
    void set_slot_id(int32_t id) { slot_id_ = id; }
    bool has_slot(CK_SLOT_ID id) const {
        return slot_id_ >= 0 && static_cast<CK_SLOT_ID>(slot_id_) == id;
    }

    const CK_TOKEN_INFO& info() const { return info_; }
    login_state login() const { return login_; }

    // Drops what the token object caches and its device connection. CKR_OK, or
    // CKR_DEVICE_ERROR when the connection could not be closed.
    CK_RV close();

private:
    std::string reader_name_;
    CK_TOKEN_INFO info_{};
    login_state login_ = login_state::nobody;
    int32_t slot_id_ = no_slot;
};

}  // namespace halvesta::pkcs11
