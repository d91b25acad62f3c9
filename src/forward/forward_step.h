// The forward step: grows the basis from the intercept by the forced linear terms and then by
// search passes over parents, eligible predictors and knots, adding the best candidate's term
// or pair of terms until the best adds nothing or max_terms is reached. Reports its progress to
// the sink it is given.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "data/orderings.h"
#include "forward/basis_term.h"
#include "forward/binned_search.h"
#include "forward/knot_search.h"
#include "numeric/arrays.h"
#include "numeric/large_block.h"
#include "forward/forward_options.h"
#include "forward/forward_stop.h"
#include "support/buffer_layout.h"
#include "support/progress.h"

// What one candidate of a pass scored: its total gain, knot and step code.
struct CandidateScore {
    bool scored = false;
    double total = 0.0;
    double knot = 0.0;
    int code = 0;
};

// One worker's scratch for scoring up to walk_lanes candidates of one predictor at a time.
struct CandidateScratch {
    SubjectVectors working;             // b while a lane is loaded, then r'
    // 2 walk_lanes columns of N + 1 entries: the candidates' W c (later z), then their b, b x
    // until whitened, and their orthogonalised columns (later W q). Committed page by page as
    // the worker first writes them.
    LargeBlock lane_columns;
    KnotWalk walk;                      // the lanes' by-row b and b x, a window of their values in sorted order, the walk's sums
};

// One worker's scratch for scoring up to walk_lanes candidates of one predictor with binned
// knots: the bins' sums and rows of one subject or one block of subjects (the candidates'
// columns are formed block by block, never held whole).
// With room in the search's memory (binned_lane_columns_held) each worker also holds its lanes'
// b, W (b x) and fit by global row for the pass over a group (3 walk_lanes columns of N + 1),
// so that the group's later passes over the rows read them instead of forming them again.
struct BinnedWorker {
    BinnedScratch search;
    std::vector<double> held;
};

// The scratch lent to the forward step for a whole fit. Sized by what can be used:
// at most min(max_terms, N + 1) + 1 terms ever exist (the columns are orthonormal in R^N).
struct ForwardWorkspace {
    SubjectVectors product_values;      // the raw column of a term being added
    SubjectVectors whitened_candidate;  // its whitened column
    BackBasis back_basis;               // N observations by term capacity + 4: g_l = W q_l
    OneBasedVector coefficients;        // term capacity + 2 projection coefficients
    PackedInverse packed_inverse;       // the forward step's inverse covariances, packed
    PackedInverse packed_whitening;     // and its whitening matrices, row by row
    std::vector<SortedPredictor> sorted_predictors;  // 1..p, built at the first forward step
    std::vector<SortedBasis> sorted_bases;  // N observations by term capacity + 1 columns; sorted_basis_buffers of them
    std::vector<CandidateScratch> candidates;  // one per worker
    std::vector<CandidateScore> scores; // one pass's candidates, (m - 1) p + v
    // The projection coefficients a_l = q_l . W(b x) of every candidate (m, v), kept from pass to
    // pass within a forward step (the basis columns, parents and W do not change there), so that
    // a pass computes only those of the columns added since: term capacity + 2 per candidate,
    // at (m - 1) p + v, of which the first coefficients_known[(m - 1) p + v] are valid.
    std::vector<double> coefficient_cache;
    std::vector<int> coefficients_known;
    // What the knot walks of earlier passes left for each candidate (m, v), at (m - 1) p + v - 1:
    // the partial sums of WalkLane::partials over its first walk_levels[...] basis columns
    // (0: none kept), 3 R_v numbers. Candidates get them in scan order while the total (with
    // kept_fits) stays within walk_memory_limit bytes; the others are walked over every column
    // each pass.
    std::vector<double*> walk_partials;  // nullptr: none kept
    std::vector<int> walk_levels;
    // And their fits sum_l a_l q_l to the basis over the first coefficients_known columns
    // (orthogonalise_whitened's fits), N + 1 numbers each, for the same candidates.
    std::vector<double*> kept_fits;
    // Where both are kept: one block for the forward step, handed out in scan order.
    LargeBlock kept_block;
    std::size_t kept_block_used = 0;  // numbers handed out
    double walk_memory_limit = 0.0;
    double walk_memory_used = 0.0;
    // Columns of N zeros for the next positions of the basis, made by the workers of a pass
    // with nothing left to claim (a serial allocation between passes otherwise).
    std::vector<OneBasedVector> spare_columns;
    // For walks that evaluate their parents themselves (every subject observed once, enough
    // workers, and room): the data rows in each predictor's sorted order, predictor v's N rows
    // of p numbers from sorted_data.data() + (v - 1) N p, the row of sorted position s (0-based)
    // at s p, predictor f at entry f - 1; empty otherwise.
    LargeBlock sorted_data;
    int term_capacity = 0;              // min(max_terms, N + 1), at least 1
    int reserved_terms = 0;
    // With binned knots (FitOptions::knot_bins > 0; none of the sorted records, sorted bases,
    // walks or sorted data above is made then): the bins of predictors 1..p, made once from
    // the data (by the caller, or by the first forward step when they are missing) and kept
    // when the work space is made anew; one scratch per worker.
    int knot_bin_limit = 0;             // the knot_bins the work space was made for
    std::vector<PredictorBins> knot_bins;
    std::vector<BinnedWorker> binned_workers;
    std::size_t binned_block_capacity = 0;  // the rows of a block of subjects the binned passes take
    // What each candidate (m, v), at (m - 1) p + v - 1, keeps from pass to pass for its binned
    // searches (BinnedLane::kept, over its first binned_levels[...] basis columns; 0: nothing),
    // while their total stays within binned_kept_limit numbers.
    std::vector<std::vector<double>> binned_kept;
    std::vector<int> binned_levels;
    std::size_t binned_kept_numbers = 0;
};

