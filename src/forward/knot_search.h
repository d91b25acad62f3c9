// The knot search by fast updating: for a candidate (parent values b, predictor values x) the
// knot k whose whitened column b (x - k)+, added to the basis, reduces the RSS most. The
// distinct values of x are walked from the largest down; running sums over the observations
// above the knot give every knot's RSS reduction as a ratio of two quadratics in k, maximised
// in closed form per interval. Also the cache of back-transformed basis columns g_l = W q_l
// that make those sums simple. Reads the basis, writes only the scratch it is given.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "numeric/arrays.h"
#include "numeric/large_block.h"
#include "support/method_settings.h"

// Gains that agree mathematically (the knots between the two largest values where the parent is
// nonzero give proportional columns, one product reached through two parents) differ only by
// rounding. The tie rules (first in scan order, first knot found, lower end of an interval) are
// applied to gains within this relative tolerance: a later candidate replaces the best only
// when it exceeds best + gain_tie_tolerance * |best|.
constexpr double gain_tie_tolerance = 1e-12;
bool improves_on(double candidate, double best);

// The rules a knot must meet to count: the squared length D of its column's part outside the
// basis must exceed collinearity_share F times its whitened squared length T (F the new term's
// factor count), and it must leave at least min_obs_beside_knot observations (of all subjects
// together, whatever the parent's values) at or below the lower end of its interval and as many
// at or above the upper end. Built from the fit's MethodConstants by knot_rules.
struct KnotRules {
    double collinearity_share = 0.0;
    int min_obs_beside_knot = 0;
};
// The method's observation count beside a knot (not among the fit's constants).
constexpr int knot_side_observations = 5;
// The rules of a fit: constants.collinearity_share (the bound the linear candidate meets as
// well) and knot_side_observations.
KnotRules knot_rules(const MethodConstants& constants);

// The running sums of one knot search, over the upper set (the observations at or above the
// last run added); u = b and w = b x there, Sinv the per-subject inverse covariance, z = W r'
// the back-transformed residual, gw_l and gu_l the products of g_l with w and u.
struct KnotSums {
    double zw = 0.0;   // sum z w
    double zu = 0.0;   // sum z u
    double pww = 0.0;  // ww - sum_l gw_l^2: |W w|^2 outside the basis
    double pwu = 0.0;  // uw - sum_l gu_l gw_l
    double puu = 0.0;  // uu - sum_l gu_l^2
    double uu = 0.0;   // sum_i u_i' Sinv_i u_i
    double uw = 0.0;   // sum_i u_i' Sinv_i w_i
    double ww = 0.0;   // sum_i w_i' Sinv_i w_i
};

// A scored knot: its criterion (RSS reduction, or the candidate's spline gain) and the knot.
struct KnotChoice {
    double gain = 0.0;
    double knot = 0.0;
};

// The back-transformed basis, one observation's values adjacent: values[g][l] = (W q_l) at
// global row g, for l up to the column count (term capacity + 4). current[l] marks a
// column computed from the final basis column l, which never changes again in a forward step.
struct BackBasis {
    LargeMatrix values;
    std::vector<bool> current;  // entries 1..columns
    std::vector<int> rows_before;  // per subject (1..S): the rows of the subjects before it, for shared recomputation
    // Copies of the newest columns recent_first.. (at most max_recent_back_columns of them) side
    // by side by row, recent[recent_count g + (l - recent_first)] for rows g = 1..N: a gathering
    // of only those columns reads them from an array of a few bytes per row instead of one
    // cache line of each wide row. recent_count 0: none held.
    std::vector<double> recent;
    int recent_first = 0;
    int recent_count = 0;
};
constexpr int max_recent_back_columns = 2;

// N observations by `terms` back-transformed columns, none current.
BackBasis alloc_back_basis(int N, int terms);
// Marks every column stale (a new basis).
void reset_back_basis(BackBasis& back_basis);

