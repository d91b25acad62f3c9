#include "forward/binned_search.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <type_traits>

#include "forward/basis.h"
#include "forward/forward_step.h"
#include "forward/kernel_choice.h"
#include "support/collective.h"
#include "support/workers.h"

namespace {

// Per bin, for lanes c = 0..C - 1 side by side: for the gathered basis columns l = first..L
// and then the candidate's linear column (j = l - first, and j = L - first + 1 for the linear
// one) gw at (2 j) C + c and gu at (2 j + 1) C + c; then zw, zu, uu, uw, ww.
constexpr int binned_quantities = 5;
constexpr int q_zw = 0, q_zu = 1, q_uu = 2, q_uw = 3, q_ww = 4;

inline std::size_t gathered_columns(int first, int L) { return static_cast<std::size_t>(L - first + 2); }

inline std::size_t bin_stride(int first, int L, int C) {
    return (2 * gathered_columns(first, L) + binned_quantities) * static_cast<std::size_t>(C);
}

// One lane as the gather and the scan read it: whether its basis has the linear column L + 1
// (then along = r . q_{L+1}, else 0), its factor count F and its kept numbers (BinnedLane).
struct ScoredLane {
    bool linear = false;
    double along = 0.0;
    double F = 1.0;
    double* kept = nullptr;
};

// The lanes' values at one subject's rows come from a row source: source(i, first, n, u, linear,
// wr) points u[c] at lane c's b at the subject's first row (global row first), linear[c] at its
// W q_{L+1} there (where the lane is linear) and wr at W r there; each holds the subject's n rows
// one after another.

// The bins' sums of C lanes in one pass over the subjects in row order, of basis columns
// first..L and, with `quadratic`, of the quadratic forms. The sum over a subject's pairs
// sum_{j, m} u_j Sinv[j][m] w_m over the observations above a cut counts the pair (j, m) once
// both are above it, that is from the cut just below the lower of the two: its term goes to
// the bin of min(bin_j, bin_m).
template <int C, typename Code, typename RowSource>
void gather_bins(const Code* codes, const double* x, const PackedInverse& inverse, const BinnedBasis& basis,
                 int first_column, int L, bool quadratic, const ScoredLane* lanes, const double* const* q,
                 BinnedScratch& scratch, double* bins, RowSource& source) {
    const std::size_t stride = bin_stride(first_column, L, C);
    const std::size_t extra = 2 * gathered_columns(first_column, L) * C;
    const std::size_t linear_at = extra - 2 * C;
    const int nsubj = static_cast<int>(inverse.blocks.size()) - 1;
    const double* sinv = inverse.values.data();
    bool linear[C];
    double along[C];
    for (int c = 0; c < C; ++c) {
        linear[c] = lanes[c].linear;
        along[c] = lanes[c].along;
    }
    const int width = L - first_column + 1;
    const double* whitening = basis.whitening.values.data();
    int first = 1;  // the subject's first global row
    for (int i = 1; i <= nsubj; ++i) {
        const PackedInverseBlock& block = inverse.blocks[static_cast<std::size_t>(i)];
        const int n = block.n;
        // The subject's rows of g_l = W_i q_l for l = first_column..L: row j at j width.
        const std::size_t need = static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
        if (scratch.subject_rows.size() < need) scratch.subject_rows.resize(need);
        double* rows = scratch.subject_rows.data();
        const double* w_block = whitening + basis.whitening.blocks[static_cast<std::size_t>(i)].offset;
        for (int j = 0; j < n; ++j) {
            const double* w_row = w_block + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
            for (int k = 0; k < width; ++k) {
                const double* column = q[k] + first;
                double sum = 0.0;
                for (int m = 0; m < n; ++m) sum += w_row[m] * column[m];
                rows[static_cast<std::size_t>(j) * static_cast<std::size_t>(width) + static_cast<std::size_t>(k)] = sum;
            }
        }
        const double* u_rows[C];
        const double* linear_rows[C];
        const double* wr_rows = nullptr;
        source(i, first, n, u_rows, linear_rows, wr_rows);
        for (int j = 0; j < n; ++j) {
            const int g = first + j;
            double* sums = bins + static_cast<std::size_t>(codes[g - 1]) * stride;
            double u[C], w[C], z[C], ql[C];
            for (int c = 0; c < C; ++c) {
                u[c] = u_rows[c][j];
                w[c] = u[c] * x[g];
                ql[c] = linear[c] ? linear_rows[c][j] : 0.0;
                z[c] = wr_rows[j] - along[c] * ql[c];
            }
            const double* row = rows + static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
            double* at = sums;
            for (int k = 0; k < width; ++k, at += 2 * C) {
                const double gl = row[k];
                for (int c = 0; c < C; ++c) {
                    at[c] += gl * w[c];
                    at[C + c] += gl * u[c];
                }
            }
            for (int c = 0; c < C; ++c) {
                sums[linear_at + c] += ql[c] * w[c];
                sums[linear_at + C + c] += ql[c] * u[c];
                sums[extra + q_zw * C + c] += z[c] * w[c];
                sums[extra + q_zu * C + c] += z[c] * u[c];
            }
        }
        if (!quadratic) {
        } else if (n == 1) {
            const double s = sinv[block.offset];
            double* sums = bins + static_cast<std::size_t>(codes[first - 1]) * stride + extra;
            const double xg = x[first];
            for (int c = 0; c < C; ++c) {
                const double u = u_rows[c][0], w = u * xg;
                sums[q_uu * C + c] += s * u * u;
                sums[q_uw * C + c] += s * u * w;
                sums[q_ww * C + c] += s * w * w;
            }
        } else {
            // Dense pairs: the diagonal term of j, then each pair m < j counted for both orders.
            // (Subjects of thousands of observations would want the covariance's structure.)
            const double* block_values = sinv + block.offset;  // Sinv[m][j] at (j - 1) n + (m - 1)
            for (int j = 0; j < n; ++j) {
                const int gj = first + j;
                const int tj = codes[gj - 1];
                const double* column = block_values + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
                double uj[C], wj[C];
                for (int c = 0; c < C; ++c) {
                    uj[c] = u_rows[c][j];
                    wj[c] = uj[c] * x[gj];
                }
                {
                    const double s = column[j];
                    double* sums = bins + static_cast<std::size_t>(tj) * stride + extra;
                    for (int c = 0; c < C; ++c) {
                        sums[q_uu * C + c] += s * uj[c] * uj[c];
                        sums[q_uw * C + c] += s * uj[c] * wj[c];
                        sums[q_ww * C + c] += s * wj[c] * wj[c];
                    }
                }
                for (int m = 0; m < j; ++m) {
                    const int gm = first + m;
                    const int tm = codes[gm - 1];
                    const double s = column[m];
                    double* sums = bins + static_cast<std::size_t>(std::min(tj, tm)) * stride + extra;
                    for (int c = 0; c < C; ++c) {
                        const double um = u_rows[c][m], wm = um * x[gm];
                        sums[q_uu * C + c] += 2.0 * (s * uj[c] * um);
                        sums[q_uw * C + c] += s * (uj[c] * wm + wj[c] * um);
                        sums[q_ww * C + c] += 2.0 * (s * wj[c] * wm);
                    }
                }
            }
        }
        first += n;
    }
}

// The bins added up from the top, lane by lane, and each cut value scored. With first_column
// > 1 each lane's kept numbers hold, per cut, the sums over columns 1..first_column - 1 of
// gw_l^2, gu_l gw_l, gu_l^2 and the quadratic forms uu, uw, ww; they are brought up to columns
// 1..L (without the linear column). With first_column 1 they are written, where kept.
template <int C>
void scan_bins(const PredictorBins& bins, const double* sums, int first_column, int L, const ScoredLane* lanes,
               const KnotRules& rules, int N, std::vector<double>& running, KnotChoice* results,
               std::vector<double>* edge_criteria) {
    const std::size_t stride = bin_stride(first_column, L, C);
    const std::size_t columns = gathered_columns(first_column, L);
    const std::size_t extra = 2 * columns * C;
    const int M = bins.cut_count();
    running.assign(stride, 0.0);
    for (int c = 0; c < C; ++c) results[c] = KnotChoice{0.0, bins.largest};
    if (edge_criteria != nullptr)
        for (int c = 0; c < C; ++c) edge_criteria[c].assign(static_cast<std::size_t>(M), 0.0);
    // below = the observations at or below cut t, those of bins 0..t - 1.
    long long below = 0;
    for (int t = 0; t <= M; ++t) below += bins.counts[static_cast<std::size_t>(t)];
    for (int t = M; t >= 1; --t) {
        const std::size_t slot = static_cast<std::size_t>(t);
        const double* bin = sums + slot * stride;
        for (std::size_t k = 0; k < stride; ++k) running[k] += bin[k];
        below -= bins.counts[slot];
        if (bins.counts[slot] == 0) continue;  // nothing above this cut
        if (below < rules.min_obs_beside_knot || N - below < rules.min_obs_beside_knot) continue;
        const double lo = bins.cuts[slot - 1];
        const bool exact_interval = bins.lowest[slot] == bins.highest[slot];
        for (int c = 0; c < C; ++c) {
            double* kept = lanes[c].kept != nullptr ? lanes[c].kept + binned_kept_per_cut * (slot - 1) : nullptr;
            double sww = 0.0, swu = 0.0, suu = 0.0;
            if (first_column > 1) {
                sww = kept[0];
                swu = kept[1];
                suu = kept[2];
            }
            for (std::size_t j = 0; j + 1 < columns; ++j) {
                const double gw = running[2 * j * C + c];
                const double gu = running[(2 * j + 1) * C + c];
                sww += gw * gw;
                swu += gu * gw;
                suu += gu * gu;
            }
            KnotSums knot;
            knot.zw = running[extra + q_zw * C + c];
            knot.zu = running[extra + q_zu * C + c];
            if (first_column > 1) {
                knot.uu = kept[3];
                knot.uw = kept[4];
                knot.ww = kept[5];
            } else {
                knot.uu = running[extra + q_uu * C + c];
                knot.uw = running[extra + q_uw * C + c];
                knot.ww = running[extra + q_ww * C + c];
            }
            if (kept != nullptr) {
                kept[0] = sww;
                kept[1] = swu;
                kept[2] = suu;
                kept[3] = knot.uu;
                kept[4] = knot.uw;
                kept[5] = knot.ww;
            }
            if (lanes[c].linear) {
                const double gw = running[2 * (columns - 1) * C + c];
                const double gu = running[(2 * (columns - 1) + 1) * C + c];
                sww += gw * gw;
                swu += gu * gw;
                suu += gu * gu;
            }
            knot.pww = knot.ww - sww;
            knot.pwu = knot.uw - swu;
            knot.puu = knot.uu - suu;
            if (!(knot.pww > 0.0)) knot.pww = knot.pwu = 0.0;
            if (!(knot.puu > 0.0)) knot.pwu = knot.puu = 0.0;
            const double F = lanes[c].F;
            if (edge_criteria != nullptr) edge_criteria[c][slot - 1] = knot_criterion(knot, lo, F, rules);
            const KnotChoice choice = exact_interval ? best_knot_in_interval(knot, lo, bins.lowest[slot], F, rules)
                                                     : KnotChoice{knot_criterion(knot, lo, F, rules), lo};
            if (improves_on(choice.gain, results[c].gain)) results[c] = choice;
        }
    }
}

// The numbers of the bins' sums of C lanes whose search starts at basis column first_column.
template <int C>
std::size_t lane_sums_count(const PredictorBins& bins, int first_column, int L) {
    return static_cast<std::size_t>(bins.bin_count()) * bin_stride(first_column, L, C);
}

// The bins' sums of the lanes over the observations at hand, into scratch.bins, with the lanes'
// rows from `source`.
template <int C, typename RowSource>
void gather_lanes(const PredictorBins& bins, const double* x, const PackedInverse& inverse, const BinnedBasis& basis,
                  int L, const ScoredLane* lanes, BinnedScratch& scratch, int first_column, RowSource& source) {
    const std::size_t numbers = lane_sums_count<C>(bins, first_column, L);
    if (scratch.bins.size() < numbers) scratch.bins.resize(numbers);
    std::fill(scratch.bins.begin(), scratch.bins.begin() + static_cast<std::ptrdiff_t>(numbers), 0.0);
    const bool quadratic = first_column == 1;
    scratch.columns.resize(static_cast<std::size_t>(L - first_column + 1));
    for (int l = first_column; l <= L; ++l)
        scratch.columns[static_cast<std::size_t>(l - first_column)] = basis.columns[static_cast<std::size_t>(l)].data();
    double* sums = scratch.bins.data();
    if (!bins.narrow.empty())
        gather_bins<C>(bins.narrow.data(), x, inverse, basis, first_column, L, quadratic, lanes, scratch.columns.data(),
                       scratch, sums, source);
    else
        gather_bins<C>(bins.wide.data(), x, inverse, basis, first_column, L, quadratic, lanes, scratch.columns.data(),
                       scratch, sums, source);
}

// The bins' sums in scratch.bins scanned: the counts are those of every observation of the fit.
template <int C>
void scan_lanes(const PredictorBins& bins, int L, const ScoredLane* lanes, const KnotRules& rules,
                BinnedScratch& scratch, KnotChoice* results, std::vector<double>* edge_criteria, int first_column) {
    int N = 0;
    for (const int count : bins.counts) N += count;
    scan_bins<C>(bins, scratch.bins.data(), first_column, L, lanes, rules, N, scratch.running, results, edge_criteria);
}

// The lanes' rows read from columns by global row: BinnedLane's b and linear, and W r.
struct ColumnRows {
    const BinnedLane* lanes = nullptr;
    int count = 0;
    const double* back_residual = nullptr;
    void operator()(int, int first, int, const double** u, const double** linear, const double*& wr) const {
        for (int c = 0; c < count; ++c) {
            u[c] = lanes[c].b + first;
            linear[c] = lanes[c].linear != nullptr ? lanes[c].linear + first : nullptr;
        }
        wr = back_residual + first;
    }
};

template <int C>
void search_column_lanes(const PredictorBins& bins, const double* x, const double* back_residual,
                         const PackedInverse& inverse, const BinnedBasis& basis, int L, const BinnedLane* lane_settings,
                         const KnotRules& rules, BinnedScratch& scratch, KnotChoice* results,
                         std::vector<double>* edge_criteria, int first_column) {
    ScoredLane lanes[C];
    for (int c = 0; c < C; ++c)
        lanes[c] = ScoredLane{lane_settings[c].linear != nullptr, lane_settings[c].along, lane_settings[c].F,
                            lane_settings[c].kept};
    ColumnRows source{lane_settings, C, back_residual};
    gather_lanes<C>(bins, x, inverse, basis, L, lanes, scratch, first_column, source);
    scan_lanes<C>(bins, L, lanes, rules, scratch, results, edge_criteria, first_column);
}

}  // namespace

