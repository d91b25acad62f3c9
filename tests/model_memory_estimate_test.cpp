// The fit's memory estimate against the work spaces as they are allocated: the forward step's
// and the estimations' hold, buffer by buffer, what their layouts count, a further worker adds
// to the estimate what it adds to the work space, the sorted-basis buffers follow the worker
// count, the estimate takes the larger phase, and a whole fit's heap in each phase stays within
// it (this program counts every byte its operator new hands out).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>
#include <vector>

#include "backward/backward.h"
#include "covariance/estimation.h"
#include "covariance/whitening.h"
#include "forward/forward_step.h"
#include "forward_test_support.h"
#include "model/fit.h"
#include "model/fit_arrays.h"
#include "support/dataset_builder.h"
#include "support/progress.h"

// The bytes held from this program's operator new: each block carries its size ahead of it (16
// bytes, which keep the default alignment).
namespace {
std::atomic<long long> heap_bytes_held{0};
constexpr std::size_t heap_header = 16;

void* counted_new(std::size_t size) {
    void* block = std::malloc(size + heap_header);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    heap_bytes_held.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    return static_cast<char*>(block) + heap_header;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - heap_header;
    heap_bytes_held.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(block)), std::memory_order_relaxed);
    std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

// Bytes of the numbers (8 each) held by the work space's per-worker scratch and sorted-basis
// buffers, counted from the vectors themselves.
double worker_and_buffer_bytes(const ForwardWorkspace& work) {
    std::size_t numbers = 0;
    std::size_t offsets = 0;  // the subject offsets of each worker's per-subject vector (ints)
    for (const SortedBasis& basis : work.sorted_bases) numbers += basis.values.size();
    for (const CandidateScratch& scratch : work.candidates) {
        numbers += static_cast<std::size_t>(scratch.working.total()) + 1 + scratch.lane_columns.size();
        numbers += scratch.walk.values.size() + scratch.walk.back_linear.size() + scratch.walk.row_storage.size() +
                   scratch.walk.window.size() + scratch.walk.row_block.size() + scratch.walk.sums.size();
        offsets += static_cast<std::size_t>(scratch.working.subject_count()) + 2;
    }
    return 8.0 * static_cast<double>(numbers) + 4.0 * static_cast<double>(offsets);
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
    // N = 1500 observations in subjects of 1 to 5, p = 5: the estimate counts what the vectors
    // hold, to the byte.
    const DataSet data = subjects_of_one_to_five(100, 5);
    const int max_terms = 21;
    for (const int workers : {1, 2, 3, 4, 6}) {
        const ForwardWorkspace one = alloc_forward_workspace(data, max_terms, 1);
        const ForwardWorkspace many = alloc_forward_workspace(data, max_terms, workers);
        // And, with several workers, the two spare basis columns a pass may make (N + 1 each).
        const double spares = workers > 1 ? 8.0 * 2.0 * (data.total_obs + 1.0) : 0.0;
        const double allocated = worker_and_buffer_bytes(many) - worker_and_buffer_bytes(one) + spares;
        const double estimated = estimate_fit_bytes(data, max_terms, workers) - estimate_fit_bytes(data, max_terms, 1);
        EXPECT_EQ(estimated, allocated) << workers << " workers";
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

namespace {

using FB = ForwardBuffer;

// The bytes each buffer of a forward step's work space holds, counted from its containers.
ForwardLayout measured_layout(const ForwardWorkspace& work) {
    ForwardLayout m;
    const auto vector_bytes = [](const SubjectVectors& v) { return v.total() > 0 || v.subject_count() > 0 ? v.total() + 1 : 0; };
    const auto offsets = [](const SubjectVectors& v) { return static_cast<std::size_t>(v.subject_count()) + 2; };
    std::size_t n = 0;
    m.set(FB::term_columns, static_cast<std::size_t>(vector_bytes(work.product_values) + vector_bytes(work.whitened_candidate)));
    n = offsets(work.product_values) + offsets(work.whitened_candidate);
    for (const CandidateScratch& c : work.candidates)
        if (c.working.subject_count() > 0) n += offsets(c.working);
    m.set(FB::subject_offsets, n, sizeof(int));
    const LargeMatrix& back = work.back_basis.values;
    m.set(FB::back_basis, (static_cast<std::size_t>(back.rows()) + 1) * back.stride());
    m.set(FB::back_basis_marks, work.back_basis.rows_before.size(), sizeof(int));
    m.set(FB::recent_back_columns, work.back_basis.recent.size());
    m.set(FB::coefficients, static_cast<std::size_t>(work.coefficients.size()) + 1);
    m.set(FB::coefficient_cache, work.coefficient_cache.size());
    m.set(FB::candidate_marks, work.coefficients_known.size() + work.walk_levels.size() + work.binned_levels.size(),
          sizeof(int));
    m.set(FB::candidate_pointers,
          work.walk_partials.size() + work.kept_fits.size() +
              work.binned_kept.size() * sizeof(std::vector<double>) / sizeof(double*),
          sizeof(double*));
    m.set(FB::scores, work.scores.size(), sizeof(CandidateScore));
    m.set(FB::packed_covariances, work.packed_inverse.values.size() + work.packed_whitening.values.size());
    std::size_t blocks = 0, pointers = 0;
    for (const PackedInverse* packed : {&work.packed_inverse, &work.packed_whitening}) {
        blocks += packed->blocks.size();
        pointers += packed->low_rank.size() + packed->structured.size();
    }
    if (pointers == 0)
        m.set(FB::packed_blocks, blocks, sizeof(PackedInverseBlock));
    else
        m.set(FB::packed_blocks, blocks * sizeof(PackedInverseBlock) + pointers * sizeof(void*), 1);
    std::size_t members = 0, runs = 0, run_of = 0, scales = 0;
    for (const SortedPredictor& sorted : work.sorted_predictors) {
        members += sorted.members.size();
        runs += sorted.run_values.size();
        run_of += sorted.run_of.size();
        scales += sorted.sorted_whitening.size();
    }
    m.set(FB::sorted_members, members, sizeof(WalkMember));
    m.set(FB::sorted_run_values, runs);
    m.set(FB::sorted_run_of, run_of, sizeof(int));
    m.set(FB::sorted_whitening, scales);
    n = 0;
    for (const SortedBasis& basis : work.sorted_bases) n += basis.values.size();
    m.set(FB::sorted_bases, n);
    std::size_t working = 0, lanes = 0, rows = 0, linear = 0, window = 0, sums = 0, structured = 0;
    for (const CandidateScratch& c : work.candidates) {
        if (c.working.subject_count() > 0) working += static_cast<std::size_t>(c.working.total()) + 1;
        lanes += c.lane_columns.size();
        rows += c.walk.row_block.size() + c.walk.row_storage.size() + c.walk.values.size();
        linear += c.walk.back_linear.size();
        window += c.walk.window.size();
        sums += c.walk.sums.size();
        structured += c.walk.structured_state.size();
    }
    m.set(FB::worker_working, working);
    m.set(FB::worker_lane_columns, lanes);
    m.set(FB::worker_walk_rows, rows);
    m.set(FB::worker_back_linear, linear);
    m.set(FB::worker_window, window);
    m.set(FB::worker_sums, sums);
    m.set(FB::worker_structured, structured);
    m.set(FB::sorted_data, work.sorted_data.size());
    n = 0;
    for (const OneBasedVector& column : work.spare_columns) n += static_cast<std::size_t>(column.size()) + 1;
    m.set(FB::spare_columns, n);
    m.set(FB::kept_block, work.kept_block.size());
    std::size_t block_rows = 0, held = 0, bins = 0, subject_rows = 0, running = 0, kept = 0;
    for (const BinnedWorker& w : work.binned_workers) {
        block_rows += w.search.block_rows.size();
        held += w.held.size();
        bins += w.search.bins.size();
        subject_rows += w.search.subject_rows.size();
        running += w.search.running.size();
    }
    for (const std::vector<double>& k : work.binned_kept) kept += k.size();
    m.set(FB::binned_block_rows, block_rows);
    m.set(FB::binned_held_columns, held);
    m.set(FB::binned_bins, bins);
    m.set(FB::binned_subject_rows, subject_rows);
    m.set(FB::binned_running, running);
    m.set(FB::binned_kept, kept);
    return m;
}

// n subjects of `short_size` observations (1: one each; 0: 1 to 4) and `long_subjects` of 40
// observations, p predictors uniform on [0, 1), the last the time (ascending in a subject), and
// a response of a hinge and a product with noise: the predictors' values are all distinct.
DataSet planted_data(int subjects, int short_size, int long_subjects, int p, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<int> sizes;
    for (int i = 0; i < subjects; ++i) sizes.push_back(short_size > 0 ? short_size : 1 + static_cast<int>(rng() % 4));
    for (int i = 0; i < long_subjects; ++i) sizes.push_back(40);
    DataSet d = test_support::dataset_of_sizes(sizes, p);
    d.subject_ids.assign(sizes.size() + 1, 0);  // as the reader keeps them: entries 1..S
    for (std::size_t i = 1; i < d.subject_ids.size(); ++i) d.subject_ids[i] = 1000 + static_cast<long long>(i);
    int g = 0;
    for (int i = 1; i <= d.subjects.subject_count; ++i)
        for (int j = 1; j <= d.subjects.obs_count[i]; ++j) {
            ++g;
            for (int v = 1; v < p; ++v) d.columns[v][g] = unit(rng);
            d.columns[p][g] = j + 0.5 * unit(rng);
            d.columns[p + 1][g] = std::max(0.0, d.columns[1][g] - 0.4) + d.columns[1][g] * d.columns[2][g] + 0.1 * unit(rng);
        }
    return d;
}

struct WorkspaceCase {
    const char* name;
    int subjects, short_size, long_subjects, p;
    int max_terms, workers, knot_bins;
};

}  // namespace

// For every shape of the table the forward step's work space, once a forward step has run in
// it (and so made its packed covariances, sorted records, kept block and bins' sums), holds
// exactly the bytes forward_required_bytes counts, buffer by buffer: a buffer declared at most
// holds no more. The covariance is the fit's (const1 and const3), with long subjects in
// structured form.
TEST(FitMemoryEstimate, TheForwardWorkSpaceHoldsWhatItsLayoutCounts) {
    const WorkspaceCase table[] = {
        {"exact, 1 worker, subjects of 1 to 4", 60, 0, 0, 4, 7, 1, 0},
        {"exact, 3 workers, term limit above N + 1", 20, 0, 0, 3, 200, 3, 0},
        {"exact, 4 workers, one observation each", 120, 1, 0, 4, 9, 4, 0},
        {"exact, 2 workers, structured long subjects", 30, 0, 3, 3, 9, 2, 0},
        {"exact, 5 workers, 41 terms", 150, 0, 1, 5, 41, 5, 0},
        {"binned, 1 worker", 60, 0, 0, 4, 7, 1, 8},
        {"binned, 3 workers, long subjects dense", 30, 0, 3, 3, 11, 3, 16},
        {"binned, 4 workers, term limit above N + 1, one observation each", 40, 1, 0, 3, 60, 4, 256},
    };
    for (const WorkspaceCase& c : table) {
        SCOPED_TRACE(c.name);
        const DataSet data = planted_data(c.subjects, c.short_size, c.long_subjects, c.p, 7u + static_cast<unsigned>(c.max_terms));
        FitOptions options;
        options.max_terms = c.max_terms;
        options.max_interactions = 2;
        options.worker_threads = c.workers;
        options.knot_bins = c.knot_bins;
        options.search_memory_bytes = automatic_search_memory;
        CovarianceTermFlags flags;
        if (data.every_subject_single == 0) flags.use_const1 = flags.use_const3 = 1;
        const int structured_from = c.knot_bins > 0 ? 0 : default_structured_min_obs;
        const CovarianceParams params{1.0, 0.5, 0.0, 0.2};
        SubjectMatrices whitening(data.subjects.subject_count, data.subjects.obs_count, false, structured_from);
        SubjectMatrices inverse(data.subjects.subject_count, data.subjects.obs_count, false, structured_from);
        TextSink progress;
        prepare_whitening(data, flags, whitening, inverse, params, progress, c.workers);
        const PredictorOrderings orderings = forward_test::make_orderings(data);
        // The start of the fit's grow phase: the whitened intercept-only residual.
        SubjectVectors response = alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count);
        for (int g = 1; g <= data.total_obs; ++g) response.global(g) = data.response_column()[g];
        double rss = 0.0;
        TermTables terms = alloc_term_tables(std::min(c.max_terms, data.total_obs + 1));
        terms.basis_columns[1] = whiten_and_center(response, whitening, data.subjects, rss, data.total_obs, progress, c.workers);
        terms.term_descriptors[1] = BasisTerm{0.0};
        ForwardWorkspace work = alloc_forward_workspace(data, c.max_terms, c.workers, c.knot_bins);
        forward_step(data, options, response, whitening, inverse, orderings, work, rss, terms, progress);

        const ForwardShape shape = forward_shape(data, c.max_terms, c.workers, c.knot_bins, -1, structured_from);
        const ForwardLayout layout = forward_layout(shape, options.search_memory_bytes);
        const ForwardLayout measured = measured_layout(work);
        double bound_gap = 0.0;
        for (std::size_t b = 0; b < ForwardLayout::size; ++b) {
            const FB buffer = static_cast<FB>(b);
            if (layout[buffer].at_most) {
                EXPECT_LE(measured[buffer].bytes(), layout[buffer].bytes()) << "buffer " << b;
                bound_gap += layout[buffer].bytes() - measured[buffer].bytes();
            } else {
                EXPECT_EQ(measured[buffer].bytes(), layout[buffer].bytes()) << "buffer " << b;
            }
        }
        EXPECT_EQ(measured.bytes() + bound_gap, forward_required_bytes(shape, options.search_memory_bytes));
        EXPECT_GT(layout[FB::kept_block].bytes(), 0.0);
        // The basis columns the step made, within the long-lived arrays' count of them.
        std::size_t columns = 0;
        for (const OneBasedVector& column : terms.basis_columns)
            if (column.size() > 0) columns += static_cast<std::size_t>(column.size()) + 1;
        const FitArraysLayout arrays = fit_arrays_layout(data, c.max_terms, c.knot_bins, structured_from, 2);
        EXPECT_LE(8.0 * static_cast<double>(columns), arrays[FitBuffer::term_columns].bytes());
        if (c.long_subjects > 0 && c.knot_bins == 0) {
            EXPECT_GT(shape.structured_count, 0);
        }
    }
}

// The estimations' work space holds what its layout counts: one dense matrix per subject of two
// or more observations for each of the two, none for a single one, and for a structured
// subject, after a likelihood evaluation, at most max_low_rank n numbers.
TEST(FitMemoryEstimate, TheEstimationWorkSpaceHoldsWhatItsLayoutCounts) {
    const struct {
        int subjects, short_size, long_subjects, structured_from, workers;
    } table[] = {{40, 0, 0, 32, 1}, {40, 1, 0, 32, 3}, {20, 0, 3, 32, 2}, {20, 0, 3, 0, 4}};
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << c.subjects << " subjects, " << c.long_subjects << " long, structured from "
                                        << c.structured_from << ", " << c.workers << " workers");
        const DataSet data = planted_data(c.subjects, c.short_size, c.long_subjects, 3, 11u);
        EstimationWork work = alloc_estimation_work(data.subjects, c.structured_from);
        const EstimationLayout layout = estimation_layout(estimation_shape(data.subjects, c.structured_from, c.workers));
        std::size_t covariance = 0, factor = 0;
        for (int i = 1; i <= data.subjects.subject_count; ++i) {
            const OneBasedMatrix& s = work.estimation_covariance[i];
            const OneBasedMatrix& v = work.estimation_factor[i];
            if (s.rows() > 0) covariance += (static_cast<std::size_t>(s.rows()) + 1) * s.stride();
            if (v.rows() > 0) factor += (static_cast<std::size_t>(v.rows()) + 1) * v.stride();
        }
        EXPECT_EQ(8.0 * static_cast<double>(covariance), layout[EstimationBuffer::covariance_matrices].bytes());
        EXPECT_EQ(8.0 * static_cast<double>(factor), layout[EstimationBuffer::factor_matrices].bytes());
        // An evaluation fills the structured subjects' forms.
        SubjectVectors residuals = alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count);
        for (int g = 1; g <= data.total_obs; ++g) residuals.global(g) = data.columns[4][g] - 0.5;
        CovarianceTermFlags flags{1, 0, 1};
        if (data.every_subject_single == 1) flags = CovarianceTermFlags{};
        OneBasedVector x = alloc_vector(1 + flags.use_const1 + flags.use_const3);
        for (int k = 1; k <= x.size(); ++k) x[k] = 0.7;
        CovarianceParams params;
        TextSink progress;
        neg_likelihood_for_sigma(x, params, flags, data.max_obs, data, residuals, work, c.workers, progress);
        std::size_t forms = 0;
        for (int i = 1; i <= data.subjects.subject_count; ++i)
            if (work.estimation_covariance.is_structured(i)) forms += work.estimation_covariance.low_rank(i).basis.size();
        EXPECT_LE(8.0 * static_cast<double>(forms), layout[EstimationBuffer::structured_forms].bytes());
        if (c.long_subjects > 0 && c.structured_from > 0) {
            EXPECT_GT(forms, 0u);
        }
    }
}

