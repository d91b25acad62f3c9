// Small longitudinal problems for the forward step's tests: a DataSet with its run settings,
// per-subject covariances with their inverse and symmetric inverse root (from a Jacobi
// eigen-decomposition written here, independent of the program's own decomposition), sorted
// orderings, and slow direct least-squares computations used as oracles.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "data/orderings.h"
#include "driver/settings.h"
#include "forward/basis_term.h"
#include "numeric/arrays.h"

namespace forward_test {

// columns[k][g] for k = 1..p + 1 (p + 1 the response), subjects of the given sizes.
inline DataSet make_dataset(const std::vector<int>& sizes, int p) {
    DataSet data;
    int N = 0;
    for (int n : sizes) N += n;
    data.predictor_count = p;
    data.total_obs = N;
    data.columns = alloc_matrix(p + 1, N);
    const int nsubj = static_cast<int>(sizes.size());
    data.subjects.subject_count = nsubj;
    data.subjects.obs_count = alloc_int_vector(nsubj);
    for (int i = 1; i <= nsubj; ++i) data.subjects.obs_count[i] = sizes[static_cast<std::size_t>(i - 1)];
    data.subjects.row_map = alloc_subject_int_vectors(nsubj, data.subjects.obs_count);
    data.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    int g = 0;
    data.max_obs = 0;
    for (int i = 1; i <= nsubj; ++i) {
        data.max_obs = std::max(data.max_obs, data.subjects.obs_count[i]);
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
            ++g;
            data.subjects.row_map[i][j] = g;
            data.row_table[static_cast<std::size_t>(g)] = RowPosition{i, j};
        }
    }
    data.every_subject_single = data.max_obs == 1 ? 1 : 0;
    return data;
}

inline void install(const DataSet& data, int max_terms, int max_interactions, std::vector<int> forced = {}) {
    RunSettings settings;
    settings.data = &data;
    settings.max_terms = max_terms;
    settings.max_interactions = max_interactions;
    settings.forced_terms = alloc_int_vector(static_cast<int>(forced.size()));
    settings.forced_terms[0] = static_cast<int>(forced.size());
    for (std::size_t k = 0; k < forced.size(); ++k) settings.forced_terms[static_cast<int>(k) + 1] = forced[k];
    settings.forcing_answer = forced.empty() ? 0 : 1;
    install_run_settings(settings);
}

// Orderings by a stable sort (ties in row order); the knot search must not depend on tie order.
inline PredictorOrderings make_orderings(const DataSet& data) {
    const int p = data.predictor_count, N = data.total_obs;
    PredictorOrderings o;
    o.order = alloc_int_matrix(p, N);
    o.run_ends = alloc_int_matrix(p, N);
    o.distinct_count = alloc_int_vector(p);
    for (int v = 1; v <= p; ++v) {
        std::vector<int> rows(static_cast<std::size_t>(N));
        std::iota(rows.begin(), rows.end(), 1);
        const double* x = data.columns[v];
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return x[a] < x[b]; });
        int runs = 0;
        for (int s = 1; s <= N; ++s) {
            o.order[v][s] = rows[static_cast<std::size_t>(s - 1)];
            if (s == N || x[rows[static_cast<std::size_t>(s)]] != x[rows[static_cast<std::size_t>(s - 1)]])
                o.run_ends[v][++runs] = s;
        }
        o.distinct_count[v] = runs;
    }
    return o;
}

// Symmetric eigen-decomposition by cyclic Jacobi rotations: a = V diag(lambda) V'.
inline void jacobi_eigen(std::vector<std::vector<double>> a, std::vector<double>& lambda,
                         std::vector<std::vector<double>>& V) {
    const int n = static_cast<int>(a.size());
    V.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
    for (int i = 0; i < n; ++i) V[i][i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
        if (off < 1e-30) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < n; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < n; ++k) {
                    const double vkp = V[k][p], vkq = V[k][q];
                    V[k][p] = c * vkp - s * vkq;
                    V[k][q] = s * vkp + c * vkq;
                }
            }
    }
    lambda.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) lambda[i] = a[i][i];
}

