#include "forward/basis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "support/collective.h"
#include "support/errors.h"
#include "support/format.h"
#include "forward/kernel_choice.h"
#include "forward/knot_search.h"
#include "support/workers.h"

void add_projection_rows(const double* w, int start, int end, int first, int L,
                         const std::vector<OneBasedVector>& basis_columns, double* a) {
    int l = first;
    for (; l + 3 <= L; l += 4) {
        const double* q0 = basis_columns[static_cast<std::size_t>(l)].data();
        const double* q1 = basis_columns[static_cast<std::size_t>(l + 1)].data();
        const double* q2 = basis_columns[static_cast<std::size_t>(l + 2)].data();
        const double* q3 = basis_columns[static_cast<std::size_t>(l + 3)].data();
        double s0 = a[l], s1 = a[l + 1], s2 = a[l + 2], s3 = a[l + 3];
        for (int g = start; g <= end; ++g) {
            const double wg = w[g];
            s0 += q0[g] * wg;
            s1 += q1[g] * wg;
            s2 += q2[g] * wg;
            s3 += q3[g] * wg;
        }
        a[l] = s0;
        a[l + 1] = s1;
        a[l + 2] = s2;
        a[l + 3] = s3;
    }
    for (; l <= L; ++l) {
        const double* q = basis_columns[static_cast<std::size_t>(l)].data();
        double s = a[l];
        for (int g = start; g <= end; ++g) s += q[g] * w[g];
        a[l] = s;
    }
}

namespace {

// Rows handled together while streaming the basis columns, so that the whitened column and the
// accumulated projection of one block stay in the first-level cache.
constexpr int stream_block_rows = 1024;

// whitened_i = W_i c_i for every subject; each entry is sum_m W_i[j][m] c_i[m], m ascending.
void whiten_column(const SubjectVectors& c, const SubjectMatrices& whitening, SubjectVectors& whitened) {
    multiply_blocks(whitening, c.global_data(), whitened.global_data());
}

// a_l = sum over g of q_l[g] w[g], g ascending, for l = first..L. Four columns share one sweep
// so that four independent sums are in flight; each sum still adds its terms in row order, so
// a_l is the same whichever columns are computed with it.
void projection_coefficients(const double* w, int N, int first, int L,
                             const std::vector<OneBasedVector>& basis_columns, double* a) {
    for (int l = first; l <= L; ++l) a[l] = 0.0;
    for (int start = 1; start <= N; start += stream_block_rows)
        add_projection_rows(w, start, std::min(N, start + stream_block_rows - 1), first, L, basis_columns, a);
}

int factor_room(int max_interactions, int predictor_count) {
    const int room = max_interactions < 0 ? 0 : max_interactions;
    return std::min(room, predictor_count);
}

void ensure_slots(TermTables& terms, std::size_t slots) {
    if (terms.term_descriptors.size() < slots) terms.term_descriptors.resize(slots);
    if (terms.basis_columns.size() < slots) terms.basis_columns.resize(slots);
}

double sum_of_squares(const SubjectVectors& r) {
    const double* v = r.global_data();
    const int n = r.total();
    double sum = 0.0;
    for (int g = 1; g <= n; ++g) sum += v[g] * v[g];
    return sum;
}

[[noreturn]] void dependent_term(const char* words, int position, double nu) {
    throw OrvenError({ErrorLine{Stream::out, std::string(words) + fmt_int(position)},
                      ErrorLine{Stream::out, "nP " + fmt_g(nu)}, ErrorLine{Stream::err, "must be positive"}});
}

}  // namespace

void evaluate_term(const BasisTerm& term, const OneBasedMatrix& columns, SubjectVectors& values) {
    evaluate_term(term, columns, values.total(), values.global_data());
}

void evaluate_term(const BasisTerm& term, const OneBasedMatrix& columns, int n, double* value) {
    evaluate_term_rows(term, columns, 1, n, value);
}

