// The single-candidate knot search by running sums over global rows: the slow reference the
// forward step's walk in sorted order (walk_knots, up to walk_lanes candidates side by side) is
// checked against. One candidate (parent values b, predictor values x) at a time, its run and
// upper-set values kept per subject in the global-row layout, the sums updated run by run from
// the largest value of x down, each interval's best knot from best_knot_in_interval. The same
// terms are added in the same order as in the walk, so the two agree to the bit.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "forward/knot_search.h"
#include "numeric/arrays.h"

namespace test_support {

// One observation of the run being added: its global row and its place in its subject.
struct RunMember {
    int row = 0;
    int subject = 0;
    int position = 0;
};

// The scratch of one knot search: run_u / run_w hold b and b x on the run being added and 0
// elsewhere, upper_u / upper_w hold them on the upper set before it; run_members has room for
// N members; projection_sums has 4 rows of at least K entries (rows 1, 2: gw_l and gu_l; rows 3,
// 4: one run's contributions).
struct KnotScratch {
    SubjectVectors& run_u;
    SubjectVectors& run_w;
    SubjectVectors& upper_u;
    SubjectVectors& upper_w;
    std::vector<RunMember>& run_members;
    OneBasedMatrix& projection_sums;
};

// Everything a single search needs besides the candidate, for a data set and up to max_terms
// basis columns (a candidate's linear column included).
struct SingleSearchScratch {
    SubjectVectors parent_values;     // b
    SubjectVectors working_residual;  // r', turned into z = W r' by prepare_knot_search
    SubjectVectors run_u, run_w, upper_u, upper_w;
    BackBasis back_basis;             // N observations by max_terms + 4: g_l = W q_l
    OneBasedMatrix projection_sums;   // 4 rows by max_terms + 3
    std::vector<RunMember> run_members;  // room for N
    OneBasedVector subject_scratch;   // max n_i + 1 entries

    KnotScratch knot_scratch() { return KnotScratch{run_u, run_w, upper_u, upper_w, run_members, projection_sums}; }
};

inline SingleSearchScratch alloc_single_search_scratch(const DataSet& data, int max_terms) {
    const int nsubj = data.subjects.subject_count;
    const OneBasedIntVector& counts = data.subjects.obs_count;
    const int N = data.total_obs;
    SingleSearchScratch scratch;
    scratch.parent_values = alloc_subject_vectors(nsubj, counts);
    scratch.working_residual = alloc_subject_vectors(nsubj, counts);
    scratch.run_u = alloc_subject_vectors(nsubj, counts);
    scratch.run_w = alloc_subject_vectors(nsubj, counts);
    scratch.upper_u = alloc_subject_vectors(nsubj, counts);
    scratch.upper_w = alloc_subject_vectors(nsubj, counts);
    scratch.back_basis = alloc_back_basis(N, max_terms + 4);
    scratch.projection_sums = alloc_matrix(4, max_terms + 3);
    scratch.run_members.assign(static_cast<std::size_t>(N < 0 ? 0 : N) + 1, RunMember{});
    scratch.subject_scratch = alloc_vector(data.max_obs + 1);
    return scratch;
}

// working_residual (in: r', orthogonal to the K columns of the candidate; out: z = W r' per
// subject), whitening (in), basis_columns (in: 1..L, and L + 1 when with_linear), back_basis
// (in/out: columns L - 1 (L > 1), L and, with with_linear, L + 1 recomputed unless current;
// column L + 1, the candidate's own, is left marked stale), subject_scratch (scratch, at least
// max n_i + 1 entries).
inline void prepare_knot_search(SubjectVectors& working_residual, const SubjectMatrices& whitening,
                                const std::vector<OneBasedVector>& basis_columns, BackBasis& back_basis, int L,
                                bool with_linear, OneBasedVector& subject_scratch) {
    const int nsubj = working_residual.subject_count();
    double* t = subject_scratch.data();
    for (int i = 1; i <= nsubj; ++i) {
        const int n = working_residual.count(i);
        double* r = working_residual[i];
        const OneBasedMatrix& w = whitening[i];
        for (int j = 1; j <= n; ++j) {
            const double* wrow = w[j];
            double sum = 0.0;
            for (int m = 1; m <= n; ++m) sum += wrow[m] * r[m];
            t[j] = sum;
        }
        for (int j = 1; j <= n; ++j) r[j] = t[j];
    }
    refresh_back_basis(L, whitening, basis_columns, back_basis);
    if (with_linear) {
        // Column L + 1 holds this candidate's linear column: always recomputed, never current.
        back_basis.current[static_cast<std::size_t>(L) + 1] = false;
        refresh_back_basis(L + 1, whitening, basis_columns, back_basis);
        back_basis.current[static_cast<std::size_t>(L) + 1] = false;
    }
}

// members (out: entries 0..count-1) = the observations at sorted positions first..last of
// order, placed by row_table; returns count.
inline int collect_run(const int* order, int first, int last, const std::vector<RowPosition>& row_table,
                       std::vector<RunMember>& members) {
    int count = 0;
    for (int s = first; s <= last; ++s) {
        const int row = order[s];
        const RowPosition& place = row_table[static_cast<std::size_t>(row)];
        members[static_cast<std::size_t>(count)] = RunMember{row, place.subject, place.position};
        ++count;
    }
    return count;
}

// The change of the quadratic form sum_i B_i' Sinv_i E_i when B grows by A and E by C, where A
// and C are zero off the run's members and B, E zero on them:
// sum over members (i, j) of sum_m [(A_im + B_im) C_ij + E_im A_ij] Sinv_i[m][j].
inline double quadratic_form_increment(const SubjectVectors& A, const SubjectVectors& B, const SubjectVectors& C,
                                       const SubjectVectors& E, const SubjectMatrices& inverse_covariance,
                                       const std::vector<RunMember>& members, int count) {
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        const RunMember& member = members[static_cast<std::size_t>(k)];
        const int i = member.subject;
        const int j = member.position;
        const int n = A.count(i);
        const double* a = A[i];
        const double* b = B[i];
        const double* e = E[i];
        const double cj = C[i][j];
        const double aj = a[j];
        const OneBasedMatrix& s = inverse_covariance[i];
        for (int m = 1; m <= n; ++m) sum += ((a[m] + b[m]) * cj + e[m] * aj) * s[m][j];
    }
    return sum;
}

