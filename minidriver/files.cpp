// Directories and files by their minidriver names: CardCreateDirectory, CardDeleteDirectory,
// CardCreateFile, CardReadFile, CardWriteFile, CardDeleteFile, CardGetFileInfo, CardEnumFiles.
// Each checks its arguments, lowercases the names in the caller's strings, selects the
// directory afresh and maps the token's answer once, with the codes of that entry point.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "cardfs/layout.h"
#include "minidriver/card_files.h"
#include "minidriver/card_functions.h"
#include "minidriver/card_io.h"
#include "minidriver/entry.h"
#include "minidriver/file_access.h"
#include "minidriver/file_names.h"
#include "minidriver/results.h"
#include "minidriver/tray.h"
#include "protocol/crc16.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {

namespace vx = vexaapi;

namespace {

// Writes of more than 65535 bytes are refused with e_write_too_many.
constexpr DWORD max_write = 0xFFFF;
constexpr uint8_t delete_by_name_p2 = 0x01;
// Files of the token that the minidriver does not show.
constexpr std::array<std::string_view, 3> hidden_files{
    cardfs::data_object_file.name, cardfs::container_file.name, cardfs::secret_key_file.name};

// The final return covers values outside the enum.
DWORD name_code(name_verdict v) noexcept {
    switch (v) {
        case name_verdict::ok: return sc::success;
        case name_verdict::bad_parameter: return sc::e_invalid_parameter;
        case name_verdict::invalid_name: return sc::error_invalid_name;
    }
    return sc::e_invalid_parameter;
}

// The directory (root allowed when `empty_is_root`) and file arguments, then both lowercased.
DWORD check_names(char* dir, char* file, bool empty_is_root = false) noexcept {
    if (const DWORD rc = name_code(check_dir_name(dir, empty_is_root)); rc != 0) return rc;
    if (const DWORD rc = name_code(check_file_name(file)); rc != 0) return rc;
    lowercase_in_place(dir);
    lowercase_in_place(file);
    return sc::success;
}

// A named directory argument of the directory functions: required, 1-16 characters, the rule.
DWORD check_directory_argument(char* dir) noexcept {
    if (dir == nullptr || *dir == '\0') return sc::e_invalid_parameter;
    if (const DWORD rc = name_code(check_dir_name(dir)); rc != 0) return rc;
    lowercase_in_place(dir);
    return sc::success;
}

DWORD select_dir_result(device_base& d, const char* dir) {
    return select_dir(d, dir) == 0 ? sc::success : sc::e_dir_not_found;
}

// The container certificate a file is, when it lies in "mscp".
std::optional<cert_file_ref> cert_in_key_dir(const char* dir, const char* file) noexcept {
    if (!is_key_dir_name(dir)) return std::nullopt;
    return cert_file_of(file);
}

uint32_t security_state(device_base& d, uint8_t& s) {
    return read_pin_state(d, s);
}

}  // namespace

// The access condition gives one byte, which becomes both of the directory's access bytes: 1 gives
// 0x11, 2 gives 0x10, 0 gives 0x00, and anything else is a bad parameter. The directory is always
// created under the root, with the file id that protocol::file_id_of derives from the lowercased
// name.
DWORD CardCreateDirectory(CARD_DATA* pCardData, char* pszDirectoryName, DWORD AccessCondition) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        const auto access = dir_access_byte(AccessCondition);
        if (pszDirectoryName == nullptr || *pszDirectoryName == '\0' || !access)
            return sc::e_invalid_parameter;
        if (const DWORD rc = check_directory_argument(pszDirectoryName); rc != 0) return rc;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        if (const uint32_t rc = select_root(d); rc != 0) return scard_result(rc);
        const uint32_t rc = vx::vexaapi_create_dir(
            &d, pszDirectoryName, protocol::file_id_of(pszDirectoryName), *access, *access);
        return scard_result(rc);
    });
}