void evaluate_term_rows(const BasisTerm& term, const OneBasedMatrix& columns, int first, int last, double* value) {
    const int factors = factor_count(term);
    if (factors == 1) {
        // One factor (most parents): 1 times the factor in a single sweep, the operations of the
        // general loops below.
        const TermFactor factor = term_factor(term, 1);
        const double* x = columns[factor.variable];
        if (factor.kind == FactorKind::linear) {
            for (int g = first; g <= last; ++g) value[g] = 1.0 * x[g];
        } else {
            const double knot = factor.knot;
            for (int g = first; g <= last; ++g) {
                const double d = x[g] - knot;
                value[g] = d > 0.0 ? 1.0 * d : 0.0;
            }
        }
        return;
    }
    for (int g = first; g <= last; ++g) value[g] = 1.0;
    for (int f = 1; f <= factors; ++f) {
        const TermFactor factor = term_factor(term, f);
        const double* x = columns[factor.variable];
        if (factor.kind == FactorKind::linear) {
            for (int g = first; g <= last; ++g) value[g] *= x[g];
        } else {
            const double knot = factor.knot;
            for (int g = first; g <= last; ++g) {
                const double d = x[g] - knot;
                if (d > 0.0)
                    value[g] *= d;
                else
                    value[g] = 0.0;
            }
        }
    }
}

void reserve_term_slots(int L, int max_interactions, int predictor_count, int& reserved_terms, TermTables& terms,
                        int N, std::vector<OneBasedVector>* spare_columns) {
    ensure_slots(terms, static_cast<std::size_t>(L) + 3);
    const std::size_t record_size = basis_term_size(factor_room(max_interactions, predictor_count));
    auto make = [&](int position) {
        terms.term_descriptors[static_cast<std::size_t>(position)].assign(record_size, 0.0);
        OneBasedVector& column = terms.basis_columns[static_cast<std::size_t>(position)];
        if (spare_columns != nullptr && !spare_columns->empty() && spare_columns->back().size() == N) {
            column = std::move(spare_columns->back());
            spare_columns->pop_back();
        } else {
            column = alloc_vector(N);
        }
    };
    if (reserved_terms == L) {
        make(L + 1);
        make(L + 2);
        reserved_terms += 2;
    } else if (reserved_terms == L + 1) {
        make(L + 2);
        reserved_terms += 1;
    }
}

void append_terms(std::vector<BasisTerm>& term_descriptors, int L, int parent, int variable, double knot,
                  int step_code) {
    if (step_code < 0 || step_code > 3) raise_stderr("no such iter");
    if (step_code == 0) return;
    const int added = step_code == 3 ? 2 : 1;
    if (term_descriptors.size() < static_cast<std::size_t>(L + added + 1))
        term_descriptors.resize(static_cast<std::size_t>(L + added + 1));
    const BasisTerm& source = term_descriptors[static_cast<std::size_t>(parent)];
    const int F = factor_count(source);
    auto write = [&](int position, FactorKind kind) {
        BasisTerm& record = term_descriptors[static_cast<std::size_t>(position)];
        if (record.size() < basis_term_size(F + 1)) record.resize(basis_term_size(F + 1), 0.0);
        set_factor_count(record, F + 1);
        for (int f = 1; f <= F; ++f) set_term_factor(record, f, term_factor(source, f));
        set_term_factor(record, F + 1, TermFactor{variable, kind, knot});
    };
    if (step_code == 1) write(L + 1, FactorKind::linear);
    if (step_code == 2) write(L + 1, FactorKind::truncated);
    if (step_code == 3) {
        write(L + 1, FactorKind::linear);
        write(L + 2, FactorKind::truncated);
    }
}