std::size_t binned_scratch_numbers(int bin_count, int L) {
    return static_cast<std::size_t>(bin_count) * bin_stride(1, L, walk_lanes);
}

void binned_knot_search(const PredictorBins& bins, const double* x, const double* back_residual,
                        const PackedInverse& inverse, const BinnedBasis& basis, int L, int lanes,
                        const BinnedLane* lane_settings, const KnotRules& rules, BinnedScratch& scratch,
                        KnotChoice* results, std::vector<double>* edge_criteria, int first_column) {
    static_assert(walk_lanes == 4, "one instance per lane count below");
    first_column = std::max(1, std::min(first_column, L + 1));
    switch (lanes) {
    case 1: search_column_lanes<1>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    case 2: search_column_lanes<2>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    case 3: search_column_lanes<3>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    case 4: search_column_lanes<4>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    default: break;
    }
}

namespace {

// Rows of whole subjects the streamed passes take at a time (more when one subject has more),
// so that a block's dozen columns stay in the second-level cache.
constexpr int stream_block_rows = 4096;

inline std::size_t block_capacity(int max_obs) {
    return static_cast<std::size_t>(std::max(stream_block_rows, max_obs));
}

// out[j] = sum_m W_i[j][m] in[m] for the subject's n rows, m ascending from 0 (whiten_packed's
// sums): w holds W_i row by row. out must not be in.
inline void whiten_rows(const double* w, int n, const double* in, double* out) {
    for (int j = 0; j < n; ++j) {
        const double* row = w + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
        double sum = 0.0;
        for (int m = 0; m < n; ++m) sum += row[m] * in[m];
        out[j] = sum;
    }
}

// to = W from over the rows of subjects i0..i1 (indexed from 0), whiten_rows subject by subject;
// where every subject has one observation each W_i is one scale, the scales of consecutive
// subjects side by side, and each entry is the same sum 0 + W_i from_i.
void whiten_subjects(const PackedInverse& whitening, int i0, int i1, const double* from, double* to) {
    const double* values = whitening.values.data();
    if (whitening.values.size() + 1 == whitening.blocks.size()) {
        const double* scales = values + whitening.blocks[static_cast<std::size_t>(i0)].offset;
        const int rows = i1 - i0 + 1;
        for (int k = 0; k < rows; ++k) to[k] = 0.0 + scales[k] * from[k];
        return;
    }
    int at = 0;
    for (int i = i0; i <= i1; ++i) {
        const PackedInverseBlock& block = whitening.blocks[static_cast<std::size_t>(i)];
        whiten_rows(values + block.offset, block.n, from + at, to + at);
        at += block.n;
    }
}

// The last subject of the block that starts at subject i: whole subjects of at most
// stream_block_rows rows together (a subject of more rows alone); rows (out) = the block's rows.
int block_end(const PackedInverse& whitening, int i, int& rows) {
    const int nsubj = static_cast<int>(whitening.blocks.size()) - 1;
    int last = i;
    rows = whitening.blocks[static_cast<std::size_t>(i)].n;
    while (last < nsubj && rows + whitening.blocks[static_cast<std::size_t>(last) + 1].n <= stream_block_rows) {
        ++last;
        rows += whitening.blocks[static_cast<std::size_t>(last)].n;
    }
    return last;
}

// body(first_subject, last_subject, first_row, rows) for the subjects in row order, block by
// block (block_end).
template <typename Body>
void for_each_block(const PackedInverse& whitening, Body&& body) {
    const int nsubj = static_cast<int>(whitening.blocks.size()) - 1;
    int first_row = 1;
    for (int i = 1; i <= nsubj;) {
        int rows = 0;
        const int last = block_end(whitening, i, rows);
        body(i, last, first_row, rows);
        first_row += rows;
        i = last + 1;
    }
}

// What the passes over the rows read: the predictor x, the data's columns (for the parents), the
// current whitened residual r (by global row), the packed whitening and basis columns 1..L.
struct StreamInputs {
    const double* x;
    const OneBasedMatrix& columns;
    const double* r;
    const PackedInverse& whitening;
    const std::vector<OneBasedVector>& basis_columns;
    int L;
    std::size_t capacity;  // block_capacity of the largest subject
};

// Up to walk_lanes candidates (parent b, predictor x) of one predictor, formed anew in each pass
// over the rows that needs them: w = W (b x) from b; its coefficients a_l = q_l . w on the basis
// (the first known[c] kept from earlier passes); its fit sum_l a_l q_l, l ascending from 0 (or
// the kept fit over columns 1..fits_known[c], brought up to L by the orthogonal pass); e = w -
// fit, whose lengths give tau = |w|^2 and nu = |e|; and r . q for q = e / nu. Each sum adds its
// terms in row order, block after block, as sums over whole columns do. A lane may hold its b,
// W (b x) and fit as columns by global row (held[c]: b, then W (b x) at held_rows, the fit at 2
// held_rows), formed by the first pass that makes them and read by the later ones (the same
// numbers, without forming them again).
struct StreamedLanes {
    int count = 0;
    const BasisTerm* parents[walk_lanes] = {};
    double* coefficients[walk_lanes] = {};
    int known[walk_lanes] = {};
    double* kept_fit[walk_lanes] = {};
    int fits_known[walk_lanes] = {};
    double lengths2[walk_lanes] = {}, rests2[walk_lanes] = {};
    double tau[walk_lanes] = {}, nu[walk_lanes] = {};
    double along[walk_lanes] = {};  // r . q
    double* held[walk_lanes] = {};  // nullptr: formed anew by each pass
    std::size_t held_rows = 0;
};

// The block scratch of lane c: b x, W (b x) and the fit, block_capacity numbers each.
struct LaneBlock {
    double* t;
    double* w;
    double* fit;
};
LaneBlock lane_block(BinnedScratch& scratch, int c, std::size_t capacity) {
    double* at = scratch.block_rows.data() + 3 * static_cast<std::size_t>(c) * capacity;
    return LaneBlock{at, at + capacity, at + 2 * capacity};
}

// W (b x) of lane c over the rows of subjects i0..i1 (from global row first, `rows` of them),
// indexed from 0: formed in the block scratch (b x in block.t), or in the lane's held columns
// when `forming` and read from them otherwise.
const double* lane_whitened(const StreamedLanes& s, int c, const StreamInputs& in, int i0, int i1, int first, int rows,
                            const LaneBlock& block, bool forming) {
    if (s.held[c] != nullptr) {
        double* w = s.held[c] + s.held_rows + first;
        if (!forming) return w;
        const double* b = s.held[c] + first;
        evaluate_term_rows(*s.parents[c], in.columns, first, first + rows - 1, s.held[c]);
        for (int k = 0; k < rows; ++k) block.t[k] = b[k] * in.x[first + k];
        whiten_subjects(in.whitening, i0, i1, block.t, w);
        return w;
    }
    evaluate_term_rows(*s.parents[c], in.columns, first, first + rows - 1, block.t - first);
    for (int k = 0; k < rows; ++k) block.t[k] = block.t[k] * in.x[first + k];
    whiten_subjects(in.whitening, i0, i1, block.t, block.w);
    return block.w;
}

// Lane c's fit over the block's rows: its kept fit (brought up to L when `forming`), its held
// fit (formed when `forming`), or sum_l a_l q_l formed in fit. Returns where the block's fit
// starts.
const double* block_fit(const StreamedLanes& s, int c, const StreamInputs& in, int first, int rows, bool forming,
                        double* fit) {
    const double* a = s.coefficients[c];
    int from = 1;
    double* into = fit;
    if (s.kept_fit[c] != nullptr) {
        into = s.kept_fit[c] + first;
        if (!forming) return into;
        from = std::max(0, std::min(s.fits_known[c], in.L)) + 1;
    } else if (s.held[c] != nullptr) {
        into = s.held[c] + 2 * s.held_rows + first;
        if (!forming) return into;
    }
    if (from == 1)
        for (int k = 0; k < rows; ++k) into[k] = 0.0;
    // Four columns per sweep: (((fit + a_l q_l) + a_{l+1} q_{l+1}) + ...), the columns one by one.
    int l = from;
    for (; l + 3 <= in.L; l += 4) {
        const double* q0 = in.basis_columns[static_cast<std::size_t>(l)].data() + first;
        const double* q1 = in.basis_columns[static_cast<std::size_t>(l) + 1].data() + first;
        const double* q2 = in.basis_columns[static_cast<std::size_t>(l) + 2].data() + first;
        const double* q3 = in.basis_columns[static_cast<std::size_t>(l) + 3].data() + first;
        const double a0 = a[l], a1 = a[l + 1], a2 = a[l + 2], a3 = a[l + 3];
        for (int k = 0; k < rows; ++k) into[k] = (((into[k] + a0 * q0[k]) + a1 * q1[k]) + a2 * q2[k]) + a3 * q3[k];
    }
    for (; l <= in.L; ++l) {
        const double* q = in.basis_columns[static_cast<std::size_t>(l)].data() + first;
        const double al = a[l];
        for (int k = 0; k < rows; ++k) into[k] += al * q[k];
    }
    return into;
}

std::size_t ensure_block_rows(BinnedScratch& scratch, const StreamInputs& in) {
    if (scratch.block_rows.size() < 3 * walk_lanes * in.capacity) scratch.block_rows.resize(3 * walk_lanes * in.capacity);
    return in.capacity;
}

// The coefficients a_l, l = known[c] + 1..L, of every lane over the rows at hand.
void stream_coefficients(StreamedLanes& s, const StreamInputs& in, BinnedScratch& scratch) {
    const std::size_t capacity = ensure_block_rows(scratch, in);
    int first_new[walk_lanes] = {};
    for (int c = 0; c < s.count; ++c) {
        first_new[c] = std::max(0, std::min(s.known[c], in.L)) + 1;
        for (int l = first_new[c]; l <= in.L; ++l) s.coefficients[c][l] = 0.0;
    }
    for_each_block(in.whitening, [&](int i0, int i1, int first, int rows) {
        for (int c = 0; c < s.count; ++c) {
            if (first_new[c] > in.L && s.held[c] == nullptr) continue;
            const double* w = lane_whitened(s, c, in, i0, i1, first, rows, lane_block(scratch, c, capacity), true);
            // w is the block's rows from 0: w - first reads it by global row.
            add_projection_rows(w - first, first, first + rows - 1, first_new[c], in.L, in.basis_columns,
                                s.coefficients[c]);
        }
    });
}

// The squared lengths of w and e of every lane over the rows at hand (the kept fits brought up
// to L on the way).
void stream_orthogonal(StreamedLanes& s, const StreamInputs& in, BinnedScratch& scratch) {
    const std::size_t capacity = ensure_block_rows(scratch, in);
    for (int c = 0; c < s.count; ++c) s.lengths2[c] = s.rests2[c] = 0.0;
    for_each_block(in.whitening, [&](int i0, int i1, int first, int rows) {
        const double* whitened[walk_lanes];
        const double* fit[walk_lanes];
        for (int c = 0; c < s.count; ++c) {
            const LaneBlock block = lane_block(scratch, c, capacity);
            whitened[c] = lane_whitened(s, c, in, i0, i1, first, rows, block, false);
            fit[c] = block_fit(s, c, in, first, rows, true, block.fit);
        }
        // Two lanes per sweep: four sums in flight, each in row order.
        const auto rest_at = [](double w, double f, double& length2, double& rest2) {
            const double rest = w - f;
            length2 += w * w;
            rest2 += rest * rest;
        };
        int c = 0;
        for (; c + 1 < s.count; c += 2) {
            double length2 = s.lengths2[c], rest2 = s.rests2[c];
            double length2_next = s.lengths2[c + 1], rest2_next = s.rests2[c + 1];
            for (int k = 0; k < rows; ++k) {
                rest_at(whitened[c][k], fit[c][k], length2, rest2);
                rest_at(whitened[c + 1][k], fit[c + 1][k], length2_next, rest2_next);
            }
            s.lengths2[c] = length2;
            s.rests2[c] = rest2;
            s.lengths2[c + 1] = length2_next;
            s.rests2[c + 1] = rest2_next;
        }
        for (; c < s.count; ++c) {
            double length2 = s.lengths2[c], rest2 = s.rests2[c];
            for (int k = 0; k < rows; ++k) rest_at(whitened[c][k], fit[c][k], length2, rest2);
            s.lengths2[c] = length2;
            s.rests2[c] = rest2;
        }
    });
}

// tau and nu from the lengths (over every part).
void stream_normalise(StreamedLanes& s) {
    double* none[walk_lanes] = {};
    normalise_orthogonal_parts(s.count, none, 0, s.lengths2, s.rests2, s.tau, s.nu, false);
}

// r . q, q = e / nu, of every lane with nu > 0 over the rows at hand (0 for the others, whose
// linear gain is 0 whatever it is).
void stream_along(StreamedLanes& s, const StreamInputs& in, BinnedScratch& scratch) {
    const std::size_t capacity = ensure_block_rows(scratch, in);
    for (int c = 0; c < s.count; ++c) s.along[c] = 0.0;
    int active[walk_lanes] = {};
    int count = 0;
    for (int c = 0; c < s.count; ++c)
        if (s.nu[c] != 0.0) active[count++] = c;
    for_each_block(in.whitening, [&](int i0, int i1, int first, int rows) {
        const double* w[walk_lanes];
        const double* fit[walk_lanes];
        for (int k = 0; k < count; ++k) {
            const int c = active[k];
            const LaneBlock block = lane_block(scratch, c, capacity);
            w[k] = lane_whitened(s, c, in, i0, i1, first, rows, block, false);
            fit[k] = block_fit(s, c, in, first, rows, false, block.fit);
        }
        const double* r = in.r + first;
        // Two lanes per sweep, each sum in row order.
        int k = 0;
        for (; k + 1 < count; k += 2) {
            const int c = active[k], d = active[k + 1];
            const double length = s.nu[c], length_next = s.nu[d];
            double sum = s.along[c], sum_next = s.along[d];
            for (int g = 0; g < rows; ++g) {
                sum += r[g] * ((w[k][g] - fit[k][g]) / length);
                sum_next += r[g] * ((w[k + 1][g] - fit[k + 1][g]) / length_next);
            }
            s.along[c] = sum;
            s.along[d] = sum_next;
        }
        for (; k < count; ++k) {
            const int c = active[k];
            const double length = s.nu[c];
            double sum = s.along[c];
            for (int g = 0; g < rows; ++g) sum += r[g] * ((w[k][g] - fit[k][g]) / length);
            s.along[c] = sum;
        }
    });
}

// The lanes' rows for the gather, formed block by block of subjects (the blocks of
// for_each_block) and handed out subject by subject: b, W q_{L+1} with q_{L+1} = e / nu where
// the lane is linear, and W r. In block_rows, of block_capacity numbers each: lane c's b at c,
// its W q at walk_lanes + c, W r at 2 walk_lanes, and the work rows (b x, W (b x), the fit, q)
// after them; the gather does not use block_rows.
constexpr std::size_t gather_block_columns = 2 * walk_lanes + 5;

struct StreamedRows {
    const StreamedLanes& s;
    const StreamInputs& in;
    const ScoredLane* specs;
    BinnedScratch& scratch;
    std::size_t capacity = 0;
    int block_last = 0;       // the last subject of the block formed (0: none yet)
    int block_first_row = 0;  // its first global row
    const double* b_at[walk_lanes] = {};       // each lane's b at the block's first row
    const double* linear_at[walk_lanes] = {};  // and its W q_{L+1}
    const double* wr_at = nullptr;             // W r at the block's first row

