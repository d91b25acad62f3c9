// The covariance model and the whitening: hand-computed matrices, the identities W Sigma W = I
// and W W = Sigma^-1, the intercept-only GLS residual against a direct computation, and the
// errors raised for negative times and non-positive one-observation variances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "covariance/whitening.h"
#include "covariance_test_support.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/progress.h"

using namespace covariance_test;

namespace {

using test_support::error_from;
using test_support::expect_error_line;

// Each case is one subject: its observation times, the switched-on terms and constants, and the
// whole covariance matrix written out by hand. The expected matrix counts from zero, while the
// matrices of the routine under test count from one.
struct CovarianceCase {
    const char* name;
    std::vector<double> times;
    CovarianceTermFlags flags;
    CovarianceParams params;
    Matrix expected;
};

}  // namespace

TEST(BuildCovariance, HandComputedMatrices) {
    // Stands in as const2 where the sqrt(time) term is switched off. Multiplying it by a zero flag
    // would give NaN, which fails every comparison, so the term has to be skipped and not merely
    // scaled to zero.
    const double inf = std::numeric_limits<double>::infinity();
    // Entry (j,k) is the sum of const1, const2 sqrt(tj) sqrt(tk) and const3 tj tk over the
    // switched-on terms, plus sigma2 on the diagonal. In the first case, times 1 and 4 with sigma2
    // = const2 = 1 give 1 + 1 = 2 and 1 + 2*2 = 5 on the diagonal and 1*2 = 2 off it.
    const std::vector<CovarianceCase> cases = {
        {"sqrt-time term", {1, 4}, flags_of(0, 1, 0), params_of(1, 0, 1, 0), {{2, 2}, {2, 5}}},
        {"intercept and time terms", {2, 3}, flags_of(1, 0, 1), params_of(1, 1, 0, 0.5), {{4, 4}, {4, 6.5}}},
        {"flags off remove nonzero consts", {2, 3}, flags_of(0, 0, 0), params_of(1.5, 5, 7, 9), {{1.5, 0}, {0, 1.5}}},
        {"only const2 off among nonzero consts", {1, 2}, flags_of(1, 0, 1), params_of(1, 1, 100, 2),
         {{1 + 1 + 2, 1 + 4}, {1 + 4, 1 + 1 + 8}}},
        // A switched-off sqrt(time) term must not see the negative time, nor an infinite const.
        {"negative time, sqrt term off", {-1, 2}, flags_of(1, 0, 0), params_of(1, 0.5, inf, 0), {{1.5, 0.5}, {0.5, 1.5}}},
        {"three observations, all terms", {1, 4, 9}, flags_of(1, 1, 1), params_of(1, 1, 1, 1),
         {{1 + 1 + 1 + 1, 1 + 2 + 4, 1 + 3 + 9}, {1 + 2 + 4, 1 + 1 + 4 + 16, 1 + 6 + 36}, {1 + 3 + 9, 1 + 6 + 36, 1 + 1 + 9 + 81}}},
    };
    for (const CovarianceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = make_dataset({c.times});
        SubjectMatrices sigma(1, data->subjects.obs_count);
        build_covariance(data->time_column(), data->subjects, sigma, c.params, c.flags);
        const int n = static_cast<int>(c.times.size());
        // Both triangles are compared, so a routine that filled only one half of the symmetric
        // matrix would fail.
        for (int j = 1; j <= n; ++j)
            for (int k = 1; k <= n; ++k) EXPECT_DOUBLE_EQ(sigma[1][j][k], c.expected[j - 1][k - 1]) << j << "," << k;
    }
}

TEST(PrepareWhitening, OneObservationShortcut) {
    // The first subject has a single observation and the second has two, so both sizes go through
    // the same call.
    auto data = make_dataset({{3.0}, {1.0, 2.0}});
    SubjectMatrices whitening(2, data->subjects.obs_count), inverse(2, data->subjects.obs_count);
    TextSink progress;
    // With every term off the variance is sigma2 = 4 whatever the time, so the inverse is 1/4 and
    // the whitening 1/sqrt(4) = 1/2. Both are exact in binary, which is why the checks below use
    // no tolerance.
    prepare_whitening(*data, flags_of(0, 0, 0), whitening, inverse, params_of(4, 0, 0, 0), progress);
    EXPECT_EQ(progress.text(), "");
    EXPECT_EQ(inverse[1][1][1], 0.25);
    EXPECT_EQ(whitening[1][1][1], 0.5);
}