namespace {

// a_l = q_l . w and b_l = q_l . v for l = 1..L, two candidates per sweep (eight independent
// sums in flight), each the same sum in the same order as projection_coefficients forms it.
void paired_coefficients(const double* w, const double* v, int N, int L,
                         const std::vector<OneBasedVector>& basis_columns, double* a, double* b) {
    for (int l = 1; l <= L; ++l) a[l] = b[l] = 0.0;
    for (int start = 1; start <= N; start += stream_block_rows) {
        const int end = std::min(N, start + stream_block_rows - 1);
        int l = 1;
        for (; l + 3 <= L; l += 4) {
            const double* q0 = basis_columns[static_cast<std::size_t>(l)].data();
            const double* q1 = basis_columns[static_cast<std::size_t>(l + 1)].data();
            const double* q2 = basis_columns[static_cast<std::size_t>(l + 2)].data();
            const double* q3 = basis_columns[static_cast<std::size_t>(l + 3)].data();
            double s0 = a[l], s1 = a[l + 1], s2 = a[l + 2], s3 = a[l + 3];
            double t0 = b[l], t1 = b[l + 1], t2 = b[l + 2], t3 = b[l + 3];
            for (int g = start; g <= end; ++g) {
                const double wg = w[g];
                const double vg = v[g];
                s0 += q0[g] * wg;
                s1 += q1[g] * wg;
                s2 += q2[g] * wg;
                s3 += q3[g] * wg;
                t0 += q0[g] * vg;
                t1 += q1[g] * vg;
                t2 += q2[g] * vg;
                t3 += q3[g] * vg;
            }
            a[l] = s0;
            a[l + 1] = s1;
            a[l + 2] = s2;
            a[l + 3] = s3;
            b[l] = t0;
            b[l + 1] = t1;
            b[l + 2] = t2;
            b[l + 3] = t3;
        }
        for (; l <= L; ++l) {
            const double* q = basis_columns[static_cast<std::size_t>(l)].data();
            double s = a[l], t = b[l];
            for (int g = start; g <= end; ++g) s += q[g] * w[g];
            for (int g = start; g <= end; ++g) t += q[g] * v[g];
            a[l] = s;
            b[l] = t;
        }
    }
}

// coefficients[c][l] = q_l . whitened[c] for l = 1..L, two candidates at a time.
void orthogonalise_coefficients(int count, const double* const* whitened, int N, int L,
                                const std::vector<OneBasedVector>& basis_columns, double* const* coefficients) {
    int c = 0;
    for (; c + 1 < count; c += 2)
        paired_coefficients(whitened[c], whitened[c + 1], N, L, basis_columns, coefficients[c], coefficients[c + 1]);
    for (; c < count; ++c) projection_coefficients(whitened[c], N, 1, L, basis_columns, coefficients[c]);
}

// fit[start..end] += sum_l a_l q_l over the basis columns l = first..L, in fours from first:
// fit = (((fit + a_l q_l) + a_{l+1} q_{l+1}) + a_{l+2} q_{l+2}) + a_{l+3} q_{l+3}, then one column
// at a time. Each entry's operations depend only on first and L, not on the rows taken with it.
ORVEN_ALWAYS_INLINE void add_fit_rows(double* fit, const double* a, const std::vector<OneBasedVector>& basis_columns,
                                      int first, int L, int start, int end) {
    int m = first;
    for (; m + 3 <= L; m += 4) {
        const double* q0 = basis_columns[static_cast<std::size_t>(m)].data();
        const double* q1 = basis_columns[static_cast<std::size_t>(m + 1)].data();
        const double* q2 = basis_columns[static_cast<std::size_t>(m + 2)].data();
        const double* q3 = basis_columns[static_cast<std::size_t>(m + 3)].data();
        const double a0 = a[m], a1 = a[m + 1], a2 = a[m + 2], a3 = a[m + 3];
        for (int g = start; g <= end; ++g) fit[g] = (((fit[g] + a0 * q0[g]) + a1 * q1[g]) + a2 * q2[g]) + a3 * q3[g];
    }
    for (; m <= L; ++m) {
        const double* q = basis_columns[static_cast<std::size_t>(m)].data();
        const double am = a[m];
        for (int g = start; g <= end; ++g) fit[g] += am * q[g];
    }
}

// One row of a candidate's orthogonal part: e = w - fit, and w^2 and e^2 added to its lengths.
ORVEN_ALWAYS_INLINE void rest_at(double w, double fit, double& e, double& length2, double& rest2) {
    const double rest = w - fit;
    e = rest;
    length2 += w * w;
    rest2 += rest * rest;
}

// The fit, the orthogonal part and the squared lengths of w and e of up to four candidates.
// Compiled for the baseline instruction set and for AVX2 (orthogonal_parts picks one): the row
// loops are the same element-wise operations either way, and the sums keep their order. fits[c], when given,
// holds the fit over the first fits_known[c] basis columns (kept from an earlier pass) and
// receives the fit over all L; the fit of a candidate without one is formed in targets[c].
ORVEN_ALWAYS_INLINE void fit_and_normalise_body(int count, const double* const* whitened, int N, int L,
                                                const std::vector<OneBasedVector>& basis_columns,
                                                double* const* targets, double* const* coefficients,
                                                double* const* fits, const int* fits_known, double* lengths2,
                                                double* rests2) {
    // The fits sum_l a_l q_l[g], l ascending from 0, block by block: the candidates that start
    // from the first column side by side (each basis column read once for all of them), then
    // those that go on from a kept fit, each from its first new column.
    double* fitted[4];
    int shared[4];
    int sharing = 0;
    for (int c = 0; c < count; ++c) {
        const bool kept = fits != nullptr && fits[c] != nullptr;
        fitted[c] = kept ? fits[c] : targets[c];
        if (!kept || fits_known[c] <= 0) shared[sharing++] = c;
    }
    for (int c = 0; c < count; ++c) lengths2[c] = rests2[c] = 0.0;
    for (int start = 1; start <= N; start += stream_block_rows) {
        const int end = std::min(N, start + stream_block_rows - 1);
        for (int k = 0; k < sharing; ++k)
            for (int g = start; g <= end; ++g) fitted[shared[k]][g] = 0.0;
        int l = 1;
        for (; l + 3 <= L; l += 4) {
            const double* q0 = basis_columns[static_cast<std::size_t>(l)].data();
            const double* q1 = basis_columns[static_cast<std::size_t>(l + 1)].data();
            const double* q2 = basis_columns[static_cast<std::size_t>(l + 2)].data();
            const double* q3 = basis_columns[static_cast<std::size_t>(l + 3)].data();
            for (int k = 0; k < sharing; ++k) {
                const double* a = coefficients[shared[k]];
                const double a0 = a[l], a1 = a[l + 1], a2 = a[l + 2], a3 = a[l + 3];
                double* fit = fitted[shared[k]];
                for (int g = start; g <= end; ++g)
                    fit[g] = (((fit[g] + a0 * q0[g]) + a1 * q1[g]) + a2 * q2[g]) + a3 * q3[g];
            }
        }
        for (; l <= L; ++l) {
            const double* q = basis_columns[static_cast<std::size_t>(l)].data();
            for (int k = 0; k < sharing; ++k) {
                const double al = coefficients[shared[k]][l];
                double* fit = fitted[shared[k]];
                for (int g = start; g <= end; ++g) fit[g] += al * q[g];
            }
        }
        for (int c = 0; c < count; ++c) {
            if (fits == nullptr || fits[c] == nullptr || fits_known[c] <= 0) continue;
            add_fit_rows(fitted[c], coefficients[c], basis_columns, fits_known[c] + 1, L, start, end);
        }
        // e = w - fit on the block's rows while its fit is at hand, and the lengths of w and e
        // (each sum over g ascending, continued from block to block).
        int c = 0;
        for (; c + 1 < count; c += 2) {
            // Two candidates per sweep: four independent sums in flight.
            const double* w = whitened[c];
            const double* v = whitened[c + 1];
            const double* fit = fitted[c];
            const double* fit_next = fitted[c + 1];
            double* e = targets[c];
            double* f = targets[c + 1];
            double length2 = lengths2[c], rest2 = rests2[c], length2_next = lengths2[c + 1], rest2_next = rests2[c + 1];
            for (int g = start; g <= end; ++g) {
                rest_at(w[g], fit[g], e[g], length2, rest2);
                rest_at(v[g], fit_next[g], f[g], length2_next, rest2_next);
            }
            lengths2[c] = length2;
            rests2[c] = rest2;
            lengths2[c + 1] = length2_next;
            rests2[c + 1] = rest2_next;
        }
        for (; c < count; ++c) {
            const double* w = whitened[c];
            const double* fit = fitted[c];
            double* e = targets[c];
            double length2 = lengths2[c];
            double rest2 = rests2[c];
            for (int g = start; g <= end; ++g) rest_at(w[g], fit[g], e[g], length2, rest2);
            lengths2[c] = length2;
            rests2[c] = rest2;
        }
    }
}

}  // namespace

