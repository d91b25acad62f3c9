// The worker counts of every test that a result does not depend on how many workers share the
// work: the same bits, the same text and the same first error for each of them as for one.
#pragma once

#include <array>

namespace test_support {

// Several workers: two split the subjects, rows or candidates evenly; three and seven leave
// remainders that no block size divides; four is the least count at which the forward step
// shares its sorted bases four ways and, on single observations, lets the walks evaluate their
// parents; sixteen is more workers than the small problems have blocks, so that some get nothing.
inline constexpr std::array<int, 5> shared_worker_counts = {2, 3, 4, 7, 16};

// One worker (the plain loop, the reference) first, then the shared counts.
inline constexpr std::array<int, 6> worker_counts = {1, 2, 3, 4, 7, 16};

}  // namespace test_support