// The order matters. The root is selected first and the security state read. A state of 0 means
// nothing is verified and is refused at once. Then the directory is selected by name and must be a
// directory. Last, its delete byte is checked. Example: state 0x01 (user) against byte 0x10 gives
// (0x10 & 0x01) == 0, so the result is w_security_violation.
DWORD CardDeleteDirectory(CARD_DATA* pCardData, char* pszDirectoryName) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (const DWORD rc = check_directory_argument(pszDirectoryName); rc != 0) return rc;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        if (select_root(d) != 0) return sc::e_dir_not_found;
        uint8_t s = 0;
        if (security_state(d, s) != 0) return sc::f_internal_error;
        if (s == 0) return sc::w_security_violation;
        vexaapi_file_info info;
        if (vx::vexaapi_select_df_by_name(&d, pszDirectoryName, &info) != 0 || !info.is_directory())
            return sc::e_dir_not_found;
        if (!may_delete_dir(s, dir_delete_byte(info))) return sc::w_security_violation;
        // directory_failures picks the mapping that token errors get on deletion.
        return scard_result(vx::vexaapi_delete_file_by_id(&d, info.fid), directory_failures);
    });
}

// The only entry point that accepts an empty directory as the root. A certificate file in "mscp"
// gets its container flag set after creation. If that update fails, its code is the call's result
// even though the file now exists.
DWORD CardCreateFile(CARD_DATA* pCardData, char* pszDirectoryName, char* pszFileName,
                     DWORD cbInitialCreationSize, DWORD AccessCondition) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (const DWORD rc = check_names(pszDirectoryName, pszFileName, true); rc != 0) return rc;
        const auto access = file_access_bytes(AccessCondition);
        if (!access) return sc::e_invalid_parameter;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        if (const DWORD rc = select_dir_result(d, pszDirectoryName); rc != 0) return rc;
        uint32_t free_bytes = 0;
        // Free memory is read first, so that the requested size can be compared with it before
        // anything is created.
        if (read_free_memory(d, free_bytes) != 0) return sc::f_internal_error;
        // The card carries sizes in 16 bits.
        if (free_bytes < cbInitialCreationSize || cbInitialCreationSize > cardfs::max_file_size)
            return sc::e_invalid_parameter;
        const uint32_t rc =
            vx::vexaapi_create_file(&d, vx::structure_binary, protocol::file_id_of(pszFileName), 0,
                                    static_cast<uint16_t>(cbInitialCreationSize), 0, pszFileName,
                                    access->read, access->write, 0);
        if (rc != 0) return scard_result(rc);
        if (const auto cert = cert_in_key_dir(pszDirectoryName, pszFileName))
            return scard_result(update_cert_flag(d, *cert, true));
        return sc::success;
    });
}

// The whole file is read, using the size that selection reported. The buffer comes from the host's
// allocator through call.alloc and is at least one byte, so an empty file still gets a non-null
// buffer while *pcbData reports 0.
DWORD CardReadFile(CARD_DATA* pCardData, char* pszDirectoryName, char* pszFileName, DWORD dwFlags,
                   BYTE** ppbData, DWORD* pcbData) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (ppbData == nullptr || pcbData == nullptr || dwFlags != 0)
            return sc::e_invalid_parameter;
        if (const DWORD rc = check_names(pszDirectoryName, pszFileName); rc != 0) return rc;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        if (const DWORD rc = select_dir_result(d, pszDirectoryName); rc != 0) return rc;
        vexaapi_file_info info;
        if (select_file(d, pszFileName, info) != 0) return sc::e_file_not_found;
        std::vector<uint8_t> bytes;
        if (const uint32_t rc = read_file(d, pszFileName, 0, info.size, bytes); rc != 0)
            return scard_result(rc, file_failures);
        BYTE* out = call.alloc(std::max<size_t>(bytes.size(), 1));
        if (out == nullptr) return sc::e_no_memory;
        std::copy(bytes.begin(), bytes.end(), out);
        *ppbData = out;
        *pcbData = static_cast<DWORD>(bytes.size());
        return sc::success;
    });
}

