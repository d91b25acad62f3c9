#include "forward/forward_step.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"
#include "forward/basis.h"

namespace {

// At most min(max_terms, N + 1) terms can be searched for: more orthonormal columns than
// observations cannot exist. Storage is sized by this, never by the number typed.
int term_capacity_for(int max_terms, long long N) {
    const long long limit = std::min<long long>(max_terms, N + 1);
    return static_cast<int>(std::max<long long>(limit, 1));
}

bool workspace_fits(const ForwardWorkspace& work, int capacity, int N, int workers, int p, int knot_bins) {
    return work.knot_bin_limit == knot_bins && work.term_capacity >= capacity &&
           work.back_basis.values.rows() == (knot_bins > 0 ? 0 : N) &&
           work.product_values.total() == N && work.whitened_candidate.total() == N &&
           static_cast<int>(work.candidates.size()) >= std::max(1, workers) &&
           work.coefficients_known.size() ==
               (static_cast<std::size_t>(work.term_capacity) + 1) * static_cast<std::size_t>(std::max(0, p));
}

}  // namespace

// The spare columns a pass makes for the positions the next pass reserves (at most two).
constexpr std::size_t spare_basis_columns = 2;

// With one observation per subject and at least this many workers the walks evaluate their
// parents from the data in sorted order instead of reading by-row copies each worker writes
// (with fewer workers their copies stay in the cache and are the faster to read).
constexpr int parents_in_walk_min_workers = 4;

// The most the data in every predictor's sorted order may take (p^2 N numbers).
constexpr double sorted_data_max_bytes = 512.0 * 1024.0 * 1024.0;

double sorted_data_bytes(const DataSet& data, int workers) {
    const double N = static_cast<double>(data.total_obs);
    const double p = static_cast<double>(data.predictor_count);
    const double bytes = 8.0 * p * p * N;
    if (workers < parents_in_walk_min_workers || data.every_subject_single != 1 || N <= 0.0 || p <= 0.0 ||
        bytes > sorted_data_max_bytes)
        return 0.0;
    return bytes;
}

// The sorted-basis buffers for a number of workers. A predictor's gathering into a buffer waits
// until every group of the predictor that used the buffer before is scored, so with b buffers b
// predictors are in flight: one worker needs one; two or three keep busy with two; from four
// workers on, four (with two, many workers wait for a buffer; more than four gain nothing).
// Each costs 8 N (term capacity + 2) bytes.
int sorted_basis_buffers(int workers) {
    if (workers <= 1) return 1;
    if (workers < 4) return 2;
    return 4;
}

double search_memory_limit(double search_memory_bytes, int N, int p, int max_terms) {
    if (search_memory_bytes >= 0.0) return search_memory_bytes;
    const double most = static_cast<double>(term_capacity_for(max_terms, N)) * static_cast<double>(std::max(0, p)) *
                        (32.0 * static_cast<double>(std::max(0, N)) + 8.0);
    return 3.0 * default_search_memory_bytes >= most ? default_search_memory_bytes : 0.0;
}

namespace {

void write_terms_in(int L, ProgressSink& progress) { progress.write("    " + fmt_int(L) + " terms in: "); }

}  // namespace

ForwardShape forward_shape(const DataSet& data, int max_terms, int worker_threads, int knot_bins, long long all_rows,
                           int structured_from) {
    ForwardShape shape;
    shape.N = data.total_obs;
    shape.p = data.predictor_count;
    shape.max_terms = max_terms;
    shape.capacity = term_capacity_for(max_terms, all_rows < 0 ? data.total_obs : all_rows);
    shape.workers = std::max(1, worker_threads);
    shape.knot_bins = knot_bins;
    shape.buffers = knot_bins > 0 ? 0 : sorted_basis_buffers(shape.workers);
    shape.every_subject_single = data.every_subject_single == 1;
    const SubjectIndex& subjects = data.subjects;
    shape.subjects = std::max(0, subjects.subject_count);
    for (int i = 1; i <= subjects.subject_count; ++i) {
        const int n = subjects.obs_count[i];
        shape.max_obs = std::max(shape.max_obs, n);
        if (structured_from >= 1 && n >= structured_from && n >= 2)
            ++shape.structured_count;
        else
            shape.packed_numbers += static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    }
    shape.sorted_data = knot_bins <= 0 && sorted_data_bytes(data, shape.workers) > 0.0;
    return shape;
}

