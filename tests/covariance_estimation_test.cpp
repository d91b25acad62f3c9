// Estimation of the covariance parameters: the likelihood against a direct Cholesky computation,
// the progress lines, infeasible trial points, a planted truth recovered by the search, and the
// moment estimates with the effect predictions against D Z' Sigma^-1 r written out directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "covariance/estimation.h"
#include "covariance/whitening.h"
#include "covariance_test_support.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/progress.h"
#include "support/scratch.h"

using namespace covariance_test;

namespace {

using test_support::error_from;
using test_support::split_lines;

std::vector<double> numbers_after(const std::string& line, const std::string& prefix) {
    std::vector<double> values;
    if (line.rfind(prefix, 0) != 0) return values;
    std::istringstream in(line.substr(prefix.size()));
    for (double v; in >> v;) values.push_back(v);
    return values;
}

// Sorted times in (0, 10] for n observations; residuals r = b0 + b1 sqrt(t) + b2 t + e, a draw
// from N(0, Sigma_i) under the given parameters and switched-on terms.
void draw_subject(Generator& random, int n, const CovarianceParams& truth, CovarianceTermFlags flags,
                  std::vector<double>& times, std::vector<double>& residuals) {
    times.clear();
    residuals.clear();
    for (int j = 0; j < n; ++j) times.push_back(random.uniform(0.0, 10.0));
    std::sort(times.begin(), times.end());
    const double b0 = flags.use_const1 ? std::sqrt(truth.const1) * random.normal() : 0.0;
    const double b1 = flags.use_const2 ? std::sqrt(truth.const2) * random.normal() : 0.0;
    const double b2 = flags.use_const3 ? std::sqrt(truth.const3) * random.normal() : 0.0;
    for (double t : times) residuals.push_back(b0 + b1 * std::sqrt(t) + b2 * t + std::sqrt(truth.sigma2) * random.normal());
}

// The value estimate_sigmas returned is the likelihood at its estimate: neg_likelihood_for_sigma
// evaluated afresh at the square roots of the estimated parameters, with a work space of its own.
// (The search adds and removes a units offset, so the two agree to rounding, not to the bit.)
void expect_value_is_likelihood_at_estimate(double value, const CovarianceParams& estimate, CovarianceTermFlags flags,
                                            const DataSet& data, const SubjectVectors& residuals) {
    EstimationWork fresh = work_for(data);
    CovarianceParams record;
    DiscardSink progress;
    const double recomputed = neg_likelihood_for_sigma(point_for(estimate, flags), record, flags, data.max_obs, data,
                                                       residuals, fresh, 1, progress);
    EXPECT_TRUE(std::isfinite(recomputed));
    EXPECT_NEAR(value, recomputed, 1e-12 * (std::fabs(recomputed) + data.total_obs));
}

}  // namespace

// sum_i (ln det Sigma_i + r' Sigma_i^-1 r) with the determinant and the quadratic form taken from
// a Cholesky factor of the covariance written as sigma2 I + Z D Z', for every flag combination
// and subject sizes 1..8 (some subjects repeating the previous subject's times).
TEST(NegLikelihoodForSigma, MatchesDirectCholeskyComputation) {
    Generator random(1234);
    for (int combination = 0; combination < 8; ++combination) {
        const CovarianceTermFlags flags = flags_of(combination & 1, (combination >> 1) & 1, (combination >> 2) & 1);
        std::vector<std::vector<double>> times, residuals;
        for (int n = 1; n <= 8; ++n)
            for (int copy = 0; copy < (n % 2 == 0 ? 2 : 1); ++copy) {
                std::vector<double> t, r;
                draw_subject(random, n, params_of(1, 1, 1, 0.1), flags_of(1, 1, 1), t, r);
                if (copy == 1) t = times.back();
                times.push_back(t);
                residuals.push_back(r);
            }
        auto data = make_dataset(times);
        EstimationWork work = work_for(*data);
        const SubjectVectors r = vectors_from(*data, residuals);
        DiscardSink progress;
        for (int trial = 0; trial < 5; ++trial) {
            SCOPED_TRACE("flags " + std::to_string(combination) + " trial " + std::to_string(trial));
            const CovarianceParams truth = params_of(random.uniform(0.2, 3.0), random.uniform(0, 2),
                                                     random.uniform(0, 2), random.uniform(0, 0.5));
            double expected = 0.0;
            for (std::size_t i = 0; i < times.size(); ++i) {
                const Matrix l = cholesky(direct_covariance(times[i], truth, flags));
                expected += log_determinant(l);
                for (double z : forward_solve(l, residuals[i])) expected += z * z;
            }
            CovarianceParams record = params_of(9, 9, 9, 9);
            const OneBasedVector x = point_for(truth, flags);
            const double value = neg_likelihood_for_sigma(x, record, flags, data->max_obs, *data, r, work, 1, progress);
            EXPECT_NEAR(value, expected, 1e-10 * std::fabs(expected) + 1e-10);
            // The record receives the squares of x, and 0 for every switched-off term.
            EXPECT_EQ(record.sigma2, x[1] * x[1]);
            const int use[3] = {flags.use_const1, flags.use_const2, flags.use_const3};
            const double stored[3] = {record.const1, record.const2, record.const3};
            for (int term = 0, k = 2; term < 3; ++term) {
                if (use[term]) {
                    EXPECT_EQ(stored[term], x[k] * x[k]);
                    ++k;
                } else {
                    EXPECT_EQ(stored[term], 0.0);
                }
            }
        }
    }
}