// The most numbers the candidates of a binned search keep from pass to pass (256 MiB): at 256
// bins 12 KB a candidate, so every candidate keeps them at any N.
constexpr std::size_t binned_kept_limit = std::size_t{32} * 1024 * 1024;

// The bytes of ForwardWorkspace::sorted_data for `workers` workers (0 when none is made).
double sorted_data_bytes(const DataSet& data, int workers);

// The number of sorted-basis buffers the work space holds for `workers` workers: 1, 2 for two
// or three, 4 from four on.
int sorted_basis_buffers(int workers);

// The bytes the candidates may keep from pass to pass for a search_memory_bytes asked for: that
// number when it is 0 or more; below 0 (automatic) default_search_memory_bytes where it holds
// at least a third of the most the candidates could keep, min(max_terms, N + 1) p (32 N + 8)
// bytes, and 0 elsewhere: kept sums speed up only the candidates that keep them, and a budget
// that holds a small share of them buys little time for its memory.
double search_memory_limit(double search_memory_bytes, int N, int p, int max_terms);

// The sizes a forward step's work space is made for: what its layout (forward_layout) is
// computed from.
struct ForwardShape {
    int N = 0;
    int p = 0;
    int max_terms = 0;
    int capacity = 1;      // min(max_terms, N + 1), at least 1
    int workers = 1;       // candidate scratch for this many workers
    int buffers = 0;       // sorted-basis buffers (none with binned knots)
    int knot_bins = 0;     // > 0: the binned search
    bool every_subject_single = false;
    int subjects = 0;      // S
    int max_obs = 0;       // the largest subject's observations
    // The subjects' covariances as the forward step packs them: the numbers of the dense ones
    // (sum of n_i^2) and how many are held in structured form (no numbers packed).
    std::size_t packed_numbers = 0;
    int structured_count = 0;
    bool sorted_data = false;  // the walks evaluate their parents from the data in sorted order
};
// all_rows: the observations of the whole fit (those of every part), which bound the term
// capacity; -1: data's own. structured_from (FitOptions::structured_min_obs as the whitening
// uses it; 0: none): the subjects of that many observations or more (and two or more) are held
// in structured form.
ForwardShape forward_shape(const DataSet& data, int max_terms, int worker_threads, int knot_bins = 0,
                           long long all_rows = -1, int structured_from = 0);

