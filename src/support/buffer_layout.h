// A work space's buffers declared once: for each buffer (named by an enumeration whose last
// entry is `count`) the number of elements it holds and the bytes of one element. The code that
// makes the buffers sizes them by these counts, and the memory estimate is their sum, so that a
// buffer added or resized in the layout is both allocated and counted.
#pragma once

#include <array>
#include <cstddef>

// A buffer's size. `at_most`: the count is a bound the buffer reaches only on some data (for
// example one number per distinct value, counted as one per observation); the others are the
// exact sizes made.
struct BufferSize {
    std::size_t count = 0;
    std::size_t element_bytes = 8;
    bool at_most = false;
    double bytes() const { return static_cast<double>(count) * static_cast<double>(element_bytes); }
};

template <class Buffer>
class BufferLayout {
public:
    static constexpr std::size_t size = static_cast<std::size_t>(Buffer::count);

    // Declares buffer b: count elements of element_bytes each.
    void set(Buffer b, std::size_t count, std::size_t element_bytes = 8, bool at_most = false) {
        sizes_[index(b)] = BufferSize{count, element_bytes, at_most};
    }
    const BufferSize& operator[](Buffer b) const { return sizes_[index(b)]; }
    std::size_t count(Buffer b) const { return sizes_[index(b)].count; }

    // The bytes of every buffer, summed in the enumeration's order (each term is a whole number
    // of bytes, so the sum is exact below 2^53 in any order).
    double bytes() const {
        double total = 0.0;
        for (const BufferSize& s : sizes_) total += s.bytes();
        return total;
    }

private:
    static std::size_t index(Buffer b) { return static_cast<std::size_t>(b); }
    std::array<BufferSize, size> sizes_{};
};