// The inverse covariances laid out for the walk over sorted observations: subject i's n_i^2
// numbers start at blocks[i].offset, with column j of Sinv_i contiguous:
// values[blocks[i].offset + (j - 1) n_i + (m - 1)] = Sinv_i[m][j]. The same numbers as the
// SubjectMatrices, one block, no pointer to follow per subject.
struct PackedInverseBlock {
    std::size_t offset = 0;
    int n = 0;
};
// A subject held in structured form has no numbers in values: low_rank[i] points to its form
// (in the SubjectMatrices packed, which must outlive the packing) and blocks[i].offset is where
// its block would have started.
struct PackedInverse {
    std::vector<double> values;
    std::vector<PackedInverseBlock> blocks;  // entries 1..nsubj
    std::vector<const LowRankBlock*> low_rank;  // entries 1..nsubj (nullptr: dense), empty when none
    int structured_count = 0;
    std::vector<const LowRankBlock*> structured;  // the structured subjects' forms in subject order (their slots)
};
// packed (out; storage reused when already large enough) from inverse_covariance (in), blocks of
// subjects shared among `workers` threads (the same numbers).
void pack_inverse_covariance(const SubjectMatrices& inverse_covariance, PackedInverse& packed, int workers = 1);

// packed (out) = the whitening matrices W_i row by row in one block: row j of W_i is contiguous,
// values[blocks[i].offset + (j - 1) n_i + (m - 1)] = W_i[j][m]. Shared as pack_inverse_covariance.
void pack_whitening(const SubjectMatrices& whitening, PackedInverse& packed, int workers = 1);

// out (global rows 1..N) = W c per subject from c (in: global rows 1..N) and the packed W_i:
// each entry sum_m W_i[j][m] c[first row + m - 1], m ascending from 0 (the plain products).
void whiten_packed(const double* c, const PackedInverse& whitening, double* out);

// back_basis (in/out): columns L - 1 (L > 1) and L recomputed from basis_columns unless current,
// blocks of subjects shared among `workers` threads once set_back_basis_subjects has been called
// for this whitening (the same numbers).
void refresh_back_basis(int L, const SubjectMatrices& whitening, const std::vector<OneBasedVector>& basis_columns,
                        BackBasis& back_basis, int workers = 1);
// refresh_back_basis(L, ...) and then set_recent_back_columns(back_basis, recent_first, L, ...)
// in one sweep over the rows where both have work on the workers (the same numbers).
void refresh_back_basis_and_recent(int L, const SubjectMatrices& whitening,
                                   const std::vector<OneBasedVector>& basis_columns, BackBasis& back_basis,
                                   int recent_first, int workers);
// back_basis.recent (out) = copies of its columns first..last (last - first + 1 at most
// max_recent_back_columns; none held otherwise), blocks of rows shared among `workers` threads.
void set_recent_back_columns(BackBasis& back_basis, int first, int last, int workers = 1);
// back_basis.rows_before (out) from the subjects' sizes in whitening.
void set_back_basis_subjects(const SubjectMatrices& whitening, BackBasis& back_basis);

// The RSS reduction of b (x - k)+ for k in the current interval: with
// T = ww - 2k uw + k^2 uu and D = pww - 2k pwu + k^2 puu, (zw - k zu)^2 / D, or 0 when
// T <= 0, D <= 0 or D <= collinearity_share F T.
double knot_criterion(const KnotSums& sums, double k, double F, const KnotRules& rules);

// The best knot of [lo, hi]: lo, then hi if better, then the interior stationary point
// k* = (zu pww - pwu zw) / (zu pwu - puu zw) if strictly inside and better. The same rule and
// the same numbers as the walk's for each of its lanes.
KnotChoice best_knot_in_interval(const KnotSums& sums, double lo, double hi, double F, const KnotRules& rules);

// ---------------------------------------------------------------------------------------------
// The walk in sorted order. The knot search visits the observations in the order of x, so
// whatever it reads by global row sits at an unpredictable place in memory. These records put
// what the walk reads in the order it reads it: the places of the observations (once per forward
// step), the back-transformed basis rows (once per predictor and pass, shared by every parent)
// and the candidate's z, b and b x (once per candidate, by a gather that keeps many loads in
// flight). Every sum runs over the same terms in the same order as a search of one candidate by
// running sums over global rows, run by run (the tests' slow reference).

// One observation as the walk needs it, 16 bytes: the global row of its subject's first
// observation, the subject's number of observations n, and where the observation's column of
// Sinv_i starts in the packed inverse; for a subject of one observation, which nobody else reads,
// the one number Sinv_i itself; for a subject in structured form n = 0 and column = its slot in
// PackedInverse::structured.
struct WalkMember {
    int first_row = 0;
    int n = 0;
    union {
        std::size_t column;  // n >= 2
        double inverse;      // n == 1
    };
    WalkMember() : column(0) {}
};
static_assert(sizeof(WalkMember) == 16, "the walk reads one 16-byte record per observation");