// With long subjects held dense the estimations' phase is the peak: their moment estimates hold
// an n x n scratch per worker beside the two estimation matrices, where the forward step holds
// two packed copies.
TEST(FitMemoryEstimate, TheEstimationPhaseCountsWhereItIsThePeak) {
    const DataSet data = test_support::dataset_of_sizes(std::vector<int>(10, 2500), 3);  // N = 25,000
    double estimation[2] = {}, forward[2] = {};
    const int workers[2] = {1, 4};
    for (int k = 0; k < 2; ++k) {
        forward[k] = forward_required_bytes(forward_shape(data, 21, workers[k], 0, -1, 0), 0.0);
        estimation[k] = estimation_required_bytes(estimation_shape(data.subjects, 0, workers[k]));
        EXPECT_GT(estimation[k], forward[k]) << workers[k] << " workers";
        EXPECT_GT(estimation[k], backward_required_bytes(backward_shape(data, 21, workers[k], 0))) << workers[k];
        // At least the moment estimates' scratch of the largest subject per worker (N is above
        // the size from which they share the subjects among the workers).
        EXPECT_GE(estimation[k], 8.0 * workers[k] * 2501.0 * 2501.0);
    }
    // The estimate grows with the workers by what the estimations' phase grows.
    EXPECT_EQ(estimate_fit_bytes(data, 21, 4, 0.0, 0, 0) - estimate_fit_bytes(data, 21, 1, 0.0, 0, 0),
              estimation[1] - estimation[0]);
    // Held in structured form the same subjects leave the forward step the peak.
    EXPECT_LT(estimation_required_bytes(estimation_shape(data.subjects, default_structured_min_obs, 4)),
              forward_required_bytes(forward_shape(data, 21, 4, 0, -1, default_structured_min_obs), 0.0));
}

