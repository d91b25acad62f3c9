// One deletion against a fresh least-squares fit of the reduced model, the tie and forced-term
// rules of the choice, and the GCV score.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "backward/backward.h"
#include "support/linear_algebra.h"

namespace {

using test_support::cholesky;
using test_support::cholesky_solve;
using test_support::Matrix;
using test_support::spd_inverse;

// An ordinary least-squares problem with columns `kept` of X (observations x columns).
struct Fit {
    Matrix gram;
    std::vector<double> products;
    double rss = 0.0;
};

// Solves the normal equations of the kept columns (zero-based column numbers of X) by Cholesky, so
// these must be linearly independent. The RSS is summed from the residuals themselves, which
// shares no shortcut with the update formula under test.
Fit least_squares(const Matrix& X, const std::vector<double>& y, const std::vector<int>& kept) {
    Fit fit;
    const std::size_t q = kept.size(), n = y.size();
    fit.gram.assign(q, std::vector<double>(q, 0.0));
    fit.products.assign(q, 0.0);
    // The sums run over t in the same order whatever columns are kept, so a column's product with
    // y has the same bits in the full and in a reduced fit. The exact comparison of d below
    // depends on this.
    for (std::size_t r = 0; r < q; ++r) {
        for (std::size_t c = 0; c < q; ++c)
            for (std::size_t t = 0; t < n; ++t) fit.gram[r][c] += X[t][kept[r]] * X[t][kept[c]];
        for (std::size_t t = 0; t < n; ++t) fit.products[r] += X[t][kept[r]] * y[t];
    }
    const std::vector<double> beta = cholesky_solve(cholesky(fit.gram), fit.products);
    for (std::size_t t = 0; t < n; ++t) {
        double residual = y[t];
        for (std::size_t r = 0; r < q; ++r) residual -= X[t][kept[r]] * beta[r];
        fit.rss += residual * residual;
    }
    return fit;
}

}  // namespace

TEST(DeleteOneTerm, EveryDeletionEqualsAFreshFitOfTheReducedModel) {
    std::mt19937 generator(20240611);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 6; ++trial) {
        const int nf = trial % 3;
        const int n = 30, columns = 7;
        Matrix X(n, std::vector<double>(columns));
        std::vector<double> y(n);
        for (int t = 0; t < n; ++t) {
            X[t][0] = 1.0;
            // Column 3 leans on column 1, already drawn for this row, so deleting one of them
            // visibly changes the other's entries in the inverse.
            for (int c = 1; c < columns; ++c) X[t][c] = normal(generator) + (c == 3 ? 0.7 * X[t][1] : 0.0);
            y[t] = 0.5 + 1.5 * X[t][1] - 0.3 * X[t][4] + normal(generator);
        }
        std::vector<int> alive;
        for (int c = 0; c < columns; ++c) alive.push_back(c);
        const Fit full = least_squares(X, y, alive);
        const Matrix inverse = spd_inverse(full.gram);
        // A starts as the inverse Gram matrix and d as X'y, shifted to one-based positions. Both
        // are then updated in place through all deletions of the trial, so rounding carried from
        // one deletion to the next is tested too.
        OneBasedMatrix A(columns, columns);
        OneBasedVector d(columns), scratch(columns);
        for (int r = 1; r <= columns; ++r) {
            d[r] = full.products[r - 1];
            for (int c = 1; c <= columns; ++c) A[r][c] = inverse[r - 1][c - 1];
        }
        double rss = full.rss;
        // Positions 1..nf + 1 hold the intercept and the forced terms, so nf + 2 is the first that
        // may go. With nf = 1 the sizes before a deletion are 7, 6, 5 and 4, and three terms
        // remain.
        for (int m = columns; m > nf + 2; --m) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", nf " << nf << ", m " << m);
            // The oracle: refit without each deletable position, keep the least RSS (lowest on ties).
            int expected = 0;
            double expected_rss = 0.0;
            for (int j = nf + 2; j <= m; ++j) {
                std::vector<int> reduced = alive;
                reduced.erase(reduced.begin() + (j - 1));
                const double candidate = least_squares(X, y, reduced).rss;
                if (expected == 0 || candidate < expected_rss) {
                    expected = j;
                    expected_rss = candidate;
                }
            }
            // An RSS cannot fall when a term is removed, so a call that left this -1 untouched
            // would fail the comparison below.
            double increase = -1.0;
            const int k = delete_one_term(A, d, scratch, m, nf, increase);
            ASSERT_EQ(k, expected);
            EXPECT_GE(k, nf + 2);
            EXPECT_NEAR(increase, expected_rss - rss, 1e-9 * std::fabs(expected_rss - rss));
            alive.erase(alive.begin() + (k - 1));
            rss = expected_rss;

            const Fit reduced = least_squares(X, y, alive);
            const Matrix reduced_inverse = spd_inverse(reduced.gram);
            double largest = 0.0;
            for (const auto& row : reduced_inverse)
                for (double v : row) largest = std::max(largest, std::fabs(v));
            // After the deletion the leading m - 1 rows and columns must be the inverse for the
            // reduced model. Entries of d only move up, hence the exact comparison; entries of A
            // are recomputed, hence a tolerance scaled by the largest of them.
            for (int r = 1; r < m; ++r) {
                EXPECT_EQ(d[r], reduced.products[r - 1]);
                for (int c = 1; c < m; ++c) EXPECT_NEAR(A[r][c], reduced_inverse[r - 1][c - 1], 1e-9 * largest);
            }
        }
        // The intercept and the forced terms are still there, in place.
        for (int f = 0; f <= nf; ++f) EXPECT_EQ(alive[f], f);
    }
}