    StreamedRows(const StreamedLanes& lanes, const StreamInputs& inputs, const ScoredLane* lane_specs,
                 BinnedScratch& work)
        : s(lanes), in(inputs), specs(lane_specs), scratch(work), capacity(inputs.capacity) {
        if (scratch.block_rows.size() < gather_block_columns * capacity)
            scratch.block_rows.resize(gather_block_columns * capacity);
    }

    double* column(std::size_t k) { return scratch.block_rows.data() + k * capacity; }

    __attribute__((noinline)) void form_block(int i0) {
        int rows = 0;
        const int i1 = block_end(in.whitening, i0, rows);
        const int first = block_first_row;
        const auto whiten_block = [&](const double* from, double* to) { whiten_subjects(in.whitening, i0, i1, from, to); };
        whiten_block(in.r + first, column(2 * walk_lanes));
        wr_at = column(2 * walk_lanes);
        double* t = column(2 * walk_lanes + 1);
        double* fit_rows = column(2 * walk_lanes + 3);
        double* q = column(2 * walk_lanes + 4);
        for (int c = 0; c < s.count; ++c) {
            if (s.held[c] != nullptr) {
                b_at[c] = s.held[c] + first;
            } else {
                double* b = column(static_cast<std::size_t>(c));
                evaluate_term_rows(*s.parents[c], in.columns, first, first + rows - 1, b - first);
                b_at[c] = b;
            }
            linear_at[c] = column(walk_lanes + static_cast<std::size_t>(c));
            if (!specs[c].linear) continue;
            const double* w = nullptr;
            if (s.held[c] != nullptr) {
                w = s.held[c] + s.held_rows + first;
            } else {
                double* formed = column(2 * walk_lanes + 2);
                for (int k = 0; k < rows; ++k) t[k] = b_at[c][k] * in.x[first + k];
                whiten_block(t, formed);
                w = formed;
            }
            const double* fit = block_fit(s, c, in, first, rows, false, fit_rows);
            const double length = s.nu[c];
            for (int k = 0; k < rows; ++k) q[k] = (w[k] - fit[k]) / length;
            whiten_block(q, column(walk_lanes + static_cast<std::size_t>(c)));
        }
        block_last = i1;
    }