namespace {

using AB = FitBuffer;

// The numbers and the subject offsets a per-subject array holds (none when it was never made or
// has been handed on).
std::size_t vector_numbers(const SubjectVectors& v) {
    return v.subject_count() > 0 || v.total() > 0 ? static_cast<std::size_t>(v.total()) + 1 : 0;
}
std::size_t vector_offsets(const SubjectVectors& v) {
    return v.subject_count() > 0 || v.total() > 0 ? static_cast<std::size_t>(v.subject_count()) + 2 : 0;
}
std::size_t table_numbers(const OneBasedMatrix& m) {
    return m.rows() > 0 ? (static_cast<std::size_t>(m.rows()) + 1) * m.stride() : 0;
}
std::size_t array_numbers(const OneBasedVector& v) { return v.size() > 0 ? static_cast<std::size_t>(v.size()) + 1 : 0; }

// The bytes each long-lived buffer holds, counted from the containers of the data set, of the
// fit's arrays and of the results the earlier iterations handed on.
FitArraysLayout measured_arrays(const DataSet& data, const FitArrays& fa, const std::vector<IterationResult>& earlier) {
    FitArraysLayout m;
    const auto ints = [](const SubjectIntVectors& v) { return static_cast<std::size_t>(v.total()) + 1 + v.subject_count() + 2; };
    m.set(AB::data_columns, (static_cast<std::size_t>(data.columns.rows()) + 1) * data.columns.stride());
    m.set(AB::data_rows,
          data.row_table.size() * sizeof(RowPosition) +
              (ints(data.subjects.row_map) + static_cast<std::size_t>(data.subjects.obs_count.size()) + 1) * sizeof(int) +
              data.subject_ids.size() * sizeof(long long),
          1);
    const PredictorOrderings& o = fa.orderings;
    m.set(AB::orderings,
          (o.order.rows() > 0 ? (static_cast<std::size_t>(o.order.rows()) + 1) * o.order.stride() : 0) +
              (o.run_ends.rows() > 0 ? (static_cast<std::size_t>(o.run_ends.rows()) + 1) * o.run_ends.stride() : 0) +
              static_cast<std::size_t>(o.distinct_count.size()) + 1,
          sizeof(int));
    std::size_t bins = 0;
    for (const PredictorBins& b : fa.knot_bins)
        bins += b.narrow.size() + 2 * b.wide.size() + sizeof(double) * (b.cuts.size() + b.lowest.size() + b.highest.size()) +
                sizeof(int) * b.counts.size();
    m.set(AB::knot_bins, bins, 1);
    std::size_t dense = 0, forms = 0, tables = 0;
    for (const SubjectMatrices* s : {&fa.whitening, &fa.inverse_covariance}) {
        for (int i = 1; i <= s->subject_count(); ++i) {
            if (s->is_structured(i)) {
                forms += s->low_rank(i).basis.size();
            } else if ((*s)[i].rows() > 0) {
                dense += (static_cast<std::size_t>((*s)[i].rows()) + 1) * (*s)[i].stride();
            }
        }
        tables += SubjectMatrices::table_bytes(s->subject_count(), s->structured_count());
    }
    m.set(AB::subject_matrices, dense);
    m.set(AB::subject_tables, tables, 1);
    m.set(AB::structured_forms, forms);
    m.set(AB::subject_vectors, vector_numbers(fa.raw_response) + vector_numbers(fa.response) +
                                   vector_numbers(fa.error_residuals) + vector_numbers(fa.subject_residuals));
    m.set(AB::subject_offsets,
          vector_offsets(fa.raw_response) + vector_offsets(fa.response) + vector_offsets(fa.error_residuals) +
              vector_offsets(fa.subject_residuals),
          sizeof(int));
    m.set(AB::subject_predictions,
          array_numbers(fa.random_intercept_predictions) + table_numbers(fa.random_slope_predictions));
    m.set(AB::shared_times, fa.shared_times.size(), sizeof(int));
    std::size_t kept = 0;
    for (const IterationResult& step : earlier) {
        kept += sizeof(double) * (vector_numbers(step.residuals) + vector_numbers(step.error_residuals) +
                                  array_numbers(step.random_intercept_predictions) +
                                  table_numbers(step.random_slope_predictions));
        kept += sizeof(int) * (vector_offsets(step.residuals) + vector_offsets(step.error_residuals));
    }
    m.set(AB::iteration_results, kept, 1);
    return m;
}

// Each buffer of measured against layout: equal, or no more for a buffer declared at most; the
// basis columns are the forward step's table's.
void expect_holds_layout(const FitArraysLayout& measured, const FitArraysLayout& layout) {
    for (std::size_t b = 0; b < FitArraysLayout::size; ++b) {
        const AB buffer = static_cast<AB>(b);
        if (buffer == AB::term_columns) continue;
        if (layout[buffer].at_most) {
            EXPECT_LE(measured[buffer].bytes(), layout[buffer].bytes()) << "buffer " << b;
        } else {
            EXPECT_EQ(measured[buffer].bytes(), layout[buffer].bytes()) << "buffer " << b;
        }
    }
}

}  // namespace

