// Doubles compared bit for bit, for the tests whose result must not depend on the worker count,
// the kernel build or a round trip: equal bits, not equal within a tolerance, so -0 differs from
// +0 and a NaN from another NaN with other bits (unless the text of a file, which holds no NaN
// payload, stands between them).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace test_support {

inline std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

inline bool same_bits(double a, double b) { return bits_of(a) == bits_of(b); }

// A value read back from text: the same bits, or NaN for NaN whatever its payload.
inline bool same_bits_or_both_nan(double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Every entry of a against the one at its position in b. On failure the message gives the
// lengths, or how many entries differ and the first of them, numbered from first_index (1 for
// the one-based arrays of the library).
inline ::testing::AssertionResult same_bits(std::span<const double> a, std::span<const double> b,
                                            std::size_t first_index = 0) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
    std::size_t differing = 0, first = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (!same_bits(a[k], b[k]) && differing++ == 0) first = k;
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << a.size() << " entries differ in their bits, the first at "
                                         << first + first_index << ": " << a[first] << " against " << b[first];
}

}  // namespace test_support
