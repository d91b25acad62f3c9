// A zero-filled block of doubles for the large work arrays that live through a whole forward
// step and are read out of order: asked of the system directly and, where the system offers
// them, on huge pages (one page table entry for 2 MB instead of 512), so that filling the block
// takes few page faults and reading it few address-translation misses. Pages are committed
// only as they are first written, so a block may be sized for the most it could hold.
#pragma once

#include <cstddef>

#include "numeric/arrays.h"

class LargeBlock {
public:
    LargeBlock() = default;
    // count doubles, all 0; throws std::bad_alloc when the system refuses.
    explicit LargeBlock(std::size_t count);
    ~LargeBlock();
    LargeBlock(LargeBlock&& other) noexcept;
    LargeBlock& operator=(LargeBlock&& other) noexcept;
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;

    double* data() { return values_; }
    const double* data() const { return values_; }
    std::size_t size() const { return count_; }

private:
    void release();
    double* values_ = nullptr;
    std::size_t count_ = 0;
    std::size_t mapped_bytes_ = 0;  // 0: from the heap
};

// A rows x cols table of doubles in a LargeBlock, laid out as a OneBasedMatrix (m[i][j] with
// i in 1..rows, j in 1..cols, row stride cols + 1), all 0 to begin with.
using LargeMatrix = OneBasedTableIn<double, LargeBlock>;
