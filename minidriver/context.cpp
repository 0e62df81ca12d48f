// CardAcquireContext and CardDeleteContext, and the re-binding of every later call.
#include "minidriver/context.h"

#include <cstring>
#include <string>

#include "device/device_api.h"
#include "minidriver/card_functions.h"
#include "minidriver/card_table.h"
#include "minidriver/card_io.h"
#include "minidriver/entry.h"
#include "minidriver/notifier.h"
#include "platform/pcsc_api.h"
#include "platform/registry.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {
namespace {

// The host OS's major version: this platform stands for a current one.
constexpr DWORD os_major_version = 6;
// SCardStatus buffers: 260 characters of reader name, 40 bytes of ATR.
constexpr size_t status_reader_capacity = 260;
// The reader buffer is one byte larger than this capacity (see reader_of), so the name stays
// NUL-terminated even when PC/SC fills all 260 characters.
constexpr size_t status_atr_capacity = 40;
// The key the host is proven to the card with: device key 3, the default device key.
constexpr uint8_t host_device_key = 3;

// Checks the CARD_DATA given to CardAcquireContext and writes the negotiated version back into
// card.dwVersion. The checks run in a fixed order, so the first failure decides the code: flags,
// version, ATR, then name and allocators, then handles. For example, dwVersion 6 with any non-zero
// flag stops at the flags check with e_invalid_parameter, before any version is negotiated.
DWORD check_acquire_arguments(CARD_DATA& card, DWORD flags) {
    // Flags: 0, or from version 7 on also the no-card mode.
    const bool flags_ok = card.dwVersion >= 7 ? flags <= card_secure_key_injection_no_card_mode
                                              : flags == 0;
    if (!flags_ok) return sc::e_invalid_parameter;
    // A result of 0 means no common version. Any other value replaces the host's request, and
    // fill_function_table later fills the table for it.
    const DWORD version = negotiate_version(card.dwVersion, os_major_version);
    if (version == 0) return sc::error_revision_mismatch;
    card.dwVersion = version;
    // In no-card mode there is no ATR and no card handle, so both the ATR match and the handle
    // check are skipped.
    const bool no_card = flags == card_secure_key_injection_no_card_mode;
    if (!no_card) {
        if (!card.pbAtr) return sc::e_invalid_parameter;
        // An ATR of the wrong length counts as a bad parameter, not as an unknown card.
        switch (match_atr({card.pbAtr, card.cbAtr})) {
            case atr_match::accepted: break;
            case atr_match::unknown_card: return sc::e_unknown_card;
            case atr_match::wrong_length: return sc::e_invalid_parameter;
        }
    }
    // The card name and all three allocator callbacks are required even in no-card mode. The
    // vendor context is allocated through pfnCspAlloc and later freed through pfnCspFree.
    if (!card.pwszCardName || !card.pfnCspAlloc || !card.pfnCspReAlloc || !card.pfnCspFree)
        return sc::e_invalid_parameter;
    if (!no_card && (card.hSCardCtx == 0 || card.hScard == 0)) return sc::e_invalid_handle;
    return sc::success;
}

// The reader of the host's card handle (empty when PC/SC cannot say) and SCardStatus's result.
DWORD reader_of(CARD_DATA& card, std::string& reader) {
    // Zero-initialised and one byte past the length passed to status, so std::string(name) always
    // finds a terminator.
    char name[status_reader_capacity + 1] = {};
    uint8_t atr[status_atr_capacity] = {};
    ::DWORD name_length = status_reader_capacity;
    ::DWORD atr_length = status_atr_capacity;
    ::DWORD state = 0, protocol = 0;
    const LONG rv = platform::pcsc().status(static_cast<SCARDHANDLE>(card.hScard), name,
                                            &name_length, &state, &protocol, atr, &atr_length);
    // On failure the reader is cleared, so the caller copies an empty name instead of whatever the
    // buffer holds.
    reader = rv == SCARD_S_SUCCESS ? std::string(name) : std::string();
    return platform::pcsc_code(rv);
}

}  // namespace

// Only the first byte of the registry value is used. A missing key or an empty value gives
// default_challenge_size.
uint8_t read_challenge_size() {
    const auto value =
        platform::registry_value(std::string(card_registry_key) + card_name, challenge_size_value);
    if (!value || value->empty()) return default_challenge_size;
    return (*value)[0];
}

// with_card runs this before every entry point that needs a context, so the device always uses the
// handles of the current call and not those it was adopted with. Without a device the card_call
// still comes back, with a null device, and each entry point checks for that itself.
card_call bind_call(CARD_DATA& card, CardVendorContext& vendor) noexcept {
    if (vendor.device)
        device::vexaapi_rebind_device(vendor.device, static_cast<SCARDCONTEXT>(card.hSCardCtx),
                                      static_cast<SCARDHANDLE>(card.hScard));
    return card_call{card, vendor, vendor.device};
}