// The set-up's arrays, the data set and the iterations' results hold, buffer by buffer, what
// the long-lived layout counts in each phase of the last iteration (a buffer declared at most
// holds no more): its forward step beside the response and the first iteration's results, its
// pruning beside the residuals, errors and predictions instead; dense and structured subjects,
// the orderings and the bins, one and several workers.
TEST(FitMemoryEstimate, TheLongLivedArraysHoldWhatTheirLayoutCounts) {
    const struct {
        const char* name;
        int subjects, short_size, long_subjects, knot_bins, workers;
    } table[] = {
        {"orderings, subjects of 1 to 4", 60, 0, 0, 0, 1},
        {"orderings, structured long subjects, 3 workers", 30, 0, 3, 0, 3},
        {"orderings, one observation each", 80, 1, 0, 0, 2},
        {"bins, long subjects dense", 30, 0, 2, 8, 2},
        {"bins, 300 of them (two-byte codes)", 400, 1, 0, 300, 1},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const DataSet data = planted_data(c.subjects, c.short_size, c.long_subjects, 3, 5u);
        FitOptions options;
        options.max_terms = 9;
        options.max_interactions = 2;
        options.worker_threads = c.workers;
        options.knot_bins = c.knot_bins;
        if (data.every_subject_single == 0) options.covariance = CovarianceTermFlags{1, 0, 1};
        TextSink progress;
        const FitResult result = fit(data, options, progress);
        const int iterations = data.every_subject_single == 1 ? 1 : options.constants.outer_iterations;
        ASSERT_EQ(static_cast<int>(result.iterations.size()), iterations);
        const std::vector<IterationResult> earlier(result.iterations.begin(), result.iterations.end() - 1);
        // The arrays as the fit holds them in its last iteration: the set-up's, the whitening and
        // the response for the forward step; then the pruning's in the response's place.
        FitArrays fa = make_fit_arrays(data, options, c.workers);
        prepare_whitening(data, options.covariance, fa.whitening, fa.inverse_covariance, CovarianceParams{1.0, 0.5, 0.0, 0.2},
                          progress, c.workers, &fa.shared_times);
        make_response(fa, data.subjects);
        const int from = whitening_structured_from(c.knot_bins, options.structured_min_obs);
        for (const FitArraysPhase phase : {FitArraysPhase::forward_step, FitArraysPhase::pruning}) {
            SCOPED_TRACE(phase == FitArraysPhase::forward_step ? "forward step" : "pruning");
            if (phase == FitArraysPhase::pruning) make_pruning_arrays(fa, data.subjects);
            const FitArraysLayout layout =
                fit_arrays_layout(data, options.max_terms, c.knot_bins, from, options.constants.outer_iterations, phase);
            const FitArraysLayout measured = measured_arrays(data, fa, earlier);
            expect_holds_layout(measured, layout);
            if (c.long_subjects > 0 && c.knot_bins == 0) {
                EXPECT_GT(measured[AB::structured_forms].bytes(), 0.0);
            }
            if (c.knot_bins > 0) {
                EXPECT_GT(measured[AB::knot_bins].bytes(), 0.0);
            }
            // The earlier iteration's results are counted once: a single iteration keeps none
            // while it runs, two keep the first's residuals and errors (2 (N + 1) numbers) and
            // predictions.
            const double one_iteration = 8.0 * (2.0 * (data.total_obs + 1) + 4.0 * (data.subjects.subject_count + 1)) +
                                         4.0 * 2.0 * (data.subjects.subject_count + 2);
            EXPECT_EQ(layout[AB::iteration_results].bytes(), (iterations - 1) * one_iteration);
        }
        // The pruning's residuals take the response's storage; its errors and predictions are new.
        EXPECT_EQ(vector_numbers(fa.response), 0u);
        EXPECT_EQ(vector_numbers(fa.subject_residuals), static_cast<std::size_t>(data.total_obs) + 1);
        for (int g = 1; g <= data.total_obs; ++g) ASSERT_EQ(fa.subject_residuals.global(g), fa.raw_response.global(g)) << g;
    }
}

