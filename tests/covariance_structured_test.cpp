// The structured covariance of long subjects (sigma2 I + Z D Z' through its thin spectral form)
// against the dense SVD path it replaces: whitened columns W c, Sigma^-1 r, ln det Sigma and the
// likelihood for subject sizes on both sides of the default threshold and every combination of
// switched-on terms, with constants near 0, dominant constants and negative constants near the
// edge of positive definiteness; both against an extended-precision (long double Cholesky)
// computation; infeasible points; the moment effects; and no dense storage for such subjects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "covariance/estimation.h"
#include "covariance/structured_covariance.h"
#include "covariance/whitening.h"
#include "covariance_test_support.h"
#include "numeric/low_rank.h"
#include "numeric/svd.h"
#include "support/errors.h"
#include "support/progress.h"

using namespace covariance_test;

namespace {

using LongMatrix = std::vector<std::vector<long double>>;

// Sigma in long double, and its Cholesky factor (lower, in place).
LongMatrix long_covariance(const std::vector<double>& t, const CovarianceParams& p, CovarianceTermFlags f) {
    const std::size_t n = t.size();
    LongMatrix sigma(n, std::vector<long double>(n, 0.0L));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) {
            long double value = j == k ? static_cast<long double>(p.sigma2) : 0.0L;
            if (f.use_const1) value += p.const1;
            if (f.use_const2) value += static_cast<long double>(p.const2) * std::sqrt(static_cast<long double>(t[j])) *
                                       std::sqrt(static_cast<long double>(t[k]));
            if (f.use_const3) value += static_cast<long double>(p.const3) * t[j] * t[k];
            sigma[j][k] = value;
        }
    return sigma;
}

bool long_cholesky(LongMatrix& a) {
    const std::size_t n = a.size();
    for (std::size_t j = 0; j < n; ++j) {
        long double d = a[j][j];
        for (std::size_t k = 0; k < j; ++k) d -= a[j][k] * a[j][k];
        if (!(d > 0.0L)) return false;
        a[j][j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < n; ++i) {
            long double s = a[i][j];
            for (std::size_t k = 0; k < j; ++k) s -= a[i][k] * a[j][k];
            a[i][j] = s / a[j][j];
        }
    }
    return true;
}

std::vector<long double> long_solve(const LongMatrix& l, const std::vector<double>& r) {
    const std::size_t n = l.size();
    std::vector<long double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        long double s = r[i];
        for (std::size_t k = 0; k < i; ++k) s -= l[i][k] * y[k];
        y[i] = s / l[i][i];
    }
    for (std::size_t i = n; i-- > 0;) {
        long double s = y[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= l[k][i] * y[k];
        y[i] = s / l[i][i];
    }
    return y;
}

// ||a - b|| / ||b||.
template <class A, class B>
double relative_difference(const A& a, const B& b, std::size_t n) {
    long double diff = 0.0L, size = 0.0L;
    for (std::size_t k = 0; k < n; ++k) {
        const long double d = static_cast<long double>(a[k]) - static_cast<long double>(b[k]);
        diff += d * d;
        size += static_cast<long double>(b[k]) * static_cast<long double>(b[k]);
    }
    return static_cast<double>(std::sqrt(diff / size));
}

// Irregular times in (0, 14], ascending.
std::vector<double> irregular_times(int n, Generator& random) {
    std::vector<double> t;
    for (int j = 0; j < n; ++j) t.push_back(random.uniform(0.01, 14.0));
    std::sort(t.begin(), t.end());
    return t;
}

// The kinds of parameters of the table.
enum class Kind { typical, near_zero, dominant, near_boundary };