ForwardLayout forward_layout(const ForwardShape& shape, double search_memory_bytes) {
    using B = ForwardBuffer;
    ForwardLayout layout;
    const bool binned = shape.knot_bins > 0;
    const std::size_t N = static_cast<std::size_t>(std::max(0, shape.N));
    const std::size_t rows = N + 1;
    const std::size_t p = static_cast<std::size_t>(std::max(0, shape.p));
    const std::size_t C = static_cast<std::size_t>(shape.capacity);
    const std::size_t S = static_cast<std::size_t>(shape.subjects);
    const std::size_t workers = static_cast<std::size_t>(shape.workers);
    const std::size_t structured = static_cast<std::size_t>(shape.structured_count);
    const std::size_t walking = binned ? 0 : workers;  // workers with the walks' scratch
    layout.back_rows = binned ? 0 : shape.N;
    layout.back_columns = shape.capacity + 4;
    layout.sorted_columns = shape.capacity + 1;
    layout.candidates = (C + 1) * p;
    layout.coefficients_per_candidate = C + 2;
    const std::size_t candidates = layout.candidates;

    layout.set(B::term_columns, 2 * rows);
    layout.set(B::subject_offsets, (2 + walking) * (S + 2), sizeof(int));
    // The binned search forms the back-transformed basis subject by subject as it reads it.
    layout.set(B::back_basis, (static_cast<std::size_t>(layout.back_rows) + 1) * (static_cast<std::size_t>(layout.back_columns) + 1));
    layout.set(B::back_basis_marks, S + 1, sizeof(int));  // rows_before (the column marks are bits)
    layout.set(B::recent_back_columns, binned ? 0 : max_recent_back_columns * rows, 8, true);
    layout.set(B::coefficients, C + 3);
    layout.set(B::coefficient_cache, candidates * layout.coefficients_per_candidate);
    layout.set(B::candidate_marks, (binned ? 3 : 2) * candidates, sizeof(int));
    // walk_partials and kept_fits, and with binned knots the kept sums' vectors (3 pointers each).
    layout.set(B::candidate_pointers, (binned ? 5 : 2) * candidates, sizeof(double*));
    layout.set(B::scores, candidates, sizeof(CandidateScore), true);
    layout.set(B::packed_covariances, 2 * shape.packed_numbers);
    layout.set(B::packed_blocks, 2 * (S + 1), sizeof(PackedInverseBlock));
    if (structured > 0) layout.set(B::packed_blocks, 2 * (S + 1) * sizeof(PackedInverseBlock) + 2 * (S + 1 + structured) * sizeof(void*), 1);

    if (!binned) {
        layout.set(B::sorted_members, p * N, sizeof(WalkMember));
        layout.set(B::sorted_run_values, p * rows, 8, true);
        layout.set(B::sorted_run_of, p * rows, sizeof(int));
        layout.set(B::sorted_whitening, shape.every_subject_single ? p * N : 0);
        layout.set(B::sorted_bases, static_cast<std::size_t>(shape.buffers) * N *
                                        (static_cast<std::size_t>(layout.sorted_columns) + 1));
        layout.set(B::worker_working, workers * rows);
        layout.set(B::worker_lane_columns, workers * 2 * walk_lanes * rows);
        layout.set(B::worker_walk_rows, workers * (2 * walk_lanes * rows + 64 / sizeof(double)));
        layout.set(B::worker_back_linear, workers * rows);
        // A predictor with more ties than the window's positions widens it to its longest run.
        const std::size_t positions = std::max<std::size_t>(1, std::min<std::size_t>(N, walk_window_positions));
        layout.set(B::worker_window, workers * 2 * positions * walk_values_per_row);
        layout.set(B::worker_sums, workers * 4 * walk_lanes * (static_cast<std::size_t>(layout.sorted_columns) + 1));
        layout.set(B::worker_structured, workers * structured * structured_state_stride, 8, true);
        layout.set(B::sorted_data, shape.sorted_data ? p * p * N : 0);
        // Made by workers with nothing left to claim, then taken into the basis.
        layout.set(B::spare_columns, workers > 1 ? spare_basis_columns * rows : 0, 8, true);
    }
    // What the candidates keep, up to the search's memory: per candidate at most 3 R_v + N + 1
    // numbers for the walks (R_v <= N), its fit of N + 1 for the binned search. Only candidates
    // of the parents 1..capacity are ever searched (a pass at L terms has L parents, L <
    // max_terms, and no more than N + 1 columns exist), C p of the work space's candidates.
    // With binned knots the workers' lane columns come first from that memory (they serve every
    // candidate of every pass), then the candidates' fits.
    double limit = search_memory_limit(search_memory_bytes, shape.N, shape.p, shape.max_terms);
    const std::size_t held_numbers = workers * 3 * walk_lanes * rows;
    layout.lane_columns_held = binned && limit > 0.0 && 8.0 * static_cast<double>(held_numbers) <= limit;
    if (layout.lane_columns_held) limit -= 8.0 * static_cast<double>(held_numbers);
    layout.set(B::binned_held_columns, layout.lane_columns_held ? held_numbers : 0);
    const double per_candidate = binned ? static_cast<double>(rows) : 4.0 * static_cast<double>(N) + 1.0;
    layout.kept_numbers =
        static_cast<std::size_t>(std::min(limit / 8.0, static_cast<double>(C * p) * per_candidate));
    layout.set(B::kept_block, layout.kept_numbers);
    if (binned) {
        layout.bins = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(shape.knot_bins), rows));
        const std::size_t bins = static_cast<std::size_t>(layout.bins);
        layout.set(B::binned_block_rows, workers * binned_block_row_numbers(shape.max_obs));
        layout.set(B::binned_bins, workers * binned_scratch_numbers(layout.bins, shape.capacity), 8, true);
        layout.set(B::binned_subject_rows,
                   workers * static_cast<std::size_t>(std::max(1, shape.max_obs)) * (C + 1));
        layout.set(B::binned_running, workers * binned_scratch_numbers(1, shape.capacity), 8, true);
        layout.set(B::binned_kept, std::min(binned_kept_limit, candidates * binned_kept_per_cut * (bins - 1)), 8, true);
    }
    return layout;
}

double forward_required_bytes(const ForwardShape& shape, double search_memory_bytes) {
    return forward_layout(shape, search_memory_bytes).bytes();
}

ForwardWorkspace alloc_forward_workspace(const DataSet& data, int max_terms, int worker_threads, int knot_bins,
                                         long long all_rows) {
    using B = ForwardBuffer;
    const SubjectIndex& subjects = data.subjects;
    const int nsubj = subjects.subject_count;
    const OneBasedIntVector& counts = subjects.obs_count;
    const ForwardShape shape = forward_shape(data, max_terms, worker_threads, knot_bins, all_rows);
    const ForwardLayout layout = forward_layout(shape, 0.0);
    const int N = shape.N;
    const int capacity = shape.capacity;

    ForwardWorkspace work;
    work.product_values = alloc_subject_vectors(nsubj, counts);
    work.whitened_candidate = alloc_subject_vectors(nsubj, counts);
    work.back_basis = alloc_back_basis(layout.back_rows, layout.back_columns);
    work.coefficients = alloc_vector(static_cast<int>(layout.count(B::coefficients)) - 1);
    const int workers = shape.workers;
    const int buffers = shape.buffers;
    work.sorted_bases.resize(static_cast<std::size_t>(buffers));
    work.candidates.resize(static_cast<std::size_t>(workers));
    work.knot_bin_limit = knot_bins;
    if (knot_bins > 0) work.binned_workers.resize(static_cast<std::size_t>(workers));
    // The sorted-basis buffers and each worker's scratch are allocated (and their pages first
    // filled) by the worker threads at once: a few hundred bytes per observation and worker,
    // a serial part of the run otherwise. An allocation that fails is raised here.
    const std::size_t lane_columns = layout.count(B::worker_lane_columns) / static_cast<std::size_t>(workers);
    const std::size_t block_rows = layout.count(B::binned_block_rows) / static_cast<std::size_t>(workers);
    run_tasks(workers, buffers + workers, [&](int k) {
        if (k < buffers) {
            work.sorted_bases[static_cast<std::size_t>(k)] = alloc_sorted_basis(N, layout.sorted_columns);
            return;
        }
        if (knot_bins > 0) {
            BinnedScratch& search = work.binned_workers[static_cast<std::size_t>(k - buffers)].search;
            search.block_rows.assign(block_rows, 0.0);
            return;
        }
        CandidateScratch& scratch = work.candidates[static_cast<std::size_t>(k - buffers)];
        scratch.working = alloc_subject_vectors(nsubj, counts);
        scratch.lane_columns = LargeBlock(lane_columns);
        scratch.walk = alloc_windowed_knot_walk(N, layout.sorted_columns);
    });
    work.coefficient_cache.assign(layout.count(B::coefficient_cache), 0.0);
    work.coefficients_known.assign(layout.candidates, 0);
    work.term_capacity = capacity;
    work.reserved_terms = 0;
    return work;
}

