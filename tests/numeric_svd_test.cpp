#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "numeric/svd.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/linear_algebra.h"

namespace {

OneBasedMatrix make_matrix(int n, std::initializer_list<double> row_major) {
    OneBasedMatrix m(n, n);
    auto it = row_major.begin();
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) m[i][j] = *it++;
    return m;
}

using test_support::error_from;
using test_support::expect_error_lines;

double max_abs(const OneBasedMatrix& m, int n) {
    double worst = 0.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) worst = std::max(worst, std::fabs(m[i][j]));
    return worst;
}

// Plain triple loop, independent of the library's products.
OneBasedMatrix product(const OneBasedMatrix& a, const OneBasedMatrix& b, int n) {
    OneBasedMatrix out(n, n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            long double sum = 0.0L;
            for (int k = 1; k <= n; ++k) sum += static_cast<long double>(a[i][k]) * b[k][j];
            out[i][j] = static_cast<double>(sum);
        }
    return out;
}

// A = B B' + I with B uniform on [-1, 1]: symmetric positive definite, well conditioned.
OneBasedMatrix random_spd(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    OneBasedMatrix b(n, n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) b[i][j] = unit(rng);
    OneBasedMatrix a(n, n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            double sum = (i == j) ? 1.0 : 0.0;
            for (int k = 1; k <= n; ++k) sum += b[i][k] * b[j][k];
            a[i][j] = sum;
        }
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j < i; ++j) a[i][j] = a[j][i];  // exactly symmetric
    return a;
}

}  // namespace

// ---- one by one

struct ScalarInverseCase {
    double a;
    double expected;
};

TEST(InvMat, OneByOneIsInvertedWithoutDecompositionOrMessage) {
    const ScalarInverseCase cases[] = {{2.0, 0.5}, {-4.0, -0.25}, {0.125, 8.0}};
    for (const auto& c : cases) {
        TextSink captured;
        OneBasedMatrix a = make_matrix(1, {c.a});
        OneBasedMatrix inv(1, 1);
        invMat(a, inv, 1, 1, captured);
        EXPECT_EQ(inv[1][1], c.expected) << "a = " << c.a;
        EXPECT_EQ(a[1][1], c.a);
        EXPECT_EQ(captured.text(), "");
    }
}

TEST(InvMat, OneByOneZeroRaisesAnErrorWhateverTheMode) {
    for (int mode : {1, 0}) {
        TextSink captured;
        OneBasedMatrix a = make_matrix(1, {0.0});
        OneBasedMatrix inv(1, 1);
        expect_error_lines(error_from([&] { invMat(a, inv, 1, mode, captured); }),
                           {{Stream::out, "Singular Covariance Matric: invMat"}});
        EXPECT_EQ(captured.text(), "") << "mode " << mode;
    }
}

// ---- the cases worked by hand

TEST(InvMat, TwoByTwoPositiveDefinite) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {2, 1, 1, 2});
    OneBasedMatrix inv(2, 2);
    invMat(a, inv, 2, 1, captured);
    const double expected[2][2] = {{2.0 / 3.0, -1.0 / 3.0}, {-1.0 / 3.0, 2.0 / 3.0}};
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) EXPECT_NEAR(inv[i][j], expected[i - 1][j - 1], 1e-15);
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(a[1][1], 2.0);
    EXPECT_EQ(a[1][2], 1.0);
    EXPECT_EQ(a[2][1], 1.0);
    EXPECT_EQ(a[2][2], 2.0);
}

TEST(InvMat, IndefiniteMatrixRaisesAnErrorInTheTerminatingMode) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {1, 0, 0, -1});
    OneBasedMatrix inv(2, 2);
    expect_error_lines(error_from([&] { invMat(a, inv, 2, 1, captured); }),
                       {{Stream::out, "Inverse nearly singular matrix: invMat"}, {Stream::out, "delta: 2"}});
    EXPECT_EQ(captured.text(), "");
}