DWORD CardWriteFile(CARD_DATA* pCardData, char* pszDirectoryName, char* pszFileName, DWORD dwFlags,
                    BYTE* pbData, DWORD cbData) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // Done before any check, so even a rejected write drops the cached container keys.
        forget_container_keys(call.vendor);
        if (const DWORD rc = check_names(pszDirectoryName, pszFileName); rc != 0) return rc;
        // An empty write is refused, like a null buffer.
        if (dwFlags != 0 || pbData == nullptr || cbData == 0) return sc::e_invalid_parameter;
        if (cbData > max_write) return sc::e_write_too_many;
        // The tray notices cover any name with "kxc" or "ksc" in any directory. The flag update
        // happens only for such a file in "mscp" that names a container 0-7.
        const bool cert_name = names_cert_file(pszFileName);
        if (cert_name) notify_tray(tray_message::cert_write);
        // Gives one result for every path, so the closing tray notice always reports the outcome
        // of the attempted write.
        const DWORD rc = [&]() -> DWORD {
            if (!call.device) return sc::f_internal_error;
            device_base& d = *call.device;
            if (const DWORD r = select_dir_result(d, pszDirectoryName); r != 0) return r;
            if (const uint32_t r = write_file(d, pszFileName, 0, {pbData, cbData}); r != 0)
                return scard_result(r, file_failures);
            if (const auto cert = cert_in_key_dir(pszDirectoryName, pszFileName))
                return scard_result(update_cert_flag(d, *cert, true));
            return sc::success;
        }();
        if (cert_name)
            notify_tray(rc == 0 ? tray_message::cert_write_ok : tray_message::cert_write_fail);
        return rc;
    });
}

// Deletes a file after checking its write byte against the security state, which must not be 0.
// Selection failures become e_file_not_found. A deletion that fails with anything other than
// not-found returns w_security_violation when it maps to that, and otherwise the token's raw code.
DWORD CardDeleteFile(CARD_DATA* pCardData, char* pszDirectoryName, char* pszFileName,
                     DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        forget_container_keys(call.vendor);
        if (const DWORD rc = check_names(pszDirectoryName, pszFileName); rc != 0) return rc;
        if (dwFlags != 0) return sc::e_invalid_parameter;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        if (const DWORD rc = select_dir_result(d, pszDirectoryName); rc != 0) return rc;
        uint8_t s = 0;
        if (security_state(d, s) != 0) return sc::f_internal_error;
        if (s == 0) return sc::w_security_violation;
        // A container certificate already gone counts as deleted, so that its flag is cleared.
        const auto cert = cert_in_key_dir(pszDirectoryName, pszFileName);
        // This is wider than cert. An "mscp\kxc9" that is already gone still returns success, but
        // no flag is cleared, because cert_file_of gives nothing for container 9.
        const bool gone_is_deleted =
            is_key_dir_name(pszDirectoryName) && names_cert_file(pszFileName);
        vexaapi_file_info info;
        uint32_t rc = select_file(d, pszFileName, info);
        if (rc == 0) {
            const auto access = access_bytes_of(info);
            // A file whose access bytes cannot be read is refused like one the state may not
            // delete.
            if (!access || !may_delete_file(s, access->write)) return sc::w_security_violation;
            rc = vx::vexaapi_delete_file_by_name(&d, delete_by_name_p2, pszFileName);
            // Other failures go back as the token's own value.
            if (rc != 0 && !is_not_found(rc)) {
                const DWORD mapped = scard_result(rc);
                return mapped == sc::w_security_violation ? mapped : rc;
            }
        }
        // A missing certificate file in "mscp" falls through to success, so the flag below is
        // still cleared.
        if (rc != 0 && !(gone_is_deleted && is_not_found(rc))) return sc::e_file_not_found;
        // The flag update's result is ignored, because the file is already gone.
        if (cert) (void)update_cert_flag(d, *cert, false);
        return sc::success;
    });
}