// With a long subject held dense the backward step is the peak: returning the residuals to the
// response scale it holds five (n + 1)^2 matrices (the inverse of W_i, its scaled copy and the
// three of its decomposition) where the estimations hold three and the forward step two; below
// 20,000 observations one worker does it, whatever the count asked for.
TEST(FitMemoryEstimate, TheBackwardPhaseCountsWhereItIsThePeak) {
    const DataSet data = test_support::dataset_of_sizes({15000}, 3);
    const double matrix = 8.0 * 15001.0 * 15001.0;
    for (const int workers : {1, 4}) {
        const double forward = forward_required_bytes(forward_shape(data, 21, workers, 0, -1, 0), 0.0);
        const double estimation = estimation_required_bytes(estimation_shape(data.subjects, 0, workers));
        const double backward = backward_required_bytes(backward_shape(data, 21, workers, 0));
        EXPECT_GT(backward, std::max(forward, estimation)) << workers << " workers";
        EXPECT_GE(backward, 5.0 * matrix) << workers << " workers";
        EXPECT_LT(backward, 5.01 * matrix) << workers << " workers";
    }
    // The estimate is the backward phase's, which does not grow with the workers here.
    EXPECT_EQ(estimate_fit_bytes(data, 21, 4, 0.0, 0, 0), estimate_fit_bytes(data, 21, 1, 0.0, 0, 0));
    // Held in structured form the subject needs no such scratch.
    EXPECT_LT(backward_required_bytes(backward_shape(data, 21, 4, default_structured_min_obs)), 1e8);
}

