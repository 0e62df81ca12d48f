/*
 * Drives the minidriver library as the base provider does. The constructor loads the library and
 * looks up its context functions. connect picks a reader and reads its ATR, and acquire builds a
 * CARD_DATA whose callbacks and handles point back into this host. The allocation callbacks share
 * one process-wide counter, so leaks show across hosts. The host's CARD_DATA stays in card_ for
 * delete_context until the next acquire or the destructor.
 */
#include "tools/md-host/host.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "minidriver/card_table.h"
#include "tools/md-host/library.h"

namespace halvesta::mdhost {
namespace {

// Raised by each successful host_alloc and lowered by each host_free of a non-null pointer;
// resizing a live block leaves it unchanged.
std::atomic<long> allocations{0};

void* host_alloc(size_t size) {
    // A zero-byte request gets one byte so that success is never null, and calloc hands the
    // library zeroed memory.
    void* p = std::calloc(1, size == 0 ? 1 : size);
    if (p) ++allocations;
    return p;
}

void* host_realloc(void* p, size_t size) {
    if (!p) return host_alloc(size);
    return std::realloc(p, size == 0 ? 1 : size);
}

void host_free(void* p) {
    if (!p) return;
    --allocations;
    std::free(p);
}

constexpr const char* reader_filter = "PylcorTessivar";
// Room for the longest ATR either PC/SC hands out (33 bytes in pcsc-lite, 36 in WinSCard's
// reader state).
constexpr size_t atr_capacity = 36;

}  // namespace

md_host::md_host(const std::string& library) {
    // Never closed: the library keeps process-wide state (its PC/SC layer, the device list)
    // for the life of the process, as it does in the provider; its unload hook runs at exit.
    std::string error;
    library_ = load_library(library, error);
    if (!library_) {
        std::fprintf(stderr, "md-host: cannot load %s: %s\n", library.c_str(), error.c_str());
        return;
    }
    acquire_ = function<DWORD (*)(CARD_DATA*, DWORD)>("CardAcquireContext");
    delete_ = function<md::PFN_CARD_DELETE_CONTEXT>("CardDeleteContext");
    card_name_ = md::card_name_w;
}

md_host::~md_host() {
    // The context is deleted while the card handle it was given is still connected, and the handle
    // is dropped before the PC/SC context it belongs to.
    if (acquired_) delete_context();
    // A reset ends the host's session on the card: the next host finds nobody verified.
    if (handle_) SCardDisconnect(handle_, SCARD_RESET_CARD);
    if (context_) SCardReleaseContext(context_);
}

void* md_host::symbol(const char* name) const {
    return library_ ? library_symbol(library_, name) : nullptr;
}

void md_host::free(void* p) {
    host_free(p);
}

long md_host::outstanding_allocations() {
    return allocations.load();
}

bool md_host::connect(const std::string& wanted) {
    if (!context_ && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) !=
                         SCARD_S_SUCCESS) {
        std::printf("SCardEstablishContext failed\n");
        return false;
    }
    std::vector<std::string> candidates;
    if (!wanted.empty()) {
        candidates.push_back(wanted);
    } else {
        ::DWORD length = 0;
        // The first call only measures the multi-string of reader names; the second fills it.
        if (SCardListReaders(context_, nullptr, nullptr, &length) != SCARD_S_SUCCESS) return false;
        std::string names(length, '\0');
        if (SCardListReaders(context_, nullptr, names.data(), &length) != SCARD_S_SUCCESS)
            return false;
        // Names are NUL-separated and the list ends with an empty name, so "A\0B\0\0" yields A and
        // B.
        for (const char* p = names.c_str(); *p; p += std::strlen(p) + 1) {
            if (std::strstr(p, reader_filter)) candidates.emplace_back(p);
        }
    }
    for (const std::string& name : candidates) {
        ::DWORD protocol = 0;
        SCARDHANDLE handle = 0;
        // Connects with shared access and T=1 only; a reader whose card will not connect that way
        // is skipped.
        if (SCardConnect(context_, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle,
                         &protocol) != SCARD_S_SUCCESS)
            continue;
        std::array<uint8_t, atr_capacity> atr{};
        ::DWORD atr_length = atr.size(), state = 0, reader_length = 0;
        // Called only for the ATR: no name buffer is passed, and atr_length goes in as the
        // capacity and comes back as the ATR's length.
        if (SCardStatus(handle, nullptr, &reader_length, &state, &protocol, atr.data(),
                        &atr_length) != SCARD_S_SUCCESS) {
            SCardDisconnect(handle, SCARD_LEAVE_CARD);
            continue;
        }
        // Only a working candidate replaces the previous handle, which is disconnected without
        // resetting the card.
        if (handle_) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
        handle_ = handle;
        reader_ = name;
        atr_.assign(atr.begin(), atr.begin() + static_cast<long>(atr_length));
        std::printf("connected to \"%s\", ATR", reader_.c_str());
        for (uint8_t b : atr_) std::printf(" %02X", b);
        std::printf("\n");
        return true;
    }
    std::printf("no card found%s%s\n", wanted.empty() ? "" : " in ", wanted.c_str());
    return false;
}

