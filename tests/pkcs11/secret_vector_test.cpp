// The wiping allocator of secret_vector: every block a vector gives back (as it grows, when it
// is cleared and shrunk, when it goes) holds only zeros at the moment it is freed.
#include "pkcs11/ops/secret_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

// A base allocator that looks at each block as it is freed.
struct freed_blocks {
    std::size_t count = 0;
    std::size_t dirty = 0;  // blocks that still held a byte other than zero
};

template <class T>
struct spying_allocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = spying_allocator<U>;
    };
    spying_allocator() = default;
    explicit spying_allocator(freed_blocks* spy) : seen(spy) {}
    template <class U>
    spying_allocator(const spying_allocator<U>& other) noexcept : seen(other.seen) {}  // NOLINT

    void deallocate(T* p, std::size_t n) noexcept {
        if (seen != nullptr) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(p);
            ++seen->count;
            if (std::any_of(bytes, bytes + n * sizeof(T), [](uint8_t b) { return b != 0; }))
                ++seen->dirty;
        }
        std::allocator<T>::deallocate(p, n);
    }
    template <class U>
    bool operator==(const spying_allocator<U>& other) const noexcept {
        return seen == other.seen;
    }

    freed_blocks* seen = nullptr;
};

using spied_vector = std::vector<uint8_t, wiping_allocator<uint8_t, spying_allocator<uint8_t>>>;

TEST(SecretVector, EveryBlockIsWipedBeforeItIsFreed) {
    struct row {
        const char* what;
        void (*use)(spied_vector&);
    };
    const row rows[] = {{"growing one byte at a time",
                         [](spied_vector& v) {
                             for (int i = 0; i < 1000; ++i)
                                 v.push_back(static_cast<uint8_t>(0xA5 ^ i));
                         }},
                        {"assigned, then cleared and shrunk",
                         [](spied_vector& v) {
                             v.assign(300, 0x5A);
                             v.clear();
                             v.shrink_to_fit();
                         }},
                        {"resized smaller, then left to go", [](spied_vector& v) {
                             v.assign(64, 0x77);
                             v.resize(3);
                         }}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        freed_blocks seen;
        {
            using alloc = wiping_allocator<uint8_t, spying_allocator<uint8_t>>;
            spied_vector v{alloc(spying_allocator<uint8_t>(&seen))};
            r.use(v);
        }
        EXPECT_GT(seen.count, 0u);
        EXPECT_EQ(seen.dirty, 0u);
    }
}

// Without the wiping layer the same spy sees the secret bytes: the test would notice a vector
// that frees its secrets as they are.
TEST(SecretVector, PlainVectorsLeaveTheirBytes) {
    freed_blocks seen;
    {
        std::vector<uint8_t, spying_allocator<uint8_t>> v{spying_allocator<uint8_t>(&seen)};
        v.assign(32, 0x42);
    }
    EXPECT_EQ(seen.count, 1u);
    EXPECT_EQ(seen.dirty, 1u);
}

}  // namespace
}  // namespace halvesta::pkcs11::test