TEST(NegLikelihoodForSigma, InfeasiblePointsScoreInfinity) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<std::vector<double>> times;
        std::vector<std::vector<double>> residuals;
        CovarianceTermFlags flags;
        CovarianceParams params;
    };
    const std::vector<Case> cases = {
        // Two negative times with the sqrt term: diagonal 0.1 + t_j, off-diagonal sqrt(t_1 t_2):
        // an indefinite matrix, whose decomposition fails the U V' test.
        {"indefinite covariance", {{1, 2}, {-2, -1}}, {{0.5, 1}, {1, -1}}, flags_of(0, 1, 0), params_of(0.1, 0, 1, 0)},
        {"zero variance", {{1}, {2}}, {{0.5}, {1}}, flags_of(0, 0, 0), params_of(0, 0, 0, 0)},
        {"residual not a number", {{1, 2}}, {{0.5, std::nan("")}}, flags_of(1, 0, 0), params_of(1, 1, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = make_dataset(c.times);
        EstimationWork work = work_for(*data);
        const SubjectVectors r = vectors_from(*data, c.residuals);
        CovarianceParams record = c.params;
        TextSink capture;
        EXPECT_EQ(neg_likelihood_for_sigma(point_for(c.params, c.flags), record, c.flags, data->max_obs, *data, r, work, 1, capture), inf);
        EXPECT_EQ(capture.text(), "");
    }
}

// All terms off: L = N ln sigma2 + sum r^2 / sigma2, least at sum r^2 / N = 25 / 10.
TEST(EstimateSigmas, NoTermsEndsAtMeanSquare) {
    auto data = make_dataset({{1, 2}, {1, 3}, {2, 4}, {1, 5}, {3, 4}});
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, {{1, 2}, {-1, 2}, {1, -1}, {2, 2}, {1, 2}});
    const CovarianceTermFlags flags = flags_of(0, 0, 0);
    CovarianceParams params = params_of(1, 3, 4, 5);
    TextSink capture;
    const double value = estimate_sigmas(params, flags, data->max_obs, *data, r, work, 1, capture);
    const std::vector<std::string> lines = split_lines(capture.text());
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    EXPECT_EQ(lines[0], "...........estimating the sigmas ...........");
    EXPECT_EQ(lines[1], "    begins with 1 ");
    const std::vector<double> ends = numbers_after(lines[2], "    ends with ");
    ASSERT_EQ(ends.size(), 1u) << lines[2];
    EXPECT_EQ(lines[2], "    ends with " + fmt_g(params.sigma2) + " ");
    EXPECT_NEAR(ends[0], 2.5, 0.01);
    EXPECT_NEAR(params.sigma2, 2.5, 0.01);
    EXPECT_EQ(params.const1, 0.0);
    EXPECT_EQ(params.const2, 0.0);
    EXPECT_EQ(params.const3, 0.0);
    // The value returned is the likelihood at the estimate, here N ln sigma2 + sum r^2 / sigma2.
    EXPECT_NEAR(value, 10.0 * std::log(params.sigma2) + 25.0 / params.sigma2, 1e-12 * std::fabs(value));
    expect_value_is_likelihood_at_estimate(value, params, flags, *data, r);
}