// One predictor's observations in ascending order: members[s - 1] is the observation at sorted
// position s, run_values[r] (r = 1..R) the value of x on run r. Built for one packed inverse.
struct SortedPredictor {
    std::vector<WalkMember> members;
    std::vector<double> run_values;
    const double* values = nullptr;     // x by global row (the data's own column)
    // When every subject has one observation (each W_i a scale): sorted_whitening[s - 1] = the
    // W_i of the observation at sorted position s; empty otherwise.
    std::vector<double> sorted_whitening;
    bool several_in_a_subject = false;  // some subject has two or more observations
    int longest_run = 0;                // the most observations sharing one value of x
    std::vector<int> run_of;            // run_of[g] = the run of global row g (g = 1..N)
    const int* order = nullptr;         // order[s] = the global row at sorted position s (the orderings' own array)
};

// sorted (out) from x (in: global rows 1..N), order (in: 1..N), run_ends (in: 1..R), row_table
// and inverse (in: the inverse covariances the walk will use).
void build_sorted_predictor(const double* x, const int* order, const int* run_ends, int R, int N,
                            const std::vector<RowPosition>& row_table, const PackedInverse& inverse,
                            SortedPredictor& sorted);

// Candidates of one predictor are walked side by side, up to walk_lanes of them: the runs are
// the same for all, so one pass over the runs and the sorted basis serves every lane, the lanes'
// sums are independent (and so overlap in the processor), and each lane's arithmetic is exactly
// that of a walk of its candidate alone.
constexpr int walk_lanes = 4;

// One lane's copies by global row (subjects of several observations): by_row[walk_row_stride g]
// and by_row[walk_row_stride g + walk_lanes] hold u and w at global row g. The lanes' copies are
// interleaved, lane c's by_row being lane 0's plus c, so that the four lanes' u (and w) of one
// row sit side by side: walk_lanes 2 (N + 1) numbers in KnotWalk::row_storage or in storage the
// caller lends.
constexpr int walk_row_stride = 2 * walk_lanes;
struct WalkLaneValues {
    double* by_row = nullptr;
};

// The lanes' values in sorted order, in two blocks of walk_values_per_row numbers per sorted
// position s (0-based): KnotWalk::values holds first N blocks of u = b [walk_u + c] and w = b x
// [walk_w + c] of every lane c, then N blocks of z = W r' [walk_z + c] and the candidate's
// linear column (W q_{L+1}, 0 when it has none) [walk_linear + c]. The walk reads what every
// lane needs at one observation from two places, two streams of memory instead of one per lane
// and quantity, and each block is one cache line written whole by one sweep.
constexpr int walk_values_per_row = 2 * walk_lanes;
constexpr int walk_u = 0, walk_w = walk_lanes;       // in the first N blocks
constexpr int walk_z = 0, walk_linear = walk_lanes;  // in the next N blocks

// The lanes' values formed during the walk, a window of sorted positions at a time, instead of
// loaded for all N observations before it: the window (2 window_positions blocks, at most N, or
// the longest run's positions if more) stays in the processor's cache while the walk reads it, where blocks
// for all N would go out to memory and back. The same values as the loaders above form:
// u and w from by_row, the lanes' interleaved by-row copies of b and b x (lane c's u at
// by_row[walk_row_stride g + c], w at by_row[walk_row_stride g + walk_lanes + c]); z and the
// linear column either by global row (z[c], linear[c]: nullptr for none) or, when every subject
// has one observation (scaled, sorted.sorted_whitening set), formed in sorted order from the
// residual r as the whitening of r' = r - along[c] q[c] forms them: z = 0 + W_i r'_i with
// r'_i = r_i - along q_i, and W q = 0 + W_i q_i (q[c] nullptr for a lane without its linear
// column: z = 0 + W_i r_i).
// With one observation per subject u and w may instead be evaluated at the window's rows from
// the lanes' parent terms (from_parents): u = b as evaluate_term forms it at that row, w = b x
// with x the predictor's value, both read from the data in the predictor's sorted order
// (sorted_data: the row of sorted position s, 0-based, at sorted_data + data_row_stride s,
// predictor f at entry f - 1), so that no by-row copies are written and nothing is read out of
// order.
// Lanes from `lanes` on are 0.
constexpr int walk_window_positions = 1024;

