#pragma once
// Input collected across update calls by the contexts that need all of it at the end (raw
// signature input, buffered cipher blocks). Reading consumes from the front; what is read or
// cleared is wiped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvesta::pkcs11 {

class data_buffer {
public:
    data_buffer() = default;
    data_buffer(const data_buffer&) = delete;
    data_buffer& operator=(const data_buffer&) = delete;
    ~data_buffer() { clear(); }

    // Unread bytes.
    std::size_t size() const { return bytes_.size() - read_; }
    std::span<const uint8_t> data() const { return std::span<const uint8_t>(bytes_).subspan(read_); }

    // Appends the bytes; returns how many (all of them).
    std::size_t append(std::span<const uint8_t> in);
    // Drops the first k unread bytes (at most all of them).
    void consume(std::size_t k);
    // Drops everything and gives the storage back.
    void clear();

private:
    std::vector<uint8_t> bytes_;
    std::size_t read_ = 0;
};

}  // namespace halvesta::pkcs11
