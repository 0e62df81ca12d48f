// The locked page of a held secret on Windows: VirtualAlloc and VirtualLock keep it out of the
// page file; it is wiped (SecureZeroMemory, which the compiler may not drop) before release.
#include "crypto/locked_page.h"

#include <windows.h>

#include <cstddef>

namespace halvesta::crypto {

namespace {

std::size_t page_size() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

}  // namespace

uint8_t* take_locked_page() noexcept {
    void* page = VirtualAlloc(nullptr, page_size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page == nullptr) return nullptr;
    // Without the lock the secret could reach the page file: no page then.
    if (!VirtualLock(page, page_size())) {
        VirtualFree(page, 0, MEM_RELEASE);
        return nullptr;
    }
    return static_cast<uint8_t*>(page);
}

void give_back_locked_page(uint8_t* page) noexcept {
    SecureZeroMemory(page, page_size());
    VirtualUnlock(page, page_size());
    VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace halvesta::crypto