// The two modes on the same matrices that are not positive definite: the terminating mode
// raises the first failure's two lines (on standard output) and writes nothing; the other
// writes those same lines, first, to the sink and returns.
TEST(InvMat, TerminatingModeRaisesWhatTheOtherModeWrites) {
    struct Case {
        int n;
        std::initializer_list<double> row_major;
        const char* first_delta;
    };
    const Case cases[] = {{2, {1, 0, 0, -1}, "delta: 2"},
                          {3, {-1, 0, 0, 0, 2, 0, 0, 0, -3}, "delta: 2"},
                          {2, {1, 0, 0, 0}, "delta: 0"},
                          {3, {2, 1, 0, 1, -2, 0, 0, 0, 5}, nullptr}};
    for (const Case& c : cases) {
        const OneBasedMatrix a = make_matrix(c.n, c.row_major);
        OneBasedMatrix inv(c.n, c.n);
        TextSink terminating;
        const auto error = error_from([&] { invMat(a, inv, c.n, 1, terminating); });
        ASSERT_TRUE(error.has_value()) << "n = " << c.n;
        ASSERT_EQ(error->lines().size(), 2u);
        EXPECT_EQ(error->lines()[0].text, "Inverse nearly singular matrix: invMat");
        EXPECT_TRUE(error->lines()[0].stream == Stream::out);
        EXPECT_TRUE(error->lines()[1].stream == Stream::out);
        EXPECT_EQ(error->lines()[1].text.rfind("delta: ", 0), 0u);
        if (c.first_delta != nullptr) {
            EXPECT_EQ(error->lines()[1].text, c.first_delta);
        }
        EXPECT_EQ(terminating.text(), "");

        TextSink reporting;
        OneBasedMatrix inv_reported(c.n, c.n);
        EXPECT_FALSE(error_from([&] { invMat(a, inv_reported, c.n, 0, reporting); }).has_value());
        const std::string first = error->lines()[0].text + "\n" + error->lines()[1].text + "\n";
        EXPECT_EQ(reporting.text().substr(0, first.size()), first) << "n = " << c.n;
    }
}

TEST(InvMat, IndefiniteMatrixIsReportedAndStillInvertedOtherwise) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {1, 0, 0, -1});
    OneBasedMatrix inv(2, 2);
    invMat(a, inv, 2, 0, captured);
    EXPECT_EQ(captured.text(), "Inverse nearly singular matrix: invMat\ndelta: 2\n");
    EXPECT_EQ(inv[1][1], 1.0);
    EXPECT_EQ(inv[1][2], 0.0);
    EXPECT_EQ(inv[2][1], 0.0);
    EXPECT_EQ(inv[2][2], -1.0);
}

TEST(InvMat, EveryFailingEntryIsReportedInTheNonTerminatingMode) {
    // diag(-1, 2, -3): the first and third diagonal entries of U V' are -1.
    TextSink captured;
    OneBasedMatrix a = make_matrix(3, {-1, 0, 0, 0, 2, 0, 0, 0, -3});
    OneBasedMatrix inv(3, 3);
    invMat(a, inv, 3, 0, captured);
    EXPECT_EQ(captured.text(),
              "Inverse nearly singular matrix: invMat\ndelta: 2\n"
              "Inverse nearly singular matrix: invMat\ndelta: 2\n");
    EXPECT_NEAR(inv[1][1], -1.0, 1e-15);
    EXPECT_NEAR(inv[2][2], 0.5, 1e-15);
    EXPECT_NEAR(inv[3][3], -1.0 / 3.0, 1e-15);
}

// A positive semidefinite matrix with an exactly zero singular value passes the U V' test; it
// is singular all the same and is reported like a failed test rather than inverted to infinity.
TEST(InvMat, ExactlyZeroSingularValueRaisesAnErrorInTheTerminatingMode) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {1, 0, 0, 0});
    OneBasedMatrix inv(2, 2);
    expect_error_lines(error_from([&] { invMat(a, inv, 2, 1, captured); }),
                       {{Stream::out, "Inverse nearly singular matrix: invMat"}, {Stream::out, "delta: 0"}});
    EXPECT_EQ(captured.text(), "");
}

TEST(InvMat, ExactlyZeroSingularValueIsReportedInTheNonTerminatingMode) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(3, {4, 0, 0, 0, 0, 0, 0, 0, 1});
    OneBasedMatrix inv(3, 3);
    invMat(a, inv, 3, 0, captured);
    EXPECT_EQ(captured.text(), "Inverse nearly singular matrix: invMat\ndelta: 0\n");
}