void validate_forced_terms(const std::vector<int>& forced_predictors, int predictor_count, int max_terms,
                           int max_interactions) {
    const int count = static_cast<int>(forced_predictors.size());
    if (count == 0) return;
    for (int k = 1; k <= count; ++k) {
        const int v = forced_predictors[static_cast<std::size_t>(k - 1)];
        if (v < 1 || v > predictor_count)
            raise_error("forced predictor " + fmt_int(v) + " is not a predictor number between 1 and " +
                        fmt_int(predictor_count));
    }
    if (static_cast<long long>(count) > static_cast<long long>(max_terms) - 1)
        raise_error("too many forced terms: " + fmt_int(count) + " with a maximal number of terms of " + fmt_int(max_terms) +
              " (at most " + fmt_int(std::max(0, max_terms - 1)) + ")");
    if (max_interactions < 1)
        raise_error("forced terms need a maximal number of interactions of at least 1, not " + fmt_int(max_interactions));
    // A second linear term in the same predictor would have no part outside the basis.
    for (int k = 2; k <= count; ++k)
        for (int earlier = 1; earlier < k; ++earlier)
            if (forced_predictors[static_cast<std::size_t>(earlier - 1)] == forced_predictors[static_cast<std::size_t>(k - 1)])
                raise_error("forced predictor " + fmt_int(forced_predictors[static_cast<std::size_t>(k - 1)]) +
                            " is given twice");
}

bool is_eligible(int v, const BasisTerm& parent, int max_interactions) {
    const int F = factor_count(parent);
    if (F >= max_interactions) return false;
    for (int f = 1; f <= F; ++f)
        if (term_factor(parent, f).variable == v) return false;
    return true;
}

void spread_to_subjects(const double* column, SubjectVectors& values) {
    // The per-subject block is laid out in global row order: subject i's j-th entry is row
    // row_map(i, j) = first_row(i) + j - 1.
    double* out = values.global_data();
    const int N = values.total();
    for (int g = 1; g <= N; ++g) out[g] = column[g];
}

double accepted_linear_gain(double H, double nu, double tau, double F, double rss, const MethodConstants& constants) {
    if (H >= constants.linear_gain_share * rss && nu * nu > constants.collinearity_share * F * tau && nu > 0.0) return H;
    return 0.0;
}

int step_code_for(double linear_gain, double total_gain, double rss, const MethodConstants& constants) {
    return (linear_gain > 0.0 ? 1 : 0) + (total_gain > linear_gain + constants.hinge_gain_share * rss ? 2 : 0);
}