// sums and projection_sums (in/out) for the run in scratch.run_u / run_w (members 0..count-1)
// joining the upper set held in scratch.upper_u / upper_w; z (in), back_basis (in: 1..K). The
// three quadratic-form increments (uu, uw, ww) are those of quadratic_form_increment, formed in
// one sweep over each member's subject with the same order of additions.
inline void update_knot_sums(KnotSums& sums, const SubjectVectors& z, const BackBasis& back_basis, int K,
                             const PackedInverse& inverse, int count, KnotScratch& scratch) {
    const std::vector<RunMember>& members = scratch.run_members;
    const double* zg = z.global_data();
    const double* du = scratch.run_u.global_data();
    const double* dw = scratch.run_w.global_data();
    double* gw = scratch.projection_sums[1];
    double* gu = scratch.projection_sums[2];

    if (count == 1) {
        // A run of one: each sum over the run is its single term, added directly.
        const int g = members[0].row;
        sums.zw += zg[g] * dw[g];
        sums.zu += zg[g] * du[g];
    } else {
        double run_zw = 0.0, run_zu = 0.0;
        for (int k = 0; k < count; ++k) {
            const int g = members[static_cast<std::size_t>(k)].row;
            run_zw += zg[g] * dw[g];
            run_zu += zg[g] * du[g];
        }
        sums.zw += run_zw;
        sums.zu += run_zu;
    }

    // Inc(A, B, C, E) = sum over members (i, j) of sum_m [(A_im + B_im) C_ij + E_im A_ij] Sinv_i[m][j]
    // for uu (A = du, B = u, C = du, E = u), uw (A = du, B = u, C = dw, E = w) and
    // ww (A = dw, B = w, C = dw, E = w); a subject's rows are adjacent from its first row.
    const double* uu_ = scratch.upper_u.global_data();
    const double* ww_ = scratch.upper_w.global_data();
    double inc_uu = 0.0, inc_uw = 0.0, inc_ww = 0.0;
    for (int k = 0; k < count; ++k) {
        const RunMember& member = members[static_cast<std::size_t>(k)];
        const int j = member.position;
        const int first = member.row - j + 1;
        const PackedInverseBlock& block = inverse.blocks[static_cast<std::size_t>(member.subject)];
        const int ni = block.n;
        const double* column = inverse.values.data() + block.offset + static_cast<std::size_t>((j - 1) * ni);
        const double du_j = du[member.row], dw_j = dw[member.row];
        const double* run_u = du + first;
        const double* run_w = dw + first;
        const double* up_u = uu_ + first;
        const double* up_w = ww_ + first;
        for (int m = 0; m < ni; ++m) {
            const double s = column[m];
            inc_uu += ((run_u[m] + up_u[m]) * du_j + up_u[m] * du_j) * s;
            inc_uw += ((run_u[m] + up_u[m]) * dw_j + up_w[m] * du_j) * s;
            inc_ww += ((run_w[m] + up_w[m]) * dw_j + up_w[m] * dw_j) * s;
        }
    }
    sums.uu += inc_uu;
    sums.uw += inc_uw;
    sums.ww += inc_ww;

    if (count == 1) {
        const int g = members[0].row;
        const double* basis_row = back_basis.values[g];
        const double u = du[g], w = dw[g];
        for (int l = 1; l <= K; ++l) {
            gw[l] += basis_row[l] * w;
            gu[l] += basis_row[l] * u;
        }
    } else {
        double* run_gw = scratch.projection_sums[3];
        double* run_gu = scratch.projection_sums[4];
        for (int l = 1; l <= K; ++l) run_gw[l] = run_gu[l] = 0.0;
        for (int k = 0; k < count; ++k) {
            const int g = members[static_cast<std::size_t>(k)].row;
            const double* basis_row = back_basis.values[g];
            const double u = du[g], w = dw[g];
            for (int l = 1; l <= K; ++l) {
                run_gw[l] += basis_row[l] * w;
                run_gu[l] += basis_row[l] * u;
            }
        }
        for (int l = 1; l <= K; ++l) {
            gw[l] += run_gw[l];
            gu[l] += run_gu[l];
        }
    }

    double sww = 0.0, swu = 0.0, suu = 0.0;
    for (int l = 1; l <= K; ++l) {
        sww += gw[l] * gw[l];
        swu += gu[l] * gw[l];
        suu += gu[l] * gu[l];
    }
    sums.pww = sums.ww - sww;
    sums.pwu = sums.uw - swu;
    sums.puu = sums.uu - suu;
    if (!(sums.pww > 0.0)) sums.pww = sums.pwu = 0.0;
    if (!(sums.puu > 0.0)) sums.pwu = sums.puu = 0.0;
}