// The constants for the kind; near_boundary scales them so that the smallest eigenvalue of
// Sigma is 1e-2 sigma2 (one constant negative).
CovarianceParams params_for(Kind kind, const std::vector<double>& t, CovarianceTermFlags f) {
    switch (kind) {
    case Kind::typical: return params_of(1.0, 0.5, 0.3, 0.05);
    case Kind::near_zero: return params_of(1.0, 1e-12, 3e-13, 1e-14);
    case Kind::dominant: return params_of(0.01, 4.0, 2.0, 0.5);
    case Kind::near_boundary: break;
    }
    CovarianceParams p = params_of(1.0, -1.0, 0.3, 0.05);
    if (!f.use_const1) p.const2 = -0.3;
    LowRankSpectrum spectrum;
    structured_spectrum(t.data() - 1, static_cast<int>(t.size()), p, f, spectrum);
    double smallest = 0.0;
    for (int k = 0; k < spectrum.rank; ++k) smallest = std::min(smallest, spectrum.lambda[k]);
    const double factor = smallest < 0.0 ? 0.99 / -smallest : 1.0;
    p.const1 *= factor;
    p.const2 *= factor;
    p.const3 *= factor;
    return p;
}

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::typical: return "typical";
    case Kind::near_zero: return "near zero";
    case Kind::dominant: return "dominant";
    case Kind::near_boundary: return "near boundary";
    }
    return "";
}

struct Errors {
    double worst_structured = 0.0;  // against long double
    double worst_dense = 0.0;
    int structured_closer = 0;
    int dense_closer = 0;
    void add(double structured, double dense) {
        worst_structured = std::max(worst_structured, structured);
        worst_dense = std::max(worst_dense, dense);
        (structured <= dense ? structured_closer : dense_closer) += 1;
    }
};

}  // namespace

