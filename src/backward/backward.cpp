#include "backward/backward.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "data/subject_blocks.h"
#include "forward/basis.h"
#include "forward/kernel_choice.h"
#include "numeric/svd.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"

namespace {

// Ainv = D^-1 (D^-1 A D^-1)^-1 D^-1 with D = diag(sqrt(A_kk)), for a symmetric A that should be
// positive definite. Scaling to a unit diagonal first lets the decomposition's test judge the
// shape of A (how close its columns are to dependent), not the units its entries carry. A
// diagonal entry that is not positive cannot belong to a positive definite matrix and fails the
// same way the test does.
// scale and scaled (work: n and n x n or more), work (for invMat, n x n or more).
void equilibrated_inverse(const OneBasedMatrix& A, OneBasedMatrix& Ainv, int n, OneBasedVector& scale,
                          OneBasedMatrix& scaled, MatrixFunctionWork& work, ProgressSink& progress) {
    if (n == 1) {
        invMat(A, Ainv, 1, 1, progress);
        return;
    }
    for (int k = 1; k <= n; ++k) {
        const double diagonal = A[k][k];
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) throw nearly_singular_error("invMat", 1.0);
        scale[k] = std::sqrt(diagonal);
    }
    for (int r = 1; r <= n; ++r)
        for (int c = 1; c <= n; ++c) scaled[r][c] = A[r][c] / scale[r] / scale[c];
    invMat(scaled, Ainv, n, 1, work, progress);
    for (int r = 1; r <= n; ++r)
        for (int c = 1; c <= n; ++c) Ainv[r][c] = Ainv[r][c] / scale[r] / scale[c];
}

// True when a (previous_n x previous_n) and b (n x n) hold the same bits.
bool same_matrix(const OneBasedMatrix& b, const OneBasedMatrix& a, int previous_n, int n) {
    if (previous_n != n) return false;
    for (int r = 1; r <= n; ++r)
        if (std::memcmp(a[r] + 1, b[r] + 1, static_cast<std::size_t>(n) * sizeof(double)) != 0) return false;
    return true;
}

void equilibrated_inverse(const OneBasedMatrix& A, OneBasedMatrix& Ainv, int n, ProgressSink& progress) {
    OneBasedVector scale = alloc_vector(n);
    OneBasedMatrix scaled = alloc_matrix(n, n);
    MatrixFunctionWork work = alloc_matrix_function_work(n);
    equilibrated_inverse(A, Ainv, n, scale, scaled, work, progress);
}

// Below this many observations the backward step runs on the calling thread alone.
constexpr int shared_backward_min_obs = 20000;
// The rows of the Gram matrix one claim computes together, and the stretch of observations
// over which their sums advance before the next column's (so that the rows' stretches stay in
// cache while every column passes by them).
constexpr int gram_rows_per_claim = 4;
constexpr int gram_columns_per_claim = 8;
constexpr int gram_stretch = 1024;
// The observations a claim of the residual loops covers, and the subjects of a block of the
// return to the response scale.
constexpr int rows_per_residual_claim = 2048;
constexpr int subjects_per_unwhitening_block = 256;
// The subjects of a claim of the whitening of the response.
constexpr int subjects_per_whitening_claim = 4096;

// The worker count for a pass of units independent pieces of work on N observations.
int backward_workers(int worker_threads, int units, int N) {
    if (N < shared_backward_min_obs) return 1;
    return std::max(1, std::min(worker_threads, units));
}

// body(unit) for unit = first..last, shared among workers by claims of one unit.
template <class Body>
void for_each_unit(int workers, int first, int last, const Body& body) {
    if (workers <= 1) {
        for (int unit = first; unit <= last; ++unit) body(unit, 0);
        return;
    }
    parallel_for(workers, IndexRange{first, last + 1}, 1, [&](int unit, int, int worker) { body(unit, worker); });
}

// body(first, last) for the observations 1..N in stretches of rows_per_residual_claim, shared
// among the workers a stretch per claim.
template <class Body>
void for_each_row_stretch(int worker_threads, int N, const Body& body) {
    const int claims = (N + rows_per_residual_claim - 1) / rows_per_residual_claim;
    for_each_unit(backward_workers(worker_threads, claims, N), 0, claims - 1, [&](int claim, int) {
        body(claim * rows_per_residual_claim + 1, std::min(N, (claim + 1) * rows_per_residual_claim));
    });
}