namespace {

// Up to walk_lanes eligible parents of one predictor, scored together; their walks start at
// basis column first_column (the columns before are in every lane's kept partial sums), and
// keeps[c] says whether lane c keeps its partial sums for the next pass.
struct CandidateGroup {
    int predictor = 0;
    int count = 0;
    int parents[walk_lanes] = {};
    int first_column = 1;
    bool keeps[walk_lanes] = {};
    bool from_back_basis = false;  // reads the back basis in sorted order instead of a gathered buffer
};

// Sorted positions per claim of the data in sorted order.
constexpr int sorted_data_rows_per_claim = 16384;

// The claims that fill the data in every predictor's sorted order: sorted_data (out) is made,
// all 0, when sorted_data_bytes allows it, and the number of its claims returned (blocks of
// rows of one predictor each); otherwise it is left empty and 0 returned.
int make_sorted_data(const DataSet& data, int workers, LargeBlock& sorted_data) {
    sorted_data = LargeBlock();
    if (sorted_data_bytes(data, workers) <= 0.0) return 0;
    const int N = data.total_obs;
    const std::size_t stride = static_cast<std::size_t>(data.predictor_count);
    sorted_data = LargeBlock(static_cast<std::size_t>(N) * stride * stride);
    return data.predictor_count * ((N + sorted_data_rows_per_claim - 1) / sorted_data_rows_per_claim);
}

// Claim k of make_sorted_data's: the rows of one block of sorted positions of one predictor.
void fill_sorted_data(const DataSet& data, const PredictorOrderings& orderings, int k, LargeBlock& sorted_data) {
    const int N = data.total_obs;
    const int p = data.predictor_count;
    const std::size_t stride = static_cast<std::size_t>(p);
    const int blocks = (N + sorted_data_rows_per_claim - 1) / sorted_data_rows_per_claim;
    const int v = k / blocks + 1;
    const int first = (k % blocks) * sorted_data_rows_per_claim;
    const int end = std::min(N, first + sorted_data_rows_per_claim);
    const int* order = orderings.order[v] + 1;  // order[s] = the global row at sorted position s (0-based)
    double* rows = sorted_data.data() + static_cast<std::size_t>(v - 1) * static_cast<std::size_t>(N) * stride;
    for (int s = first; s < end; ++s) {
        const int g = order[s];
        double* row = rows + stride * static_cast<std::size_t>(s);
        for (int f = 1; f <= p; ++f) row[f - 1] = data.columns[f][g];
    }
}

// r . q of the four lanes in one sweep (the sums of unused lanes are not read), each over g
// ascending from 0. With form_rows the lanes hold e and q = e / length is formed here and stored
// side by side by row, lane c's at q_rows[walk_lanes g + c]; otherwise they hold q.
template <bool form_rows>
void lane_fits(const double* r, double* const* columns, const double* length, double* q_rows, int N, double* fits) {
    static_assert(walk_lanes == 4, "one sum per lane below");
    const double* e0 = columns[0];
    const double* e1 = columns[1];
    const double* e2 = columns[2];
    const double* e3 = columns[3];
    double f0 = 0.0, f1 = 0.0, f2 = 0.0, f3 = 0.0;
    for (int g = 1; g <= N; ++g) {
        double q0 = e0[g], q1 = e1[g], q2 = e2[g], q3 = e3[g];
        if constexpr (form_rows) {
            q0 /= length[0];
            q1 /= length[1];
            q2 /= length[2];
            q3 /= length[3];
            double* row = q_rows + walk_lanes * static_cast<std::size_t>(g);
            row[0] = q0;
            row[1] = q1;
            row[2] = q2;
            row[3] = q3;
        }
        f0 += r[g] * q0;
        f1 += r[g] * q1;
        f2 += r[g] * q2;
        f3 += r[g] * q3;
    }
    fits[0] = f0;
    fits[1] = f1;
    fits[2] = f2;
    fits[3] = f3;
}

// Scores the candidates (parent, group.predictor) of one group with one worker's scratch: each
// parent's column b x is whitened and made orthogonal to the basis, its linear gain decided, the
// residual made orthogonal to the linear column when that counts, and the knots of all of them
// searched in one walk over the predictor's sorted observations. Writes only the scratch and
// the group's entries of work.scores.
void score_group(const CandidateGroup& group, int L, const ForwardState& state, const BasisRows& sorted_basis,
                 CandidateScratch& scratch) {
    ForwardWorkspace& work = state.work;
    const std::vector<OneBasedVector>& basis = state.terms.basis_columns;
    const std::vector<BasisTerm>& records = state.terms.term_descriptors;
    const int v = group.predictor;
    const int p = state.data.predictor_count;
    const int loaded = group.count;
    const double rss = state.current_rss;
    const SortedPredictor& sorted = work.sorted_predictors[static_cast<std::size_t>(v)];
    const int N = state.response.total();
    const std::size_t rows = static_cast<std::size_t>(N) + 1;
    const std::size_t coefficient_room = static_cast<std::size_t>(work.term_capacity) + 2;
    double* whitened[walk_lanes];
    double* columns[walk_lanes];
    double* coefficients[walk_lanes] = {};
    int known[walk_lanes] = {};
    std::size_t candidate[walk_lanes] = {};
    for (int c = 0; c < walk_lanes; ++c) {
        whitened[c] = scratch.lane_columns.data() + static_cast<std::size_t>(c) * rows;
        columns[c] = scratch.lane_columns.data() + static_cast<std::size_t>(walk_lanes + c) * rows;
    }
    for (int c = 0; c < loaded; ++c) {
        candidate[c] = static_cast<std::size_t>(group.parents[c] - 1) * static_cast<std::size_t>(p) +
                       static_cast<std::size_t>(v - 1);
        coefficients[c] = work.coefficient_cache.data() + candidate[c] * coefficient_room;
        known[c] = work.coefficients_known[candidate[c]];
    }
    const double* r = state.response.global_data();
    const double* x = state.data.columns[v];

    // A candidate keeps its fit with its walk sums: both hold its first walk_levels columns.
    double* kept_fit[walk_lanes] = {};
    int fits_known[walk_lanes] = {};
    for (int c = 0; c < loaded; ++c) {
        if (!group.keeps[c]) continue;
        kept_fit[c] = work.kept_fits[candidate[c]];
        fits_known[c] = work.walk_levels[candidate[c]];
    }
    const bool scaled = !sorted.sorted_whitening.empty();
    // With one observation per subject a lane that goes on from a kept fit needs one column of
    // the scratch, not two: b, then W (b x), then its orthogonal part W (b x) - fit and the
    // normalised column q all in its whitened column, every entry read before it is rewritten.
    // The scratch a worker touches is halved, which matters when many workers share the cache.
    for (int c = 0; c < loaded; ++c)
        if (scaled && kept_fit[c] != nullptr && std::min(fits_known[c], L) > 0) columns[c] = whitened[c];

    WalkLane lanes[walk_lanes];
    double linear_gain[walk_lanes] = {};
    for (int c = 0; c < loaded; ++c) {
        const BasisTerm& parent = records[static_cast<std::size_t>(group.parents[c])];
        lanes[c].F = static_cast<double>((parent.empty() ? 0 : factor_count(parent)) + 1);
        // b in the lane's column until all lanes have theirs.
        evaluate_term(parent, state.data.columns, N, columns[c]);
    }
    // The walk's by-row copies of b and b x, the four lanes of a row side by side, in one sweep;
    // each lane's column becomes b x, or, when every subject has one observation (W_i a scale),
    // its whitened column is formed at once as whiten_packed forms it, 0 + W_i (b x)_i.
    // With one observation per subject and enough workers (when the data in sorted order was
    // made) the walk evaluates b and b x at its rows from the parents themselves, reading that
    // data in sequence, and needs no by-row copies: the sorted data is shared by every worker,
    // where the workers' by-row copies, read out of order, would together not stay in the cache.
    WalkLaneSource source;
    source.from_parents = scaled && work.sorted_data.size() > 0;
    for (int c = 0; c < loaded && source.from_parents; ++c) {
        const BasisTerm& parent = records[static_cast<std::size_t>(group.parents[c])];
        WalkParent& lane = source.parents[c];
        lane.factors = parent.empty() ? 0 : factor_count(parent);
        if (lane.factors > max_walk_parent_factors) {
            source.from_parents = false;
            break;
        }
        for (int f = 1; f <= lane.factors; ++f) {
            const TermFactor factor = term_factor(parent, f);
            lane.column[f - 1] = factor.variable - 1;
            lane.hinged[f - 1] = factor.kind == FactorKind::truncated;
            lane.knot[f - 1] = factor.knot;
        }
    }
    if (source.from_parents) {
        const double* scale = work.packed_whitening.values.data() - 1;  // scale[g] = W_g
        for (int g = 1; g <= N; ++g) {
            const double xg = x[g];
            for (int c = 0; c < loaded; ++c) whitened[c][g] = 0.0 + scale[g] * (columns[c][g] * xg);
        }
    } else {
        double* by_row = scratch.walk.lanes[0].by_row;
        // scale[g] = W_g when every W_i is a scale (no packed numbers at all when every subject
        // is held in structured form).
        const double* scale = scaled ? work.packed_whitening.values.data() - 1 : nullptr;
        for (int g = 1; g <= N; ++g) {
            double* row = by_row + walk_row_stride * static_cast<std::size_t>(g);
            const double xg = x[g];
            for (int c = 0; c < loaded; ++c) {
                const double b = columns[c][g];
                const double bx = b * xg;
                row[c] = b;
                row[walk_lanes + c] = bx;
                if (scaled)
                    whitened[c][g] = 0.0 + scale[g] * bx;
                else
                    columns[c][g] = bx;
            }
        }
    }
    if (!scaled)
        for (int c = 0; c < loaded; ++c) whiten_packed(columns[c], work.packed_whitening, whitened[c]);
    // When the walk evaluates its parents itself, its by-row copies are free to hold the lanes'
    // q side by side by row, which the window then reads at one place per observation.
    double* q_rows = source.from_parents ? scratch.walk.lanes[0].by_row : nullptr;
    double tau[walk_lanes] = {}, nu[walk_lanes] = {};
    orthogonalise_whitened(loaded, whitened, N, L, basis, columns, coefficients, known, tau, nu, kept_fit, fits_known,
                           q_rows == nullptr);
    for (int c = 0; c < loaded; ++c) work.coefficients_known[candidate[c]] = L;
    double fits[walk_lanes] = {};
    if (q_rows != nullptr) {
        // q = e / nu, or e where nu is 0 (e / 1 is e), formed here by row for all lanes.
        double length[walk_lanes];
        for (int c = 0; c < walk_lanes; ++c) length[c] = c < loaded && nu[c] != 0.0 ? nu[c] : 1.0;
        lane_fits<true>(r, columns, length, q_rows, N, fits);
    } else {
        lane_fits<false>(r, columns, nullptr, nullptr, N, fits);
    }
    // The walk forms its lanes' values window by window from these.
    source.lanes = loaded;
    source.by_row = scratch.walk.lanes[0].by_row;
    if (source.from_parents)
        source.sorted_data = work.sorted_data.data() + static_cast<std::size_t>(v - 1) * static_cast<std::size_t>(N) *
                                                           static_cast<std::size_t>(p);
    source.data_row_stride = static_cast<std::size_t>(p);
    source.x_column = v - 1;
    // Every subject of one observation: z and W q formed in sorted order from r and q.
    source.scaled = scaled;
    source.r = r;
    source.q_rows = q_rows;
    for (int c = 0; c < loaded; ++c) {
        const double* q = columns[c];
        double H = 0.0;
        if (nu[c] != 0.0) H = fits[c] * fits[c];
        H = accepted_linear_gain(H, nu[c], tau[c], lanes[c].F, rss, state.constants);
        lanes[c].with_linear = H > 0.0;
        linear_gain[c] = H;
        // r . q is fits[c], the sum over g ascending from 0 that remove_projection forms.
        if (scaled) {
            if (lanes[c].with_linear) {
                source.along[c] = fits[c];
                source.q[c] = q;
            }
            continue;
        }
        double* working = scratch.working.global_data();
        copy_vector(r, working, N);
        if (lanes[c].with_linear) {
            // r' = r - (r . q) q, as remove_projection forms it.
            const double along = fits[c];
            for (int g = 1; g <= N; ++g) working[g] -= along * q[g];
        }
        // z = W r' (into the candidate's whitened column, no longer needed) and W q_{L+1} (into
        // its column, once q is used).
        double* z = whitened[c];
        whiten_packed(working, work.packed_whitening, z);
        source.z[c] = z;
        if (lanes[c].with_linear) {
            double* back_linear = scratch.walk.back_linear.data();
            whiten_packed(q, work.packed_whitening, back_linear);
            copy_vector(back_linear, columns[c], N);
            source.linear[c] = columns[c];
        }
    }
    const int R = state.orderings.distinct_count[v];
    for (int c = 0; c < loaded; ++c) {
        if (!group.keeps[c]) continue;
        lanes[c].partials = work.walk_partials[candidate[c]];
    }
    KnotChoice splines[walk_lanes];
    walk_knots(sorted, state.orderings.run_ends[v], R, work.packed_inverse, sorted_basis, L, knot_rules(state.constants),
               loaded, lanes, scratch.walk, splines, group.first_column, &source);
    for (int c = 0; c < loaded; ++c)
        if (group.keeps[c]) work.walk_levels[candidate[c]] = L;
    for (int c = 0; c < loaded; ++c) {
        const double H = linear_gain[c];
        const double total = H + splines[c].gain;
        work.scores[static_cast<std::size_t>(group.parents[c] - 1) * static_cast<std::size_t>(p) +
                    static_cast<std::size_t>(v - 1)] = CandidateScore{true, total, splines[c].knot, step_code_for(H, total, rss, state.constants)};
    }
}

// Rows of the sorted basis gathered per claim, so that workers share the gathering.
constexpr int gather_chunk_rows = 8192;

// One piece of a pass: a chunk of rows of a predictor's sorted basis to gather, or a group of
// its candidates to score.
struct PassUnit {
    bool gather = false;
    int predictor = 0;  // 0: a spare basis column to make
    int index = 0;  // the chunk, the group in PassSchedule::groups, or the spare column
};


// The work of one pass, shared by its workers. The groups that read the back basis themselves
// (walks over every column, the longest units, which wait for nothing) come first, so that no
// such walk is left to the end of the pass; then the other units predictor by predictor (its
// gathering, then its groups). Whoever is free claims the next unit. A group waits
// for its predictor's gathering; the gathering of a predictor into one of the sorted-basis
// buffers waits until the groups of the predictor that used that buffer before are scored. Every
// wait is for units claimed earlier, so the pass always completes, and a worker that finishes
// one predictor's last group early goes on with the next predictor.
struct PassSchedule {
    std::vector<CandidateGroup> groups;
    std::vector<PassUnit> units;
    std::vector<int> group_count;      // per predictor
    std::vector<int> gather_from;      // per predictor: the first basis column gathered
    std::vector<int> chunks;           // per predictor: chunks of rows to gather (0: none)
    std::vector<std::size_t> gather_stride;  // per predictor: the gathered rows' stride (0: the buffer's own)
    std::vector<int> buffer_of;        // per predictor: its sorted-basis buffer
    std::vector<int> reuses;           // per predictor: the predictor that used its buffer before (0: none)
    std::vector<std::atomic<int>> gathered;  // per predictor: chunks gathered
    std::vector<std::atomic<int>> scored;    // per predictor: groups scored
    std::atomic<bool> failed{false};     // a unit raised an error: the units waiting give up
    std::vector<OneBasedVector> spares;  // made by the spare-column units (empty when that failed)
};

void wait_until_at_least(std::atomic<int>& counter, int target) {
    for (int seen = counter.load(); seen < target; seen = counter.load()) counter.wait(seen);
}

void count_done(std::atomic<int>& counter) {
    counter.fetch_add(1);
    counter.notify_all();
}

// After a unit's error: every count is pushed, once, past what any unit waits for, so that the
// units waiting return (they see `failed`), and the pass ends with the error.
void release_waiting_units(PassSchedule& schedule) {
    if (schedule.failed.exchange(true)) return;  // released by an earlier error
    for (std::vector<std::atomic<int>>* counts : {&schedule.gathered, &schedule.scored})
        for (std::atomic<int>& count : *counts) {
            count.fetch_add(1 << 28);
            count.notify_all();
        }
}

// Unit k of the pass, on the worker whose scratch is given. A unit waits only for units listed
// before it.
void run_pass_unit(int k, int worker, int L, const ForwardState& state, PassSchedule& schedule) {
    ForwardWorkspace& work = state.work;
    CandidateScratch& scratch = work.candidates[static_cast<std::size_t>(worker)];
    const int N = state.response.total();
    const PassUnit& unit = schedule.units[static_cast<std::size_t>(k)];
    if (unit.predictor == 0) {
        // A column the next pass may take; where there is no memory for it now, the
        // reservation makes it and raises there.
        try {
            schedule.spares[static_cast<std::size_t>(unit.index)] = alloc_vector(N);
        } catch (...) {
            schedule.spares[static_cast<std::size_t>(unit.index)] = OneBasedVector();
        }
        return;
    }
    const std::size_t v = static_cast<std::size_t>(unit.predictor);
    SortedBasis& basis = work.sorted_bases[static_cast<std::size_t>(schedule.buffer_of[v])];
    if (unit.gather) {
        const std::size_t before = static_cast<std::size_t>(schedule.reuses[v]);
        if (before != 0) wait_until_at_least(schedule.scored[before], schedule.group_count[before]);
        if (schedule.failed.load()) return;
        const int first_row = unit.index * gather_chunk_rows;
        gather_sorted_basis(work.sorted_predictors[v], work.back_basis, schedule.gather_from[v], L, basis, first_row,
                            std::min(N, first_row + gather_chunk_rows), schedule.gather_stride[v]);
        count_done(schedule.gathered[v]);
    } else {
        const CandidateGroup& group = schedule.groups[static_cast<std::size_t>(unit.index)];
        if (group.from_back_basis) {
            score_group(group, L, state, back_basis_rows(work.back_basis, work.sorted_predictors[v]), scratch);
        } else {
            wait_until_at_least(schedule.gathered[v], schedule.chunks[v]);
            if (schedule.failed.load()) return;
            score_group(group, L, state, sorted_basis_rows(basis, schedule.gather_stride[v]), scratch);
        }
        count_done(schedule.scored[v]);
    }
}

}  // namespace