// Arguments are checked and the version negotiated before the table is filled, because
// fill_function_table reads the negotiated dwVersion. The context is attached to pvVendorSpecific
// right after it is zeroed. From then on CardDeleteContext can find and free it, even if a later
// step returns early.
DWORD CardAcquireContext(CARD_DATA* pCardData, DWORD dwFlags) {
    return guarded([&]() -> DWORD {
        if (!pCardData) return sc::e_invalid_parameter;
        CARD_DATA& card = *pCardData;
        if (const DWORD rc = check_acquire_arguments(card, dwFlags); rc != sc::success) return rc;
        fill_function_table(card);

        auto* vendor = static_cast<CardVendorContext*>(card.pfnCspAlloc(sizeof(CardVendorContext)));
        if (!vendor) return sc::e_no_memory;
        // Zeroing leaves device null. CardDeleteContext and the entry points test that field when
        // no device was adopted.
        std::memset(vendor, 0, sizeof *vendor);
        card.pvVendorSpecific = vendor;

        // The status call's result is the function's; the later steps run whatever it is.
        std::string reader;
        const DWORD result = reader_of(card, reader);
        if (reader.size() > status_reader_capacity) return sc::e_unknown_card;
        // A longer name is cut to reader_name_capacity characters. The terminator at index n needs
        // reader_name_capacity + 1 bytes in the field.
        const size_t n = std::min(reader.size(), reader_name_capacity);
        std::memcpy(vendor->reader_name, reader.data(), n);
        vendor->reader_name[n] = '\0';

        // A failed adoption does not fail the call. The device stays null, and later device work
        // returns f_internal_error.
        device::device_base* device = nullptr;
        if (device::vexaapi_adopt_device(vendor->reader_name,
                                         static_cast<SCARDCONTEXT>(card.hSCardCtx),
                                         static_cast<SCARDHANDLE>(card.hScard), &device) == 0)
            vendor->device = device;
        vendor->challenge_size = read_challenge_size();

        // The host proves itself to the card with the default device key; a card that refuses
        // it still serves everything the PINs open, so the result does not count.
        if (vendor->device && select_key_dir(*vendor->device) == 0)
            (void)vexaapi::vexaapi_device_auth(vendor->device, host_device_key);

        // Reached on every path past allocation, including the one where the status call failed.
        watcher_ensure_running();
        return result;
    });
}

// Releases the device, wipes session_secret before the memory goes back to the host, and then
// frees it through the host's own callback. Clearing pvVendorSpecific makes a second delete return
// success without doing anything, and any later entry point then gets e_invalid_parameter from
// with_card.
DWORD CardDeleteContext(CARD_DATA* pCardData) {
    return guarded([&]() -> DWORD {
        if (!pCardData) return sc::e_invalid_parameter;
        if (CardVendorContext* vendor = vendor_of(pCardData)) {
            if (vendor->device) device::vexaapi_release_device(vendor->device);
            std::memset(vendor->session_secret, 0, sizeof vendor->session_secret);
            if (pCardData->pfnCspFree) pCardData->pfnCspFree(vendor);
            pCardData->pvVendorSpecific = nullptr;
        }
        return sc::success;
    });
}

// Entries of version 5 and 6 are written only when the negotiated dwVersion reaches those
// versions, so a host with an older structure gets only the entries its version has.
void fill_function_table(CARD_DATA& card) noexcept {
    card.pfnCardDeleteContext = CardDeleteContext;
    card.pfnCardQueryCapabilities = CardQueryCapabilities;
    card.pfnCardCreateContainer = CardCreateContainer;
    card.pfnCardDeleteContainer = CardDeleteContainer;
    card.pfnCardGetContainerInfo = CardGetContainerInfo;
    card.pfnCardAuthenticatePin = CardAuthenticatePin;
    card.pfnCardGetChallenge = CardGetChallenge;
    card.pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
    card.pfnCardUnblockPin = CardUnblockPin;
    card.pfnCardChangeAuthenticator = CardChangeAuthenticator;
    card.pfnCardDeauthenticate = CardDeauthenticate;
    card.pfnCardCreateDirectory = CardCreateDirectory;
    card.pfnCardDeleteDirectory = CardDeleteDirectory;
    card.pfnCardCreateFile = CardCreateFile;
    card.pfnCardReadFile = CardReadFile;
    card.pfnCardWriteFile = CardWriteFile;
    card.pfnCardDeleteFile = CardDeleteFile;
    card.pfnCardEnumFiles = CardEnumFiles;
    card.pfnCardGetFileInfo = CardGetFileInfo;
    card.pfnCardQueryFreeSpace = CardQueryFreeSpace;
    card.pfnCardQueryKeySizes = CardQueryKeySizes;
    card.pfnCardSignData = CardSignData;
    card.pfnCardRSADecrypt = CardRSADecrypt;
    // Diffie-Hellman agreement and key derivation are given no function, so they stay unavailable
    // to the host.
    card.pfnCardConstructDHAgreement = nullptr;
    if (card.dwVersion >= 5) {
        card.pfnCardDeriveKey = nullptr;
        card.pfnCardDestroyDHAgreement = nullptr;
        card.pfnCspGetDHAgreement = nullptr;
    }
    if (card.dwVersion >= 6) {
        card.pfnCardGetChallengeEx = CardGetChallengeEx;
        card.pfnCardAuthenticateEx = CardAuthenticateEx;
        card.pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
        card.pfnCardDeauthenticateEx = CardDeauthenticateEx;
        card.pfnCardGetContainerProperty = CardGetContainerProperty;
        card.pfnCardSetContainerProperty = CardSetContainerProperty;
        card.pfnCardGetProperty = CardGetProperty;
        card.pfnCardSetProperty = CardSetProperty;
    }
}

}  // namespace halvesta::minidriver