// W Sigma W = I and W W = Sigma^-1 = inverse_covariance, against the covariance written directly,
// for subject sizes 1..8, random parameters and every flag combination. Some subjects repeat the
// previous subject's times, which the whitening may share; they must get the same matrices.
TEST(PrepareWhitening, WhiteningIdentitiesForRandomParameters) {
    Generator random(20240611);
    for (int combination = 0; combination < 8; ++combination) {
        // The three bits of combination switch the three terms: 5 is binary 101, which turns
        // const1 and const3 on and const2 off.
        const CovarianceTermFlags flags = flags_of(combination & 1, (combination >> 1) & 1, (combination >> 2) & 1);
        std::vector<std::vector<double>> times;
        for (int n = 1; n <= 8; ++n) {
            std::vector<double> t;
            double now = 0.0;
            // Each step adds more than 0.05, so the times are positive and strictly increasing.
            // The square roots are therefore defined, and no two rows of a subject share a time.
            for (int j = 0; j < n; ++j) t.push_back(now += random.uniform(0.05, 1.0));
            times.push_back(t);
            // Happens after n = 3 and n = 6, so subjects 4 and 8 copy subjects 3 and 7, and the
            // data has ten subjects in all.
            if (n % 3 == 0) times.push_back(t);  // a subject observed at the same times
        }
        auto data = make_dataset(times);
        const CovarianceParams params =
            params_of(random.uniform(0.5, 2.0), random.uniform(0, 1), random.uniform(0, 1), random.uniform(0, 1));
        const int S = data->subjects.subject_count;
        SubjectMatrices whitening(S, data->subjects.obs_count), inverse(S, data->subjects.obs_count);
        TextSink progress;
        prepare_whitening(*data, flags, whitening, inverse, params, progress);
        EXPECT_EQ(progress.text(), "");
        for (int i = 1; i <= S; ++i) {
            SCOPED_TRACE("flags " + std::to_string(combination) + " subject " + std::to_string(i));
            const int n = data->subjects.obs_count[i];
            const Matrix sigma = direct_covariance(times[static_cast<std::size_t>(i - 1)], params, flags);
            const OneBasedMatrix& w = whitening[i];
            for (int a = 1; a <= n; ++a)
                for (int b = 1; b <= n; ++b) {
                    // Three products summed entry by entry: W Sigma W, W W, and the returned
                    // inverse times the directly written Sigma. The last ties the inverse to the
                    // model itself, not just to the whitening that was computed along with it.
                    double wsw = 0.0, ww = 0.0, inv_sigma = 0.0;
                    for (int k = 1; k <= n; ++k) {
                        ww += w[a][k] * w[k][b];
                        inv_sigma += inverse[i][a][k] * sigma[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(b - 1)];
                        for (int l = 1; l <= n; ++l)
                            wsw += w[a][k] * sigma[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(l - 1)] * w[l][b];
                    }
                    const double identity = a == b ? 1.0 : 0.0;
                    EXPECT_NEAR(wsw, identity, 1e-10);
                    EXPECT_NEAR(inv_sigma, identity, 1e-10);
                    EXPECT_NEAR(ww, inverse[i][a][b], 1e-10 * (1.0 + std::fabs(inverse[i][a][b])));
                    // The whitening must be the symmetric root of the inverse. An inverse Cholesky
                    // factor also whitens, but it is triangular and its plain square is not
                    // Sigma^-1 in general.
                    EXPECT_NEAR(w[a][b], w[b][a], 1e-12 * (1.0 + std::fabs(w[a][b])));
                    // Compared without tolerance: whether the matrices are shared or computed
                    // again, equal times must give identical numbers.
                    if (i > 1 && times[static_cast<std::size_t>(i - 1)] == times[static_cast<std::size_t>(i - 2)]) {
                        EXPECT_EQ(w[a][b], whitening[i - 1][a][b]);
                        EXPECT_EQ(inverse[i][a][b], inverse[i - 1][a][b]);
                    }
                }
        }
    }
}