TEST(Svdcmp, SingularValuesAreLeftUnsorted) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {1, 0, 0, 3});
    OneBasedVector w(2);
    OneBasedMatrix v(2, 2);
    svdcmp(a, w, v, 2, 2, captured);
    EXPECT_EQ(w[1], 1.0);
    EXPECT_EQ(w[2], 3.0);
}

TEST(Svdcmp, NegativeValueIsMadePositiveWithItsColumnOfVNegated) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {-2, 0, 0, 5});
    OneBasedVector w(2);
    OneBasedMatrix v(2, 2);
    svdcmp(a, w, v, 2, 2, captured);
    EXPECT_EQ(w[1], 2.0);
    EXPECT_EQ(w[2], 5.0);
    // a now holds U: column 1 of V is minus column 1 of U, column 2 equal.
    for (int j = 1; j <= 2; ++j) {
        EXPECT_EQ(v[j][1], -a[j][1]);
        EXPECT_EQ(v[j][2], a[j][2]);
    }
    EXPECT_EQ(std::fabs(a[1][1]), 1.0);
    EXPECT_EQ(std::fabs(a[2][2]), 1.0);
}

TEST(SqrtMat, HandWorkedRoots) {
    TextSink captured;
    {
        OneBasedMatrix a = make_matrix(2, {4, 0, 0, 9});
        OneBasedMatrix r(2, 2);
        sqrtMat(a, r, 2, captured);
        EXPECT_NEAR(r[1][1], 2.0, 1e-15);
        EXPECT_NEAR(r[1][2], 0.0, 1e-15);
        EXPECT_NEAR(r[2][1], 0.0, 1e-15);
        EXPECT_NEAR(r[2][2], 3.0, 1e-15);
        EXPECT_EQ(a[1][1], 4.0);
        EXPECT_EQ(a[2][2], 9.0);
    }
    {
        OneBasedMatrix a = make_matrix(2, {2, 1, 1, 2});
        OneBasedMatrix r(2, 2);
        sqrtMat(a, r, 2, captured);
        const double s3 = std::sqrt(3.0);
        EXPECT_NEAR(r[1][1], (s3 + 1) / 2, 1e-15);
        EXPECT_NEAR(r[1][2], (s3 - 1) / 2, 1e-15);
        EXPECT_NEAR(r[2][1], (s3 - 1) / 2, 1e-15);
        EXPECT_NEAR(r[2][2], (s3 + 1) / 2, 1e-15);
    }
    {
        OneBasedMatrix a = make_matrix(1, {6.25});
        OneBasedMatrix r(1, 1);
        sqrtMat(a, r, 1, captured);
        EXPECT_NEAR(r[1][1], 2.5, 1e-15);
    }
    EXPECT_EQ(captured.text(), "");
}

// ---- random matrices against direct products

TEST(Svdcmp, ReproducesRandomSquareMatricesWithOrthonormalFactors) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int n = 1; n <= 12; ++n) {
        for (int trial = 0; trial < 4; ++trial) {
            // Symmetric positive definite on even trials, general (non-symmetric) on odd ones.
            OneBasedMatrix a = random_spd(n, rng);
            if (trial % 2 == 1)
                for (int i = 1; i <= n; ++i)
                    for (int j = 1; j <= n; ++j) a[i][j] = unit(rng);
            OneBasedMatrix u = a;
            OneBasedVector w(n);
            OneBasedMatrix v(n, n);
            TextSink captured;
            svdcmp(u, w, v, n, n, captured);
            const double scale = max_abs(a, n);
            for (int i = 1; i <= n; ++i) {
                EXPECT_GE(w[i], 0.0);
                for (int j = 1; j <= n; ++j) {
                    long double rebuilt = 0.0L, utu = 0.0L, vtv = 0.0L;
                    for (int k = 1; k <= n; ++k) {
                        rebuilt += static_cast<long double>(u[i][k]) * w[k] * v[j][k];
                        utu += static_cast<long double>(u[k][i]) * u[k][j];
                        vtv += static_cast<long double>(v[k][i]) * v[k][j];
                    }
                    const double identity = (i == j) ? 1.0 : 0.0;
                    EXPECT_NEAR(static_cast<double>(rebuilt), a[i][j], 1e-12 * scale) << n << " " << i << " " << j;
                    EXPECT_NEAR(static_cast<double>(utu), identity, 1e-12);
                    EXPECT_NEAR(static_cast<double>(vtv), identity, 1e-12);
                }
            }
        }
    }
}