namespace {

// The end of a pass: the best candidate in scan order (parent ascending, then predictor), the
// "largest h" report, and its terms added.
int add_best_candidate(int L, ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const int p = state.data.predictor_count;
    double best = 0.0;
    int best_parent = 1, best_predictor = 1, code = 0;
    double best_knot = 0.0;
    for (int m = 1; m <= L; ++m)
        for (int v = 1; v <= p; ++v) {
            const CandidateScore& score =
                work.scores[static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(p) + static_cast<std::size_t>(v - 1)];
            if (score.scored && improves_on(score.total, best)) {
                best = score.total;
                best_parent = m;
                best_predictor = v;
                best_knot = score.knot;
                code = score.code;
            }
        }
    state.progress.write("largest h " + fmt_g(best) + " with " + fmt_int(best_parent) + " " + fmt_int(best_predictor) + " " +
                fmt_g(best_knot) + "\n");
    if (code != 0) {
        append_terms(state.terms.term_descriptors, L, best_parent, best_predictor, best_knot, code);
        add_new_terms(L, code, state.terms, state.response, state.whitening, state.data.columns, work.product_values,
                      work.whitened_candidate, work.coefficients, state.current_rss, state.progress,
                      static_cast<int>(work.candidates.size()), &work.packed_whitening,
                      state.parts != nullptr ? *state.parts : single_part());
    }
    return code;
}

}  // namespace