// The buffers of a forward step's work space at its peak, each declared once here: the work
// space is made by these counts and the memory estimate sums them.
enum class ForwardBuffer {
    term_columns,         // product_values, whitened_candidate: 2 (N + 1)
    subject_offsets,      // the offsets of those and of each worker's `working`: ints
    back_basis,           // (N + 1)(back_columns + 1), one row with binned knots
    back_basis_marks,     // BackBasis::rows_before: ints
    recent_back_columns,  // BackBasis::recent: at most max_recent_back_columns (N + 1)
    coefficients,         // capacity + 3
    coefficient_cache,    // candidates (capacity + 2)
    candidate_marks,      // coefficients_known, walk_levels and binned_levels: ints per candidate
    candidate_pointers,   // walk_partials and kept_fits per candidate
    scores,               // at most one CandidateScore per candidate
    packed_covariances,   // the packed inverses and whitening matrices: 2 packed_numbers
    packed_blocks,        // their PackedInverseBlocks and, with structured subjects, pointers to them
    sorted_members,       // p N WalkMembers
    sorted_run_values,    // p (R_v + 1), at most p (N + 1)
    sorted_run_of,        // p (N + 1) ints
    sorted_whitening,     // p N with one observation per subject
    sorted_bases,         // buffers N (capacity + 2)
    worker_working,       // per worker N + 1 (b, then r')
    worker_lane_columns,  // per worker 2 walk_lanes (N + 1)
    worker_walk_rows,     // per worker the walk's by-row copies, 2 walk_lanes (N + 1) + 8
    worker_back_linear,   // per worker N + 1
    worker_window,        // per worker 2 walk_values_per_row min(N, walk_window_positions)
    worker_sums,          // per worker 4 walk_lanes (capacity + 2)
    worker_structured,    // per worker, at most, structured_state_stride per structured subject
    sorted_data,          // p^2 N when the walks read the data in sorted order
    spare_columns,        // with several workers, at most the next positions' basis columns
    kept_block,           // what the candidates keep from pass to pass, within the search memory
    binned_block_rows,    // binned, per worker a block of subjects' lane rows (binned_block_row_numbers)
    binned_held_columns,  // binned, within the search's memory: per worker 3 walk_lanes (N + 1)
    binned_bins,          // binned, per worker the bins' sums, at most for `bins` bins
    binned_subject_rows,  // binned, per worker max_obs (capacity + 1)
    binned_running,       // binned, per worker at most one bin's stride
    binned_kept,          // binned, at most what the candidates keep per cut within binned_kept_limit
    count
};
struct ForwardLayout : BufferLayout<ForwardBuffer> {
    int back_rows = 0;                // the back basis's rows: N, none with binned knots
    int back_columns = 0;             // the back basis's columns: capacity + 4
    int sorted_columns = 0;           // the sorted bases' and walks' columns: capacity + 1
    std::size_t candidates = 0;       // (capacity + 1) p: the candidates (m, v) a work space indexes
    std::size_t kept_numbers = 0;     // the numbers of the kept block
    std::size_t coefficients_per_candidate = 0;  // capacity + 2
    int bins = 0;                     // binned: min(knot_bins, N + 1)
    bool lane_columns_held = false;   // binned: the workers hold their lanes' columns (BinnedWorker::held)
};
// search_memory_bytes as search_memory_limit resolves it.
ForwardLayout forward_layout(const ForwardShape& shape, double search_memory_bytes);