// fitted[t - first] = sum over j = 1..m, in order, of X_(k_j)[t] beta[j] for t = first..last
// (at most rows_per_residual_claim rows), k_j = term_numbers[j] or j when term_numbers is null:
// each row's sum is that of the loop over the terms row by row, formed a term at a time over the
// stretch.
void fitted_over_stretch(const std::vector<OneBasedVector>& columns, const OneBasedIntVector* term_numbers,
                         const OneBasedVector& beta, int m, int first, int last, double* fitted) {
    const int count = last - first + 1;
    for (int t = 0; t < count; ++t) fitted[t] = 0.0;
    for (int j = 1; j <= m; ++j) {
        const int k = term_numbers == nullptr ? j : (*term_numbers)[j];
        const double* column = columns[static_cast<std::size_t>(k)].data() + first;
        const double coefficient = beta[j];
        for (int t = 0; t < count; ++t) fitted[t] += column[t] * coefficient;
    }
}

#if ORVEN_AVX2_KERNELS
// The AVX2 build of a claim of four rows: the four rows' values at a row t side by side in one
// register (copied so a stretch at a time), and one register of four running sums per column,
// each element the scalar loop's sum for its row (the same product, the same additions in the
// same order, no fused multiply-add).
typedef double GramQuad __attribute__((vector_size(32), aligned(8), may_alias));

template <int Width>
__attribute__((target("avx2"))) void gram_four_rows_avx2(const std::vector<OneBasedVector>& columns,
                                                          OneBasedMatrix& gram, int first, int first_column, int N) {
    alignas(32) double side_by_side[4 * gram_stretch];
    const double* rows[4];
    for (int q = 0; q < 4; ++q) rows[q] = columns[static_cast<std::size_t>(first + q)].data();
    const double* column[Width];
    for (int w = 0; w < Width; ++w) column[w] = columns[static_cast<std::size_t>(first_column + w)].data();
    GramQuad sums[Width];
    for (int w = 0; w < Width; ++w) sums[w] = GramQuad{0.0, 0.0, 0.0, 0.0};
    for (int begin = 1; begin <= N; begin += gram_stretch) {
        const int count = std::min(N, begin + gram_stretch - 1) - begin + 1;
        for (int t = 0; t < count; ++t)
            for (int q = 0; q < 4; ++q) side_by_side[4 * t + q] = rows[q][begin + t];
        for (int t = 0; t < count; ++t) {
            const GramQuad row_values = *reinterpret_cast<const GramQuad*>(side_by_side + 4 * t);
            for (int w = 0; w < Width; ++w) {
                const double x = column[w][begin + t];
                sums[w] += GramQuad{x, x, x, x} * row_values;
            }
        }
    }
    for (int w = 0; w < Width; ++w)
        for (int q = 0; q < 4; ++q) gram[first + q][first_column + w] = sums[w][q];
}

// gram_four_rows_avx2 for 1..gram_columns_per_claim columns.
void gram_four_rows_avx2(const std::vector<OneBasedVector>& columns, OneBasedMatrix& gram, int first,
                         int first_column, int width, int N) {
    static_assert(gram_columns_per_claim == 8);
    switch (width) {
    case 1: gram_four_rows_avx2<1>(columns, gram, first, first_column, N); break;
    case 2: gram_four_rows_avx2<2>(columns, gram, first, first_column, N); break;
    case 3: gram_four_rows_avx2<3>(columns, gram, first, first_column, N); break;
    case 4: gram_four_rows_avx2<4>(columns, gram, first, first_column, N); break;
    case 5: gram_four_rows_avx2<5>(columns, gram, first, first_column, N); break;
    case 6: gram_four_rows_avx2<6>(columns, gram, first, first_column, N); break;
    case 7: gram_four_rows_avx2<7>(columns, gram, first, first_column, N); break;
    default: gram_four_rows_avx2<8>(columns, gram, first, first_column, N); break;
    }
}
#endif