int search_pass(int L, ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const int p = state.data.predictor_count;
    const std::vector<BasisTerm>& records = state.terms.term_descriptors;
    if (work.knot_bin_limit > 0) {
        const std::size_t count = static_cast<std::size_t>(L) * static_cast<std::size_t>(p);
        if (work.scores.size() < count) work.scores.resize(count);
        for (std::size_t k = 0; k < count; ++k) work.scores[k] = CandidateScore{};
        score_binned_candidates(L, state);
        return add_best_candidate(L, state);
    }

    // The candidates are scored predictor by predictor, so that the back-transformed basis is
    // laid out in one predictor's sorted order once for all parents, and then chosen in the scan
    // order parent ascending, predictor ascending.
    const std::size_t count = static_cast<std::size_t>(L) * static_cast<std::size_t>(p);
    if (work.scores.size() < count) work.scores.resize(count);
    for (std::size_t k = 0; k < count; ++k) work.scores[k] = CandidateScore{};

    PassSchedule schedule;
    const int N = state.response.total();
    const int buffers = static_cast<int>(work.sorted_bases.size());
    const int all_chunks = (N + gather_chunk_rows - 1) / gather_chunk_rows;
    schedule.group_count.assign(static_cast<std::size_t>(p) + 1, 0);
    schedule.gather_from.assign(static_cast<std::size_t>(p) + 1, 1);
    schedule.chunks.assign(static_cast<std::size_t>(p) + 1, 0);
    schedule.gather_stride.assign(static_cast<std::size_t>(p) + 1, 0);
    schedule.buffer_of.assign(static_cast<std::size_t>(p) + 1, 0);
    schedule.reuses.assign(static_cast<std::size_t>(p) + 1, 0);
    schedule.gathered = std::vector<std::atomic<int>>(static_cast<std::size_t>(p) + 1);
    schedule.scored = std::vector<std::atomic<int>>(static_cast<std::size_t>(p) + 1);
    std::vector<int> gathering;  // the predictors that gather into a sorted-basis buffer, in order
    std::vector<PassUnit> leading;  // the groups that read the back basis, listed first
    for (int v = 1; v <= p; ++v) {
        const int first = static_cast<int>(schedule.groups.size());
        // Candidates walked over every column first (they take longest), then those whose kept
        // partial sums let the walk start at a later column, grouped by that column. Which lanes
        // run side by side changes no lane's numbers.
        CandidateGroup full;
        full.predictor = v;
        std::vector<CandidateGroup> resumed;
        const std::size_t R = static_cast<std::size_t>(std::max(1, state.orderings.distinct_count[v]));
        // A candidate's kept walk sums and fit.
        const double kept_bytes = 3.0 * 8.0 * static_cast<double>(R) + 8.0 * (static_cast<double>(N) + 1.0);
        for (int m = 1; m <= L; ++m) {
            if (!is_eligible(v, records[static_cast<std::size_t>(m)], state.max_interactions)) continue;
            const std::size_t index = static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(p) + static_cast<std::size_t>(v - 1);
            const int level = work.walk_levels[index];
            if (level > 0) {
                CandidateGroup* group = nullptr;
                for (CandidateGroup& open : resumed)
                    if (open.first_column == level + 1 && open.count < walk_lanes) group = &open;
                if (group == nullptr) {
                    resumed.emplace_back();
                    group = &resumed.back();
                    group->predictor = v;
                    group->first_column = level + 1;
                }
                group->keeps[group->count] = true;
                group->parents[group->count++] = m;
                continue;
            }
            bool keeps = false;
            const std::size_t kept_numbers = 3 * R + static_cast<std::size_t>(N) + 1;
            if (work.walk_memory_used + kept_bytes <= work.walk_memory_limit &&
                work.kept_block_used + kept_numbers <= work.kept_block.size()) {
                work.walk_memory_used += kept_bytes;
                double* kept = work.kept_block.data() + work.kept_block_used;
                work.walk_partials[index] = kept;
                work.kept_fits[index] = kept + 3 * R;
                work.kept_block_used += kept_numbers;
                keeps = true;
            }
            full.keeps[full.count] = keeps;
            full.parents[full.count++] = m;
            if (full.count == walk_lanes) {
                schedule.groups.push_back(full);
                full = CandidateGroup{};
                full.predictor = v;
            }
        }
        if (full.count > 0) schedule.groups.push_back(full);
        // Gathering the basis in sorted order costs about one walk's reading of it. Two or more
        // walks over every column share a gathering of every column (the others read it too);
        // a single one reads the back basis in sorted order itself, and the walks that resume
        // share a gathering of only the columns they read, their rows one after the other.
        const int full_groups = static_cast<int>(schedule.groups.size()) - first;
        int resumed_from = L + 1;
        for (const CandidateGroup& group : resumed) {
            schedule.groups.push_back(group);
            resumed_from = std::min(resumed_from, group.first_column);
        }
        const std::size_t slot_v = static_cast<std::size_t>(v);
        if (full_groups >= 2) {
            schedule.gather_from[slot_v] = 1;
            schedule.chunks[slot_v] = all_chunks;
        } else {
            if (full_groups == 1) schedule.groups[static_cast<std::size_t>(first)].from_back_basis = true;
            if (!resumed.empty() && resumed_from <= L) {
                schedule.gather_from[slot_v] = resumed_from;
                schedule.gather_stride[slot_v] = static_cast<std::size_t>(L - resumed_from + 1);
                schedule.chunks[slot_v] = all_chunks;
            }
        }
        const int groups = static_cast<int>(schedule.groups.size()) - first;
        if (groups == 0) continue;
        schedule.group_count[slot_v] = groups;
        // The buffers go round the predictors that gather: a predictor reading the back basis
        // alone holds none, so it cannot let a gathering overwrite a buffer still being read.
        if (schedule.chunks[slot_v] > 0) {
            const std::size_t slot = gathering.size();
            schedule.buffer_of[slot_v] = static_cast<int>(slot % static_cast<std::size_t>(buffers));
            if (slot >= static_cast<std::size_t>(buffers))
                schedule.reuses[slot_v] = gathering[slot - static_cast<std::size_t>(buffers)];
            gathering.push_back(v);
        }
        for (int c = 0; c < schedule.chunks[slot_v]; ++c) schedule.units.push_back(PassUnit{true, v, c});
        for (int k = first; k < first + groups; ++k) {
            if (schedule.groups[static_cast<std::size_t>(k)].from_back_basis)
                leading.push_back(PassUnit{false, v, k});
            else
                schedule.units.push_back(PassUnit{false, v, k});
        }
    }
    schedule.units.insert(schedule.units.begin(), leading.begin(), leading.end());
    // The back basis's newest columns, and, since the gatherings of resumed walks read only the
    // columns added since the last pass, copies of those side by side by row for every
    // predictor's gathering, made in the same sweep.
    int newest_from = L + 1;
    for (int v = 1; v <= p; ++v)
        if (schedule.chunks[static_cast<std::size_t>(v)] > 0 && schedule.gather_stride[static_cast<std::size_t>(v)] != 0)
            newest_from = std::min(newest_from, schedule.gather_from[static_cast<std::size_t>(v)]);
    refresh_back_basis_and_recent(L, state.whitening, state.terms.basis_columns, work.back_basis, newest_from,
                                  static_cast<int>(work.candidates.size()));

    // Last, for workers that find nothing else: the next positions' columns.
    if (work.candidates.size() > 1 && work.spare_columns.size() < spare_basis_columns) {
        schedule.spares.resize(spare_basis_columns - work.spare_columns.size());
        for (std::size_t k = 0; k < schedule.spares.size(); ++k)
            schedule.units.push_back(PassUnit{false, 0, static_cast<int>(k)});
    }

    // No more workers than groups; the others would only wait.
    const int workers =
        std::max(1, std::min(static_cast<int>(work.candidates.size()), static_cast<int>(schedule.groups.size())));
    parallel_for(workers, IndexRange{0, static_cast<int>(schedule.units.size())}, 1, [&](int k, int, int worker) {
        try {
            run_pass_unit(k, worker, L, state, schedule);
        } catch (...) {
            release_waiting_units(schedule);
            throw;
        }
    });
    for (OneBasedVector& spare : schedule.spares)
        if (spare.size() == N) work.spare_columns.push_back(std::move(spare));

    return add_best_candidate(L, state);
}