// A planted truth: 400 subjects of 4 to 8 observations drawn from N(0, Sigma_i) with sigma2 = 1,
// const1 = 2, const3 = 0.05. From the truth-independent start (1, 0, 0) the search must land
// within 20% of every parameter; the console shows the start and the estimates.
TEST(EstimateSigmas, RecoversPlantedCovarianceParameters) {
    Generator random(424242);
    const CovarianceTermFlags flags = flags_of(1, 0, 1);
    const CovarianceParams truth = params_of(1.0, 2.0, 0.0, 0.05);
    std::vector<std::vector<double>> times, residuals;
    for (int i = 0; i < 400; ++i) {
        std::vector<double> t, r;
        draw_subject(random, 4 + static_cast<int>(random.uniform() * 5), truth, flags, t, r);
        times.push_back(t);
        residuals.push_back(r);
    }
    auto data = make_dataset(times);
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, residuals);
    CovarianceParams params = params_of(1, 0, 7, 0);
    TextSink capture;
    const double value = estimate_sigmas(params, flags, data->max_obs, *data, r, work, 1, capture);
    const std::vector<std::string> lines = split_lines(capture.text());
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    EXPECT_EQ(lines[1], "    begins with 1 0 0 ");
    EXPECT_EQ(lines[2], "    ends with " + fmt_g(params.sigma2) + " " + fmt_g(params.const1) + " " + fmt_g(params.const3) + " ");
    EXPECT_NEAR(params.sigma2, truth.sigma2, 0.2 * truth.sigma2);
    EXPECT_NEAR(params.const1, truth.const1, 0.2 * truth.const1);
    EXPECT_NEAR(params.const3, truth.const3, 0.2 * truth.const3);
    EXPECT_EQ(params.const2, 0.0);
    expect_value_is_likelihood_at_estimate(value, params, flags, *data, r);

    // The estimates are a minimum: the likelihood is no lower at nearby points.
    CovarianceParams scratch;
    DiscardSink progress;
    const OneBasedVector best = point_for(params, flags);
    const double at_best = neg_likelihood_for_sigma(best, scratch, flags, data->max_obs, *data, r, work, 1, progress);
    for (int k = 1; k <= 3; ++k)
        for (double step : {-0.01, 0.01}) {
            OneBasedVector x = best;
            x[k] *= 1.0 + step;
            EXPECT_GE(neg_likelihood_for_sigma(x, scratch, flags, data->max_obs, *data, r, work, 1, progress),
                      at_best - 1e-6 * std::fabs(at_best));
        }
}

TEST(EstimateSigmas, IndefiniteStartRaisesAnError) {
    auto data = make_dataset({{1, 2}, {-2, -1}});
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, {{0.5, 1}, {1, -1}});
    CovarianceParams params = params_of(0.1, 0, 1, 0);
    TextSink progress;
    const auto error = error_from([&] { estimate_sigmas(params, flags_of(0, 1, 0), data->max_obs, *data, r, work, 1, progress); });
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->lines().size(), 2u) << error->message();
    EXPECT_EQ(error->lines()[0].text, "Inverse nearly singular matrix: neg_likelihood_for_sigma");
    EXPECT_TRUE(is_delta_line(error->lines()[1].text)) << error->lines()[1].text;
    for (const ErrorLine& line : error->lines()) EXPECT_TRUE(line.stream == Stream::out) << line.text;
}

TEST(EstimateSigmas, StartWithoutFiniteLikelihoodRaisesAnError) {
    auto data = make_dataset({{1, 2}});
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, {{0.5, std::nan("")}});
    CovarianceParams params = params_of(1, 0, 0, 0);
    TextSink progress;
    const auto error = error_from([&] { estimate_sigmas(params, flags_of(0, 0, 0), data->max_obs, *data, r, work, 1, progress); });
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->lines().size(), 1u) << error->message();
    EXPECT_NE(error->lines()[0].text.find("not finite at the starting point"), std::string::npos) << error->lines()[0].text;
    EXPECT_TRUE(error->lines()[0].stream == Stream::out);
}