// The table: n from 2 to 300 (the default threshold 64 among them), all eight flag
// combinations, four kinds of parameters.
TEST(StructuredCovariance, AgreesWithTheDensePathAndExtendedPrecision) {
    Generator random(20261231);
    const std::vector<int> sizes = {2, 3, 4, 7, 16, 40, default_structured_min_obs - 1, default_structured_min_obs,
                                    default_structured_min_obs + 1, 150, 300};
    Errors whitened_errors, solve_errors, log_errors;
    for (const int n : sizes)
        for (int combination = 0; combination < 8; ++combination)
            for (const Kind kind : {Kind::typical, Kind::near_zero, Kind::dominant, Kind::near_boundary}) {
                const CovarianceTermFlags flags =
                    flags_of(combination & 1, (combination >> 1) & 1, (combination >> 2) & 1);
                if (kind == Kind::near_boundary && combination == 0) continue;
                // The longest subjects with the two kinds that decide the most (dense work n^3).
                if (n >= 150 && (kind == Kind::near_zero || kind == Kind::typical) && combination % 3 != 0) continue;
                if (n >= 150 && combination % 2 == 0 && combination != 6) continue;
                SCOPED_TRACE(std::to_string(n) + " observations, flags " + std::to_string(combination) + ", " +
                             kind_name(kind));
                const std::vector<double> t = irregular_times(n, random);
                const CovarianceParams params = params_for(kind, t, flags);
                auto data = make_dataset({t});
                // Dense: the whitening's own SVD path; structured: the same call with the subject
                // held in structured form.
                SubjectMatrices dense_w(1, data->subjects.obs_count), dense_inv(1, data->subjects.obs_count);
                SubjectMatrices low_w(1, data->subjects.obs_count, false, 2), low_inv(1, data->subjects.obs_count, false, 2);
                ASSERT_TRUE(low_w.is_structured(1));
                ASSERT_EQ(low_w[1].rows(), 0);  // no dense matrix held
                DiscardSink quiet;
                prepare_whitening(*data, flags, dense_w, dense_inv, params, quiet);
                prepare_whitening(*data, flags, low_w, low_inv, params, quiet);

                std::vector<double> c(static_cast<std::size_t>(n) + 1), r(static_cast<std::size_t>(n) + 1);
                for (int j = 1; j <= n; ++j) {
                    c[static_cast<std::size_t>(j)] = 1.0 + 0.3 * t[static_cast<std::size_t>(j - 1)];
                    r[static_cast<std::size_t>(j)] = random.normal();
                }
                std::vector<double> wc_dense(n + 1), wc_low(n + 1), solve_dense(n + 1), solve_low(n + 1);
                multiply_blocks(dense_w, c.data(), wc_dense.data());
                multiply_blocks(low_w, c.data(), wc_low.data());
                multiply_blocks(dense_inv, r.data(), solve_dense.data());
                multiply_blocks(low_inv, r.data(), solve_low.data());
                const double whitened_apart = relative_difference(wc_low.data() + 1, wc_dense.data() + 1, n);
                const double solve_apart = relative_difference(solve_low.data() + 1, solve_dense.data() + 1, n);

                // ln det: the dense path's sum of ln w over svdcmp's singular values.
                OneBasedMatrix sigma(n, n), v(n, n);
                OneBasedVector w(n);
                build_subject_covariance(data->time_column(), data->subjects.row_map[1], n, sigma, params, flags);
                svdcmp(sigma, w, v, n, n, quiet);
                double dense_log = 0.0, scale = 0.0;
                for (int k = 1; k <= n; ++k) {
                    dense_log += std::log(w[k]);
                    scale += std::fabs(std::log(w[k]));
                }
                LowRankSpectrum spectrum;
                structured_spectrum(t.data() - 1, n, params, flags, spectrum);
                const double low_log = low_rank_log_determinant(spectrum, params.sigma2);
                const double log_apart = std::fabs(low_log - dense_log) / std::max(1.0, scale);

                // Against long double: Sigma^-1 r and ln det; and W c through W'W = Sigma^-1
                // (c' Sigma^-1 c = |W c|^2).
                LongMatrix l = long_covariance(t, params, flags);
                ASSERT_TRUE(long_cholesky(l));
                const std::vector<long double> exact = long_solve(l, std::vector<double>(r.begin() + 1, r.end()));
                const double solve_low_error = relative_difference(solve_low.data() + 1, exact, n);
                const double solve_dense_error = relative_difference(solve_dense.data() + 1, exact, n);
                solve_errors.add(solve_low_error, solve_dense_error);
                long double exact_log = 0.0L;
                for (int k = 0; k < n; ++k) exact_log += 2.0L * std::log(l[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)]);
                const double log_scale = std::max(1.0, scale);
                const double log_low_error = static_cast<double>(std::fabs(low_log - exact_log)) / log_scale;
                const double log_dense_error = static_cast<double>(std::fabs(dense_log - exact_log)) / log_scale;
                log_errors.add(log_low_error, log_dense_error);
                const std::vector<long double> exact_c = long_solve(l, std::vector<double>(c.begin() + 1, c.end()));
                long double exact_length = 0.0L, low_length = 0.0L, dense_length = 0.0L;
                for (int j = 1; j <= n; ++j) {
                    exact_length += c[static_cast<std::size_t>(j)] * exact_c[static_cast<std::size_t>(j - 1)];
                    low_length += static_cast<long double>(wc_low[j]) * wc_low[j];
                    dense_length += static_cast<long double>(wc_dense[j]) * wc_dense[j];
                }
                const double whitened_low_error = static_cast<double>(std::fabs(low_length / exact_length - 1.0L));
                const double whitened_dense_error = static_cast<double>(std::fabs(dense_length / exact_length - 1.0L));
                whitened_errors.add(whitened_low_error, whitened_dense_error);
                // The two paths agree within 1e-10; where they do not, the dense one is the
                // further from the extended-precision value, and the structured one is within
                // 1e-10 of it.
                EXPECT_LT(whitened_low_error, 1e-10);
                EXPECT_LT(solve_low_error, 1e-10);
                EXPECT_LT(log_low_error, 1e-10);
                if (whitened_apart >= 1e-10) { EXPECT_GT(whitened_dense_error, whitened_low_error); }
                if (solve_apart >= 1e-10) { EXPECT_GT(solve_dense_error, solve_low_error); }
                if (log_apart >= 1e-10) { EXPECT_GT(log_dense_error, log_low_error); }
                if (kind == Kind::typical || kind == Kind::near_zero) {
                    // Well-conditioned: the two agree outright.
                    EXPECT_LT(whitened_apart, 1e-10);
                    EXPECT_LT(solve_apart, 1e-10);
                    EXPECT_LT(log_apart, 1e-10);
                }
            }
    // The structured form is never much further from the extended-precision values than the
    // dense one.
    EXPECT_LE(solve_errors.worst_structured, 10.0 * solve_errors.worst_dense + 1e-14);
    EXPECT_LE(log_errors.worst_structured, 10.0 * log_errors.worst_dense + 1e-15);
    if (std::getenv("ORVEN_PRINT_PRECISION") != nullptr) {
        const auto show = [](const char* what, const Errors& e) {
            std::cout << what << ": worst relative error against long double, structured " << e.worst_structured
                      << ", dense " << e.worst_dense << "; structured closer in " << e.structured_closer << " of "
                      << e.structured_closer + e.dense_closer << " cases\n";
        };
        show("Sigma^-1 r", solve_errors);
        show("ln det Sigma", log_errors);
        show("|W c|^2", whitened_errors);
    }
}