CARD_DATA md_host::fresh_card_data(DWORD version) {
    CARD_DATA d{};
    d.dwVersion = version;
    // These point into atr_ and card_name_, so the CARD_DATA holds only while this host lives and
    // until a later connect replaces atr_.
    d.pbAtr = atr_.data();
    d.cbAtr = static_cast<DWORD>(atr_.size());
    d.pwszCardName = card_name_.data();
    d.pfnCspAlloc = host_alloc;
    d.pfnCspReAlloc = host_realloc;
    d.pfnCspFree = host_free;
    d.hSCardCtx = static_cast<md::CARD_HANDLE>(context_);
    d.hScard = static_cast<md::CARD_HANDLE>(handle_);
    return d;
}

DWORD md_host::acquire(DWORD version, DWORD flags) {
    // An earlier context is deleted first, so each acquire starts from a fresh CARD_DATA.
    if (acquired_) delete_context();
    card_ = fresh_card_data(version);
    const DWORD rc = acquire_(&card_, flags);
    std::printf("CardAcquireContext(version %u, flags %u) -> %s, version %u\n", version, flags,
                result_name(rc).c_str(), card_.dwVersion);
    // Whether a context exists is judged by the vendor-specific pointer, not by rc, so a failed
    // call that still left one is deleted later.
    acquired_ = card_.pvVendorSpecific != nullptr;
    return rc;
}

DWORD md_host::acquire_with(CARD_DATA& data, DWORD flags) {
    const DWORD rc = acquire_(&data, flags);
    // Deletes only when the library left a context and exports CardDeleteContext; card_ and
    // acquired_ stay untouched.
    if (data.pvVendorSpecific && delete_) delete_(&data);
    return rc;
}

DWORD md_host::delete_context() {
    // Without the export, acquired_ stays set; otherwise it is cleared whatever CardDeleteContext
    // returns.
    if (!delete_) return md::sc::e_unsupported_feature;
    const DWORD rc = delete_(&card_);
    std::printf("CardDeleteContext -> %s\n", result_name(rc).c_str());
    acquired_ = false;
    return rc;
}

std::string result_name(DWORD rc) {
    namespace sc = md::sc;
    struct row {
        DWORD code;
        const char* name;
    };
    static constexpr row names[] = {
        {sc::success, "0 (success)"},
        {sc::f_internal_error, "SCARD_F_INTERNAL_ERROR"},
        {sc::e_invalid_handle, "SCARD_E_INVALID_HANDLE"},
        {sc::e_invalid_parameter, "SCARD_E_INVALID_PARAMETER"},
        {sc::e_no_memory, "SCARD_E_NO_MEMORY"},
        {sc::e_insufficient_buffer, "SCARD_E_INSUFFICIENT_BUFFER"},
        {sc::e_unknown_card, "SCARD_E_UNKNOWN_CARD"},
        {sc::f_comm_error, "SCARD_F_COMM_ERROR"},
        {sc::e_unsupported_feature, "SCARD_E_UNSUPPORTED_FEATURE"},
        {sc::e_dir_not_found, "SCARD_E_DIR_NOT_FOUND"},
        {sc::e_file_not_found, "SCARD_E_FILE_NOT_FOUND"},
        {sc::e_write_too_many, "SCARD_E_WRITE_TOO_MANY"},
        {sc::e_certificate_unavailable, "SCARD_E_CERTIFICATE_UNAVAILABLE"},
        {sc::e_no_key_container, "SCARD_E_NO_KEY_CONTAINER"},
        {sc::w_security_violation, "SCARD_W_SECURITY_VIOLATION"},
        {sc::w_wrong_chv, "SCARD_W_WRONG_CHV"},
        {sc::w_chv_blocked, "SCARD_W_CHV_BLOCKED"},
        {sc::error_not_enough_memory, "ERROR_NOT_ENOUGH_MEMORY"},
        {sc::error_file_exists, "ERROR_FILE_EXISTS"},
        {sc::error_insufficient_buffer, "ERROR_INSUFFICIENT_BUFFER"},
        {sc::error_invalid_name, "ERROR_INVALID_NAME"},
        {sc::error_dir_not_empty, "ERROR_DIR_NOT_EMPTY"},
        {sc::error_revision_mismatch, "ERROR_REVISION_MISMATCH"},
    };
    for (const row& r : names) {
        if (r.code == rc) return r.name;
    }
    // Codes not in the table print as eight hex digits, so 0x1234 becomes "0x00001234", and its
    // ten characters fit in the buffer.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", rc);
    return hex;
}

}  // namespace halvesta::mdhost
