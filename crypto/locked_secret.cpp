// A held secret in its locked page (locked_page.h): copied in whole or not at all, and the
// page wiped and given back when the secret is replaced or cleared.
#include "crypto/locked_secret.h"

#include <cstring>

#include "crypto/locked_page.h"

namespace halvesta::crypto {

bool locked_secret::set(std::span<const uint8_t> secret) noexcept {
    clear();
    if (secret.size() > capacity) return false;
    page_ = take_locked_page();
    if (page_ == nullptr) return false;
    if (!secret.empty()) std::memcpy(page_, secret.data(), secret.size());
    length_ = secret.size();
    return true;
}

void locked_secret::clear() noexcept {
    if (page_ == nullptr) return;
    give_back_locked_page(page_);
    page_ = nullptr;
    length_ = 0;
}

}  // namespace halvesta::crypto