// The effects D Z' Sigma^-1 r (a subject whose times are all equal: u = r_1, no slopes), the
// within-subject parts e = r - Z (effects), and the printed moments, all computed directly.
TEST(MomentEstimates, EffectsAndMomentsMatchDirectComputation) {
    Generator random(99);
    std::vector<std::vector<double>> times, residuals;
    for (int i = 0; i < 15; ++i) {
        std::vector<double> t, r;
        draw_subject(random, 1 + i % 6, params_of(1, 1, 0.5, 0.1), flags_of(1, 1, 1), t, r);
        times.push_back(t);
        residuals.push_back(r);
    }
    times.push_back({2.5, 2.5, 2.5});
    residuals.push_back({0.7, -0.2, 1.1});
    auto data = make_dataset(times);
    const int S = data->subjects.subject_count, N = data->total_obs;
    const CovarianceParams params = params_of(0.8, 1.2, 0.6, 0.15);
    for (int combination = 0; combination < 8; ++combination) {
        const CovarianceTermFlags flags = flags_of(combination & 1, (combination >> 1) & 1, (combination >> 2) & 1);
        SCOPED_TRACE("flags " + std::to_string(combination));
        EstimationWork work = work_for(*data);
        const SubjectVectors r = vectors_from(*data, residuals);
        OneBasedVector u(S);
        OneBasedMatrix slopes(2, S);
        SubjectVectors e(S, data->subjects.obs_count);
        TextSink capture;
        const MomentEstimates moments = moment_estimates(r, u, slopes, e, params, flags, data->max_obs, N, *data, work, capture);

        std::vector<double> du, dv1, dv2;
        double s1 = 0.0, s2 = 0.0;
        for (int i = 0; i < S; ++i) {
            const std::vector<double>& t = times[static_cast<std::size_t>(i)];
            const std::vector<double>& ri = residuals[static_cast<std::size_t>(i)];
            double a = 0.0, b = 0.0, c = 0.0;
            if (t.front() == t.back()) {
                a = ri[0];
            } else {
                const std::vector<double> h = cholesky_solve(cholesky(direct_covariance(t, params, flags)), ri);
                for (std::size_t j = 0; j < t.size(); ++j) {
                    a += flags.use_const1 ? params.const1 * h[j] : 0.0;
                    b += flags.use_const2 ? params.const2 * std::sqrt(t[j]) * h[j] : 0.0;
                    c += flags.use_const3 ? params.const3 * t[j] * h[j] : 0.0;
                }
            }
            du.push_back(a);
            dv1.push_back(b);
            dv2.push_back(c);
            EXPECT_NEAR(u[i + 1], a, 1e-10 * (1 + std::fabs(a)));
            EXPECT_NEAR(slopes[1][i + 1], b, 1e-10 * (1 + std::fabs(b)));
            EXPECT_NEAR(slopes[2][i + 1], c, 1e-10 * (1 + std::fabs(c)));
            for (std::size_t j = 0; j < t.size(); ++j) {
                const double ej = ri[j] - (flags.use_const1 ? a : 0.0) - (flags.use_const2 ? std::sqrt(t[j]) * b : 0.0) -
                                  (flags.use_const3 ? t[j] * c : 0.0);
                EXPECT_NEAR(e[i + 1][static_cast<int>(j) + 1], ej, 1e-10);
                s1 += ej;
                s2 += ej * ej;
            }
        }
        auto variance = [](const std::vector<double>& v) {
            double m = 0.0, q = 0.0;
            for (double x : v) m += x;
            m /= static_cast<double>(v.size());
            for (double x : v) q += (x - m) * (x - m);
            return q / static_cast<double>(v.size() - 1);
        };
        std::vector<double> expected = {s2 / N - (s1 / N) * (s1 / N)};
        if (flags.use_const1) expected.push_back(variance(du));
        if (flags.use_const2) expected.push_back(variance(dv1));
        if (flags.use_const3) expected.push_back(variance(dv2));
        const std::vector<std::string> lines = split_lines(capture.text());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "moment estimates of the variances");
        const std::vector<double> printed = numbers_after(lines[1], "");
        ASSERT_EQ(printed.size(), expected.size()) << lines[1];
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(printed[k], expected[k], 1e-5 * std::fabs(expected[k]));
        // The values returned are the ones printed, at full precision; 0 for a switched-off term.
        const double returned[4] = {moments.sigma2, moments.const1, moments.const2, moments.const3};
        const int use[4] = {1, flags.use_const1, flags.use_const2, flags.use_const3};
        for (int term = 0, k = 0; term < 4; ++term) {
            if (use[term]) {
                const std::size_t at = static_cast<std::size_t>(k++);
                EXPECT_NEAR(returned[term], expected[at], 1e-10 * (1.0 + std::fabs(expected[at]))) << "term " << term;
                EXPECT_EQ(fmt_g(returned[term]), fmt_g(printed[at])) << "term " << term;
            } else {
                EXPECT_EQ(returned[term], 0.0) << "term " << term;
            }
        }
    }
}