// The best truncated term b (x - k)+ of one candidate. x, b, bx (in: raw values per subject),
// inverse (in: Sinv_i, packed), order (in: order[1..N], rows by ascending x), run_ends (in:
// run_ends[1..R], last sorted position of each run of equal x), back_basis (in: columns 1..K
// current for the basis the residual is orthogonal to), z (in: W r'), F (in: the new term's
// factor count), rules (in), row_table (in: the data set's), scratch (work: cleared here).
// Returns the spline gain (>= 0) and its knot: the largest value of x when no knot scores above
// 0. A knot must leave at least rules.min_obs_beside_knot observations at or below the
// interval's lower end and as many at or above its upper end.
inline KnotChoice knot_search(const SubjectVectors& x, const SubjectVectors& b, const SubjectVectors& bx,
                              const PackedInverse& inverse, const int* order, const int* run_ends, int R,
                              const BackBasis& back_basis, const SubjectVectors& z, int K, double F,
                              const KnotRules& rules, const std::vector<RowPosition>& row_table,
                              KnotScratch& scratch) {
    const int N = x.total();
    for (int g = 1; g <= N; ++g)
        scratch.run_u.global(g) = scratch.run_w.global(g) = scratch.upper_u.global(g) = scratch.upper_w.global(g) = 0.0;
    for (int l = 1; l <= K; ++l) scratch.projection_sums[1][l] = scratch.projection_sums[2][l] = 0.0;
    KnotSums sums;
    const double largest = R >= 1 ? x.global(order[run_ends[R]]) : 0.0;
    KnotChoice best{0.0, largest};
    double hi = largest;
    for (int j = R - 1; j >= 1; --j) {
        const int count = collect_run(order, run_ends[j] + 1, run_ends[j + 1], row_table, scratch.run_members);
        for (int k = 0; k < count; ++k) {
            const int g = scratch.run_members[static_cast<std::size_t>(k)].row;
            scratch.run_u.global(g) = b.global(g);
            scratch.run_w.global(g) = bx.global(g);
        }
        update_knot_sums(sums, z, back_basis, K, inverse, count, scratch);
        const int below = run_ends[j];
        const double lo = x.global(order[run_ends[j]]);
        if (below >= rules.min_obs_beside_knot && N - below >= rules.min_obs_beside_knot) {
            const KnotChoice interval = best_knot_in_interval(sums, lo, hi, F, rules);
            if (improves_on(interval.gain, best.gain)) best = interval;
        }
        for (int k = 0; k < count; ++k) {
            const int g = scratch.run_members[static_cast<std::size_t>(k)].row;
            scratch.run_u.global(g) = scratch.run_w.global(g) = 0.0;
            scratch.upper_u.global(g) = b.global(g);
            scratch.upper_w.global(g) = bx.global(g);
        }
        hi = lo;
    }
    return best;
}

}  // namespace test_support