// gram[r][c] = sum over t = 1..N, in order, of X_c[t] X_r[t] for the rows r of one claim
// (first .. first + count - 1) and the columns c = first_column..last_column. The sums advance
// a stretch of observations at a time, each entry's running sum carried from stretch to
// stretch, so every entry is the one sequential sum of the plain double loop.
void gram_rows(const std::vector<OneBasedVector>& columns, OneBasedMatrix& gram, int first, int count,
               int first_column, int last_column, int N) {
#if ORVEN_AVX2_KERNELS
    if (count == 4 && kernel_set() == KernelSet::avx2) {
        gram_four_rows_avx2(columns, gram, first, first_column, last_column - first_column + 1, N);
        return;
    }
#endif
    const double* rows[gram_rows_per_claim] = {};
    for (int q = 0; q < count; ++q) rows[q] = columns[static_cast<std::size_t>(first + q)].data();
    for (int q = 0; q < count; ++q)
        for (int c = first_column; c <= last_column; ++c) gram[first + q][c] = 0.0;
    for (int begin = 1; begin <= N; begin += gram_stretch) {
        const int end = std::min(N, begin + gram_stretch - 1);
        for (int c = first_column; c <= last_column; ++c) {
            const double* column = columns[static_cast<std::size_t>(c)].data();
            if (count == gram_rows_per_claim) {
                double s0 = gram[first][c], s1 = gram[first + 1][c], s2 = gram[first + 2][c], s3 = gram[first + 3][c];
                const double* r0 = rows[0];
                const double* r1 = rows[1];
                const double* r2 = rows[2];
                const double* r3 = rows[3];
                for (int t = begin; t <= end; ++t) {
                    const double x = column[t];
                    s0 += x * r0[t];
                    s1 += x * r1[t];
                    s2 += x * r2[t];
                    s3 += x * r3[t];
                }
                gram[first][c] = s0;
                gram[first + 1][c] = s1;
                gram[first + 2][c] = s2;
                gram[first + 3][c] = s3;
            } else {
                for (int q = 0; q < count; ++q) {
                    const double* row = rows[q];
                    double sum = gram[first + q][c];
                    for (int t = begin; t <= end; ++t) sum += column[t] * row[t];
                    gram[first + q][c] = sum;
                }
            }
        }
    }
}

}  // namespace

double gcv_score(double rss, int m, int n, double cost_per_term) {
    const double parameters = 1.0 + cost_per_term * static_cast<double>(m - 1);
    const double observations = static_cast<double>(n);
    if (parameters >= observations) return std::numeric_limits<double>::infinity();
    const double shrink = 1.0 - parameters / observations;
    return rss / (shrink * shrink);
}

int delete_one_term(OneBasedMatrix& A, OneBasedVector& d, OneBasedVector& scratch, int m, int forced_count,
                    double& increase) {
    const int first = forced_count + 2;
    increase = 0.0;
    if (first > m) return 0;

    // The increase of the RSS on deleting term j is beta_j^2 / A_jj, beta = A d.
    int chosen = 0;
    double chosen_increase = 0.0;
    for (int j = first; j <= m; ++j) {
        double beta = 0.0;
        for (int l = 1; l <= m; ++l) beta += A[j][l] * d[l];
        const double candidate = beta * beta / A[j][j];
        if (chosen == 0 || !(candidate >= chosen_increase)) {
            chosen = j;
            chosen_increase = candidate;
        }
    }

    // Rank-one downdate: with c = column k of A less entry k and p = A_kk, the inverse Gram
    // matrix of the model without term k is A(-k,-k) - c c' / p.
    const int k = chosen;
    const double pivot = A[k][k];
    for (int i = 1; i < m; ++i) scratch[i] = A[i < k ? i : i + 1][k];
    for (int i = 1; i < m; ++i) {
        const int source_row = i < k ? i : i + 1;
        for (int j = 1; j < m; ++j) A[i][j] = A[source_row][j < k ? j : j + 1];
    }
    for (int i = k; i < m; ++i) d[i] = d[i + 1];
    for (int i = 1; i < m; ++i)
        for (int j = 1; j < m; ++j) A[i][j] = A[i][j] - scratch[i] * scratch[j] / pivot;

    increase = chosen_increase;
    return k;
}