// Identity covariance: column 1 is 1/sqrt(N), the response becomes its deviation from the mean and
// the initial RSS is the total sum of squares about the mean.
TEST(WhitenAndCenter, IdentityCovarianceGivesDeviationsFromTheMean) {
    const std::vector<std::vector<double>> times = {{1, 2, 3}, {0.5}, {1, 1.5}, {2, 4, 6, 8}};
    const std::vector<std::vector<double>> y = {{3.5, -1, 2}, {7}, {0.25, 4}, {1, 1, 9, -3}};
    auto data = make_dataset(times, y);
    // The covariance is the identity in both passes, first because the terms are off, then because
    // they are on with constants of zero. Each pass fills its own response, since whitening
    // overwrites it in place.
    for (const CovarianceTermFlags flags : {flags_of(0, 0, 0), flags_of(1, 1, 1)}) {
        const int S = 4, N = data->total_obs;
        SubjectMatrices whitening(S, data->subjects.obs_count), inverse(S, data->subjects.obs_count);
        TextSink progress;
        prepare_whitening(*data, flags, whitening, inverse, params_of(1, 0, 0, 0), progress);
        SubjectVectors response(S, data->subjects.obs_count);
        double total = 0.0;
        // The ten responses sum to 23.75, so the mean is 2.375 and the total sum of squares about
        // it is 174.3125 - 56.40625 = 117.90625. Every entry of column 1 should be 1/sqrt(10),
        // about 0.316.
        for (int g = 1; g <= N; ++g) total += data->columns[2][g];
        const double mean_y = total / N;
        double tss = 0.0;
        for (int g = 1; g <= N; ++g) {
            response.global(g) = data->columns[2][g];
            tss += (data->columns[2][g] - mean_y) * (data->columns[2][g] - mean_y);
        }
        // No sum of squares can be negative, so a call that left rss unset would be caught.
        double rss = -1.0;
        // The text check below must see only what whiten_and_center writes.
        progress.clear();
        const OneBasedVector column = whiten_and_center(response, whitening, data->subjects, rss, N, progress);
        EXPECT_NEAR(rss, tss, 1e-12 * tss);
        EXPECT_EQ(progress.text(), "initial RSS " + fmt_g(tss) + "\n");
        ASSERT_EQ(column.size(), N);
        for (int g = 1; g <= N; ++g) {
            EXPECT_NEAR(column[g], 1.0 / std::sqrt(static_cast<double>(N)), 1e-15);
            EXPECT_NEAR(response.global(g), data->columns[2][g] - mean_y, 1e-12);
        }
    }
}

// A general covariance: the intercept-only GLS fit written directly. With a = Sigma^-1 1 and
// m = 1' Sigma^-1 y / 1' Sigma^-1 1, the RSS is (y - m)' Sigma^-1 (y - m); the whitened residual
// has that sum of squares, column 1 has unit length and the residual is orthogonal to it.
TEST(WhitenAndCenter, MatchesDirectGeneralisedLeastSquares) {
    Generator random(7);
    std::vector<std::vector<double>> times, y;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 1 to 6 and then repeat, so the one-observation subjects are mixed with
        // the larger ones.
        const int n = 1 + i % 6;
        std::vector<double> t, r;
        double now = 0.0;
        for (int j = 0; j < n; ++j) {
            t.push_back(now += random.uniform(0.1, 2.0));
            r.push_back(3.0 + 2.0 * random.normal());
        }
        times.push_back(t);
        y.push_back(r);
    }
    auto data = make_dataset(times, y);
    const CovarianceTermFlags flags = flags_of(1, 1, 1);
    const CovarianceParams params = params_of(0.7, 1.3, 0.4, 0.2);
    const int S = data->subjects.subject_count, N = data->total_obs;
    SubjectMatrices whitening(S, data->subjects.obs_count), inverse(S, data->subjects.obs_count);
    TextSink progress;
    prepare_whitening(*data, flags, whitening, inverse, params, progress);

    // Observations of different subjects are uncorrelated, so the full covariance is block
    // diagonal and both quadratic forms are sums over subjects. ones_form collects 1' Sigma^-1 1
    // and cross collects 1' Sigma^-1 y.
    double ones_form = 0.0, cross = 0.0;
    std::vector<Matrix> factors;
    for (int i = 0; i < S; ++i) {
        factors.push_back(cholesky(direct_covariance(times[static_cast<std::size_t>(i)], params, flags)));
        const std::vector<double> ones(times[static_cast<std::size_t>(i)].size(), 1.0);
        const std::vector<double> a = cholesky_solve(factors.back(), ones);
        for (std::size_t j = 0; j < ones.size(); ++j) {
            ones_form += a[j];
            cross += a[j] * y[static_cast<std::size_t>(i)][j];
        }
    }
    const double m = cross / ones_form;
    // This needs a second pass because m depends on all subjects. With Sigma = L L', solving L z =
    // y - m gives z'z = (y - m)' Sigma^-1 (y - m), so the stored factors are enough and no inverse
    // is formed.
    double expected_rss = 0.0;
    for (int i = 0; i < S; ++i) {
        std::vector<double> d = y[static_cast<std::size_t>(i)];
        for (double& v : d) v -= m;
        const std::vector<double> z = forward_solve(factors[static_cast<std::size_t>(i)], d);
        for (double v : z) expected_rss += v * v;
    }

    SubjectVectors response(S, data->subjects.obs_count);
    for (int g = 1; g <= N; ++g) response.global(g) = data->columns[2][g];
    double rss = 0.0;
    // The symmetric whitening and the Cholesky solve give residuals that differ entry by entry but
    // have the same length, so only the sums of squares can be compared with the direct
    // computation.
    const OneBasedVector column = whiten_and_center(response, whitening, data->subjects, rss, N, progress);
    ASSERT_EQ(column.size(), N);
    EXPECT_NEAR(rss, expected_rss, 1e-10 * expected_rss);
    double length = 0.0, along = 0.0, sum_squares = 0.0;
    for (int g = 1; g <= N; ++g) {
        length += column[g] * column[g];
        along += column[g] * response.global(g);
        sum_squares += response.global(g) * response.global(g);
    }
    EXPECT_NEAR(length, 1.0, 1e-13);
    EXPECT_NEAR(along, 0.0, 1e-10);
    // Ties the reported rss to the residual actually left in response.
    EXPECT_NEAR(sum_squares, rss, 1e-12 * rss);
}

