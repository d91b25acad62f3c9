#include "numeric/large_block.h"

#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Blocks from this size on are mapped on their own (and offered huge pages); smaller ones come
// from the heap.
constexpr std::size_t mapped_from_bytes = std::size_t{2} << 20;

}  // namespace

LargeBlock::LargeBlock(std::size_t count) : count_(count) {
    if (count == 0) return;
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(double);
#if defined(__linux__)
    if (bytes >= mapped_from_bytes) {
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        // Advice only: where huge pages are not to be had the block works as it is.
        madvise(mapped, bytes, MADV_HUGEPAGE);
#endif
        values_ = static_cast<double*>(mapped);
        mapped_bytes_ = bytes;
        return;
    }
#endif
    values_ = static_cast<double*>(std::calloc(count, sizeof(double)));
    if (values_ == nullptr) throw std::bad_alloc();
}

LargeBlock::~LargeBlock() { release(); }

LargeBlock::LargeBlock(LargeBlock&& other) noexcept
    : values_(std::exchange(other.values_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept {
    if (this != &other) {
        release();
        values_ = std::exchange(other.values_, nullptr);
        count_ = std::exchange(other.count_, 0);
        mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
}

void LargeBlock::release() {
    if (values_ == nullptr) return;
#if defined(__linux__)
    if (mapped_bytes_ != 0) {
        munmap(values_, mapped_bytes_);
        values_ = nullptr;
        return;
    }
#endif
    std::free(values_);
    values_ = nullptr;
}