// whitening (W_i = Sigma_i^(-1/2), symmetric) and inverse_covariance for
// Sigma_i = s2 I + c1 J + c3 t t' + a random symmetric perturbation kept positive definite;
// identity when correlated is false.
inline void make_covariance(const DataSet& data, bool correlated, unsigned seed, SubjectMatrices& whitening,
                            SubjectMatrices& inverse_covariance) {
    const SubjectIndex& s = data.subjects;
    whitening = alloc_subject_matrices(s.subject_count, s.obs_count);
    inverse_covariance = alloc_subject_matrices(s.subject_count, s.obs_count);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double* t = data.columns[data.predictor_count];
    for (int i = 1; i <= s.subject_count; ++i) {
        const int n = s.obs_count[i];
        std::vector<std::vector<double>> sigma(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                const double tj = t[s.row_map[i][j + 1]], tk = t[s.row_map[i][k + 1]];
                sigma[j][k] = correlated ? 0.6 + 0.3 * tj * tk + (j == k ? 0.8 + unit(rng) : 0.0) : (j == k ? 1.0 : 0.0);
            }
        std::vector<double> lambda;
        std::vector<std::vector<double>> V;
        jacobi_eigen(sigma, lambda, V);
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                double w = 0.0, inv = 0.0;
                for (int m = 0; m < n; ++m) {
                    w += V[j][m] * V[k][m] / std::sqrt(lambda[m]);
                    inv += V[j][m] * V[k][m] / lambda[m];
                }
                whitening[i][j + 1][k + 1] = w;
                inverse_covariance[i][j + 1][k + 1] = inv;
            }
    }
}

// ---- slow direct linear algebra over global rows (std::vector, index g - 1)

using Column = std::vector<double>;

inline Column whiten(const DataSet& data, const SubjectMatrices& W, const Column& c) {
    Column out(c.size(), 0.0);
    const SubjectIndex& s = data.subjects;
    for (int i = 1; i <= s.subject_count; ++i)
        for (int j = 1; j <= s.obs_count[i]; ++j) {
            double sum = 0.0;
            for (int m = 1; m <= s.obs_count[i]; ++m) sum += W[i][j][m] * c[static_cast<std::size_t>(s.row_map[i][m] - 1)];
            out[static_cast<std::size_t>(s.row_map[i][j] - 1)] = sum;
        }
    return out;
}

inline double dotc(const Column& a, const Column& b) {
    long double s = 0.0L;
    for (std::size_t g = 0; g < a.size(); ++g) s += static_cast<long double>(a[g]) * b[g];
    return static_cast<double>(s);
}

// e = w less its projections on the orthonormal columns q (twice, for accuracy).
inline Column orthogonal_part(Column e, const std::vector<Column>& q) {
    for (int pass = 0; pass < 2; ++pass)
        for (const Column& col : q) {
            const double a = dotc(col, e);
            for (std::size_t g = 0; g < e.size(); ++g) e[g] -= a * col[g];
        }
    return e;
}

inline Column to_column(const OneBasedVector& v, int N) {
    Column c(static_cast<std::size_t>(N));
    for (int g = 1; g <= N; ++g) c[static_cast<std::size_t>(g - 1)] = v[g];
    return c;
}
inline Column to_column(const SubjectVectors& v) {
    Column c(static_cast<std::size_t>(v.total()));
    for (int g = 1; g <= v.total(); ++g) c[static_cast<std::size_t>(g - 1)] = v.global(g);
    return c;
}
inline OneBasedVector to_vector(const Column& c) {
    OneBasedVector v(static_cast<int>(c.size()));
    for (std::size_t g = 0; g < c.size(); ++g) v[static_cast<int>(g) + 1] = c[g];
    return v;
}
inline void to_subject_vectors(const Column& c, SubjectVectors& v) {
    for (int g = 1; g <= v.total(); ++g) v.global(g) = c[static_cast<std::size_t>(g - 1)];
}

// The term tables after the intercept: q_1 = W 1 normalised, record [0]; the response
// (out: whitened residual of the intercept fit, per subject) and its RSS.
inline TermTables start_basis(const DataSet& data, const SubjectMatrices& W, int max_terms, SubjectVectors& response,
                              double& rss) {
    const int N = data.total_obs;
    TermTables terms = alloc_term_tables(max_terms);
    Column one(static_cast<std::size_t>(N), 1.0);
    Column q = whiten(data, W, one);
    const double len = std::sqrt(dotc(q, q));
    for (double& x : q) x /= len;
    terms.basis_columns[1] = to_vector(q);
    terms.term_descriptors[1] = BasisTerm{0.0};
    Column y(static_cast<std::size_t>(N));
    for (int g = 1; g <= N; ++g) y[static_cast<std::size_t>(g - 1)] = data.columns[data.predictor_count + 1][g];
    Column r = orthogonal_part(whiten(data, W, y), {q});
    response = alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count);
    to_subject_vectors(r, response);
    rss = dotc(r, r);
    return terms;
}

inline double relative_gap(double a, double b, double scale) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), scale});
}

}  // namespace forward_test