TEST(DeleteOneTerm, TiesAndForcedTerms) {
    // A diagonal inverse Gram matrix: beta_j = A_jj d_j and the increase is A_jj d_j^2.
    const struct {
        const char* what;
        int nf;
        std::vector<double> diagonal;
        std::vector<double> d;
        int position;
        double increase;
    } cases[] = {
        {"least increase wins", 0, {1, 1, 1, 1, 1}, {5, 3, 2, 1, 3}, 4, 1},
        {"equal least increases keep the lowest position", 0, {1, 1, 1, 1, 1}, {5, 1, 2, 1, 3}, 2, 1},
        {"equal after the first", 0, {1, 1, 1, 1}, {5, 3, 2, -2}, 3, 4},
        {"equal increases from different fits", 0, {1, 4, 1, 0.25}, {0, 1, 2, 4}, 2, 4},
        {"forced terms with no effect are kept", 2, {1, 1, 1, 1, 1}, {5, 0, 0, 1, 2}, 4, 1},
        {"all equal after one forced term", 1, {1, 1, 1, 1, 1}, {1, 0, 2, 2, 2}, 3, 4},
        {"one deletable position", 0, {1, 1}, {1, 7}, 2, 49},
    };
    // With diagonal {1, 4, 1, 0.25} and d {0, 1, 2, 4} the deletable positions cost 4 * 1, 1 * 4
    // and 0.25 * 16, all 4, so position 2 goes. The intercept's own 0 does not count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int m = static_cast<int>(c.d.size());
        OneBasedMatrix A(m, m);
        OneBasedVector d(m), scratch(m);
        for (int r = 1; r <= m; ++r) {
            d[r] = c.d[r - 1];
            for (int col = 1; col <= m; ++col) A[r][col] = r == col ? c.diagonal[r - 1] : 0.0;
        }
        double increase = 0.0;
        EXPECT_EQ(delete_one_term(A, d, scratch, m, c.nf, increase), c.position);
        EXPECT_DOUBLE_EQ(increase, c.increase);
        // The survivors keep their order, their entries of d and of the diagonal.
        int source = 1;
        // Here source walks the old positions and steps over the deleted one. With position 4 of
        // 5, new positions 1..4 come from old 1, 2, 3 and 5. The zero off-diagonals leave the
        // surviving diagonal entries exactly unchanged.
        for (int r = 1; r < m; ++r, ++source) {
            if (source == c.position) ++source;
            EXPECT_EQ(d[r], c.d[source - 1]);
            EXPECT_EQ(A[r][r], c.diagonal[source - 1]);
        }
    }
}

// The model is charged 1 + cost * (m - 1) parameters: two terms at cost 5 give 6, so n = 11
// divides by (1 - 6/11) squared. Three terms give 11, and with n = 6 the negative difference would
// square to a finite score, which is why infinity is expected there.
TEST(GcvScore, FormulaAndTheSaturatedModel) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rss;
        int m, n;
        double cost;
        double expected;
    } cases[] = {
        {2.0, 1, 10, 5.0, 2.0 / (0.9 * 0.9)},
        {3.0, 2, 11, 5.0, 3.0 / ((1.0 - 6.0 / 11.0) * (1.0 - 6.0 / 11.0))},
        {0.0, 3, 20, 5.0, 0.0},
        {2.0, 2, 6, 5.0, inf},   // 1 + 5 = n: a zero denominator
        {2.0, 3, 6, 5.0, inf},   // beyond n: never a finite score
        {2.0, 1, 1, 5.0, inf},
        {3.0, 3, 10, 2.0, 3.0 / ((1.0 - 5.0 / 10.0) * (1.0 - 5.0 / 10.0))},  // another cost per term
        {2.0, 3, 6, 2.5, inf},   // 1 + 2.5 * 2 = n
    };
    for (const auto& c : cases)
        EXPECT_EQ(gcv_score(c.rss, c.m, c.n, c.cost), c.expected) << c.m << " terms, n " << c.n << ", cost " << c.cost;
}
