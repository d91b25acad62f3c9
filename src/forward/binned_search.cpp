#include "forward/binned_search.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>

#include "forward/basis.h"
#include "forward/forward_step.h"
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

// The bins' sums of C lanes in one pass over the subjects in row order, of basis columns
// first..L and, with `quadratic`, of the quadratic forms. The sum over a subject's pairs
// sum_{j, m} u_j Sinv[j][m] w_m over the observations above a cut counts the pair (j, m) once
// both are above it, that is from the cut just below the lower of the two: its term goes to
// the bin of min(bin_j, bin_m).
template <int C, typename Code>
void gather_bins(const Code* codes, const double* x, const double* back_residual, const PackedInverse& inverse,
                 const BinnedBasis& basis, int first_column, int L, bool quadratic, const BinnedLane* lanes,
                 const double* const* q, std::vector<double>& subject_rows, double* bins) {
    const std::size_t stride = bin_stride(first_column, L, C);
    const std::size_t extra = 2 * gathered_columns(first_column, L) * C;
    const std::size_t linear_at = extra - 2 * C;
    const int nsubj = static_cast<int>(inverse.blocks.size()) - 1;
    const double* sinv = inverse.values.data();
    const double* b[C];
    const double* linear[C];
    double along[C];
    for (int c = 0; c < C; ++c) {
        b[c] = lanes[c].b;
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
        if (subject_rows.size() < need) subject_rows.resize(need);
        double* rows = subject_rows.data();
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
        for (int j = 0; j < n; ++j) {
            const int g = first + j;
            double* sums = bins + static_cast<std::size_t>(codes[g - 1]) * stride;
            double u[C], w[C], z[C], q[C];
            for (int c = 0; c < C; ++c) {
                u[c] = b[c][g];
                w[c] = u[c] * x[g];
                q[c] = linear[c] != nullptr ? linear[c][g] : 0.0;
                z[c] = back_residual[g] - along[c] * q[c];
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
                sums[linear_at + c] += q[c] * w[c];
                sums[linear_at + C + c] += q[c] * u[c];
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
                const double u = b[c][first], w = u * xg;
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
                    uj[c] = b[c][gj];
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
                        const double um = b[c][gm], wm = um * x[gm];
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
void scan_bins(const PredictorBins& bins, const double* sums, int first_column, int L, const BinnedLane* lanes,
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
            if (lanes[c].linear != nullptr) {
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

// The bins' sums of the lanes over the observations at hand, into scratch.bins.
template <int C>
void gather_lanes(const PredictorBins& bins, const double* x, const double* back_residual,
                  const PackedInverse& inverse, const BinnedBasis& basis, int L, const BinnedLane* lanes,
                  BinnedScratch& scratch, int first_column) {
    const std::size_t numbers = lane_sums_count<C>(bins, first_column, L);
    if (scratch.bins.size() < numbers) scratch.bins.resize(numbers);
    std::fill(scratch.bins.begin(), scratch.bins.begin() + static_cast<std::ptrdiff_t>(numbers), 0.0);
    const bool quadratic = first_column == 1;
    scratch.columns.resize(static_cast<std::size_t>(L - first_column + 1));
    for (int l = first_column; l <= L; ++l)
        scratch.columns[static_cast<std::size_t>(l - first_column)] = basis.columns[static_cast<std::size_t>(l)].data();
    if (!bins.narrow.empty())
        gather_bins<C>(bins.narrow.data(), x, back_residual, inverse, basis, first_column, L, quadratic, lanes,
                       scratch.columns.data(), scratch.subject_rows, scratch.bins.data());
    else
        gather_bins<C>(bins.wide.data(), x, back_residual, inverse, basis, first_column, L, quadratic, lanes,
                       scratch.columns.data(), scratch.subject_rows, scratch.bins.data());
}

// The bins' sums in scratch.bins scanned: the counts are those of every observation of the fit.
template <int C>
void scan_lanes(const PredictorBins& bins, int L, const BinnedLane* lanes, const KnotRules& rules,
                BinnedScratch& scratch, KnotChoice* results, std::vector<double>* edge_criteria, int first_column) {
    int N = 0;
    for (const int count : bins.counts) N += count;
    scan_bins<C>(bins, scratch.bins.data(), first_column, L, lanes, rules, N, scratch.running, results, edge_criteria);
}

template <int C>
void search_lanes(const PredictorBins& bins, const double* x, const double* back_residual,
                  const PackedInverse& inverse, const BinnedBasis& basis, int L, const BinnedLane* lanes,
                  const KnotRules& rules, BinnedScratch& scratch, KnotChoice* results,
                  std::vector<double>* edge_criteria, int first_column) {
    gather_lanes<C>(bins, x, back_residual, inverse, basis, L, lanes, scratch, first_column);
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
    case 1: search_lanes<1>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    case 2: search_lanes<2>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    case 3: search_lanes<3>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    case 4: search_lanes<4>(bins, x, back_residual, inverse, basis, L, lane_settings, rules, scratch, results, edge_criteria, first_column); break;
    default: break;
    }
}

namespace {

// Up to walk_lanes eligible parents of one predictor whose searches start at the same basis
// column (the columns before are in every lane's kept numbers).
struct BinnedGroup {
    int predictor = 0;
    int count = 0;
    int parents[walk_lanes] = {};
    int first_column = 1;
};

// Scores one group with one worker's scratch: each parent's column b x whitened and made
// orthogonal to the basis (the coefficients kept from earlier passes reused), its linear gain
// decided, and the knots of all of them searched in one pass over the observations.
void score_binned_group(const BinnedGroup& group, int L, const ForwardState& state, BinnedWorker& worker) {
    ForwardWorkspace& work = state.work;
    const int v = group.predictor;
    const int p = state.data.predictor_count;
    const int C = group.count;
    const int N = state.response.total();
    const double rss = state.current_rss;
    const std::size_t rows = static_cast<std::size_t>(N) + 1;
    const std::size_t coefficient_room = static_cast<std::size_t>(work.term_capacity) + 2;
    const double* x = state.data.columns[v];
    const double* r = state.response.global_data();
    double* parent_values[walk_lanes] = {};
    double* whitened[walk_lanes] = {};
    double* targets[walk_lanes] = {};
    double* coefficients[walk_lanes] = {};
    int known[walk_lanes] = {};
    std::size_t candidate[walk_lanes] = {};
    BinnedLane lanes[walk_lanes];
    for (int c = 0; c < C; ++c) {
        parent_values[c] = worker.columns.data() + static_cast<std::size_t>(3 * c) * rows;
        whitened[c] = parent_values[c] + rows;
        targets[c] = whitened[c] + rows;
        candidate[c] = static_cast<std::size_t>(group.parents[c] - 1) * static_cast<std::size_t>(p) +
                       static_cast<std::size_t>(v - 1);
        coefficients[c] = work.coefficient_cache.data() + candidate[c] * coefficient_room;
        known[c] = work.coefficients_known[candidate[c]];
        const BasisTerm& parent = state.terms.term_descriptors[static_cast<std::size_t>(group.parents[c])];
        lanes[c].F = static_cast<double>((parent.empty() ? 0 : factor_count(parent)) + 1);
        lanes[c].b = parent_values[c];
        evaluate_term(parent, state.data.columns, N, parent_values[c]);
        std::vector<double>& kept = work.binned_kept[candidate[c]];
        if (!kept.empty()) lanes[c].kept = kept.data();
        // b x in the target until whitened.
        for (int g = 1; g <= N; ++g) targets[c][g] = parent_values[c][g] * x[g];
        whiten_packed(targets[c], work.packed_whitening, whitened[c]);
    }
    // A candidate's fit sum_l a_l q_l, where kept, goes on from the columns of its last pass.
    double* kept_fit[walk_lanes] = {};
    int fits_known[walk_lanes] = {};
    for (int c = 0; c < C; ++c) {
        kept_fit[c] = work.kept_fits[candidate[c]];
        fits_known[c] = work.walk_levels[candidate[c]];
    }
    double tau[walk_lanes] = {}, nu[walk_lanes] = {};
    orthogonalise_whitened(C, whitened, N, L, state.terms.basis_columns, targets, coefficients, known, tau, nu,
                           kept_fit, fits_known);
    double linear_gain[walk_lanes] = {};
    for (int c = 0; c < C; ++c) {
        work.coefficients_known[candidate[c]] = L;
        if (kept_fit[c] != nullptr) work.walk_levels[candidate[c]] = L;
        double fit = 0.0;
        for (int g = 1; g <= N; ++g) fit += r[g] * targets[c][g];
        const double H = accepted_linear_gain(nu[c] != 0.0 ? fit * fit : 0.0, nu[c], tau[c], lanes[c].F, rss,
                                              state.constants);
        linear_gain[c] = H;
        if (H > 0.0) {
            // z = W (r - (r . q) q) = W r - (r . q) W q; W q into the whitened column, now free.
            whiten_packed(targets[c], work.packed_whitening, whitened[c]);
            lanes[c].linear = whitened[c];
            lanes[c].along = fit;
        }
    }
    KnotChoice splines[walk_lanes];
    const BinnedBasis basis{state.terms.basis_columns, work.packed_whitening};
    binned_knot_search(work.knot_bins[static_cast<std::size_t>(v)], x, work.back_residual.data(), work.packed_inverse,
                       basis, L, C, lanes, knot_rules(state.constants), worker.search, splines, nullptr, group.first_column);
    for (int c = 0; c < C; ++c) {
        if (lanes[c].kept != nullptr) work.binned_levels[candidate[c]] = L;
        const double H = linear_gain[c];
        const double total = H + splines[c].gain;
        work.scores[candidate[c]] =
            CandidateScore{true, total, splines[c].knot, step_code_for(H, total, rss, state.constants)};
    }
}


// The scoring of one group in a fit of several parts: the steps of score_binned_group with the
// same numbers, cut where a sum over the observations is complete on every part only once the
// parts' sums are added. Each step runs for a batch of groups side by side, the parts' sums of
// the batch are added together, and the next step goes on from them.
struct GroupInParts {
    const BinnedGroup* group = nullptr;
    BinnedWorker* worker = nullptr;
    double* parent_values[walk_lanes] = {};
    double* whitened[walk_lanes] = {};
    double* targets[walk_lanes] = {};
    double* coefficients[walk_lanes] = {};
    int known[walk_lanes] = {};
    std::size_t candidate[walk_lanes] = {};
    BinnedLane lanes[walk_lanes];
    double* kept_fit[walk_lanes] = {};
    int fits_known[walk_lanes] = {};
    double lengths2[walk_lanes] = {}, rests2[walk_lanes] = {};
    double tau[walk_lanes] = {}, nu[walk_lanes] = {};
    double fit[walk_lanes] = {};
    double linear_gain[walk_lanes] = {};
    KnotChoice splines[walk_lanes];
};

// b, b x and W (b x) of every lane, and the part's sums of the coefficients a_l not known yet.
void prepare_in_parts(GroupInParts& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const BinnedGroup& group = *at.group;
    const int v = group.predictor;
    const int p = state.data.predictor_count;
    const int N = state.response.total();
    const std::size_t rows = static_cast<std::size_t>(N) + 1;
    const std::size_t coefficient_room = static_cast<std::size_t>(work.term_capacity) + 2;
    const double* x = state.data.columns[v];
    for (int c = 0; c < group.count; ++c) {
        at.parent_values[c] = at.worker->columns.data() + static_cast<std::size_t>(3 * c) * rows;
        at.whitened[c] = at.parent_values[c] + rows;
        at.targets[c] = at.whitened[c] + rows;
        at.candidate[c] = static_cast<std::size_t>(group.parents[c] - 1) * static_cast<std::size_t>(p) +
                          static_cast<std::size_t>(v - 1);
        at.coefficients[c] = work.coefficient_cache.data() + at.candidate[c] * coefficient_room;
        at.known[c] = work.coefficients_known[at.candidate[c]];
        const BasisTerm& parent = state.terms.term_descriptors[static_cast<std::size_t>(group.parents[c])];
        at.lanes[c] = BinnedLane{};
        at.lanes[c].F = static_cast<double>((parent.empty() ? 0 : factor_count(parent)) + 1);
        at.lanes[c].b = at.parent_values[c];
        evaluate_term(parent, state.data.columns, N, at.parent_values[c]);
        std::vector<double>& kept = work.binned_kept[at.candidate[c]];
        if (!kept.empty()) at.lanes[c].kept = kept.data();
        for (int g = 1; g <= N; ++g) at.targets[c][g] = at.parent_values[c][g] * x[g];
        whiten_packed(at.targets[c], work.packed_whitening, at.whitened[c]);
        at.kept_fit[c] = work.kept_fits[at.candidate[c]];
        at.fits_known[c] = work.walk_levels[at.candidate[c]];
    }
    projection_parts(group.count, at.whitened, N, L, state.terms.basis_columns, at.coefficients, at.known);
}

// The first coefficient of lane c not known before this pass.
int first_new_coefficient(const GroupInParts& at, int c, int L) { return std::max(0, std::min(at.known[c], L)) + 1; }

// The part's e = W (b x) - fit and the squared lengths of W (b x) and e.
void orthogonal_in_parts(GroupInParts& at, int L, const ForwardState& state) {
    const int N = state.response.total();
    orthogonal_parts(at.group->count, at.whitened, N, L, state.terms.basis_columns, at.targets, at.coefficients,
                     at.kept_fit, at.fits_known, at.lengths2, at.rests2);
}

// q = e / nu from the lengths over every part, and the part's r . q.
void normalise_in_parts(GroupInParts& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const int C = at.group->count;
    const int N = state.response.total();
    const double* r = state.response.global_data();
    normalise_orthogonal_parts(C, at.targets, N, at.lengths2, at.rests2, at.tau, at.nu, true);
    for (int c = 0; c < C; ++c) {
        work.coefficients_known[at.candidate[c]] = L;
        if (at.kept_fit[c] != nullptr) work.walk_levels[at.candidate[c]] = L;
        double fit = 0.0;
        for (int g = 1; g <= N; ++g) fit += r[g] * at.targets[c][g];
        at.fit[c] = fit;
    }
}

// The linear gains from r . q over every part, and the part's sums of the bins.
void gather_in_parts(GroupInParts& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const BinnedGroup& group = *at.group;
    const int C = group.count;
    const double rss = state.current_rss;
    for (int c = 0; c < C; ++c) {
        const double fit = at.fit[c];
        const double H = accepted_linear_gain(at.nu[c] != 0.0 ? fit * fit : 0.0, at.nu[c], at.tau[c], at.lanes[c].F,
                                              rss, state.constants);
        at.linear_gain[c] = H;
        if (H > 0.0) {
            whiten_packed(at.targets[c], work.packed_whitening, at.whitened[c]);
            at.lanes[c].linear = at.whitened[c];
            at.lanes[c].along = fit;
        }
    }
    const int v = group.predictor;
    const BinnedBasis basis{state.terms.basis_columns, work.packed_whitening};
    const PredictorBins& bins = work.knot_bins[static_cast<std::size_t>(v)];
    const double* x = state.data.columns[v];
    const int first = std::max(1, std::min(group.first_column, L + 1));
    switch (C) {
    case 1: gather_lanes<1>(bins, x, work.back_residual.data(), work.packed_inverse, basis, L, at.lanes, at.worker->search, first); break;
    case 2: gather_lanes<2>(bins, x, work.back_residual.data(), work.packed_inverse, basis, L, at.lanes, at.worker->search, first); break;
    case 3: gather_lanes<3>(bins, x, work.back_residual.data(), work.packed_inverse, basis, L, at.lanes, at.worker->search, first); break;
    default: gather_lanes<4>(bins, x, work.back_residual.data(), work.packed_inverse, basis, L, at.lanes, at.worker->search, first); break;
    }
}

// The numbers of the group's bins' sums.
std::size_t sums_in_parts(const GroupInParts& at, int L, const ForwardState& state) {
    const PredictorBins& bins = state.work.knot_bins[static_cast<std::size_t>(at.group->predictor)];
    const int first = std::max(1, std::min(at.group->first_column, L + 1));
    switch (at.group->count) {
    case 1: return lane_sums_count<1>(bins, first, L);
    case 2: return lane_sums_count<2>(bins, first, L);
    case 3: return lane_sums_count<3>(bins, first, L);
    default: return lane_sums_count<4>(bins, first, L);
    }
}

// The bins' sums over every part scanned, and the group's scores (on the part that scores the
// group).
void scan_in_parts(GroupInParts& at, int L, const ForwardState& state) {
    ForwardWorkspace& work = state.work;
    const BinnedGroup& group = *at.group;
    const int C = group.count;
    const PredictorBins& bins = work.knot_bins[static_cast<std::size_t>(group.predictor)];
    const KnotRules rules = knot_rules(state.constants);
    const int first = std::max(1, std::min(group.first_column, L + 1));
    switch (C) {
    case 1: scan_lanes<1>(bins, L, at.lanes, rules, at.worker->search, at.splines, nullptr, first); break;
    case 2: scan_lanes<2>(bins, L, at.lanes, rules, at.worker->search, at.splines, nullptr, first); break;
    case 3: scan_lanes<3>(bins, L, at.lanes, rules, at.worker->search, at.splines, nullptr, first); break;
    default: scan_lanes<4>(bins, L, at.lanes, rules, at.worker->search, at.splines, nullptr, first); break;
    }
    const double rss = state.current_rss;
    for (int c = 0; c < C; ++c) {
        const double H = at.linear_gain[c];
        const double total = H + at.splines[c].gain;
        work.scores[at.candidate[c]] =
            CandidateScore{true, total, at.splines[c].knot, step_code_for(H, total, rss, state.constants)};
    }
}

// The group's scores and what its lanes keep for the next pass, from the part that scored it to
// every part.
void share_scan(GroupInParts& at, int L, const ForwardState& state, int scorer, Collective& parts) {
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
    std::vector<GroupInParts> at(static_cast<std::size_t>(batch));
    std::vector<double> sums;
    for (int start = 0; start < count; start += batch) {
        const int size = std::min(batch, count - start);
        const auto each = [&](const auto& step) {
            run_tasks(size, size, [&](int k) { step(at[static_cast<std::size_t>(k)], L, state); });
        };
        for (int k = 0; k < size; ++k) {
            at[static_cast<std::size_t>(k)] = GroupInParts{};
            at[static_cast<std::size_t>(k)].group = &groups[static_cast<std::size_t>(start + k)];
            at[static_cast<std::size_t>(k)].worker = &work.binned_workers[static_cast<std::size_t>(k)];
        }
        each(prepare_in_parts);
        sums.clear();
        for (int k = 0; k < size; ++k) {
            const GroupInParts& one = at[static_cast<std::size_t>(k)];
            for (int c = 0; c < one.group->count; ++c)
                for (int l = first_new_coefficient(one, c, L); l <= L; ++l) sums.push_back(one.coefficients[c][l]);
        }
        parts.sum(sums.data(), sums.size());
        std::size_t next = 0;
        for (int k = 0; k < size; ++k) {
            GroupInParts& one = at[static_cast<std::size_t>(k)];
            for (int c = 0; c < one.group->count; ++c)
                for (int l = first_new_coefficient(one, c, L); l <= L; ++l) one.coefficients[c][l] = sums[next++];
        }
        each(orthogonal_in_parts);
        sums.assign(static_cast<std::size_t>(size) * 2 * walk_lanes, 0.0);
        for (int k = 0; k < size; ++k)
            for (int c = 0; c < walk_lanes; ++c) {
                sums[(2 * static_cast<std::size_t>(k)) * walk_lanes + c] = at[static_cast<std::size_t>(k)].lengths2[c];
                sums[(2 * static_cast<std::size_t>(k) + 1) * walk_lanes + c] = at[static_cast<std::size_t>(k)].rests2[c];
            }
        parts.sum(sums.data(), sums.size());
        for (int k = 0; k < size; ++k)
            for (int c = 0; c < walk_lanes; ++c) {
                at[static_cast<std::size_t>(k)].lengths2[c] = sums[(2 * static_cast<std::size_t>(k)) * walk_lanes + c];
                at[static_cast<std::size_t>(k)].rests2[c] = sums[(2 * static_cast<std::size_t>(k) + 1) * walk_lanes + c];
            }
        each(normalise_in_parts);
        sums.assign(static_cast<std::size_t>(size) * walk_lanes, 0.0);
        for (int k = 0; k < size; ++k)
            for (int c = 0; c < walk_lanes; ++c) sums[static_cast<std::size_t>(k) * walk_lanes + c] = at[static_cast<std::size_t>(k)].fit[c];
        parts.sum(sums.data(), sums.size());
        for (int k = 0; k < size; ++k)
            for (int c = 0; c < walk_lanes; ++c) at[static_cast<std::size_t>(k)].fit[c] = sums[static_cast<std::size_t>(k) * walk_lanes + c];
        each(gather_in_parts);
        const int K = parts.part_count();
        const auto scorer = [&](int k) { return (start + k) % K; };
        for (int k = 0; k < size; ++k)
            parts.sum_to(at[static_cast<std::size_t>(k)].worker->search.bins.data(),
                         sums_in_parts(at[static_cast<std::size_t>(k)], L, state), scorer(k));
        run_tasks(size, size, [&](int k) {
            if (scorer(k) == parts.part_index()) scan_in_parts(at[static_cast<std::size_t>(k)], L, state);
        });
        for (int k = 0; k < size; ++k) share_scan(at[static_cast<std::size_t>(k)], L, state, scorer(k), parts);
    }
}

}  // namespace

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
    work.back_residual.resize(static_cast<std::size_t>(N) + 1);
    whiten_packed(state.response.global_data(), work.packed_whitening, work.back_residual.data());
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