void gram_matrix(const std::vector<OneBasedVector>& columns, OneBasedMatrix& gram, int M, int N, int worker_threads) {
    // Only the entries on and below the diagonal of each block of rows are summed: X_c[t] X_r[t]
    // and X_r[t] X_c[t] are the same double, so gram[r][c] and gram[c][r] are the same sum, and
    // the rest is copied across the diagonal. A claim is a block of rows by a few columns.
    struct Claim {
        int first, count, first_column, last_column;
    };
    std::vector<Claim> claims;
    for (int first = 1; first <= M; first += gram_rows_per_claim) {
        const int count = std::min(gram_rows_per_claim, M - first + 1);
        const int last = first + count - 1;
        for (int c = 1; c <= last; c += gram_columns_per_claim)
            claims.push_back(Claim{first, count, c, std::min(last, c + gram_columns_per_claim - 1)});
    }
    const int claim_count = static_cast<int>(claims.size());
    for_each_unit(backward_workers(worker_threads, claim_count, N), 0, claim_count - 1, [&](int k, int) {
        const Claim& claim = claims[static_cast<std::size_t>(k)];
        gram_rows(columns, gram, claim.first, claim.count, claim.first_column, claim.last_column, N);
    });
    for (int r = 1; r <= M; ++r) {
        const int block_last = std::min(M, ((r - 1) / gram_rows_per_claim + 1) * gram_rows_per_claim);
        for (int c = block_last + 1; c <= M; ++c) gram[r][c] = gram[c][r];
    }
}