// A parent term as the window evaluates it at one row g, the operations of evaluate_term:
// b = 1; then per factor f, b = b x_f[g] (linear) or, with d = x_f[g] - knot_f, b = b d when
// d > 0 and 0 otherwise (hinged). x_f is entry column[f] of the data row.
constexpr int max_walk_parent_factors = 4;
struct WalkParent {
    int factors = 0;
    int column[max_walk_parent_factors] = {};
    bool hinged[max_walk_parent_factors] = {};
    double knot[max_walk_parent_factors] = {};
};

struct WalkLaneSource {
    int lanes = 0;
    const double* by_row = nullptr;
    bool from_parents = false;
    WalkParent parents[walk_lanes];
    const double* sorted_data = nullptr;  // from_parents: the data rows in the predictor's sorted order
    std::size_t data_row_stride = 0;
    int x_column = 0;                     // the predictor's entry in a data row
    bool scaled = false;
    const double* r = nullptr;
    double along[walk_lanes] = {};
    const double* q[walk_lanes] = {};
    // scaled (optional): the lanes' q side by side by row, lane c's q[g] at q_rows[walk_lanes g + c],
    // read instead of q[c], which then only marks the lanes that have their linear column: one
    // read out of order per row for all lanes instead of one per lane.
    const double* q_rows = nullptr;
    const double* z[walk_lanes] = {};
    const double* linear[walk_lanes] = {};
    int window_positions = walk_window_positions;
};

// window (out: blocks 0..end - begin - 1 of u and w, then from block `capacity` on those of z
// and the linear column) = the lanes' values at sorted positions begin..end - 1 (0-based).
void fill_walk_window(const SortedPredictor& sorted, const WalkLaneSource& source, int begin, int end,
                      std::size_t capacity, double* window);

// The back-transformed basis rows in one predictor's sorted order, shared by every candidate of
// that predictor: row s at (s - 1) * stride holds entries 1..L = (W q_l) at sorted position s.
// The rows live in a LargeBlock: its pages are committed as the gatherings first write them,
// on the workers of the first pass, instead of all being filled when the buffer is made.
struct SortedBasis {
    LargeBlock values;
    int stride = 0;  // columns + 1
};
// Room for N observations and up to `columns` basis columns.
SortedBasis alloc_sorted_basis(int N, int columns);

// Where a walk reads the back-transformed basis at sorted position s (0-based): column l at
// row(s)[l]. Either a gathered buffer, row s at s * stride (a buffer may hold only columns
// first..last, with stride last - first + 1: the rows' used parts then follow one another), or
// the back basis itself through the predictor's order, for a predictor whose few walks would
// not repay a gathering.
struct BasisRows {
    const double* values = nullptr;
    std::size_t stride = 0;
    const int* order = nullptr;  // back basis: order[s] = the global row at sorted position s (0-based)
    const double* row(int s) const {
        return values + static_cast<std::size_t>(order != nullptr ? order[s] : s) * stride;
    }
};
// The rows of a buffer gathered with row stride `stride` (0: the buffer's own).
BasisRows sorted_basis_rows(const SortedBasis& basis, std::size_t stride = 0);
// The rows of the back basis in the order of sorted.
BasisRows back_basis_rows(const BackBasis& back_basis, const SortedPredictor& sorted);

// The scratch of one walk of up to walk_lanes candidates, for N observations and up to `columns`
// basis columns; the lanes' by_row copies only when some subject has several observations
// (several_in_a_subject). Each worker of a search pass has its own. Moving a KnotWalk keeps the
// lanes' by_row pointers valid; it is not to be copied.
struct KnotWalk {
    int stride = 0;              // columns + 1
    std::vector<WalkLaneValues> lanes;  // walk_lanes of them
    std::vector<double> values;         // 2 N blocks of walk_values_per_row: the lanes in sorted order
    std::vector<double> window;         // a window of them, for a walk with a WalkLaneSource
    std::vector<double> row_storage;    // the lanes' by_row copies, unless lent by the caller
    LargeBlock row_block;               // or, for a walk with a WalkLaneSource, here
    std::vector<double> back_linear;    // (W q_{L+1}) at global row g, one candidate's (caller's scratch)
    std::vector<double> sums;    // projection sums: 4 rows (gw, gu, run gw, run gu) of stride * walk_lanes
    // Per structured subject (slot) and lane: Y' u and Y' w over the upper set, max_low_rank each
    // (structured_state_stride numbers a slot), zeroed at the start of a walk.
    std::vector<double> structured_state;
};
constexpr int structured_state_stride = walk_lanes * 2 * max_low_rank;
// lent_rows (optional): walk_lanes * 2 (N + 1) numbers the caller lends for the lanes' by_row
// copies (lane c's at c * 2 (N + 1)), which must outlive the walk scratch; without it the walk
// holds its own.
KnotWalk alloc_knot_walk(int N, int columns, bool several_in_a_subject, double* lent_rows = nullptr);
// The scratch of walks whose values come from a WalkLaneSource: by_row copies of its own for
// every kind of data (lane 0's on a 64-byte boundary, so that one row's four lanes of u and w are
// one cache line), no blocks for all N observations.
KnotWalk alloc_windowed_knot_walk(int N, int columns);

