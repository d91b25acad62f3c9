// Shared by the covariance tests: a small DataSet built from per-subject times and responses, a
// portable fixed-seed normal generator, and a slow direct covariance algebra (the covariance
// written as sigma2 I + Z D Z' and a Cholesky factor) to check the fast routines against.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "covariance/covariance_params.h"
#include "data/dataset.h"
#include "driver/settings.h"
#include "numeric/arrays.h"

namespace covariance_test {

using Matrix = std::vector<std::vector<double>>;  // zero-based, for the direct computations

// A 64-bit linear congruential generator with Box-Muller normals: the same stream everywhere.
struct Generator {
    std::uint64_t state;
    explicit Generator(std::uint64_t seed) : state(seed) {}
    double uniform() {  // in (0, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    double normal() {
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        return radius * std::cos(6.283185307179586 * uniform());
    }
};

// One predictor (the time) and the response; subjects in the order given, rows in that order.
inline std::unique_ptr<DataSet> make_dataset(const std::vector<std::vector<double>>& times,
                                             const std::vector<std::vector<double>>& responses = {}) {
    auto data = std::make_unique<DataSet>();
    const int S = static_cast<int>(times.size());
    int N = 0, max_obs = 0;
    for (const auto& t : times) {
        N += static_cast<int>(t.size());
        if (static_cast<int>(t.size()) > max_obs) max_obs = static_cast<int>(t.size());
    }
    data->predictor_count = 1;
    data->total_obs = N;
    data->max_obs = max_obs;
    data->every_subject_single = max_obs == 1 ? 1 : 0;
    data->columns = OneBasedMatrix(2, N);
    data->row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    data->subjects.subject_count = S;
    data->subjects.obs_count = OneBasedIntVector(S);
    for (int i = 1; i <= S; ++i) data->subjects.obs_count[i] = static_cast<int>(times[i - 1].size());
    data->subjects.row_map = SubjectIntVectors(S, data->subjects.obs_count);
    int g = 0;
    for (int i = 1; i <= S; ++i)
        for (int j = 1; j <= data->subjects.obs_count[i]; ++j) {
            ++g;
            data->subjects.row_map[i][j] = g;
            data->row_table[static_cast<std::size_t>(g)] = RowPosition{i, j};
            data->columns[1][g] = times[i - 1][j - 1];
            data->columns[2][g] = responses.empty() ? 0.0 : responses[i - 1][j - 1];
        }
    return data;
}

inline void install(const DataSet& data, CovarianceTermFlags flags) {
    RunSettings settings;
    settings.data = &data;
    settings.flags = flags;
    install_run_settings(settings);
}

// sigma2 I + Z D Z' with Z = [1, sqrt(t), t] restricted to the switched-on terms.
inline Matrix direct_covariance(const std::vector<double>& t, const CovarianceParams& p, CovarianceTermFlags f) {
    const std::size_t n = t.size();
    Matrix sigma(n, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) {
            double value = j == k ? p.sigma2 : 0.0;
            if (f.use_const1) value += p.const1;
            if (f.use_const2) value += p.const2 * std::sqrt(t[j]) * std::sqrt(t[k]);
            if (f.use_const3) value += p.const3 * t[j] * t[k];
            sigma[j][k] = value;
        }
    return sigma;
}

// Lower triangular L with L L' = a (a positive definite).
inline Matrix cholesky(const Matrix& a) {
    const std::size_t n = a.size();
    Matrix l(n, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < n; ++j) {
        double d = a[j][j];
        for (std::size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
        l[j][j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < n; ++i) {
            double s = a[i][j];
            for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
            l[i][j] = s / l[j][j];
        }
    }
    return l;
}

// z with L z = b (forward substitution).
inline std::vector<double> forward_solve(const Matrix& l, const std::vector<double>& b) {
    std::vector<double> z(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= l[i][k] * z[k];
        z[i] = s / l[i][i];
    }
    return z;
}

// x with L L' x = b.
inline std::vector<double> cholesky_solve(const Matrix& l, const std::vector<double>& b) {
    std::vector<double> z = forward_solve(l, b);
    const std::size_t n = b.size();
    std::vector<double> x(n);
    for (std::size_t ii = n; ii-- > 0;) {
        double s = z[ii];
        for (std::size_t k = ii + 1; k < n; ++k) s -= l[k][ii] * x[k];
        x[ii] = s / l[ii][ii];
    }
    return x;
}

inline double log_determinant(const Matrix& l) {
    double s = 0.0;
    for (std::size_t j = 0; j < l.size(); ++j) s += std::log(l[j][j]);
    return 2.0 * s;
}

}  // namespace covariance_test
