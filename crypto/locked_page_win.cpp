// The locked page of a held secret on Windows: VirtualAlloc and VirtualLock keep it out of the
// page file; it is wiped (SecureZeroMemory, which the compiler may not drop) before release.
#include "crypto/locked_secret.h"

#include <windows.h>

#include <cstring>

namespace halvesta::crypto {

namespace {

std::size_t page_size() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

uint8_t* locked_page() noexcept {
    void* page = VirtualAlloc(nullptr, page_size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page == nullptr) return nullptr;
    // Without the lock the secret could reach the page file: no page then.
    if (!VirtualLock(page, page_size())) {
        VirtualFree(page, 0, MEM_RELEASE);
        return nullptr;
    }
    return static_cast<uint8_t*>(page);
}

}  // namespace

bool locked_secret::set(std::span<const uint8_t> secret) noexcept {
    clear();
    if (secret.size() > capacity) return false;
    page_ = locked_page();
    if (page_ == nullptr) return false;
    if (!secret.empty()) std::memcpy(page_, secret.data(), secret.size());
    length_ = secret.size();
    return true;
}

void locked_secret::clear() noexcept {
    if (page_ == nullptr) return;
    SecureZeroMemory(page_, page_size());
    VirtualUnlock(page_, page_size());
    VirtualFree(page_, 0, MEM_RELEASE);
    page_ = nullptr;
    length_ = 0;
}

}  // namespace halvesta::crypto