// basis (out: entries first..last of sorted rows begin..end - 1, 0-based) = back_basis columns
// first..last (in: current) at the observations sorted there, row s at s * stride (0: the
// buffer's own stride; else at least last - first + 1, and the buffer must hold (N - 1) stride +
// last + 1 numbers). Disjoint row ranges may be gathered at the same time.
void gather_sorted_basis(const SortedPredictor& sorted, const BackBasis& back_basis, int first, int last,
                         SortedBasis& basis, int begin, int end, std::size_t stride = 0);

// Lane `lane` of walk (out): u, w = b, bx (in: by global row) in the order of sorted, and by
// global row when some subject has several observations.
void load_walk_lane_values(const SortedPredictor& sorted, int lane, const double* b, const double* bx, KnotWalk& walk);

// u and w in sorted order only (load_walk_lane_values without the by-row copies).
void load_walk_lane_sorted(const SortedPredictor& sorted, int lane, const double* b, const double* bx, KnotWalk& walk);

// Lane `lane` of walk (out): z and the linear column = z (in: by global row) and linear (in: by
// global row, or nullptr for none) in the order of sorted.
void load_walk_lane_residual(const SortedPredictor& sorted, int lane, const double* z, const double* linear,
                             KnotWalk& walk);

// sorted.sorted_whitening (out) from whitening (in: the packed W_i) when every block is 1 x 1.
void set_sorted_whitening(const PackedInverse& whitening, const std::vector<RowPosition>& row_table,
                          SortedPredictor& sorted);

// One lane's candidate: its factor count F, whether its basis has the linear column L + 1, and
// optionally what its walks remember from pass to pass: at each run j = 1..R - 1 where a knot is
// scored, partials[3 j + 0, 1, 2] = the sums over basis columns 1..first_column - 1 of gw_l^2,
// gu_l gw_l and gu_l^2 (read when the walk starts at a later column than 1), replaced by the
// same sums over columns 1..L (without the linear column). Those sums add their terms column by
// column from 0, so a walk of columns first_column..L that starts from them forms exactly the
// numbers of a walk of every column, while reading and updating only the new columns.
struct WalkLane {
    double F = 1.0;
    bool with_linear = false;
    double* partials = nullptr;  // 3 R numbers (entries 3..3 R - 1 used), or nullptr for none
};

// The knot search for lanes 0..lanes-1 (at most walk_lanes) loaded by load_walk_lane_values and
// load_walk_lane_residual: sorted (in), run_ends (in: 1..R), inverse (in), basis (in: entries
// first_column..L of every sorted row), rules (in); lane c's basis is columns 1..L, and L + 1 when
// it has its linear column. results[c] (out) = lane c's best truncated term b (x - k)+ among the
// knots the rules let count: its spline gain (>= 0) and knot, the largest value of x when no knot
// scores above 0. The same for a lane whichever lanes run beside it and in either kernel build,
// bit for bit. With first_column > 1 the walk reads
// only columns first_column..L of the basis and every lane must bring the partial sums over the
// columns before (WalkLane::partials); lanes with partials get them updated to columns 1..L.
// Reads only sorted, run_ends, inverse and basis besides walk and the lanes' partials, so
// workers with their own walk scratch may run it at the same time.
// With source, the lanes' values are formed window by window from it instead of read from
// walk.values (the same numbers, the same results).
void walk_knots(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                const BasisRows& basis, int L, const KnotRules& rules, int lanes, const WalkLane* lane_settings,
                KnotWalk& walk, KnotChoice* results, int first_column = 1, const WalkLaneSource* source = nullptr);
// The same with the rows of a buffer gathered at its own stride.
void walk_knots(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                const SortedBasis& basis, int L, const KnotRules& rules, int lanes, const WalkLane* lane_settings,
                KnotWalk& walk, KnotChoice* results, int first_column = 1);