namespace {

// True when every row's response equals the first row's.
bool response_is_constant(const DataSet& data) {
    const double* y = data.response_column();
    for (int g = 2; g <= data.total_obs; ++g)
        if (y[g] != y[1]) return false;
    return true;
}

// The same over every part: each part's rows against the first row of the first part that
// holds any.
bool response_is_constant(const DataSet& data, Collective& parts) {
    if (parts.part_count() == 1) return response_is_constant(data);
    const double* y = data.response_column();
    const int K = parts.part_count();
    std::vector<double> holds(static_cast<std::size_t>(K), 0.0);
    holds[static_cast<std::size_t>(parts.part_index())] = data.total_obs > 0 ? 1.0 : 0.0;
    parts.max(holds.data(), holds.size());
    int first = 0;
    while (first < K - 1 && holds[static_cast<std::size_t>(first)] == 0.0) ++first;
    double first_value = data.total_obs > 0 ? y[1] : 0.0;
    parts.broadcast(&first_value, sizeof first_value, first);
    double constant = 1.0;
    for (int g = 1; g <= data.total_obs; ++g)
        if (y[g] != first_value) {
            constant = 0.0;
            break;
        }
    parts.min(&constant, 1);
    return constant == 1.0;
}

}  // namespace

int forward_step(const DataSet& data, const ForwardOptions& options, SubjectVectors& response,
                 const SubjectMatrices& whitening, const SubjectMatrices& inverse_covariance,
                 const PredictorOrderings& orderings, ForwardWorkspace& work, double& current_rss, TermTables& terms,
                 ProgressSink& progress, ForwardStop* stop) {
    const int N = data.total_obs;
    const int p = data.predictor_count;
    const int workers = std::max(1, options.worker_threads);
    Collective& parts = parts_of(options);
    long long all_rows = N;
    parts.sum(&all_rows, 1);
    const int capacity = term_capacity_for(options.max_terms, all_rows);
    const int knot_bins = std::max(0, options.knot_bins);
    if (!workspace_fits(work, capacity, N, workers, p, knot_bins)) {
        std::vector<PredictorBins> kept_bins = std::move(work.knot_bins);
        work = alloc_forward_workspace(data, options.max_terms, workers, knot_bins, all_rows);
        work.knot_bins = std::move(kept_bins);
    }
    reset_back_basis(work.back_basis);
    set_back_basis_subjects(whitening, work.back_basis);
    std::fill(work.coefficients_known.begin(), work.coefficients_known.end(), 0);
    // Nothing kept by the walks of an earlier forward step holds under this covariance.
    work.walk_partials.assign(work.coefficients_known.size(), nullptr);
    work.walk_levels.assign(work.coefficients_known.size(), 0);
    work.kept_fits.assign(work.coefficients_known.size(), nullptr);
    work.walk_memory_limit = search_memory_limit(options.search_memory_bytes, N, p, options.max_terms);
    work.walk_memory_used = 0.0;
    // Room for what the budget allows, at most what every candidate could keep.
    const ForwardLayout layout =
        forward_layout(forward_shape(data, options.max_terms, static_cast<int>(work.candidates.size()), knot_bins, all_rows),
                       options.search_memory_bytes);
    work.kept_block = LargeBlock(layout.kept_numbers);
    work.kept_block_used = 0;
    const std::size_t held_numbers = layout.count(ForwardBuffer::binned_held_columns) / std::max<std::size_t>(1, work.binned_workers.size());
    for (BinnedWorker& worker : work.binned_workers) {
        if (held_numbers == 0)
            std::vector<double>().swap(worker.held);
        else
            worker.held.assign(held_numbers, 0.0);
    }
    if (layout.lane_columns_held) work.walk_memory_used = 8.0 * static_cast<double>(layout.count(ForwardBuffer::binned_held_columns));
    pack_inverse_covariance(inverse_covariance, work.packed_inverse, workers);
    pack_whitening(whitening, work.packed_whitening, workers);
    if (knot_bins > 0) {
        // The bins replace the sorted records.
        if (work.knot_bins.size() != static_cast<std::size_t>(p) + 1) build_knot_bins(data, knot_bins, work.knot_bins, workers);
        int most_bins = 1;
        for (int v = 1; v <= p; ++v) most_bins = std::max(most_bins, work.knot_bins[v].bin_count());
        for (BinnedWorker& worker : work.binned_workers) {
            worker.search.bins.assign(binned_scratch_numbers(most_bins, capacity), 0.0);
            worker.search.subject_rows.assign(layout.count(ForwardBuffer::binned_subject_rows) / work.binned_workers.size(),
                                              0.0);
            worker.search.columns.reserve(static_cast<std::size_t>(capacity) + 1);
        }
        // Nothing kept by an earlier forward step holds under this covariance.
        work.binned_kept.assign(work.coefficients_known.size(), std::vector<double>());
        work.binned_levels.assign(work.coefficients_known.size(), 0);
        work.binned_kept_numbers = 0;
    }
    // The predictors' sorted records, one predictor per claim, shared among the workers, then
    // the data in sorted order by blocks of rows, then the records' whitening scales: a worker
    // that finds no record left to build fills blocks of the sorted data, and one that finds no
    // block left takes the scales of a predictor whose record is built (or being built, then
    // waits for it).
    const int sorted_data_claims = knot_bins > 0 ? 0 : make_sorted_data(data, workers, work.sorted_data);
    work.sorted_predictors.resize(static_cast<std::size_t>(p) + 1);
    std::vector<std::atomic<int>> built(static_cast<std::size_t>(p) + 1);
    const int record_tasks = knot_bins > 0 ? 0 : 2 * p + sorted_data_claims;
    run_tasks(std::max(1, std::min(workers, record_tasks)), record_tasks, [&](int task) {
        if (task >= p && task < p + sorted_data_claims) {
            fill_sorted_data(data, orderings, task - p, work.sorted_data);
            return;
        }
        const int v = (task < p ? task : task - p - sorted_data_claims) + 1;
        SortedPredictor& sorted = work.sorted_predictors[static_cast<std::size_t>(v)];
        std::atomic<int>& done = built[static_cast<std::size_t>(v)];
        if (task < p) {
            try {
                build_sorted_predictor(data.columns[v], orderings.order[v], orderings.run_ends[v],
                                       orderings.distinct_count[v], N, data.row_table, work.packed_inverse, sorted);
            } catch (...) {
                done.store(2);
                done.notify_all();
                throw;
            }
            done.store(1);
            done.notify_all();
            return;
        }
        for (int seen = done.load(); seen == 0; seen = done.load()) done.wait(seen);
        if (done.load() == 1) set_sorted_whitening(work.packed_whitening, data.row_table, sorted);
    });
    progress.write("..............forward step started ..................\n");
    int L = 1;
    work.reserved_terms = 1;
    ForwardState state{data,  response, whitening, inverse_covariance, orderings,         work,
                       current_rss, terms,    options.max_interactions, options.constants, progress, options.parts};

    validate_forced_terms(options.forced_predictors, p, options.max_terms, options.max_interactions);
    for (const int v : options.forced_predictors) {
        write_terms_in(L, progress);
        reserve_term_slots(L, options.max_interactions, p, work.reserved_terms, terms, N);
        if (knot_bins == 0) refresh_back_basis(L, whitening, terms.basis_columns, work.back_basis);
        append_terms(terms.term_descriptors, L, 1, v, 0.0, 1);
        add_new_terms(L, 1, terms, response, whitening, data.columns, work.product_values, work.whitened_candidate,
                      work.coefficients, current_rss, progress, 1, nullptr, parts);
        ++L;
    }

    if (stop != nullptr) *stop = ForwardStop::max_terms_reached;
    // A response whose values are all equal is fitted exactly by the constant: every candidate
    // gains 0 in exact arithmetic, and what a pass would find is the rounding noise of the
    // whitened residual (gains of 1e-25 against an RSS of 1e-26).
    if (L < options.max_terms && response_is_constant(data, parts)) {
        if (stop != nullptr) *stop = ForwardStop::gain_too_small;
        work.spare_columns.clear();
        return L;
    }
    while (L < options.max_terms) {
        write_terms_in(L, progress);
        reserve_term_slots(L, options.max_interactions, p, work.reserved_terms, terms, N, &work.spare_columns);
        const int code = search_pass(L, state);
        if (code == 0) {
            if (stop != nullptr) *stop = ForwardStop::gain_too_small;
            break;
        }
        L += code == 3 ? 2 : 1;
    }
    work.spare_columns.clear();
    return L;
}
