// The locked page of a held secret: mmap, mlock and the madvise flags that keep it out of core
// dumps and out of forked children.
#include "crypto/locked_page.h"

#include "crypto/secure.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace halvesta::crypto {

namespace {

std::size_t page_size() noexcept {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

uint8_t* take_locked_page() noexcept {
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

void give_back_locked_page(uint8_t* page) noexcept {
    wipe(page, page_size());
    munlock(page, page_size());
    munmap(page, page_size());
}

}  // namespace halvesta::crypto
