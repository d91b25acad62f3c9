// Small longitudinal problems for the forward step's tests: a DataSet with its fit options,
// per-subject covariances with their inverse and symmetric inverse root (from the tests' own
// Jacobi eigen-decomposition, independent of the program's decomposition), sorted orderings,
// and slow direct least-squares computations used as oracles.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "data/orderings.h"
#include "forward/basis_term.h"
#include "forward/knot_search.h"
#include "numeric/arrays.h"
#include "support/dataset_builder.h"
#include "model/fit_options.h"
#include "support/linear_algebra.h"

namespace forward_test {

// columns[k][g] for k = 1..p + 1 (p + 1 the response), subjects of the given sizes.
inline DataSet make_dataset(const std::vector<int>& sizes, int p) { return test_support::dataset_of_sizes(sizes, p); }

// The sizes of `subjects` subjects, each drawn from rng uniformly in 1..largest; 1 each, with no
// draw, when single.
inline std::vector<int> subject_sizes(std::mt19937& rng, int subjects, int largest, bool single = false) {
    std::uniform_int_distribution<int> size(1, largest);
    std::vector<int> sizes;
    for (int i = 0; i < subjects; ++i) sizes.push_back(single ? 1 : size(rng));
    return sizes;
}

// What a forward step works on and leaves: the data, each subject's whitening W_i and inverse
// covariance, the sorted orderings, the term tables with the whitened residual of the terms in,
// its RSS and the number of terms in.
struct ForwardState {
    DataSet data;
    SubjectMatrices W, Sinv;
    PredictorOrderings orderings;
    TermTables terms;
    SubjectVectors response;
    double rss = 0.0;
    int L = 0;
};

// The fit options of a forward step with these limits, forced predictors and workers.
inline FitOptions forward_options(int max_terms, int max_interactions, std::vector<int> forced = {},
                                  int worker_threads = 1) {
    return test_support::options_for({{}, max_terms, max_interactions, std::move(forced), worker_threads});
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
        test_support::jacobi_eigen(sigma, lambda, V, 1e-300);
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

// ---- the knots of a candidate scored directly

// The direct RSS reduction of adding W(w - k u) to the orthonormal basis q, for a residual r
// orthogonal to q, where u and w are b and b x on the observations with x >= hi and 0 elsewhere;
// the acceptance bound as the search's, D > share F T.
struct DirectInterval {
    double a, b, A, B, C;  // r.ew, r.eu, |ew|^2, ew.eu, |eu|^2 (e = orthogonal parts of W w, W u)
    double tw, tuw, tu;    // |W w|^2, (W u).(W w), |W u|^2
    // near_bound (optional, out): whether D / T lies within 1e-6 of the bound.
    double criterion(double k, double F, double share, bool* near_bound = nullptr) const {
        const double T = tw - 2.0 * k * tuw + k * k * tu;
        const double D = A - 2.0 * k * B + k * k * C;
        if (near_bound != nullptr) *near_bound = T > 0.0 && std::fabs(D / T - share * F) < 1e-6;
        if (!(T > 0.0) || !(D > 0.0) || !(D > share * F * T)) return 0.0;
        return (a - k * b) * (a - k * b) / D;
    }
    // The interval's best knot: its ends first (the lower on ties), then its own stationary
    // point strictly inside.
    KnotChoice best(double lo, double hi, double F, double share) const {
        KnotChoice choice{criterion(lo, F, share), lo};
        const double at_hi = criterion(hi, F, share);
        if (improves_on(at_hi, choice.gain)) choice = KnotChoice{at_hi, hi};
        const double num = b * A - B * a, den = b * B - C * a;
        if (den != 0.0) {
            const double k = num / den;
            if (k > lo && k < hi) {
                const double at_k = criterion(k, F, share);
                if (improves_on(at_k, choice.gain)) choice = KnotChoice{at_k, k};
            }
        }
        return choice;
    }
};

inline DirectInterval direct_interval(const DataSet& data, const SubjectMatrices& W, const Column& b, const Column& x,
                                      double hi, const Column& r, const std::vector<Column>& q) {
    const std::size_t N = b.size();
    Column u(N, 0.0), w(N, 0.0);
    for (std::size_t g = 0; g < N; ++g)
        if (x[g] >= hi) {
            u[g] = b[g];
            w[g] = b[g] * x[g];
        }
    const Column Wu = whiten(data, W, u), Ww = whiten(data, W, w);
    const Column eu = orthogonal_part(Wu, q), ew = orthogonal_part(Ww, q);
    return DirectInterval{dotc(r, ew), dotc(r, eu), dotc(ew, ew), dotc(ew, eu), dotc(eu, eu),
                          dotc(Ww, Ww), dotc(Wu, Ww), dotc(Wu, Wu)};
}

// The direct RSS reduction of b (x - k)+ at the knot k under rules: its criterion in the
// interval between adjacent distinct values of x that holds k (the larger of two when k is a
// value of x), 0 outside every interval that counts.
inline double direct_gain_at(const DataSet& data, const SubjectMatrices& W, const Column& b, const Column& x,
                             const Column& r, const std::vector<Column>& q, double F, const KnotRules& rules, double k) {
    Column values = x;
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const int N = static_cast<int>(x.size());
    double gain = 0.0;
    for (std::size_t j = 1; j < values.size(); ++j) {
        const double lo = values[j - 1], hi = values[j];
        if (k < lo || k > hi) continue;
        const int below = static_cast<int>(std::count_if(x.begin(), x.end(), [lo](double v) { return v <= lo; }));
        if (below < rules.min_obs_beside_knot || N - below < rules.min_obs_beside_knot) continue;
        gain = std::max(gain, direct_interval(data, W, b, x, hi, r, q).criterion(k, F, rules.collinearity_share));
    }
    return gain;
}

// The best truncated term b (x - k)+ for the residual r (orthogonal to the orthonormal q) under
// rules, every interval [v_j, v_j+1] between adjacent distinct values of x scored by whitening
// and orthogonalising its columns directly, from the top down; an interval counts when at least
// rules.min_obs_beside_knot observations have x <= v_j and as many x >= v_j+1. The largest value
// and gain 0 when no knot scores above 0.
inline KnotChoice direct_knot_search(const DataSet& data, const SubjectMatrices& W, const Column& b, const Column& x,
                                     const Column& r, const std::vector<Column>& q, double F, const KnotRules& rules) {
    Column values = x;
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    KnotChoice best{0.0, values.back()};
    const int N = static_cast<int>(x.size());
    for (std::size_t j = values.size() - 1; j >= 1; --j) {
        const double lo = values[j - 1], hi = values[j];
        const int below = static_cast<int>(std::count_if(x.begin(), x.end(), [lo](double v) { return v <= lo; }));
        if (below < rules.min_obs_beside_knot || N - below < rules.min_obs_beside_knot) continue;
        const KnotChoice interval =
            direct_interval(data, W, b, x, hi, r, q).best(lo, hi, F, rules.collinearity_share);
        if (improves_on(interval.gain, best.gain)) best = interval;
    }
    return best;
}

}  // namespace forward_test