void normalise_orthogonal_parts(int count, double* const* targets, int N, const double* lengths2,
                                const double* rests2, double* tau, double* nu, bool normalise) {
    // e / nu (left to the caller when not normalise).
    for (int c = 0; c < count; ++c) {
        double* e = targets[c];
        const double length2 = lengths2[c];
        const double rest2 = rests2[c];
        nu[c] = 0.0;
        if (!(length2 > 0.0)) {
            tau[c] = 0.0;
            continue;
        }
        tau[c] = length2;
        if (!(rest2 > 1e-10 * length2)) continue;
        const double length = std::sqrt(rest2);
        if (normalise)
            for (int g = 1; g <= N; ++g) e[g] /= length;
        nu[c] = length;
    }
}

namespace {

void fit_and_normalise_baseline(int count, const double* const* whitened, int N, int L,
                                const std::vector<OneBasedVector>& basis_columns, double* const* targets,
                                double* const* coefficients, double* const* fits, const int* fits_known,
                                double* lengths2, double* rests2) {
    fit_and_normalise_body(count, whitened, N, L, basis_columns, targets, coefficients, fits, fits_known, lengths2,
                           rests2);
}

#if ORVEN_AVX2_KERNELS
__attribute__((target("avx2"))) void fit_and_normalise_avx2(int count, const double* const* whitened, int N, int L,
                                                            const std::vector<OneBasedVector>& basis_columns,
                                                            double* const* targets, double* const* coefficients,
                                                            double* const* fits, const int* fits_known,
                                                            double* lengths2, double* rests2) {
    fit_and_normalise_body(count, whitened, N, L, basis_columns, targets, coefficients, fits, fits_known, lengths2,
                           rests2);
}
#endif

}  // namespace