namespace {

// The most heap the fit holds (above what was held when it began) at any progress line of each
// iteration's two phases: its forward step (from the iteration's start to the step's end) and
// its pruning (the backward step and the covariance's estimations, to the next iteration); and
// what it holds at the whitened intercept-only fit's line ("initial RSS"), just before the
// forward step makes its work space.
class PhasePeaks : public ProgressSink {
public:
    explicit PhasePeaks(long long before) : before_(before) {}
    void write(std::string_view text) override {
        const long long held = heap_bytes_held.load() - before_;
        if (iteration_ >= 1 && iteration_ <= 2) {
            long long& peak = peaks_[iteration_ - 1][pruning_ ? 1 : 0];
            peak = std::max(peak, held);
            if (!pruning_ && text.starts_with("initial RSS")) before_forward_[iteration_ - 1] = held;
        }
    }
    void event(const ProgressEvent& e) override {
        if (e.phase == FitPhase::iteration_started) {
            iteration_ = e.iteration;
            pruning_ = false;
        } else if (e.phase == FitPhase::forward_step_completed) {
            pruning_ = true;
        }
    }
    double peak(int iteration, FitArraysPhase phase) const {
        return static_cast<double>(peaks_[iteration - 1][phase == FitArraysPhase::pruning ? 1 : 0]);
    }
    double before_forward_step(int iteration) const { return static_cast<double>(before_forward_[iteration - 1]); }

private:
    long long before_;
    int iteration_ = 0;
    bool pruning_ = false;
    long long peaks_[2][2] = {};
    long long before_forward_[2] = {-1, -1};
};

}  // namespace

