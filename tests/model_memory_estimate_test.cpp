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

// Subjects held in structured form are counted by their O(n_i) storage: one subject of 200,000
// observations costs about what 200,000 observations in short subjects cost, not the 2 x 320 GB
// of its dense n_i x n_i matrices; below the threshold the dense blocks are counted as before.
TEST(FitMemoryEstimate, StructuredSubjectsCountLinearly) {
    const DataSet one = test_support::dataset_of_sizes({200000}, 3);
    std::vector<int> short_sizes(20000, 10);
    const DataSet many = test_support::dataset_of_sizes(short_sizes, 3);
    const double structured = estimate_fit_bytes(one, 21, 1, 0.0);
    const double short_subjects = estimate_fit_bytes(many, 21, 1, 0.0);
    EXPECT_LT(structured, 1.1 * short_subjects);
    EXPECT_LT(structured, 2e9);
    const double dense = estimate_fit_bytes(one, 21, 1, 0.0, 0, 0);  // no structured form
    EXPECT_GT(dense, 1.6e11);
    // A subject just below the threshold is dense: its n^2 blocks show.
    const DataSet below = test_support::dataset_of_sizes({default_structured_min_obs - 1}, 3);
    const DataSet at = test_support::dataset_of_sizes({default_structured_min_obs}, 3);
    const double n = default_structured_min_obs;
    EXPECT_GT(estimate_fit_bytes(below, 21, 1, 0.0) - estimate_fit_bytes(at, 21, 1, 0.0), 16.0 * (n - 1) * (n - 1) - 64.0 * n);
}