void orthogonal_parts(int count, const double* const* whitened, int N, int L,
                      const std::vector<OneBasedVector>& basis_columns, double* const* targets,
                      double* const* coefficients, double* const* fits, const int* fits_known, double* lengths2,
                      double* rests2) {
    int fit_columns[4] = {};
    for (int c = 0; c < count; ++c)
        fit_columns[c] = fits != nullptr && fits[c] != nullptr ? std::max(0, std::min(fits_known[c], L)) : 0;
#if ORVEN_AVX2_KERNELS
    if (kernel_set() == KernelSet::avx2) {
        fit_and_normalise_avx2(count, whitened, N, L, basis_columns, targets, coefficients, fits, fit_columns, lengths2,
                               rests2);
        return;
    }
#endif
    fit_and_normalise_baseline(count, whitened, N, L, basis_columns, targets, coefficients, fits, fit_columns,
                               lengths2, rests2);
}

void projection_parts(int count, const double* const* whitened, int N, int L,
                      const std::vector<OneBasedVector>& basis_columns, double* const* coefficients, const int* known) {
    // The coefficients a_l = q_l . w, block by block as projection_coefficients sums them: for a
    // candidate that knows some already only the rest, and the others side by side.
    const double* fresh_whitened[4] = {};
    double* fresh_coefficients[4] = {};
    int fresh = 0;
    for (int c = 0; c < count; ++c) {
        const int first = known != nullptr ? std::max(0, std::min(known[c], L)) + 1 : 1;
        if (first > 1) {
            projection_coefficients(whitened[c], N, first, L, basis_columns, coefficients[c]);
            continue;
        }
        fresh_whitened[fresh] = whitened[c];
        fresh_coefficients[fresh] = coefficients[c];
        ++fresh;
    }
    orthogonalise_coefficients(fresh, fresh_whitened, N, L, basis_columns, fresh_coefficients);
}

void orthogonalise_whitened(int count, const double* const* whitened, int N, int L,
                            const std::vector<OneBasedVector>& basis_columns, double* const* targets,
                            double* const* coefficients, const int* known, double* tau, double* nu,
                            double* const* fits, const int* fits_known, bool normalise, Collective& parts) {
    projection_parts(count, whitened, N, L, basis_columns, coefficients, known);
    if (parts.part_count() > 1) {
        // Each part's sums over its own rows, added over the parts.
        std::vector<double> sums;
        for (int c = 0; c < count; ++c) {
            const int first = known != nullptr ? std::max(0, std::min(known[c], L)) + 1 : 1;
            for (int l = first; l <= L; ++l) sums.push_back(coefficients[c][l]);
        }
        parts.sum(sums.data(), sums.size());
        std::size_t at = 0;
        for (int c = 0; c < count; ++c) {
            const int first = known != nullptr ? std::max(0, std::min(known[c], L)) + 1 : 1;
            for (int l = first; l <= L; ++l) coefficients[c][l] = sums[at++];
        }
    }
    double lengths2[4] = {}, rests2[4] = {};
    orthogonal_parts(count, whitened, N, L, basis_columns, targets, coefficients, fits, fits_known, lengths2, rests2);
    if (parts.part_count() > 1) {
        double sums[8] = {};
        for (int c = 0; c < count; ++c) {
            sums[c] = lengths2[c];
            sums[4 + c] = rests2[c];
        }
        parts.sum(sums, 8);
        for (int c = 0; c < count; ++c) {
            lengths2[c] = sums[c];
            rests2[c] = sums[4 + c];
        }
    }
    normalise_orthogonal_parts(count, targets, N, lengths2, rests2, tau, nu, normalise);
}

