#include "pkcs11/ops/data_buffer.h"

#include "crypto/secure.h"

#include <algorithm>

namespace halvesta::pkcs11 {

std::size_t data_buffer::append(std::span<const uint8_t> in) {
    if (read_ > 0) {
        // Move the unread bytes to the front and wipe what was read.
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(read_), bytes_.end(),
                  bytes_.begin());
        const std::size_t unread = bytes_.size() - read_;
        crypto::wipe(std::span<uint8_t>(bytes_).subspan(unread));
        bytes_.resize(unread);
        read_ = 0;
    }
    if (bytes_.capacity() < bytes_.size() + in.size()) {
        // Grow by hand so that the old storage is wiped before it is given back.
        std::vector<uint8_t> grown;
        grown.reserve(2 * in.size() + bytes_.size());
        grown.assign(bytes_.begin(), bytes_.end());
        crypto::wipe(std::span<uint8_t>(bytes_));
        bytes_.swap(grown);
    }
    bytes_.insert(bytes_.end(), in.begin(), in.end());
    return in.size();
}

void data_buffer::consume(std::size_t k) {
    read_ += std::min(k, size());
}

void data_buffer::clear() {
    crypto::wipe(std::span<uint8_t>(bytes_));
    bytes_.clear();
    bytes_.shrink_to_fit();
    read_ = 0;
}

}  // namespace halvesta::pkcs11