BackwardResult backward_step(TermTables& terms, SubjectVectors& error_residuals, const DataSet& data,
                             const SubjectMatrices& whitening, SubjectVectors& subject_residuals, int term_count,
                             int forced_count, const MethodConstants& constants, double& current_rss,
                             ProgressSink& progress, const std::function<void(const BackwardResult&)>& model_chosen,
                             int worker_threads, const BackwardChoice* choice, Collective& parts) {
    const SubjectIndex& subjects = data.subjects;
    const int N = data.total_obs;
    // The observations of every part, which the GCV and the standard errors count.
    long long all_rows = N;
    parts.sum(&all_rows, 1);
    const int n_all = static_cast<int>(all_rows);
    const int S = subjects.subject_count;
    const int M = term_count;
    const int nf = forced_count;
    const double cost = constants.gcv_cost_per_term;

    // Whitened responses y~_i = W_i y_i.
    SubjectVectors work = alloc_subject_vectors(S, subjects.obs_count);
    {
        const int claims = (S + subjects_per_whitening_claim - 1) / subjects_per_whitening_claim;
        for_each_unit(backward_workers(worker_threads, claims, N), 0, claims - 1, [&](int claim, int) {
            const int first = claim * subjects_per_whitening_claim + 1;
            const int last = std::min(S, first + subjects_per_whitening_claim - 1);
            double* whitened = work.global_data();
            for_each_block_product(whitening, subject_residuals.global_data(), first, last, work.first_row(first) - 1,
                                   [whitened](int g, double value) { whitened[g] = value; });
            for (int i = first; i <= last; ++i)
                for (int j = 1; j <= subjects.obs_count[i]; ++j) subject_residuals[i][j] = work[i][j];
        });
    }
    const double* whitened_response = subject_residuals.global_data();
    double response_squares = 0.0;
    for (int t = 1; t <= N; ++t) response_squares += whitened_response[t] * whitened_response[t];
    parts.sum(&response_squares, 1);

    // Whitened term columns X_k = W evaluate(term k), and d_k = y~ . X_k, one term per claim;
    // each worker evaluates its terms in a vector of its own (the first in error_residuals).
    if (static_cast<int>(terms.basis_columns.size()) < M + 1)
        terms.basis_columns.resize(static_cast<std::size_t>(M) + 1);
    OneBasedVector d = alloc_vector(M);
    {
        const int workers = backward_workers(worker_threads, M, N);
        std::vector<SubjectVectors> own_values(static_cast<std::size_t>(workers > 1 ? workers - 1 : 0));
        for (SubjectVectors& values : own_values) values = alloc_subject_vectors(S, subjects.obs_count);
        for (int k = 1; k <= M; ++k) {
            OneBasedVector& column = terms.basis_columns[static_cast<std::size_t>(k)];
            if (column.size() < N) column = alloc_vector(N);
        }
        for_each_unit(workers, 1, M, [&](int k, int worker) {
            SubjectVectors& values = worker == 0 ? error_residuals : own_values[static_cast<std::size_t>(worker) - 1];
            const BasisTerm& term = terms.term_descriptors[static_cast<std::size_t>(k)];
            if (factor_count(term) == 0)
                fill_subject_vectors(values, 1.0, S, subjects.obs_count);
            else
                evaluate_term(term, data.columns, values);
            OneBasedVector& column = terms.basis_columns[static_cast<std::size_t>(k)];
            multiply_blocks(whitening, values.global_data(), column.data());
            double product = 0.0;
            for (int t = 1; t <= N; ++t) product += whitened_response[t] * column[t];
            d[k] = product;
        });
    }
    parts.sum(d.data() + 1, static_cast<std::size_t>(M));

    // Gram matrix and its inverse, formed once.
    OneBasedMatrix gram = alloc_matrix(M, M);
    gram_matrix(terms.basis_columns, gram, M, N, worker_threads);
    if (parts.part_count() > 1) {
        std::vector<double> entries;
        entries.reserve(static_cast<std::size_t>(M) * static_cast<std::size_t>(M));
        for (int r = 1; r <= M; ++r)
            for (int c = 1; c <= M; ++c) entries.push_back(gram[r][c]);
        parts.sum(entries.data(), entries.size());
        for (int r = 1, at = 0; r <= M; ++r)
            for (int c = 1; c <= M; ++c) gram[r][c] = entries[static_cast<std::size_t>(at++)];
    }
    OneBasedMatrix A = alloc_matrix(M, M);
    equilibrated_inverse(gram, A, M, progress);

    // RSS of the grown model: y~'y~ - d'Ad, formed as the sum of squares of the residuals
    // y~ - X A d themselves. The difference of the two large sums loses every digit when the
    // response is far from zero relative to its spread and the Gram matrix is ill-conditioned
    // (forced, nearly collinear predictors): it then disagrees with the chosen model's residuals
    // and the consistency check below ends the run on valid data.
    double rss = 0.0;
    {
        OneBasedVector full_beta = alloc_vector(M);
        for (int r = 1; r <= M; ++r) {
            double sum = 0.0;
            for (int c = 1; c <= M; ++c) sum += A[r][c] * d[c];
            full_beta[r] = sum;
        }
        // The residuals by stretches of observations, then their squares summed in order.
        double* residuals = work.global_data();
        for_each_row_stretch(worker_threads, N, [&](int first, int last) {
            double fitted[rows_per_residual_claim];
            fitted_over_stretch(terms.basis_columns, nullptr, full_beta, M, first, last, fitted);
            for (int t = first; t <= last; ++t) residuals[t] = whitened_response[t] - fitted[t - first];
        });
        for (int t = 1; t <= N; ++t) rss += residuals[t] * residuals[t];
        parts.sum(&rss, 1);
    }
    current_rss = rss;

    BackwardResult result;
    result.initial_rss = rss;
    result.path.push_back(BackwardModel{M, rss, gcv_score(rss, M, n_all, cost)});

    double best_gcv = gcv_score(rss, M, n_all, cost);
    double best_rss = rss;
    int best_size = M;
    OneBasedMatrix H = alloc_matrix(M, M);
    copy_matrix(A, H, M, M);
    OneBasedVector best_d = alloc_vector(M);
    copy_vector(d, best_d, M);
    OneBasedIntVector current_terms = alloc_int_vector(M);
    OneBasedIntVector best_terms = alloc_int_vector(M);
    for (int k = 1; k <= M; ++k) current_terms[k] = best_terms[k] = k;

    // The path models' fits, beta = A d over the current terms, when asked for.
    const bool keep_models = choice != nullptr && choice->keep_path_models;
    const auto keep_path_model = [&](int m) {
        PathModel kept;
        for (int j = 1; j <= m; ++j) {
            double sum = 0.0;
            for (int l = 1; l <= m; ++l) sum += A[j][l] * d[l];
            kept.terms.push_back(current_terms[j]);
            kept.coefficients.push_back(sum);
        }
        result.path_models.push_back(std::move(kept));
    };
    if (keep_models) keep_path_model(M);
    // Another rule may choose a size the GCV walk passed over; the deletions are then replayed
    // from the grown model's inverse Gram matrix.
    const bool other_rule = choice != nullptr && static_cast<bool>(choice->size);
    OneBasedMatrix grown_A;
    OneBasedVector grown_d;
    if (other_rule) {
        grown_A = alloc_matrix(M, M);
        copy_matrix(A, grown_A, M, M);
        grown_d = alloc_vector(M);
        copy_vector(d, grown_d, M);
    }
    result.removed_terms.push_back(0);

    // Delete down to the intercept, the forced terms and one more.
    OneBasedVector scratch = alloc_vector(M);
    for (int m = M; m > nf + 2; --m) {
        double increase = 0.0;
        const int k = delete_one_term(A, d, scratch, m, nf, increase);
        rss = rss + increase;
        current_rss = rss;
        const double gcv = gcv_score(rss, m - 1, n_all, cost);
        progress.write("    " + fmt_int(m) + " terms with RSS " + fmt_g(rss) + " and GCV " + fmt_g(gcv) + "\n");
        ++result.deletions;
        result.path.push_back(BackwardModel{m - 1, rss, gcv});
        result.removed_terms.push_back(current_terms[k]);
        for (int i = k; i < m; ++i) current_terms[i] = current_terms[i + 1];
        if (keep_models) keep_path_model(m - 1);
        if (!(gcv > best_gcv)) {
            best_gcv = gcv;
            best_rss = rss;
            best_size = m - 1;
            for (int i = 1; i <= best_size; ++i) best_terms[i] = current_terms[i];
            copy_matrix(A, H, best_size, best_size);
            copy_vector(d, best_d, best_size);
        }
    }

    const int smallest = result.path.back().size;
    if (smallest == nf + 2) {
        const int k = nf + 2;
        double beta = 0.0;
        for (int l = 1; l <= k; ++l) beta += A[k][l] * d[l];
        result.last_deletable_term = current_terms[k];
        result.without_last_rss = rss + beta * beta / A[k][k];
        result.without_last_gcv = gcv_score(result.without_last_rss, k - 1, n_all, cost);
    }

    if (other_rule) {
        const int wanted = choice->size(result.path);
        const auto on_path = std::find_if(result.path.begin(), result.path.end(),
                                          [&](const BackwardModel& model) { return model.size == wanted; });
        if (on_path != result.path.end() && wanted != best_size) {
            copy_matrix(grown_A, A, M, M);
            copy_vector(grown_d, d, M);
            for (int k = 1; k <= M; ++k) current_terms[k] = k;
            for (int m = M; m > wanted; --m) {
                double increase = 0.0;
                const int k = delete_one_term(A, d, scratch, m, nf, increase);
                for (int i = k; i < m; ++i) current_terms[i] = current_terms[i + 1];
            }
            best_gcv = on_path->gcv;
            best_rss = on_path->rss;
            best_size = wanted;
            for (int i = 1; i <= best_size; ++i) best_terms[i] = current_terms[i];
            copy_matrix(A, H, best_size, best_size);
            copy_vector(d, best_d, best_size);
        }
    }

    // beta = H d_best.
    OneBasedVector beta = alloc_vector(best_size);
    for (int j = 1; j <= best_size; ++j) {
        double sum = 0.0;
        for (int l = 1; l <= best_size; ++l) sum += H[j][l] * best_d[l];
        beta[j] = sum;
    }
    result.best_rss = best_rss;
    result.best_gcv = best_gcv;
    result.best_size = best_size;
    result.best_terms = alloc_int_vector(best_size);
    for (int j = 1; j <= best_size; ++j) result.best_terms[j] = best_terms[j];
    result.coefficients = beta;
    if (model_chosen) model_chosen(result);

    // Whitened residuals of the chosen model and their sum of squares e.
    double* residual = subject_residuals.global_data();
    for_each_row_stretch(worker_threads, N, [&](int first, int last) {
        double fitted[rows_per_residual_claim];
        fitted_over_stretch(terms.basis_columns, &best_terms, beta, best_size, first, last, fitted);
        for (int t = first; t <= last; ++t) residual[t] = residual[t] - fitted[t - first];
    });
    double e = 0.0;
    for (int t = 1; t <= N; ++t) e += residual[t] * residual[t];
    parts.sum(&e, 1);

    // The accumulated RSS must agree with the recomputed one, relative to a scale that does not
    // vanish for a perfect fit. y~'y~ - d'Ad carries a rounding error of about eps cond(G) y~'y~
    // (1e-13 y~'y~ for an exact fit by a seven-term spline basis), hence the floor of 1e-6 y~'y~:
    // a disagreement above 1e-11 y~'y~ still fails.
    const double difference = best_rss - e;
    const double scale = std::max(best_rss, 1e-6 * response_squares);
    const double relative = difference == 0.0 ? 0.0 : difference / scale;
    if (relative > 0.00001 || relative < -0.00001 || std::isnan(relative))
        raise_error("RSS is not consistent " + fmt_g(best_rss) + " " + fmt_g(e));

    // Back to the response scale: r_i = W_i^-1 r~_i. Work storage sized once for the largest
    // subject, one set per worker; a subject whose W_i equals the previous one's (the same times)
    // reuses its inverse. The first subject of a block forms that inverse again, from the same
    // bits, with its warnings (already written for the subject that formed it first) dropped.
    int max_n = 0;
    for (int i = 1; i <= S; ++i)
        if (!whitening.is_structured(i)) max_n = std::max(max_n, subjects.obs_count[i]);
    struct InverseScratch {
        OneBasedMatrix inverse;
        OneBasedVector scale;
        OneBasedMatrix scaled;
        MatrixFunctionWork work;
    };
    const int unwhitening_workers = backward_workers(worker_threads, S, N);
    std::vector<InverseScratch> inverse_scratch(static_cast<std::size_t>(unwhitening_workers));
    for (InverseScratch& own : inverse_scratch) {
        own.inverse = alloc_matrix(max_n, max_n);
        own.scale = alloc_vector(max_n);
        own.scaled = alloc_matrix(max_n, max_n);
        own.work = alloc_matrix_function_work(max_n);
    }
    for_each_subject_block(S, subjects_per_unwhitening_block, unwhitening_workers, progress,
                           [&](int first, int last, int worker, ProgressSink& sink) {
        InverseScratch& own = inverse_scratch[static_cast<std::size_t>(worker)];
        OneBasedMatrix& inverse = own.inverse;
        DiscardSink repeated;
        for (int i = first; i <= last; ++i) {
            const int n = subjects.obs_count[i];
            if (whitening.is_structured(i)) {
                // W_i^-1 = Sigma_i^(1/2) in closed form from W_i's own structured form.
                LowRankBlock root;
                low_rank_block_inverse(whitening.low_rank(i), root);
                for_each_low_rank_product(root, subject_residuals[i], [&](int j, double value) { work[i][j] = value; });
                for (int j = 1; j <= n; ++j) subject_residuals[i][j] = work[i][j];
                continue;
            }
            const bool as_previous = i > 1 && n >= 2 && !whitening.is_structured(i - 1) && same_matrix(whitening[i], whitening[i - 1], subjects.obs_count[i - 1], n);
            if (!as_previous || i == first)
                equilibrated_inverse(whitening[i], inverse, n, own.scale, own.scaled, own.work, as_previous ? repeated : sink);
            for (int j = 1; j <= n; ++j) {
                double sum = 0.0;
                for (int l = 1; l <= n; ++l) sum += inverse[j][l] * subject_residuals[i][l];
                work[i][j] = sum;
            }
            for (int j = 1; j <= n; ++j) subject_residuals[i][j] = work[i][j];
        }
    });

    OneBasedVector standard_errors = alloc_vector(best_size);
    for (int j = 1; j <= best_size; ++j) standard_errors[j] = std::sqrt(e * H[j][j] / static_cast<double>(n_all - best_size));

    result.residual_sum_of_squares = e;
    result.standard_errors = standard_errors;
    return result;
}