// Only dwVersion 0 or 1 is accepted, and the answer is always written as version 1. The read byte
// decides whether the info may be shown. Example: bytes (0xFF, 0x11) are reported as
// everyone_read_user_write_ac.
DWORD CardGetFileInfo(CARD_DATA* pCardData, char* pszDirectoryName, char* pszFileName,
                      CARD_FILE_INFO* pCardFileInfo) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (const DWORD rc = check_names(pszDirectoryName, pszFileName); rc != 0) return rc;
        if (pCardFileInfo == nullptr) return sc::e_invalid_parameter;
        if (pCardFileInfo->dwVersion > 1) return sc::error_revision_mismatch;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        if (const DWORD rc = select_dir_result(d, pszDirectoryName); rc != 0) return rc;
        vexaapi_file_info info;
        if (const uint32_t rc = select_file(d, pszFileName, info); rc != 0)
            return scard_result(rc, file_failures);
        uint8_t s = 0;
        if (security_state(d, s) != 0) return sc::f_internal_error;
        const auto access = access_bytes_of(info);
        if (!access || !may_read_info(s, access->read)) return sc::w_security_violation;
        pCardFileInfo->dwVersion = 1;
        pCardFileInfo->cbFileSize = info.size;
        pCardFileInfo->AccessCondition = reported_condition({access->read, access->write});
        return sc::success;
    });
}

// Builds a multi-string in which each visible name ends with a NUL and a further NUL ends the
// list. Names "a" and "b" give "a\0b\0\0", 5 bytes. Ids that fail to select, entries without a
// name and the hidden files are skipped. When *pmszFileNames is already set, nothing is copied,
// but the size is still reported.
DWORD CardEnumFiles(CARD_DATA* pCardData, char* pszDirectoryName, char** pmszFileNames,
                    DWORD* pdwcbFileName, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (pmszFileNames == nullptr || pdwcbFileName == nullptr || dwFlags != 0)
            return sc::e_invalid_parameter;
        // A null directory is the root here, and an empty one a bad parameter.
        if (const DWORD rc = name_code(check_dir_name(pszDirectoryName)); rc != 0) return rc;
        if (!call.device) return sc::f_internal_error;
        device_base& d = *call.device;
        // Selected with the name as given; the caller's string is lowercased afterwards.
        if (const DWORD rc = select_dir_result(d, pszDirectoryName); rc != 0) return rc;
        lowercase_in_place(pszDirectoryName);
        std::vector<uint16_t> ids;
        if (const uint32_t rc = read_file_ids(d, ids); rc != 0) return scard_result(rc);
        std::vector<char> list;
        for (const uint16_t id : ids) {
            vexaapi_file_info info;
            if (vx::vexaapi_select_file_by_id(&d, id, &info) != 0) continue;
            // A directory entry became current: go back to the one being listed.
            if (info.is_directory() && select_dir(d, pszDirectoryName) != 0)
                return sc::f_internal_error;
            const std::string_view name(info.name.data());
            if (name.empty() ||
                std::find(hidden_files.begin(), hidden_files.end(), name) != hidden_files.end())
                continue;
            list.insert(list.end(), name.begin(), name.end());
            list.push_back('\0');
        }
        // A directory that shows no name, for example one holding only hidden files, gives
        // e_file_not_found and not an empty list.
        if (list.empty()) return sc::e_file_not_found;
        list.push_back('\0');
        if (*pmszFileNames == nullptr) {
            BYTE* out = call.alloc(list.size());
            if (out == nullptr) return sc::e_no_memory;
            std::copy(list.begin(), list.end(), out);
            *pmszFileNames = reinterpret_cast<char*>(out);
        }
        *pdwcbFileName = static_cast<DWORD>(list.size());
        return sc::success;
    });
}

}  // namespace halvesta::minidriver