    ORVEN_ALWAYS_INLINE void operator()(int i, int first, int, const double** u, const double** linear,
                                        const double*& wr) {
        if (i > block_last) {
            block_first_row = first;
            form_block(i);
        }
        const std::size_t from = static_cast<std::size_t>(first - block_first_row);
        for (int c = 0; c < s.count; ++c) {
            u[c] = b_at[c] + from;
            linear[c] = linear_at[c] + from;
        }
        wr = wr_at + from;
    }
};

// Up to walk_lanes eligible parents of one predictor whose searches start at the same basis
// column (the columns before are in every lane's kept numbers).
struct BinnedGroup {
    int predictor = 0;
    int count = 0;
    int parents[walk_lanes] = {};
    int first_column = 1;
};

// One group's scoring, step by step. Each step that ends in a sum over the observations
// (coefficients, lengths, r . q, the bins) leaves it over the rows at hand; a fit of several
// parts adds the parts' sums between the steps, an ordinary fit goes straight on.
struct GroupScore {
    const BinnedGroup* group = nullptr;
    BinnedWorker* worker = nullptr;
    StreamedLanes lanes;
    std::size_t candidate[walk_lanes] = {};
    ScoredLane specs[walk_lanes];
    double linear_gain[walk_lanes] = {};
    KnotChoice splines[walk_lanes];
};

StreamInputs stream_inputs(const GroupScore& at, int L, const ForwardState& state) {
    return StreamInputs{state.data.columns[at.group->predictor], state.data.columns, state.response.global_data(),
                        state.work.packed_whitening, state.terms.basis_columns, L, state.work.binned_block_capacity};
}

// The lanes set up from the candidates' records, and the coefficients not known yet.
void start_group(GroupScore& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const BinnedGroup& group = *at.group;
    const int p = state.data.predictor_count;
    const std::size_t coefficient_room = static_cast<std::size_t>(work.term_capacity) + 2;
    StreamedLanes& s = at.lanes;
    s = StreamedLanes{};
    s.count = group.count;
    for (int c = 0; c < group.count; ++c) {
        at.candidate[c] = static_cast<std::size_t>(group.parents[c] - 1) * static_cast<std::size_t>(p) +
                          static_cast<std::size_t>(group.predictor - 1);
        const BasisTerm& parent = state.terms.term_descriptors[static_cast<std::size_t>(group.parents[c])];
        s.parents[c] = &parent;
        s.coefficients[c] = work.coefficient_cache.data() + at.candidate[c] * coefficient_room;
        s.known[c] = work.coefficients_known[at.candidate[c]];
        s.kept_fit[c] = work.kept_fits[at.candidate[c]];
        s.fits_known[c] = work.walk_levels[at.candidate[c]];
        at.specs[c] = ScoredLane{};
        at.specs[c].F = static_cast<double>((parent.empty() ? 0 : factor_count(parent)) + 1);
        std::vector<double>& kept = work.binned_kept[at.candidate[c]];
        if (!kept.empty()) at.specs[c].kept = kept.data();
        if (!at.worker->held.empty()) {
            s.held_rows = static_cast<std::size_t>(state.response.total()) + 1;
            s.held[c] = at.worker->held.data() + 3 * static_cast<std::size_t>(c) * s.held_rows;
        }
    }
    stream_coefficients(s, stream_inputs(at, L, state), at.worker->search);
}

// The lengths of w and e over the rows at hand.
void orthogonal_step(GroupScore& at, int L, const ForwardState& state) {
    stream_orthogonal(at.lanes, stream_inputs(at, L, state), at.worker->search);
}

// tau and nu from the lengths, and r . q over the rows at hand.
void along_step(GroupScore& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    stream_normalise(at.lanes);
    for (int c = 0; c < at.lanes.count; ++c) {
        work.coefficients_known[at.candidate[c]] = L;
        if (at.lanes.kept_fit[c] != nullptr) work.walk_levels[at.candidate[c]] = L;
    }
    stream_along(at.lanes, stream_inputs(at, L, state), at.worker->search);
}

// The linear gains from r . q, and the bins' sums over the rows at hand.
void gather_step(GroupScore& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const BinnedGroup& group = *at.group;
    const int C = group.count;
    const double rss = state.current_rss;
    for (int c = 0; c < C; ++c) {
        const double fit = at.lanes.along[c];
        const double H = accepted_linear_gain(at.lanes.nu[c] != 0.0 ? fit * fit : 0.0, at.lanes.nu[c],
                                              at.lanes.tau[c], at.specs[c].F, rss, state.constants);
        at.linear_gain[c] = H;
        if (H > 0.0) {
            // z = W (r - (r . q) q) = W r - (r . q) W q.
            at.specs[c].linear = true;
            at.specs[c].along = fit;
        }
    }
    const StreamInputs in = stream_inputs(at, L, state);
    const BinnedBasis basis{state.terms.basis_columns, work.packed_whitening};
    const PredictorBins& bins = work.knot_bins[static_cast<std::size_t>(group.predictor)];
    const int first = std::max(1, std::min(group.first_column, L + 1));
    BinnedScratch& scratch = at.worker->search;
    StreamedRows source(at.lanes, in, at.specs, scratch);
    switch (C) {
    case 1: gather_lanes<1>(bins, in.x, work.packed_inverse, basis, L, at.specs, scratch, first, source); break;
    case 2: gather_lanes<2>(bins, in.x, work.packed_inverse, basis, L, at.specs, scratch, first, source); break;
    case 3: gather_lanes<3>(bins, in.x, work.packed_inverse, basis, L, at.specs, scratch, first, source); break;
    default: gather_lanes<4>(bins, in.x, work.packed_inverse, basis, L, at.specs, scratch, first, source); break;
    }
}

// The numbers of the group's bins' sums.
std::size_t group_sums_count(const GroupScore& at, int L, const ForwardState& state) {
    const PredictorBins& bins = state.work.knot_bins[static_cast<std::size_t>(at.group->predictor)];
    const int first = std::max(1, std::min(at.group->first_column, L + 1));
    switch (at.group->count) {
    case 1: return lane_sums_count<1>(bins, first, L);
    case 2: return lane_sums_count<2>(bins, first, L);
    case 3: return lane_sums_count<3>(bins, first, L);
    default: return lane_sums_count<4>(bins, first, L);
    }
}

// The bins' sums over every observation scanned, and the group's scores.
void scan_step(GroupScore& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const BinnedGroup& group = *at.group;
    const int C = group.count;
    const PredictorBins& bins = work.knot_bins[static_cast<std::size_t>(group.predictor)];
    const KnotRules rules = knot_rules(state.constants);
    const int first = std::max(1, std::min(group.first_column, L + 1));
    BinnedScratch& scratch = at.worker->search;
    switch (C) {
    case 1: scan_lanes<1>(bins, L, at.specs, rules, scratch, at.splines, nullptr, first); break;
    case 2: scan_lanes<2>(bins, L, at.specs, rules, scratch, at.splines, nullptr, first); break;
    case 3: scan_lanes<3>(bins, L, at.specs, rules, scratch, at.splines, nullptr, first); break;
    default: scan_lanes<4>(bins, L, at.specs, rules, scratch, at.splines, nullptr, first); break;
    }
    const double rss = state.current_rss;
    for (int c = 0; c < C; ++c) {
        if (at.specs[c].kept != nullptr) work.binned_levels[at.candidate[c]] = L;
        const double H = at.linear_gain[c];
        const double total = H + at.splines[c].gain;
        work.scores[at.candidate[c]] =
            CandidateScore{true, total, at.splines[c].knot, step_code_for(H, total, rss, state.constants)};
    }
}

// One group scored with one worker's scratch in an ordinary fit: the steps one after another.
void score_binned_group(const BinnedGroup& group, int L, const ForwardState& state, BinnedWorker& worker) {
    GroupScore at;
    at.group = &group;
    at.worker = &worker;
    start_group(at, L, state);
    orthogonal_step(at, L, state);
    along_step(at, L, state);
    gather_step(at, L, state);
    scan_step(at, L, state);
}

// The group's scores and what its lanes keep for the next pass, from the part that scored it to
// every part.
void share_scan(GroupScore& at, int L, const ForwardState& state, int scorer, Collective& parts) {
    ForwardWorkspace& work = state.work;
    const int C = at.group->count;
    std::size_t bytes = 0;
    for (int c = 0; c < C; ++c)
        bytes += sizeof(CandidateScore) + work.binned_kept[at.candidate[c]].size() * sizeof(double);
    std::vector<char> told(bytes);
    const auto each_lane = [&](bool out) {
        char* at_byte = told.data();
        for (int c = 0; c < C; ++c) {
            CandidateScore& score = work.scores[at.candidate[c]];
            std::vector<double>& kept = work.binned_kept[at.candidate[c]];
            const std::size_t kept_bytes = kept.size() * sizeof(double);
            if (out) {
                std::memcpy(at_byte, &score, sizeof score);
                if (kept_bytes > 0) std::memcpy(at_byte + sizeof score, kept.data(), kept_bytes);
            } else {
                std::memcpy(&score, at_byte, sizeof score);
                if (kept_bytes > 0) std::memcpy(kept.data(), at_byte + sizeof score, kept_bytes);
            }
            at_byte += sizeof score + kept_bytes;
        }
    };
    if (parts.part_index() == scorer) each_lane(true);
    parts.broadcast(told.data(), told.size(), scorer);
    if (parts.part_index() != scorer) each_lane(false);
    for (int c = 0; c < C; ++c)
        if (!work.binned_kept[at.candidate[c]].empty()) work.binned_levels[at.candidate[c]] = L;
}

// Every group scored in batches of one group per worker scratch; the parts' sums of a batch are
// added in one exchange per step (the coefficients, the lengths, r . q), then the bins group by
// group, each group's on the part that scans them (group k of the pass on part k mod the part
// count), which then tells every part the group's scores and kept numbers. Every part has the
// same groups, batches and exchanges.
void score_groups_in_parts(const std::vector<BinnedGroup>& groups, int L, const ForwardState& state,
                           Collective& parts) {
    ForwardWorkspace& work = state.work;
    const int count = static_cast<int>(groups.size());
    const int batch = std::max(1, static_cast<int>(work.binned_workers.size()));
    std::vector<GroupScore> at(static_cast<std::size_t>(batch));
    std::vector<double> sums;
    // Per-lane numbers of a batch (lane c of group k at k walk_lanes + c, a second field after the
    // first's) added over the parts in one exchange.
    const auto add_lane_numbers = [&](int size, auto&& field, auto&& second) {
        constexpr bool two = !std::is_same_v<std::decay_t<decltype(second)>, std::nullptr_t>;
        const std::size_t fields = two ? 2 : 1;
        sums.assign(static_cast<std::size_t>(size) * fields * walk_lanes, 0.0);
        const auto each_number = [&](auto&& move) {
            for (int k = 0; k < size; ++k)
                for (int c = 0; c < walk_lanes; ++c) {
                    StreamedLanes& lanes = at[static_cast<std::size_t>(k)].lanes;
                    const std::size_t slot = static_cast<std::size_t>(k) * fields * walk_lanes + static_cast<std::size_t>(c);
                    move(field(lanes)[c], sums[slot]);
                    if constexpr (two) move(second(lanes)[c], sums[slot + walk_lanes]);
                }
        };
        each_number([](double& value, double& sum) { sum = value; });
        parts.sum(sums.data(), sums.size());
        each_number([](double& value, double& sum) { value = sum; });
    };
    for (int start = 0; start < count; start += batch) {
        const int size = std::min(batch, count - start);
        const auto each = [&](const auto& step) {
            run_tasks(size, size, [&](int k) { step(at[static_cast<std::size_t>(k)], L, state); });
        };
        for (int k = 0; k < size; ++k) {
            at[static_cast<std::size_t>(k)] = GroupScore{};
            at[static_cast<std::size_t>(k)].group = &groups[static_cast<std::size_t>(start + k)];
            at[static_cast<std::size_t>(k)].worker = &work.binned_workers[static_cast<std::size_t>(k)];
        }
        each(start_group);
        sums.clear();
        for (int k = 0; k < size; ++k) {
            const StreamedLanes& one = at[static_cast<std::size_t>(k)].lanes;
            for (int c = 0; c < one.count; ++c)
                for (int l = std::max(0, std::min(one.known[c], L)) + 1; l <= L; ++l) sums.push_back(one.coefficients[c][l]);
        }
        parts.sum(sums.data(), sums.size());
        std::size_t next = 0;
        for (int k = 0; k < size; ++k) {
            StreamedLanes& one = at[static_cast<std::size_t>(k)].lanes;
            for (int c = 0; c < one.count; ++c)
                for (int l = std::max(0, std::min(one.known[c], L)) + 1; l <= L; ++l) one.coefficients[c][l] = sums[next++];
        }
        each(orthogonal_step);
        add_lane_numbers(size, [](StreamedLanes& s) { return s.lengths2; }, [](StreamedLanes& s) { return s.rests2; });
        each(along_step);
        add_lane_numbers(size, [](StreamedLanes& s) { return s.along; }, nullptr);
        each(gather_step);
        const int K = parts.part_count();
        const auto scorer = [&](int k) { return (start + k) % K; };
        for (int k = 0; k < size; ++k)
            parts.sum_to(at[static_cast<std::size_t>(k)].worker->search.bins.data(),
                         group_sums_count(at[static_cast<std::size_t>(k)], L, state), scorer(k));
        run_tasks(size, size, [&](int k) {
            if (scorer(k) == parts.part_index()) scan_step(at[static_cast<std::size_t>(k)], L, state);
        });
        for (int k = 0; k < size; ++k) share_scan(at[static_cast<std::size_t>(k)], L, state, scorer(k), parts);
    }
}

}  // namespace