TEST(InvMatAndSqrtMat, RandomPositiveDefiniteMatricesOfSizesOneToTwelve) {
    std::mt19937 rng(7);
    for (int n = 1; n <= 12; ++n) {
        for (int trial = 0; trial < 5; ++trial) {
            const OneBasedMatrix a = random_spd(n, rng);
            OneBasedMatrix a_before = a;
            OneBasedMatrix inv(n, n), root(n, n);
            TextSink captured;
            invMat(a, inv, n, 1, captured);
            sqrtMat(a, root, n, captured);
            EXPECT_EQ(captured.text(), "");

            const OneBasedMatrix should_be_identity = product(a, inv, n);
            const OneBasedMatrix should_be_a = product(root, root, n);
            const double scale = max_abs(a, n);
            for (int i = 1; i <= n; ++i)
                for (int j = 1; j <= n; ++j) {
                    EXPECT_NEAR(should_be_identity[i][j], i == j ? 1.0 : 0.0, 1e-10) << n;
                    EXPECT_NEAR(should_be_a[i][j], a[i][j], 1e-10 * scale) << n;
                    EXPECT_NEAR(inv[i][j], inv[j][i], 1e-12 * max_abs(inv, n));
                    EXPECT_EQ(a[i][j], a_before[i][j]);
                }
        }
    }
}

TEST(CountUnitaryFailures, CountsEveryFailingEntryOrStopsAtTheFirst) {
    // U = I, V = diag(-1, 1, -1) with one off-diagonal perturbation of 1e-6 in V[2][3].
    OneBasedMatrix u = make_matrix(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    OneBasedMatrix v = make_matrix(3, {-1, 0, 0, 0, 1, 1e-6, 0, 0, -1});
    {
        TextSink captured;
        EXPECT_EQ(count_unitary_failures(u, v, 3, "neg_likelihood_for_sigma", nullptr, false), 3);
        EXPECT_EQ(captured.text(), "");
    }
    {
        TextSink captured;
        EXPECT_EQ(count_unitary_failures(u, v, 3, "neg_likelihood_for_sigma", &captured, true), 1);
        EXPECT_EQ(captured.text(), "Inverse nearly singular matrix: neg_likelihood_for_sigma\ndelta: 2\n");
    }
    {
        TextSink captured;
        EXPECT_EQ(count_unitary_failures(u, v, 3, "who", &captured, false), 3);
        EXPECT_EQ(captured.text(),
                  "Inverse nearly singular matrix: who\ndelta: 2\n"
                  "Inverse nearly singular matrix: who\ndelta: 1e-06\n"
                  "Inverse nearly singular matrix: who\ndelta: 2\n");
    }
    {
        // Within the tolerance of 1e-7, and a not-a-number entry.
        OneBasedMatrix close = make_matrix(2, {1, 5e-8, 0, 1});
        OneBasedMatrix eye = make_matrix(2, {1, 0, 0, 1});
        EXPECT_EQ(count_unitary_failures(close, eye, 2, "who", nullptr, false), 0);
        OneBasedMatrix nan_entry = make_matrix(2, {1, 0, 0, std::numeric_limits<double>::quiet_NaN()});
        EXPECT_EQ(count_unitary_failures(nan_entry, eye, 2, "who", nullptr, false), 2);
    }
}

// Not-a-number entries defeat every negligibility test: each value then uses its 30 sweeps,
// warns, and the routine still returns.
TEST(Svdcmp, NotANumberInputWarnsAfterThirtySweepsAndReturns) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TextSink captured;
    OneBasedMatrix a = make_matrix(3, {1, 2, 0, 2, nan, 1, 0, 1, 3});
    OneBasedVector w(3);
    OneBasedMatrix v(3, 3);
    svdcmp(a, w, v, 3, 3, captured);
    const std::string text = captured.text();
    const std::string warning = "Warning: reached 30 iterations in svdcmp\n";
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.size() % warning.size(), 0u);
    for (std::size_t at = 0; at < text.size(); at += warning.size()) EXPECT_EQ(text.substr(at, warning.size()), warning);
}