// A whole fit's heap, phase by phase, within what the layouts count: in the second iteration the
// forward step runs beside the first iteration's results and the response (not also a copy of
// the residuals, errors and predictions, 16 more bytes per observation), the pruning beside the
// residuals, errors and predictions. The allowance over the layouts is for the records of terms,
// deletions and progress lines (a few kilobytes), far below the 16 (N + 1) bytes a second copy
// of one iteration's residuals and errors would add.
TEST(FitMemoryEstimate, AWholeFitsHeapStaysWithinItsLayoutsPhaseByPhase) {
    const struct {
        const char* name;
        int knot_bins;
    } table[] = {{"exact search", 0}, {"binned search", 16}};
    const DataSet data = planted_data(8000, 0, 0, 3, 23u);
    const double N = data.total_obs;
    ASSERT_GT(N, 15000.0);  // 16 N bytes well above the allowance
    const double allowance = 65536.0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        FitOptions options;
        options.max_terms = 9;
        options.max_interactions = 2;
        options.worker_threads = 1;
        options.knot_bins = c.knot_bins;
        options.search_memory_bytes = 0.0;
        options.covariance = CovarianceTermFlags{1, 0, 1};
        const int from = whitening_structured_from(c.knot_bins, options.structured_min_obs);
        const int iterations = options.constants.outer_iterations;
        ASSERT_EQ(iterations, 2);
        // The data set is held before the fit begins.
        const auto arrays_beyond_data = [&](FitArraysPhase phase, bool exact_only, bool with_term_columns = true) {
            const FitArraysLayout layout = fit_arrays_layout(data, options.max_terms, c.knot_bins, from, iterations, phase);
            double bytes = 0.0;
            for (std::size_t b = 0; b < FitArraysLayout::size; ++b) {
                const AB buffer = static_cast<AB>(b);
                if (buffer == AB::data_columns || buffer == AB::data_rows) continue;
                if (exact_only && layout[buffer].at_most) continue;
                if (!with_term_columns && buffer == AB::term_columns) continue;
                bytes += layout[buffer].bytes();
            }
            return bytes;
        };
        const double forward =
            forward_required_bytes(forward_shape(data, options.max_terms, 1, c.knot_bins, -1, from), options.search_memory_bytes);
        const double backward = backward_required_bytes(backward_shape(data, options.max_terms, 1, from));
        const double estimation = estimation_required_bytes(estimation_shape(data.subjects, options.structured_min_obs, 1));

        PhasePeaks peaks(heap_bytes_held.load());
        const FitResult result = fit(data, options, peaks);
        ASSERT_EQ(static_cast<int>(result.iterations.size()), 2);
        // Just before the second forward step the fit holds its long-lived arrays as the layout
        // counts them in that phase (the bins' count a bound within a few hundred bytes here)
        // with one basis column, the intercept's, and the whitening's scratch column of the
        // same length: with a copy of the first iteration's residuals and errors, or the
        // second's made before the step, 16 (N + 1) bytes more.
        const double before_step = peaks.before_forward_step(2);
        EXPECT_NEAR(before_step, arrays_beyond_data(FitArraysPhase::forward_step, false, false) + 16.0 * (N + 1.0),
                    allowance);
        const double growing = peaks.peak(2, FitArraysPhase::forward_step);
        const double pruning = peaks.peak(2, FitArraysPhase::pruning);
        EXPECT_LE(growing, arrays_beyond_data(FitArraysPhase::forward_step, false) + forward + allowance);
        EXPECT_LE(pruning, arrays_beyond_data(FitArraysPhase::pruning, false) + std::max(backward, estimation) + allowance);
        // The measure is no empty bound: every buffer of exact size is held in its phase.
        EXPECT_GE(growing, arrays_beyond_data(FitArraysPhase::forward_step, true));
        EXPECT_GE(pruning, arrays_beyond_data(FitArraysPhase::pruning, true));
        // The second forward step holds the first iteration's results where the first held none:
        // the difference is what the layout counts of them, 16 (N + 1) bytes and the predictions.
        const double results =
            fit_arrays_layout(data, options.max_terms, c.knot_bins, from, iterations)[AB::iteration_results].bytes();
        EXPECT_GT(results, 16.0 * (N + 1.0));
        EXPECT_NEAR(growing - peaks.peak(1, FitArraysPhase::forward_step), results, allowance);
        // The whole estimate covers every phase's heap.
        const double data_bytes = fit_arrays_layout(data, options.max_terms, c.knot_bins, from, iterations).bytes() -
                                  arrays_beyond_data(FitArraysPhase::forward_step, false);
        EXPECT_LE(std::max(growing, pruning),
                  estimate_fit_bytes(data, options.max_terms, 1, options.search_memory_bytes, c.knot_bins,
                                     options.structured_min_obs) -
                      data_bytes + allowance);
    }
}