std::size_t binned_block_row_numbers(int max_obs) {
    return std::max<std::size_t>(3 * walk_lanes, gather_block_columns) * block_capacity(std::max(1, max_obs));
}

void score_binned_candidates(int L, ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const int p = state.data.predictor_count;
    const int N = state.response.total();
    const std::vector<BasisTerm>& records = state.terms.term_descriptors;
    // The candidates of each predictor in groups of walk_lanes that start at the same column:
    // first those searched over every column (new parents, or no room to keep), then those
    // that go on from their kept numbers. A candidate new to the search keeps its numbers
    // while they fit in binned_kept_limit (made here, before the workers start).
    std::vector<BinnedGroup> groups;
    for (int v = 1; v <= p; ++v) {
        const std::size_t kept_size =
            binned_kept_per_cut * static_cast<std::size_t>(work.knot_bins[static_cast<std::size_t>(v)].cut_count());
        std::vector<BinnedGroup> open;
        for (int m = 1; m <= L; ++m) {
            if (!is_eligible(v, records[static_cast<std::size_t>(m)], state.max_interactions)) continue;
            const std::size_t index =
                static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(p) + static_cast<std::size_t>(v - 1);
            std::vector<double>& kept = work.binned_kept[index];
            if (kept.empty() && work.binned_kept_numbers + kept_size <= binned_kept_limit) {
                kept.assign(kept_size, 0.0);
                work.binned_kept_numbers += kept_size;
            }
            // And its fit to the basis, within the search's memory (FitOptions::search_memory_bytes).
            const std::size_t fit_numbers = static_cast<std::size_t>(N) + 1;
            if (work.kept_fits[index] == nullptr && work.walk_memory_used + 8.0 * static_cast<double>(fit_numbers) <= work.walk_memory_limit &&
                work.kept_block_used + fit_numbers <= work.kept_block.size()) {
                work.walk_memory_used += 8.0 * static_cast<double>(fit_numbers);
                work.kept_fits[index] = work.kept_block.data() + work.kept_block_used;
                work.kept_block_used += fit_numbers;
            }
            const int first_column = kept.empty() ? 1 : work.binned_levels[index] + 1;
            BinnedGroup* group = nullptr;
            for (BinnedGroup& candidate : open)
                if (candidate.first_column == first_column && candidate.count < walk_lanes) group = &candidate;
            if (group == nullptr) {
                open.emplace_back();
                group = &open.back();
                group->predictor = v;
                group->first_column = first_column;
            }
            group->parents[group->count++] = m;
        }
        std::stable_sort(open.begin(), open.end(),
                         [](const BinnedGroup& a, const BinnedGroup& b) { return a.first_column < b.first_column; });
        groups.insert(groups.end(), open.begin(), open.end());
    }
    const int workers = std::max(1, std::min(static_cast<int>(work.binned_workers.size()), static_cast<int>(groups.size())));
    int most = 1;
    for (std::size_t i = 1; i < work.packed_whitening.blocks.size(); ++i) most = std::max(most, work.packed_whitening.blocks[i].n);
    work.binned_block_capacity = block_capacity(most);
    if (state.parts != nullptr) {
        score_groups_in_parts(groups, L, state, *state.parts);
        return;
    }
    std::atomic<int> next{0};
    const int count = static_cast<int>(groups.size());
    run_workers(workers, [&](int worker) {
        BinnedWorker& scratch = work.binned_workers[static_cast<std::size_t>(worker)];
        for (int k; (k = next.fetch_add(1)) < count;)
            score_binned_group(groups[static_cast<std::size_t>(k)], L, state, scratch);
    });
}