TEST(InvMat, NotANumberInputFailsTheTest) {
    // svdcmp's sweep warnings may come first (to the sink); the error is the test's failure.
    TextSink captured;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    OneBasedMatrix a = make_matrix(2, {nan, 0, 0, 1});
    OneBasedMatrix inv(2, 2);
    const auto error = error_from([&] { invMat(a, inv, 2, 1, captured); });
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->lines().size(), 2u);
    EXPECT_EQ(error->lines()[0].text, "Inverse nearly singular matrix: invMat");
    EXPECT_TRUE(error->lines()[0].stream == Stream::out);
    EXPECT_TRUE(error->lines()[1].text == "delta: nan" || error->lines()[1].text == "delta: -nan") << error->lines()[1].text;
    EXPECT_TRUE(error->lines()[1].stream == Stream::out);
}

// A zero leading element counts as negative when it gives the reflection its sign. Worked by
// hand for [[0, 1], [1, 0]]: the first reflection has g = +1, the second w[2] = -1, which
// converges negative and is flipped with column 2 of V.
TEST(Svdcmp, ZeroLeadingElementCountsAsNegative) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {0, 1, 1, 0});
    OneBasedVector w(2);
    OneBasedMatrix v(2, 2);
    svdcmp(a, w, v, 2, 2, captured);
    EXPECT_EQ(w[1], 1.0);
    EXPECT_EQ(w[2], 1.0);
    const double u_expected[2][2] = {{0, -1}, {1, 0}};
    const double v_expected[2][2] = {{1, 0}, {0, -1}};
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) {
            EXPECT_EQ(a[i][j], u_expected[i - 1][j - 1]) << i << " " << j;
            EXPECT_EQ(v[i][j], v_expected[i - 1][j - 1]) << i << " " << j;
        }
}

// The inverse of a covariance matrix I + low rank has a repeated eigenvalue. For this one the
// diagonalisation pairs the two equal singular values with opposite signs and the superdiagonal
// element between them stays at exactly half an ulp of anorm, so the last value never passes
// the negligibility test and gets all 30 sweeps. It has converged all the same (no warning),
// and the factors must be a valid decomposition with non-negative singular values, and the
// inverse and square root must be right.
TEST(Svdcmp, UnconvergedValueBesideARepeatedOneIsStillMadePositive) {
    const OneBasedMatrix a = make_matrix(
        4, {0.82591370072460601, -0.16828181884791721, -0.16382788436471862, -0.16007304390485055,
            -0.1682818188479169, 0.8002068742961661, -0.22397260188086471, -0.24435684322757142,
            -0.16382788436471851, -0.22397260188086487, 0.72987673318462476, -0.30903007709729735,
            -0.16007304390485025, -0.2443568432275712, -0.30903007709729757, 0.63644786468190484});
    {
        TextSink captured;
        OneBasedMatrix u = a;
        OneBasedVector w(4);
        OneBasedMatrix v(4, 4);
        svdcmp(u, w, v, 4, 4, captured);
        ASSERT_EQ(captured.text(), "");
        for (int i = 1; i <= 4; ++i) {
            EXPECT_GE(w[i], 0.0) << i;
            for (int j = 1; j <= 4; ++j) {
                double rebuilt = 0.0;
                for (int k = 1; k <= 4; ++k) rebuilt += u[i][k] * w[k] * v[j][k];
                EXPECT_NEAR(rebuilt, a[i][j], 1e-14);
            }
        }
        EXPECT_EQ(count_unitary_failures(u, v, 4, "who", nullptr, false), 0);
    }
    TextSink captured;
    OneBasedMatrix inv(4, 4), root(4, 4);
    invMat(a, inv, 4, 1, captured);
    sqrtMat(a, root, 4, captured);
    const OneBasedMatrix identity = product(a, inv, 4);
    const OneBasedMatrix squared = product(root, root, 4);
    for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) {
            EXPECT_NEAR(identity[i][j], i == j ? 1.0 : 0.0, 1e-13);
            EXPECT_NEAR(squared[i][j], a[i][j], 1e-13);
        }
}