double whiten_and_orthogonalise(const SubjectVectors& c, int L, const SubjectMatrices& whitening,
                                const std::vector<OneBasedVector>& basis_columns, SubjectVectors& whitened,
                                OneBasedVector& target, OneBasedVector& coefficients, double* tau, Collective& parts) {
    whiten_column(c, whitening, whitened);
    const double* w = whitened.global_data();
    double* e = target.data();
    double* a = coefficients.data();
    double length2 = 0.0, nu = 0.0;
    orthogonalise_whitened(1, &w, c.total(), L, basis_columns, &e, &a, nullptr, &length2, &nu, nullptr, nullptr, true,
                           parts);
    if (tau != nullptr) *tau = length2;
    return nu;
}

namespace {

// Rows (or four-column groups of coefficients) per claim of a shared orthogonalisation, and the
// fewest observations for which one is shared.
constexpr int shared_fit_rows = 8192;
constexpr int shared_coefficient_columns = 4;
constexpr int shared_orthogonalisation_min_obs = 20000;

// The column of a new term at position L + 1 made orthogonal to columns 1..L with its work
// shared among workers, the numbers of evaluate_term, the whitening and
// whiten_and_orthogonalise: the term's values (and, when every W_i is a scale, their whitening
// 0 + W_i c_i) are formed block by block of rows; each a_l is the sum projection_coefficients
// forms (a worker computes whole sums, for some of the columns); each fitted entry the sum
// orthogonal_parts forms for a candidate without a kept fit (columns in fours from the first,
// ((((0 + a_1 q_1) + a_2 q_2) + a_3 q_3) + a_4 q_4) + ...); the lengths are summed on the
// calling thread in row order. target (out) = e = W c - fit, not yet divided by its length;
// returns that length nu, or 0 where whiten_and_orthogonalise returns 0.
double new_column_shared(const BasisTerm& term, const OneBasedMatrix& columns, int L, const SubjectMatrices& whitening,
                         const PackedInverse* packed_whitening, const std::vector<OneBasedVector>& basis_columns,
                         SubjectVectors& raw, SubjectVectors& whitened, OneBasedVector& target,
                         OneBasedVector& coefficients, int workers, Collective& parts) {
    const int N = raw.total();
    double* c = raw.global_data();
    double* w = whitened.global_data();
    const int row_claims = (N + shared_fit_rows - 1) / shared_fit_rows;
    // With one observation per subject the packed whitening holds one scale per row.
    const double* scales = packed_whitening != nullptr && N > 0 &&
                                   packed_whitening->values.size() == static_cast<std::size_t>(N) &&
                                   packed_whitening->blocks.size() == static_cast<std::size_t>(N) + 1
                               ? packed_whitening->values.data() - 1
                               : nullptr;
    run_tasks(workers, row_claims, [&](int k) {
        const int start = k * shared_fit_rows + 1;
        const int end = std::min(N, start + shared_fit_rows - 1);
        evaluate_term_rows(term, columns, start, end, c);
        if (scales != nullptr)
            for (int g = start; g <= end; ++g) w[g] = 0.0 + scales[g] * c[g];
    });
    // The packed whitening forms the same sums as the per-subject matrices, in one block.
    if (scales == nullptr) {
        if (packed_whitening != nullptr)
            whiten_packed(c, *packed_whitening, w);
        else
            whiten_column(raw, whitening, whitened);
    }
    double* e = target.data();
    double* a = coefficients.data();
    const int coefficient_claims = (L + shared_coefficient_columns - 1) / shared_coefficient_columns;
    run_tasks(workers, coefficient_claims, [&](int k) {
        const int first = k * shared_coefficient_columns + 1;
        const int last = std::min(L, first + shared_coefficient_columns - 1);
        projection_coefficients(w, N, first, last, basis_columns, a);
    });
    parts.sum(a + 1, static_cast<std::size_t>(std::max(0, L)));
    run_tasks(workers, row_claims, [&](int k) {
        const int start = k * shared_fit_rows + 1;
        const int end = std::min(N, start + shared_fit_rows - 1);
        for (int g = start; g <= end; ++g) e[g] = 0.0;
        add_fit_rows(e, a, basis_columns, 1, L, start, end);
        for (int g = start; g <= end; ++g) e[g] = w[g] - e[g];
    });
    double length2 = 0.0, rest2 = 0.0;
    for (int g = 1; g <= N; ++g) {
        length2 += w[g] * w[g];
        rest2 += e[g] * e[g];
    }
    double lengths[2] = {length2, rest2};
    parts.sum(lengths, 2);
    length2 = lengths[0];
    rest2 = lengths[1];
    if (!(length2 > 0.0)) return 0.0;
    if (!(rest2 > 1e-10 * length2)) return 0.0;
    return std::sqrt(rest2);
}

// q (out) = e / length (e in q on entry), and returns r . q, summed in row order as
// remove_projection sums it: one sweep for both.
double normalise_and_project(const SubjectVectors& r, double length, OneBasedVector& q, Collective& parts) {
    const int N = r.total();
    const double* v = r.global_data();
    double* col = q.data();
    double c = 0.0;
    for (int g = 1; g <= N; ++g) {
        col[g] /= length;
        c += v[g] * col[g];
    }
    parts.sum(&c, 1);
    return c;
}

}  // namespace

