// Cursor-style reader and writer over byte spans. Every access is bounds-checked; a failed
// access latches the cursor into a failed state so a parser can read a whole record and check
// ok() once, without ever touching memory outside the span.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace halvesta::protocol {

class byte_reader {
public:
    explicit byte_reader(std::span<const uint8_t> in) noexcept : in_(in) {}

    // False once any read has run past the end.
    bool ok() const noexcept { return ok_; }
    size_t remaining() const noexcept { return in_.size() - pos_; }
    size_t position() const noexcept { return pos_; }
    // True when every byte was consumed and no read failed.
    bool done() const noexcept { return ok_ && pos_ == in_.size(); }

    uint8_t get_u8() noexcept {
        if (!take(1)) return 0;
        return in_[pos_ - 1];
    }
    uint16_t get_u16be() noexcept {
        if (!take(2)) return 0;
        return static_cast<uint16_t>((in_[pos_ - 2] << 8) | in_[pos_ - 1]);
    }
    uint32_t get_u32be() noexcept {
        if (!take(4)) return 0;
        const auto* p = &in_[pos_ - 4];
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    uint32_t get_u32le() noexcept {
        if (!take(4)) return 0;
        const auto* p = &in_[pos_ - 4];
        return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
    // The next n bytes as a view into the input; empty (and failed) when fewer remain.
    std::span<const uint8_t> get_bytes(size_t n) noexcept {
        if (!take(n)) return {};
        return in_.subspan(pos_ - n, n);
    }
    // Copies exactly N bytes into a fixed array (zeros when fewer remain).
    template <size_t N>
    std::array<uint8_t, N> get_array() noexcept {
        std::array<uint8_t, N> out{};
        auto b = get_bytes(N);
        std::copy(b.begin(), b.end(), out.begin());
        return out;
    }
    // Everything not yet read.
    std::span<const uint8_t> get_rest() noexcept { return get_bytes(remaining()); }
    bool skip(size_t n) noexcept { return take(n); }

private:
    bool take(size_t n) noexcept {
        if (!ok_ || n > in_.size() - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Writes into a caller's fixed span; a write that does not fit fails, writes nothing and
// latches the failed state.
class byte_writer {
public:
    explicit byte_writer(std::span<uint8_t> out) noexcept : out_(out) {}

    bool ok() const noexcept { return ok_; }
    size_t size() const noexcept { return pos_; }
    size_t remaining() const noexcept { return out_.size() - pos_; }
    std::span<uint8_t> written() const noexcept { return out_.first(pos_); }

    bool put_u8(uint8_t v) noexcept {
        if (!room(1)) return false;
        out_[pos_++] = v;
        return true;
    }
    bool put_u16be(uint16_t v) noexcept {
        if (!room(2)) return false;
        out_[pos_++] = static_cast<uint8_t>(v >> 8);
        out_[pos_++] = static_cast<uint8_t>(v);
        return true;
    }
    bool put_u32be(uint32_t v) noexcept {
        if (!room(4)) return false;
        for (int shift = 24; shift >= 0; shift -= 8)
            out_[pos_++] = static_cast<uint8_t>(v >> shift);
        return true;
    }
    bool put_u32le(uint32_t v) noexcept {
        if (!room(4)) return false;
        for (int shift = 0; shift <= 24; shift += 8)
            out_[pos_++] = static_cast<uint8_t>(v >> shift);
        return true;
    }
    bool put_bytes(std::span<const uint8_t> b) noexcept {
        if (!room(b.size())) return false;
        std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += b.size();
        return true;
    }
    bool put_zeros(size_t n) noexcept {
        if (!room(n)) return false;
        std::fill_n(out_.begin() + static_cast<std::ptrdiff_t>(pos_), n, uint8_t{0});
        pos_ += n;
        return true;
    }

private:
    bool room(size_t n) noexcept {
        if (!ok_ || n > out_.size() - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::span<uint8_t> out_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Growing writer for building messages whose size is not fixed in advance.
class byte_builder {
public:
    byte_builder& u8(uint8_t v) {
        buf_.push_back(v);
        return *this;
    }
    byte_builder& u16be(uint16_t v) {
        buf_.push_back(static_cast<uint8_t>(v >> 8));
        buf_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    byte_builder& u32be(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            buf_.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    byte_builder& u32le(uint32_t v) {
        for (int shift = 0; shift <= 24; shift += 8)
            buf_.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    byte_builder& bytes(std::span<const uint8_t> b) {
        buf_.insert(buf_.end(), b.begin(), b.end());
        return *this;
    }
    byte_builder& zeros(size_t n) {
        buf_.insert(buf_.end(), n, uint8_t{0});
        return *this;
    }
    const std::vector<uint8_t>& view() const noexcept { return buf_; }
    std::vector<uint8_t> take() { return std::move(buf_); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace halvesta::protocol
