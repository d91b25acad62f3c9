// The fit's memory estimate against the forward step's work space as it is allocated: what a
// further worker adds to the estimate is what it adds to the work space, and the sorted-basis
// buffers follow the worker count.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "forward/forward_step.h"
#include "model/fit.h"
#include "support/dataset_builder.h"

namespace {

// Bytes of the numbers (8 each) held by the work space's per-worker scratch and sorted-basis
// buffers, counted from the vectors themselves.
double worker_and_buffer_bytes(const ForwardWorkspace& work) {
    std::size_t numbers = 0;
    for (const SortedBasis& basis : work.sorted_bases) numbers += basis.values.size();
    for (const CandidateScratch& scratch : work.candidates) {
        numbers += static_cast<std::size_t>(scratch.working.total()) + 1 + scratch.lane_columns.size();
        numbers += scratch.walk.values.size() + scratch.walk.back_linear.size() + scratch.walk.row_storage.size() +
                   scratch.walk.window.size() + scratch.walk.row_block.size();
    }
    return 8.0 * static_cast<double>(numbers);
}

DataSet subjects_of_one_to_five(int repeats, int p) {
    std::vector<int> sizes;
    for (int k = 0; k < repeats; ++k)
        for (int n = 1; n <= 5; ++n) sizes.push_back(n);
    return test_support::dataset_of_sizes(sizes, p);
}

}  // namespace

TEST(SortedBasisBuffers, OneForOneWorkerTwoUpToThreeFourFromFour) {
    const struct {
        int workers, buffers;
    } table[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {8, 4}, {64, 4}};
    const DataSet data = subjects_of_one_to_five(4, 3);
    for (const auto& row : table) {
        EXPECT_EQ(sorted_basis_buffers(row.workers), row.buffers) << row.workers << " workers";
        const ForwardWorkspace work = alloc_forward_workspace(data, 7, row.workers);
        EXPECT_EQ(static_cast<int>(work.sorted_bases.size()), row.buffers) << row.workers << " workers";
        EXPECT_EQ(static_cast<int>(work.candidates.size()), row.workers);
    }
}

TEST(FitMemoryEstimate, AFurtherWorkerAddsWhatItAddsToTheWorkSpace) {
    // N = 1500 observations in subjects of 1 to 5, p = 5; the estimate counts N numbers where a
    // vector holds N + 1, so the two agree to within a few numbers per worker.
    const DataSet data = subjects_of_one_to_five(100, 5);
    const int max_terms = 21;
    for (const int workers : {1, 2, 3, 4, 6}) {
        const ForwardWorkspace one = alloc_forward_workspace(data, max_terms, 1);
        const ForwardWorkspace many = alloc_forward_workspace(data, max_terms, workers);
        const double allocated = worker_and_buffer_bytes(many) - worker_and_buffer_bytes(one);
        const double estimated = estimate_fit_bytes(data, max_terms, workers) - estimate_fit_bytes(data, max_terms, 1);
        EXPECT_NEAR(estimated, allocated, 0.01 * allocated + 1.0) << workers << " workers";
    }
    // And the whole estimate is at least the work space's scratch and buffers.
    const ForwardWorkspace eight = alloc_forward_workspace(data, max_terms, 8);
    EXPECT_GE(estimate_fit_bytes(data, max_terms, 8), worker_and_buffer_bytes(eight));
}