void remove_projection(SubjectVectors& r, const OneBasedVector& q, Collective& parts) {
    const int N = r.total();
    double* v = r.global_data();
    const double* col = q.data();
    double c = 0.0;
    for (int g = 1; g <= N; ++g) c += v[g] * col[g];
    parts.sum(&c, 1);
    for (int g = 1; g <= N; ++g) v[g] -= c * col[g];
}

void add_new_terms(int L, int step_code, TermTables& terms, SubjectVectors& residual, const SubjectMatrices& whitening,
                   const OneBasedMatrix& columns, SubjectVectors& raw, SubjectVectors& whitened,
                   OneBasedVector& coefficients, double& current_rss, ProgressSink& progress, int workers,
                   const PackedInverse* packed_whitening, Collective& parts) {
    std::vector<OneBasedVector>& basis = terms.basis_columns;
    const int N = residual.total();
    const int added = step_code == 3 ? 2 : 1;
    if (workers <= 1 || N < shared_orthogonalisation_min_obs) {
        for (int k = 1; k <= added; ++k) {
            const std::size_t position = static_cast<std::size_t>(L + k);
            evaluate_term(terms.term_descriptors[position], columns, raw);
            const double nu = whiten_and_orthogonalise(raw, L + k - 1, whitening, basis, whitened, basis[position],
                                                       coefficients, nullptr, parts);
            if (!(nu > 0.0)) dependent_term(k == 1 ? "cannot add linear term " : "cannot add term ", L + k, nu);
            remove_projection(residual, basis[position], parts);
        }
        current_rss = sum_of_squares(residual);
        parts.sum(&current_rss, 1);
    } else {
        // The same numbers with the evaluation, the whitening and the orthogonalisation on the
        // workers, the normalisation swept with the projection's sum and the residual's update
        // with the last sum of squares.
        double* v = residual.global_data();
        for (int k = 1; k <= added; ++k) {
            const std::size_t position = static_cast<std::size_t>(L + k);
            OneBasedVector& q = basis[position];
            const double nu = new_column_shared(terms.term_descriptors[position], columns, L + k - 1, whitening,
                                                packed_whitening, basis, raw, whitened, q, coefficients, workers, parts);
            if (!(nu > 0.0)) dependent_term(k == 1 ? "cannot add linear term " : "cannot add term ", L + k, nu);
            const double c = normalise_and_project(residual, nu, q, parts);
            const double* col = q.data();
            if (k < added) {
                for (int g = 1; g <= N; ++g) v[g] -= c * col[g];
                continue;
            }
            double rss = 0.0;
            for (int g = 1; g <= N; ++g) {
                v[g] -= c * col[g];
                rss += v[g] * v[g];
            }
            parts.sum(&rss, 1);
            current_rss = rss;
        }
    }
    progress.write("                the current RSS " + fmt_g(current_rss) + "\n");
}
