// The locked page of a held secret: mmap, mlock and the madvise flags that keep it out of core
// dumps and out of forked children.
#include "crypto/locked_secret.h"

#include "crypto/secure.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace halvesta::crypto {

namespace {

std::size_t page_size() noexcept {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

uint8_t* locked_page() noexcept {
    void* page =
        mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    // Without the lock the secret could reach swap: no page then.
    if (mlock(page, page_size()) != 0) {
        munmap(page, page_size());
        return nullptr;
    }
    // Best effort on kernels that lack them: the lock above is what matters most.
    madvise(page, page_size(), MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
    madvise(page, page_size(), MADV_WIPEONFORK);
#endif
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
    wipe(page_, page_size());
    munlock(page_, page_size());
    munmap(page_, page_size());
    page_ = nullptr;
    length_ = 0;
}

}  // namespace halvesta::crypto