// The likelihood of subjects held in structured form against the dense evaluation, subjects on
// both sides of the threshold and two of them sharing their times; an infeasible point (a
// constant so negative that Sigma is not positive definite) scores +infinity on both paths.
TEST(StructuredCovariance, LikelihoodAgreesAndInfeasiblePointsScoreInfinity) {
    Generator random(7);
    std::vector<std::vector<double>> times, responses;
    for (const int n : {5, 70, 70, 130}) {
        times.push_back(irregular_times(n, random));
        std::vector<double> y;
        for (int j = 0; j < n; ++j) y.push_back(random.normal());
        responses.push_back(y);
    }
    times[2] = times[1];  // the same times: the second shares the first's inverse
    auto data = make_dataset(times, responses);
    const SubjectVectors residuals = vectors_from(*data, responses);
    for (int combination = 1; combination < 8; ++combination) {
        const CovarianceTermFlags flags = flags_of(combination & 1, (combination >> 1) & 1, (combination >> 2) & 1);
        SCOPED_TRACE("flags " + std::to_string(combination));
        CovarianceParams params = params_of(0.8, 0.4, 0.2, 0.03);
        const OneBasedVector x = point_for(params, flags);
        EstimationWork dense = work_for(*data);
        EstimationWork low = alloc_estimation_work(data->subjects, default_structured_min_obs);
        ASSERT_TRUE(low.estimation_covariance.is_structured(2));
        ASSERT_FALSE(low.estimation_covariance.is_structured(1));
        DiscardSink quiet;
        CovarianceParams out;
        const double dense_value = neg_likelihood_for_sigma(x, out, flags, data->max_obs, *data, residuals, dense, 1, quiet);
        const double low_value = neg_likelihood_for_sigma(x, out, flags, data->max_obs, *data, residuals, low, 1, quiet);
        EXPECT_NEAR(low_value, dense_value, 1e-10 * std::fabs(dense_value));
        EXPECT_TRUE(std::isfinite(low_value));
    }
    // A negative constant through the structured form alone: not positive definite.
    LowRankSpectrum spectrum;
    structured_spectrum(data->time_column() + data->subjects.row_map[2][1] - 1, 70, params_of(1.0, -1.0, 0, 0),
                        flags_of(1, 0, 0), spectrum);
    EXPECT_FALSE(low_rank_positive_definite(spectrum, 1.0));
    LowRankBlock inverse;
    const StructuredLikelihood infeasible =
        structured_likelihood(data->time_column() + data->subjects.row_map[2][1] - 1, residuals[2], 70,
                              params_of(1.0, -1.0, 0, 0), flags_of(1, 0, 0), inverse, nullptr);
    EXPECT_FALSE(infeasible.feasible);
    const StructuredLikelihood zero_error = structured_likelihood(
        data->time_column() + data->subjects.row_map[2][1] - 1, residuals[2], 70, params_of(0.0, 1.0, 0, 0),
        flags_of(1, 0, 0), inverse, nullptr);
    EXPECT_FALSE(zero_error.feasible);
    // And the whitening of such a point raises invMat's error, as the dense path does.
    SubjectMatrices w(data->subjects.subject_count, data->subjects.obs_count, false, 64);
    SubjectMatrices inv(data->subjects.subject_count, data->subjects.obs_count, false, 64);
    DiscardSink quiet;
    EXPECT_THROW(prepare_whitening(*data, flags_of(1, 0, 0), w, inv, params_of(1.0, -1.0, 0, 0), quiet), OrvenError);
}