// The bytes the forward step's work space of `shape` takes at its peak (forward_layout's sum).
double forward_required_bytes(const ForwardShape& shape, double search_memory_bytes);

// Allocates the work space for the data set's subjects, max_terms and N, with candidate
// scratch for worker_threads workers: for the search over sorted walks, or, with knot_bins > 0,
// for the binned search (by forward_layout of forward_shape, all_rows as there). What the
// forward step makes itself (the packed covariances, the sorted records, the kept block, the
// bins' sums) is sized by the same layout.
ForwardWorkspace alloc_forward_workspace(const DataSet& data, int max_terms, int worker_threads, int knot_bins = 0,
                                         long long all_rows = -1);

// Raises one clear line when the forced terms cannot be honoured: a predictor number outside
// 1..p, a predictor given twice, more than max_terms - 1 forced terms, or forced terms with
// max_interactions below 1.
void validate_forced_terms(const std::vector<int>& forced_predictors, int predictor_count, int max_terms,
                           int max_interactions);

// options (in: max_terms, max_interactions, forced predictors, worker threads, the method's
// constants), response (in: whitened intercept-only residual; out: final whitened residual),
// whitening and inverse_covariance (in), orderings (in), work (scratch, reallocated when it does
// not fit), current_rss (in/out), terms (in: entry 1; out: entries 1..L), stop (out, optional).
// Returns L, the number of terms (at most max_terms + 1: a pass started at max_terms - 1 may add
// a pair). A response whose values are all equal runs no search pass (the constant, and the
// forced terms, fit it exactly; stop: gain_too_small). With options.parts (a distributed fit,
// knot_bins > 0) data holds the part's subjects and every sum over the observations is added
// over the parts: every part grows the same terms.
int forward_step(const DataSet& data, const ForwardOptions& options, SubjectVectors& response,
                 const SubjectMatrices& whitening, const SubjectMatrices& inverse_covariance,
                 const PredictorOrderings& orderings, ForwardWorkspace& work, double& current_rss, TermTables& terms,
                 ProgressSink& progress, ForwardStop* stop = nullptr);

// Everything one search pass reads and writes, gathered once by forward_step.
struct ForwardState {
    const DataSet& data;
    SubjectVectors& response;  // the current whitened residual r
    const SubjectMatrices& whitening;
    const SubjectMatrices& inverse_covariance;
    const PredictorOrderings& orderings;
    ForwardWorkspace& work;
    double& current_rss;
    TermTables& terms;
    int max_interactions;
    const MethodConstants& constants;
    ProgressSink& progress;
    Collective* parts;  // the parts of a distributed fit (ForwardOptions::parts), nullptr for an ordinary one
};

// One pass at L terms (positions L + 1 and L + 2 reserved): scores every eligible (parent,
// predictor) candidate, writes the "largest h" report, adds the best candidate's terms and
// returns its step_code (0: nothing added). The candidates are shared out among the workers;
// every candidate's score is computed by one worker with the same arithmetic whichever it is,
// and the best is chosen afterwards in scan order, so the result does not depend on the number
// of workers.
int search_pass(int L, ForwardState& state);

// A predictor may extend a parent that has fewer than max_interactions factors and does not
// already contain it.
bool is_eligible(int v, const BasisTerm& parent, int max_interactions);

// values (out) = column (in: global rows 1..N) in the per-subject layout.
void spread_to_subjects(const double* column, SubjectVectors& values);

// The linear gain H that counts: H when H >= linear_gain_share RSS (0.005),
// nu^2 > collinearity_share F tau (0.015) and nu > 0, else 0.
double accepted_linear_gain(double H, double nu, double tau, double F, double rss, const MethodConstants& constants);

// step_code of the best candidate: 1 when its linear gain is positive, plus 2 when its total
// gain exceeds the linear gain by more than hinge_gain_share RSS (0.01).
int step_code_for(double linear_gain, double total_gain, double rss, const MethodConstants& constants);