TEST(RemoveConstantColumn, ProjectsOutAUnitColumn) {
    auto data = make_dataset({{1, 2}, {3}});
    // The squares 0.36 + 0 + 0.64 add to 1, so the projection coefficient is the plain dot product
    // with no division. Entries follow the global rows: column[3] belongs to y[2][1].
    OneBasedVector column(3);
    column[1] = 0.6;
    column[2] = 0.0;
    column[3] = 0.8;
    SubjectVectors y(2, data->subjects.obs_count);
    y[1][1] = 1.0;
    y[1][2] = 5.0;
    y[2][1] = 2.0;
    // c = 0.6 + 1.6 = 2.2; residual (1 - 1.32, 5, 2 - 1.76)
    const double rss = remove_constant_column(column, data->subjects, y);
    EXPECT_NEAR(y[1][1], -0.32, 1e-15);
    // The column is zero in this row, so nothing is subtracted and the value must stay exactly 5.
    EXPECT_EQ(y[1][2], 5.0);
    EXPECT_NEAR(y[2][1], 0.24, 1e-15);
    EXPECT_NEAR(rss, 0.32 * 0.32 + 25 + 0.24 * 0.24, 1e-13);

    // With no subjects and no rows, the residual sum of squares is an empty sum and must be
    // exactly zero.
    auto empty = make_dataset({});
    SubjectVectors none(0, empty->subjects.obs_count);
    EXPECT_EQ(remove_constant_column(OneBasedVector(0), empty->subjects, none), 0.0);
}

TEST(CheckTimesForSqrtTerm, AcceptsNonNegativeTimesOrTheTermSwitchedOff) {
    // Time 0 is the boundary and is accepted with the term on. These calls return nothing to
    // compare; the test passes when neither of them throws.
    auto fine = make_dataset({{0, 1}, {2}});
    check_times_for_sqrt_term(*fine, flags_of(1, 1, 1));
    auto negative = make_dataset({{-1, 1}, {2}});
    check_times_for_sqrt_term(*negative, flags_of(1, 0, 1));
    SUCCEED();
}

TEST(CheckTimesForSqrtTerm, NegativeTimeWithSqrtTermRaisesAnErrorNamingTheRow) {
    // Two subjects of two rows come first, so the negative time is at global row 5, the first
    // observation of subject 3.
    auto data = make_dataset({{0, 1}, {2, 3}, {-0.5, 4}});
    expect_error_line(error_from([&] { check_times_for_sqrt_term(*data, flags_of(0, 1, 0)); }),
                      "negative time -0.5 at row 5 (subject 3, observation 1 in time order): the covariance term const2 "
                      "uses the square root of time and needs times of 0 or more");
}

// Single observations at times 2, 1 and t3 with const3 = 1: the variances are sigma2 + 4,
// sigma2 + 1 and sigma2 + t3^2, so only the third subject's fails.
TEST(PrepareWhitening, NonPositiveOneObservationVarianceRaisesAnErrorNamingTheSubject) {
    struct Case {
        double sigma2;
        double t3;
        const char* message;
    };
    // The third variances are -0.5 + 0.25 = -0.25, then -0.25 + 0.25 = 0, which shows that zero is
    // refused as well, and finally 1e200 squared, which overflows to infinity and gets its own
    // message. The small values are exact in binary, so the printed numbers are too.
    for (const Case c : {Case{-0.5, 0.5, "the covariance of subject 3 (one observation) is not positive: -0.25"},
                         Case{-0.25, 0.5, "the covariance of subject 3 (one observation) is not positive: 0"},
                         Case{1.0, 1e200, "the covariance of subject 3 (one observation) is not finite: inf"}}) {
        auto data = make_dataset({{2}, {1}, {c.t3}});
        SubjectMatrices whitening(3, data->subjects.obs_count), inverse(3, data->subjects.obs_count);
        TextSink progress;
        expect_error_line(error_from([&] {
                              prepare_whitening(*data, flags_of(0, 0, 1), whitening, inverse,
                                                params_of(c.sigma2, 0, 0, 1), progress);
                          }),
                          c.message);
    }
}