// The moment effects D Z' Sigma^-1 r by the structured form against the dense subject_effects.
TEST(StructuredCovariance, SubjectEffectsAgreeWithTheDenseForm) {
    Generator random(11);
    for (const int n : {2, 10, 64, 200}) {
        const std::vector<double> t = irregular_times(n, random);
        std::vector<double> r(static_cast<std::size_t>(n) + 1);
        for (int j = 1; j <= n; ++j) r[static_cast<std::size_t>(j)] = random.normal();
        for (int combination = 1; combination < 8; ++combination) {
            const CovarianceTermFlags flags = flags_of(combination & 1, (combination >> 1) & 1, (combination >> 2) & 1);
            const CovarianceParams params = params_of(0.7, 0.5, 0.2, 0.04);
            auto data = make_dataset({t});
            OneBasedMatrix sigma(n, n), v(n, n);
            build_subject_covariance(data->time_column(), data->subjects.row_map[1], n, sigma, params, flags);
            EffectScratch scratch = alloc_effect_scratch(n);
            DiscardSink quiet;
            const SubjectEffects dense =
                subject_effects(t.data() - 1, r.data(), n, sigma, v, nullptr, params, flags, scratch, quiet);
            EffectScratch small = alloc_effect_scratch(1);
            const SubjectEffects low = structured_subject_effects(t.data() - 1, r.data(), n, params, flags, small);
            const double size = std::fabs(dense.intercept) + std::fabs(dense.sqrt_time) + std::fabs(dense.time);
            EXPECT_NEAR(low.intercept, dense.intercept, 1e-10 * size) << n << " " << combination;
            EXPECT_NEAR(low.sqrt_time, dense.sqrt_time, 1e-10 * size) << n << " " << combination;
            EXPECT_NEAR(low.time, dense.time, 1e-10 * size) << n << " " << combination;
        }
    }
}

// Sigma^(1/2) from W's own form (the backward step's return to the response scale) undoes W.
TEST(StructuredCovariance, SquareRootUndoesTheWhitening) {
    Generator random(3);
    const std::vector<double> t = irregular_times(500, random);
    LowRankSpectrum spectrum;
    structured_spectrum(t.data() - 1, 500, params_of(0.5, 2.0, 0.4, 0.1), flags_of(1, 1, 1), spectrum);
    LowRankBlock w, root, direct;
    low_rank_inverse_square_root(spectrum, 0.5, w);
    low_rank_block_inverse(w, root);
    low_rank_square_root(spectrum, 0.5, direct);
    std::vector<double> y(501), whitened(501), back(501);
    for (int j = 1; j <= 500; ++j) y[static_cast<std::size_t>(j)] = random.normal();
    for_each_low_rank_product(w, y.data(), [&](int j, double value) { whitened[static_cast<std::size_t>(j)] = value; });
    for_each_low_rank_product(root, whitened.data(), [&](int j, double value) { back[static_cast<std::size_t>(j)] = value; });
    EXPECT_LT(relative_difference(back.data() + 1, y.data() + 1, 500), 1e-13);
    EXPECT_NEAR(root.scale, direct.scale, 1e-15);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(root.weight[k], direct.weight[k], 1e-12 * std::fabs(direct.weight[k]) + 1e-15);
}
