#include "covariance/whitening.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "covariance/structured_covariance.h"
#include "data/subject_blocks.h"
#include "support/errors.h"
#include "support/format.h"
#include "numeric/svd.h"
#include "support/workers.h"

namespace {

// Below this many observations the whitening matrices are formed on the calling thread alone;
// above it the subjects are shared among the workers in blocks of this many.
constexpr int shared_whitening_min_obs = 20000;
constexpr int subjects_per_whitening_block = 128;

// A hash of a subject's times that agrees for times that compare equal (0 and -0 alike).
std::uint64_t times_hash(const double* time_column, const int* rows, int n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n);
    for (int j = 1; j <= n; ++j) {
        double t = time_column[rows[j]];
        if (t == 0.0) t = 0.0;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &t, sizeof bits);
        h ^= bits + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

// The bits of a times hash mixed into its low bits, which choose the slot of the table.
std::uint64_t spread_hash(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

bool same_times(const double* time_column, const SubjectIndex& subjects, int a, int b) {
    const int n = subjects.obs_count[a];
    if (subjects.obs_count[b] != n) return false;
    for (int j = 1; j <= n; ++j)
        if (!(time_column[subjects.row_map[a][j]] == time_column[subjects.row_map[b][j]])) return false;
    return true;
}

}  // namespace

void find_shared_times(const double* time_column, const SubjectIndex& subjects, std::vector<int>& source) {
    const int S = subjects.subject_count;
    source.assign(static_cast<std::size_t>(S < 0 ? 0 : S) + 1, 0);
    // The first subject of each kind of times, in an open-addressing table twice the subjects'
    // number or more: slot k holds a subject (0: empty) and the hash of its times. Every kind is
    // stored once, so the subject found for i is the first one with i's times, whatever order
    // the probes take.
    std::size_t capacity = 16;
    while (capacity < 2 * static_cast<std::size_t>(S < 0 ? 0 : S)) capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<int> kind(capacity, 0);
    std::vector<std::uint64_t> kind_hash(capacity, 0);
    for (int i = 1; i <= S; ++i) {
        const std::uint64_t h = times_hash(time_column, subjects.row_map[i], subjects.obs_count[i]);
        std::size_t slot = static_cast<std::size_t>(spread_hash(h)) & mask;
        int found = i;
        for (; kind[slot] != 0; slot = (slot + 1) & mask)
            if (kind_hash[slot] == h && same_times(time_column, subjects, kind[slot], i)) {
                found = kind[slot];
                break;
            }
        if (found == i) {
            kind[slot] = i;
            kind_hash[slot] = h;
        }
        source[static_cast<std::size_t>(i)] = found;
    }
}

// Sigma_i = sigma2 I + use_const1 const1 J + use_const2 const2 s s' + use_const3 const3 t t'.
// A switched-off term is left out altogether rather than multiplied by 0, so that a square root
// of a negative time (or an infinite constant) never reaches the matrix through an unused term.
void build_subject_covariance(const double* time_column, const int* rows, int n, OneBasedMatrix& sigma,
                              const CovarianceParams& params, const CovarianceTermFlags& flags) {
    // diagonal: sigma2 + t_j (const2 + const3 t_j) + const1
    for (int j = 1; j <= n; ++j) sigma[j][j] = covariance_diagonal(time_column[rows[j]], params, flags);
    // off the diagonal, c = t_j t_k: const2 sqrt(c) + const3 c + const1
    for (int j = 1; j <= n; ++j) {
        const double tj = time_column[rows[j]];
        for (int k = j + 1; k <= n; ++k) {
            const double c = tj * time_column[rows[k]];
            double value = 0.0;
            if (flags.use_const2) value = params.const2 * std::sqrt(c);
            if (flags.use_const3) value = value + params.const3 * c;
            if (flags.use_const1) value = value + params.const1;
            sigma[j][k] = value;
            sigma[k][j] = value;
        }
    }
}

void build_covariance(const double* time_column, const SubjectIndex& subjects, SubjectMatrices& target,
                      const CovarianceParams& params, const CovarianceTermFlags& flags) {
    for (int i = 1; i <= subjects.subject_count; ++i)
        build_subject_covariance(time_column, subjects.row_map[i], subjects.obs_count[i], target[i], params, flags);
}

void check_times_for_sqrt_term(const DataSet& data, const CovarianceTermFlags& flags, int rows_before) {
    if (!flags.use_const2) return;
    const double* time = data.time_column();
    for (int g = 1; g <= data.total_obs; ++g) {
        if (time[g] < 0.0) {
            const RowPosition& where = data.row_table[static_cast<std::size_t>(g)];
            // The subject by its identifier in the file (by its number when none was recorded).
            const std::size_t i = static_cast<std::size_t>(where.subject);
            const long long subject = i < data.subject_ids.size() ? data.subject_ids[i] : where.subject;
            raise_error("negative time " + fmt_g(time[g]) + " at row " + fmt_int(rows_before + g) + " (subject " + fmt_int(subject) +
                  ", observation " + fmt_int(where.position) +
                  " in time order): the covariance term const2 uses the square root of time and needs times of 0 or more");
        }
    }
}

void prepare_whitening(const DataSet& data, const CovarianceTermFlags& flags, SubjectMatrices& whitening,
                       SubjectMatrices& inverse_covariance, const CovarianceParams& params, ProgressSink& progress,
                       int worker_threads, const std::vector<int>* shared_times) {
    const SubjectIndex& subjects = data.subjects;
    const double* time = data.time_column();
    std::vector<int> own_source;
    if (shared_times == nullptr) find_shared_times(time, subjects, own_source);
    const std::vector<int>& source = shared_times != nullptr ? *shared_times : own_source;
    int max_n = 0;
    for (int i = 1; i <= subjects.subject_count; ++i)
        if (!whitening.is_structured(i)) max_n = std::max(max_n, subjects.obs_count[i]);
    const int workers = data.total_obs < shared_whitening_min_obs ? 1 : std::max(1, worker_threads);
    std::vector<MatrixFunctionWork> work(static_cast<std::size_t>(workers));
    for (MatrixFunctionWork& own : work) own = alloc_matrix_function_work(max_n);

    // Every subject whose times are its own, and every one-observation subject: Sigma_i, then
    // its inverse and W_i in its place ...
    for_each_subject_block(subjects.subject_count, subjects_per_whitening_block, workers, progress,
                           [&](int first, int last, int worker, ProgressSink& sink) {
        for (int i = first; i <= last; ++i) {
            const int n = subjects.obs_count[i];
            if (whitening.is_structured(i)) {
                // A long subject: W_i and Sigma_i^-1 in closed form from the thin spectral form.
                structured_whitening(time + (subjects.row_map[i][1] - 1), n, params, flags, whitening.low_rank(i),
                                     inverse_covariance.low_rank(i));
                continue;
            }
            if (n != 1 && source[static_cast<std::size_t>(i)] != i) continue;
            OneBasedMatrix& w = whitening[i];
            OneBasedMatrix& inverse = inverse_covariance[i];
            build_subject_covariance(time, subjects.row_map[i], n, w, params, flags);
            if (n == 1) {
                const double variance = w[1][1];
                if (!(variance > 0.0))
                    raise_error("the covariance of subject " + fmt_int(i) + " (one observation) is not positive: " + fmt_g(variance));
                if (!std::isfinite(variance))
                    raise_error("the covariance of subject " + fmt_int(i) + " (one observation) is not finite: " + fmt_g(variance));
                inverse[1][1] = 1.0 / variance;
                w[1][1] = std::sqrt(inverse[1][1]);
                continue;
            }
            invMat(w, inverse, n, 1, work[static_cast<std::size_t>(worker)], sink);
            sqrtMat(inverse, w, n, work[static_cast<std::size_t>(worker)], sink);  // W_i = (Sigma_i^-1)^(1/2) replaces Sigma_i
        }
    });
    // ... then the others: equal times give an equal Sigma_i and so, decomposition for
    // decomposition, the same inverse and square root, copied from the first subject with these
    // times (a subject of the first kind, finished above).
    DiscardSink quiet;
    for_each_subject_block(subjects.subject_count, subjects_per_whitening_block, workers, quiet,
                           [&](int first_subject, int last_subject, int, ProgressSink&) {
        for (int i = first_subject; i <= last_subject; ++i) {
            const int n = subjects.obs_count[i];
            const int first = source[static_cast<std::size_t>(i)];
            if (n == 1 || first == i || whitening.is_structured(i)) continue;
            copy_matrix(inverse_covariance[first], inverse_covariance[i], n, n);
            copy_matrix(whitening[first], whitening[i], n, n);
        }
    });
}

double remove_constant_column(const OneBasedVector& column, const SubjectIndex& subjects, SubjectVectors& response,
                              Collective& parts) {
    double projection = 0.0;
    for (int i = 1; i <= subjects.subject_count; ++i)
        for (int j = 1; j <= subjects.obs_count[i]; ++j) projection += column[subjects.row_map[i][j]] * response[i][j];
    parts.sum(&projection, 1);
    double rss = 0.0;
    for (int i = 1; i <= subjects.subject_count; ++i)
        for (int j = 1; j <= subjects.obs_count[i]; ++j) {
            response[i][j] = response[i][j] - projection * column[subjects.row_map[i][j]];
            rss += response[i][j] * response[i][j];
        }
    parts.sum(&rss, 1);
    return rss;
}

namespace {

// Subjects in a claim of the shared block products.
constexpr int product_subjects_per_claim = 4096;

// out[g] = (W v)[g] over the global rows, blocks of subjects shared among `workers` threads when
// there are several claims of them (each row's sum is its own: the same numbers).
void multiply_blocks_shared(const SubjectMatrices& whitening, const SubjectVectors& layout, const double* v,
                            double* out, int workers) {
    const int subjects = whitening.subject_count();
    const int claims = (subjects + product_subjects_per_claim - 1) / product_subjects_per_claim;
    if (workers <= 1 || claims <= 1) {
        multiply_blocks(whitening, v, out);
        return;
    }
    parallel_for(workers, IndexRange{1, subjects + 1}, product_subjects_per_claim, [&](int first, int end, int) {
        const int last = end - 1;
        for_each_block_product(whitening, v, first, last, layout.first_row(first) - 1,
                               [out](int g, double value) { out[g] = value; });
    });
}

}  // namespace

OneBasedVector whiten_and_center(SubjectVectors& response, const SubjectMatrices& whitening,
                                 const SubjectIndex& subjects, double& current_rss, int N, ProgressSink& progress,
                                 int worker_threads, Collective& parts) {
    const int workers = N < shared_whitening_min_obs ? 1 : worker_threads;
    // Column 1 is W 1, scaled to unit length over all rows; its squared length sums each
    // subject's part first.
    OneBasedVector column = alloc_vector(N);
    OneBasedVector scratch = alloc_vector(N);
    fill_vector(scratch, 1.0, N);
    multiply_blocks_shared(whitening, response, scratch.data(), column.data(), workers);
    double squared_length = 0.0;
    for (int i = 1, before = 0; i <= subjects.subject_count; before += subjects.obs_count[i], ++i) {
        double part = 0.0;
        for (int j = 1; j <= subjects.obs_count[i]; ++j) part += column[before + j] * column[before + j];
        squared_length += part;
    }
    parts.sum(&squared_length, 1);
    multiply_blocks_shared(whitening, response, response.global_data(), scratch.data(), workers);
    double* whitened_response = response.global_data();
    copy_vector(scratch.data(), whitened_response, N);
    const double length = std::sqrt(squared_length);
    for (int g = 1; g <= N; ++g) column[g] = column[g] / length;

    current_rss = remove_constant_column(column, subjects, response, parts);
    progress.write("initial RSS " + fmt_g(current_rss) + "\n");
    return column;
}
