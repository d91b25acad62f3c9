// A zero-filled block of doubles for the large work arrays that live through a whole forward
// step and are read out of order: asked of the system directly and, where the system offers
// them, on huge pages (one page table entry for 2 MB instead of 512), so that filling the block
// takes few page faults and reading it few address-translation misses. Pages are committed
// only as they are first written, so a block may be sized for the most it could hold.
#pragma once

#include <cstddef>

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
class LargeMatrix {
public:
    LargeMatrix() = default;
    LargeMatrix(int rows, int cols)
        : rows_(rows < 0 ? 0 : rows), cols_(cols < 0 ? 0 : cols),
          block_((static_cast<std::size_t>(rows_) + 1) * (static_cast<std::size_t>(cols_) + 1)) {}

    double* operator[](int i) { return block_.data() + static_cast<std::size_t>(i) * stride(); }
    const double* operator[](int i) const { return block_.data() + static_cast<std::size_t>(i) * stride(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::size_t stride() const { return static_cast<std::size_t>(cols_) + 1; }

private:
    int rows_ = 0;
    int cols_ = 0;
    LargeBlock block_;
};
