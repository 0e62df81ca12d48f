// The token's CD area: its size, and writing and reading whole 2048-byte sectors.
#include "pkcs11/device_result.h"
#include "pkcs11/sessions/relogin.h"
#include "pkcs11/sessions/session.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/vendor/vendor_ops.h"
#include "protocol/cd_area.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::pkcs11 {

namespace {

// The area's size in sectors, as the token reports it.
CK_RV area_sectors(pkcs11_token& token, uint32_t& sectors) {
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    protocol::cd_area_block block;
    if (uint32_t rc = read_block(token.device(), block); rc != 0) return device_rv(rc);
    sectors = block.sectors;
    return CKR_OK;
}

// Sectors first .. first+count-1 lie in the token's area: checked before anything is sent, so
// a range reaching past the end writes nothing at all.
CK_RV check_range(pkcs11_token& token, CK_ULONG first, CK_ULONG count) {
    uint32_t sectors = 0;
    if (CK_RV rv = area_sectors(token, sectors); rv != CKR_OK) return rv;
    return protocol::cd_range_inside(first, count, sectors) ? CKR_OK : CKR_M_SECTOR_RANGE;
}

}  // namespace

CK_RV get_cd_info(const resolved& r, CK_ULONG_PTR sector_size, CK_ULONG_PTR sector_count) {
    if (sector_size == nullptr || sector_count == nullptr) return CKR_ARGUMENTS_BAD;
    uint32_t sectors = 0;
    if (CK_RV rv = area_sectors(*r.token, sectors); rv != CKR_OK) return rv;
    *sector_size = protocol::cd_sector_size;
    *sector_count = sectors;
    return CKR_OK;
}

// Writing needs this application's user login on a read-write session (the token asks for the
// user PIN; a PIN verified by another process does not stand in for this one's login).
CK_RV write_cd_sectors(const resolved& r, CK_ULONG first, CK_ULONG count, CK_BYTE_PTR data) {
    if (data == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
    if (!r.session->read_write()) return CKR_SESSION_READ_ONLY;
    pkcs11_token& token = *r.token;
    if (token.login() != login_state::user) return CKR_USER_NOT_LOGGED_IN;
    if (CK_RV rv = check_range(token, first, count); rv != CKR_OK) return rv;
    return device_rv(keeping_login(token, [&] {
        return vexaapi::vexaapi_write_cd_sectors(token.device(), static_cast<uint32_t>(first),
                                                 static_cast<uint32_t>(count), data);
    }));
}

CK_RV read_cd_sectors(const resolved& r, CK_ULONG first, CK_ULONG count, CK_BYTE_PTR out) {
    if (out == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
    pkcs11_token& token = *r.token;
    if (CK_RV rv = check_range(token, first, count); rv != CKR_OK) return rv;
    return device_rv(vexaapi::vexaapi_read_cd_sectors(token.device(), static_cast<uint32_t>(first),
                                                      static_cast<uint32_t>(count), out));
}

}  // namespace halvesta::pkcs11