// Compound symmetry, sigma^2 I + c J (a random intercept; here sigma^2 = 0.0044374910352712356,
// c = 1.0521970114568365e-05, the diagonal holding their sum): the eigenvalue d - c is double.
// The sweeps leave the superdiagonal element between the two equal values at exactly half an
// ulp of anorm, where anorm + |e| rounds up (anorm's last bit is odd), so the plain test never
// splits the value off and the 30 sweeps run out. That is no failure to converge: nothing is
// reported, and the factors are checked against the closed forms of this matrix's eigenvalues,
// inverse and inverse square root, and against a Jacobi decomposition.
TEST(Svdcmp, ElementStuckAtHalfAnUlpIsNotReportedAsNonConvergence) {
    const double d = 0.0044480130053858036;
    const double c = 1.0521970114568365e-05;
    const OneBasedMatrix a = make_matrix(3, {d, c, c, c, d, c, c, c, d});
    TextSink captured;
    OneBasedMatrix u = a;
    OneBasedVector w(3);
    OneBasedMatrix v(3, 3);
    svdcmp(u, w, v, 3, 3, captured);
    EXPECT_EQ(captured.text(), "");

    // Eigenvalues d - c (twice) and d + 2c.
    std::vector<double> values = {w[1], w[2], w[3]};
    std::sort(values.begin(), values.end());
    const long double low = static_cast<long double>(d) - c;
    const long double high = static_cast<long double>(d) + 2.0L * c;
    EXPECT_NEAR(values[0], static_cast<double>(low), 1e-17);
    EXPECT_NEAR(values[1], static_cast<double>(low), 1e-17);
    EXPECT_NEAR(values[2], static_cast<double>(high), 1e-17);
    std::vector<double> lambda;
    test_support::Matrix vectors;
    test_support::jacobi_eigen({{d, c, c}, {c, d, c}, {c, c, d}}, lambda, vectors);
    std::sort(lambda.begin(), lambda.end());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(values[static_cast<std::size_t>(k)], lambda[static_cast<std::size_t>(k)], 1e-17);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
            double rebuilt = 0.0;
            for (int k = 1; k <= 3; ++k) rebuilt += u[i][k] * w[k] * v[j][k];
            EXPECT_NEAR(rebuilt, a[i][j], 1e-14 * d) << i << " " << j;
        }
    EXPECT_EQ(count_unitary_failures(u, v, 3, "who", nullptr, false), 0);

    // (d - c)^-1 (I - c / (d + 2c) J) and (d - c)^-1/2 (I - J / 3) + (d + 2c)^-1/2 J / 3.
    OneBasedMatrix inverse(3, 3), root(3, 3);
    invMat(a, inverse, 3, 1, captured);
    sqrtMat(inverse, root, 3, captured);
    EXPECT_EQ(captured.text(), "");
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
            const long double same = (i == j) ? 1.0L : 0.0L;
            const long double expected_inverse = (same - c / high) / low;
            const long double expected_root = (same - 1.0L / 3.0L) / std::sqrt(low) + (1.0L / 3.0L) / std::sqrt(high);
            EXPECT_NEAR(inverse[i][j], static_cast<double>(expected_inverse), 1e-13 * 225.0) << i << " " << j;
            EXPECT_NEAR(root[i][j], static_cast<double>(expected_root), 1e-13 * 15.0) << i << " " << j;
        }
}

// A value that really does not converge is still reported. Entries near 1e200 are finite, but
// the shift's (y - z)(y + z) overflows, the sweeps fill the bidiagonal form with values that are
// not numbers, and the last value uses up its 30 sweeps: one warning, and that value is left as
// the last sweep made it. The first value is then split off at once (e[1] = 0).
TEST(Svdcmp, FiniteMatrixWhoseShiftOverflowsStillWarns) {
    TextSink captured;
    OneBasedMatrix a = make_matrix(2, {1e200, 1e200, 1e200, 2e200});
    OneBasedVector w(2);
    OneBasedMatrix v(2, 2);
    svdcmp(a, w, v, 2, 2, captured);
    EXPECT_EQ(captured.text(), "Warning: reached 30 iterations in svdcmp\n");
    EXPECT_TRUE(std::isnan(w[2]));
}
