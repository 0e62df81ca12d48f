// The host side of the minidriver interface, as the smart card base provider plays it: loads
// the library (library.h), opens the card with the platform's PC/SC, fills CARD_DATA (allocation
// callbacks, PC/SC handles, ATR, card name) and calls the Card* functions, printing each call
// and its result.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "minidriver/card_types.h"
#include "platform/pcsc_api.h"

namespace halvesta::mdhost {

namespace md = halvesta::minidriver;
using md::BYTE;
using md::CARD_DATA;
using md::DWORD;

class md_host {
public:
    // Loads the library; ok() tells whether it and CardAcquireContext were found.
    explicit md_host(const std::string& library);
    ~md_host();  // deletes the context, resets and leaves the card
    md_host(const md_host&) = delete;
    md_host& operator=(const md_host&) = delete;

    bool ok() const noexcept { return library_ != nullptr && acquire_ != nullptr; }

    // Establishes a PC/SC context and connects to `reader`, or to the first reader whose name
    // holds "PylcorTessivar" and that has a card. Reads the reader's ATR.
    bool connect(const std::string& reader = {});
    const std::string& reader() const noexcept { return reader_; }
    const std::vector<uint8_t>& atr() const noexcept { return atr_; }

    // A CARD_DATA as the provider fills it before CardAcquireContext: the version, the ATR and
    // card name, the allocation callbacks and the PC/SC handles.
    CARD_DATA fresh_card_data(DWORD version = 7) ;
    // CardAcquireContext on the host's own CARD_DATA (kept for the later calls).
    DWORD acquire(DWORD version = 7, DWORD flags = 0);
    // CardAcquireContext on a CARD_DATA of the caller's (edge cases); deletes the context it
    // may create.
    DWORD acquire_with(CARD_DATA& data, DWORD flags);
    DWORD delete_context();
    CARD_DATA& card() noexcept { return card_; }
    bool acquired() const noexcept { return acquired_; }

    // A function of the library by name (null when it is not exported).
    void* symbol(const char* name) const;
    template <class F>
    F function(const char* name) const {
        return reinterpret_cast<F>(symbol(name));
    }

    // Frees memory the library handed out (the provider's free callback).
    static void free(void* p);
    // Allocations made through the callbacks and not freed yet (a leak check for scenarios).
    static long outstanding_allocations();

    SCARDCONTEXT pcsc_context() const noexcept { return context_; }
    SCARDHANDLE pcsc_card() const noexcept { return handle_; }

private:
    void* library_ = nullptr;
    md::PFN_CARD_DELETE_CONTEXT delete_ = nullptr;
    DWORD (*acquire_)(CARD_DATA*, DWORD) = nullptr;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE handle_ = 0;
    std::string reader_;
    std::vector<uint8_t> atr_;
    std::u16string card_name_;
    CARD_DATA card_{};
    bool acquired_ = false;
};

// Result code as text: the interface's name when it has one, else hex.
std::string result_name(DWORD rc);

}  // namespace halvesta::mdhost