TEST(MomentEstimates, LineLayouts) {
    struct Case {
        CovarianceTermFlags flags;
        const char* layout;
    };
    const std::vector<Case> cases = {
        {flags_of(1, 1, 1), "N N N N"},
        {flags_of(0, 1, 0), "N  N"},
        {flags_of(0, 0, 0), "N "},
        {flags_of(1, 0, 1), "N N N"},
        {flags_of(0, 0, 1), "N  N"},
    };
    auto data = make_dataset({{1, 2, 4}, {0.5, 3}, {2}, {1, 1.5, 2, 9}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        EstimationWork work = work_for(*data);
        const SubjectVectors r = vectors_from(*data, {{1, -2, 0.5}, {3, 1}, {-1}, {0.25, 2, -3, 1}});
        OneBasedVector u(4);
        OneBasedMatrix slopes(2, 4);
        SubjectVectors e(4, data->subjects.obs_count);
        TextSink capture;
        moment_estimates(r, u, slopes, e, params_of(1, 0.5, 0.3, 0.2), c.flags, data->max_obs, data->total_obs, *data, work,
                         capture);
        const std::vector<std::string> lines = split_lines(capture.text());
        ASSERT_EQ(lines.size(), 2u);
        // Each number becomes N, the blanks stay as they are.
        std::string layout;
        for (std::size_t k = 0; k < lines[1].size(); ++k) {
            if (lines[1][k] == ' ') {
                layout += ' ';
            } else if (k == 0 || lines[1][k - 1] == ' ') {
                layout += 'N';
            }
        }
        EXPECT_EQ(layout, c.layout) << "'" << lines[1] << "'";
        const std::vector<double> values = numbers_after(lines[1], "");
        EXPECT_EQ(values.size(), static_cast<std::size_t>(std::count(layout.begin(), layout.end(), 'N')));
        for (double v : values) EXPECT_TRUE(std::isfinite(v)) << lines[1];
    }
}

// One observation: u = r, no slopes, and the within-subject part is 0 with the intercept term on
// and the residual itself with it off. A switched-off sqrt term leaves negative times harmless.
TEST(MomentEstimates, SingleObservationAndSwitchedOffTerms) {
    auto data = make_dataset({{-3}, {1, 2}, {-1, 4}});
    const std::vector<std::vector<double>> residuals = {{1.5}, {0.5, -0.5}, {2, 1}};
    for (const CovarianceTermFlags flags : {flags_of(1, 0, 0), flags_of(0, 0, 1), flags_of(1, 0, 1)}) {
        EstimationWork work = work_for(*data);
        const SubjectVectors r = vectors_from(*data, residuals);
        OneBasedVector u(3);
        OneBasedMatrix slopes(2, 3);
        SubjectVectors e(3, data->subjects.obs_count);
        TextSink capture;
        moment_estimates(r, u, slopes, e, params_of(1, 0.5, 1e300, 0.2), flags, data->max_obs, data->total_obs, *data, work,
                         capture);
        EXPECT_EQ(u[1], 1.5);
        EXPECT_EQ(slopes[1][1], 0.0);
        EXPECT_EQ(slopes[2][1], 0.0);
        EXPECT_EQ(e[1][1], flags.use_const1 ? 0.0 : 1.5);
        for (int g = 1; g <= data->total_obs; ++g) EXPECT_TRUE(std::isfinite(e.global(g))) << g;
        EXPECT_EQ(capture.text().find("nan"), std::string::npos) << capture.text();
    }
}
