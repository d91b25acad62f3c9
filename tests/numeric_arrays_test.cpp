/*
 * Checks the one-based vector, matrix and per-subject array routines against small results worked
 * out by hand. The helpers turn brace lists into arrays whose first value sits at index 1, and
 * build a fixture of two subjects whose values equal their global row numbers. The routines take
 * their sizes as arguments apart from the arrays, so several tests pass a size smaller than the
 * storage and look for entries wrongly read or written beyond it. Inputs are mostly small
 * integers, which doubles hold exactly, so many checks can ask for equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "numeric/arrays.h"

TEST(OneBasedArrays, DotOfEmptyVectorIsZero) {
    // Both vectors have three entries; the length argument 0 is what makes the product empty.
    OneBasedVector a(3), b(3);
    EXPECT_EQ(dot(a, b, 0), 0.0);
}

namespace {

OneBasedVector vector_of(std::initializer_list<double> values) {
    OneBasedVector v(static_cast<int>(values.size()));
    int i = 0;
    // The increment comes before the store, so the first value lands at index 1 and the last at
    // values.size().
    for (double x : values) v[++i] = x;
    return v;
}

OneBasedIntVector counts_of(std::initializer_list<int> values) {
    OneBasedIntVector v(static_cast<int>(values.size()));
    int i = 0;
    for (int x : values) v[++i] = x;
    return v;
}

// Two subjects of 2 and 3 observations holding 1, 2 | 3, 4, 5.
SubjectVectors two_subjects() {
    // Tests that pass counts next to this fixture build {2, 3} again themselves, so a change of
    // sizes here has to be made there too.
    const OneBasedIntVector counts = counts_of({2, 3});
    SubjectVectors s(2, counts);
    s[1][1] = 1;
    s[1][2] = 2;
    s[2][1] = 3;
    s[2][2] = 4;
    s[2][3] = 5;
    return s;
}

// Each case builds its own inputs inside compute, so no case can see what another left behind.
struct ScalarCase {
    const char* name;
    std::function<double()> compute;
    double expected;  // NaN: the result must not be finite
};

}  // namespace

TEST(OneBasedArrays, EdgeCasesOfTheLoopsAndStatistics) {
    const ScalarCase cases[] = {
        {"dot with n = 0 ignores the entries",
         [] {
             OneBasedVector a = vector_of({3, 4}), b = vector_of({5, 6});
             return dot(a, b, 0);
         },
         0.0},
        {"dot over a prefix", [] {
             // 3*5 + 4*6 = 39; reading the third pair as well would add 10000.
             OneBasedVector a = vector_of({3, 4, 100}), b = vector_of({5, 6, 100});
             return dot(a, b, 2);
         },
         39.0},
        {"squared_dot_subject_vectors squares a negative inner product",
         [] {
             const OneBasedIntVector counts = counts_of({2, 3});
             SubjectVectors s = two_subjects();
             // The inner product is -(1+2+3+4+5) = -15, so the square is 225 and the sign is lost.
             OneBasedVector v = vector_of({-1, -1, -1, -1, -1});
             return squared_dot_subject_vectors(s, v, 2, counts);
         },
         225.0},
        {"squared_dot_subject_vectors pairs global rows",
         [] {
             const OneBasedIntVector counts = counts_of({2, 3});
             SubjectVectors s = two_subjects();
             OneBasedVector v = vector_of({0, 0, 1, 0, -1});  // picks s(3) - s(5) = 3 - 5
             return squared_dot_subject_vectors(s, v, 2, counts);
         },
         4.0},
        {"sample_variance of 1, 2, 3", [] {
             OneBasedVector v = vector_of({1, 2, 3});
             return sample_variance(v, 3);
         },
         1.0},
        {"sample_variance divides by n - 1", [] {
             // The mean is 5 and the squared deviations add up to 32; dividing by n = 8 would give
             // 4 instead of 32/7.
             OneBasedVector v = vector_of({2, 4, 4, 4, 5, 5, 7, 9});
             return sample_variance(v, 8);
         },
         32.0 / 7.0},
        {"sample_variance of one value is not finite", [] {
             // With n = 1 both the sum of squared deviations and the divisor n - 1 are zero.
             OneBasedVector v = vector_of({5});
             return sample_variance(v, 1);
         },
         NAN},
        {"mean", [] {
             OneBasedVector v = vector_of({1, 2, 4});
             return mean(v, 3);
         },
         7.0 / 3.0},
        {"mean of integers is not an integer division", [] {
             // The sum is 3, and integer division by 2 would give 1.
             OneBasedIntVector v = counts_of({1, 2});
             return mean(v, 2);
         },
         1.5},
    };
    for (const auto& c : cases) {
        const double got = c.compute();
        // NaN lies within no tolerance of anything, so this marker has to branch off before the
        // comparison by nearness.
        if (std::isnan(c.expected))
            EXPECT_FALSE(std::isfinite(got)) << c.name << ": " << got;
        else
            EXPECT_NEAR(got, c.expected, 1e-14 * (1.0 + std::fabs(c.expected))) << c.name;
    }
}

TEST(OneBasedArrays, LoopsTouchOnlyIndicesOneToN) {
    {
        OneBasedMatrix m(2, 3);
        fill_matrix(m, 1.0, 2, 3);
        OneBasedVector v = vector_of({-1, -2, -3});
        OneBasedVector out = vector_of({7, 7, 7});
        mat_vec(m, v, out, 2, 0);  // cols = 0: every out[1..rows] becomes 0
        EXPECT_EQ(out[1], 0.0);
        EXPECT_EQ(out[2], 0.0);
        EXPECT_EQ(out[3], 7.0);
    }
    {
        OneBasedVector v = vector_of({9, 9, 9});
        // Index 0 is real storage outside the one-based range; the marker there would be
        // overwritten by a loop starting at 0.
        v[0] = -5;
        fill_vector(v, 2.5, 2);
        EXPECT_EQ(v[0], -5.0);
        EXPECT_EQ(v[1], 2.5);
        EXPECT_EQ(v[2], 2.5);
        EXPECT_EQ(v[3], 9.0);
        // A length of 0 must write nothing, so entry 1 keeps the 2.5 of the earlier fill.
        fill_vector(v, 1.0, 0);
        EXPECT_EQ(v[1], 2.5);
    }
    {
        OneBasedVector src = vector_of({1, 2, 3}), dst = vector_of({0, 0, 0});
        copy_vector(src, dst, 2);  // source first
        EXPECT_EQ(dst[1], 1.0);
        EXPECT_EQ(dst[2], 2.0);
        EXPECT_EQ(dst[3], 0.0);
    }
}

TEST(OneBasedArrays, ProductsAgainstHandWorkedValues) {
    // a = [[1, 2, 3], [4, 5, 6]], b = [[1, 0], [0, 1], [2, -1]], c = [[1, 1, 1], [0, 1, 2]].
    OneBasedMatrix a(2, 3), b(3, 2), c(2, 3), out(2, 2);
    // The literal tables are zero-based, hence the i - 1 and j - 1 when they are copied into the
    // one-based matrices.
    const double av[2][3] = {{1, 2, 3}, {4, 5, 6}};
    const double bv[3][2] = {{1, 0}, {0, 1}, {2, -1}};
    const double cv[2][3] = {{1, 1, 1}, {0, 1, 2}};
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 3; ++j) {
            a[i][j] = av[i - 1][j - 1];
            c[i][j] = cv[i - 1][j - 1];
        }
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 2; ++j) b[i][j] = bv[i - 1][j - 1];

    mat_mul(a, b, out, 2, 3, 2);  // a b = [[7, -1], [16, -1]]
    EXPECT_EQ(out[1][1], 7.0);
    EXPECT_EQ(out[1][2], -1.0);
    EXPECT_EQ(out[2][1], 16.0);
    EXPECT_EQ(out[2][2], -1.0);

    // The sizes are the rows of a, the shared column count and the rows of c. out still holds the
    // previous product, so this also shows that results are overwritten: adding to them would give
    // 13 in the first entry, not 6.
    mat_mul_transposed(a, c, out, 2, 3, 2);  // a c' = [[6, 8], [15, 17]]
    EXPECT_EQ(out[1][1], 6.0);
    EXPECT_EQ(out[1][2], 8.0);
    EXPECT_EQ(out[2][1], 15.0);
    EXPECT_EQ(out[2][2], 17.0);

    OneBasedVector v = vector_of({1, -1, 2}), mv(2);
    mat_vec(a, v, mv, 2, 3);  // [5, 11]
    EXPECT_EQ(mv[1], 5.0);
    EXPECT_EQ(mv[2], 11.0);
}

// Subject vectors are read (1,1), (1,2), (2,1), (2,2), (2,3) against matrix columns 1..5: with
// column g weighted by a distinct power of ten the digits of the result show the order.
TEST(OneBasedArrays, SubjectVectorsAreReadInGlobalRowOrder) {
    const OneBasedIntVector counts = counts_of({2, 3});
    const SubjectVectors s = two_subjects();
    OneBasedMatrix m(2, 5);
    for (int g = 1; g <= 5; ++g) {
        // Row 1 gives 1 + 20 + 300 + 4000 + 50000 = 54321, and row 2 has the weights reversed,
        // giving 12345. Any other pairing of values and columns would change the digits.
        m[1][g] = std::pow(10.0, g - 1);
        m[2][g] = std::pow(10.0, 5 - g);
    }
    OneBasedVector out = vector_of({-1, -1, -1});
    mat_times_subject_vectors(m, 2, s, out, 2, counts);
    EXPECT_EQ(out[1], 54321.0);
    EXPECT_EQ(out[2], 12345.0);
    EXPECT_EQ(out[3], -1.0);
    for (int g = 1; g <= 5; ++g) EXPECT_EQ(s.global(g), static_cast<double>(g));
    // Subject 1 fills global rows 1 and 2, so subject 2 starts at row 3.
    EXPECT_EQ(s.first_row(2), 3);
    EXPECT_EQ(s.count(2), 3);
}

TEST(OneBasedArrays, PerSubjectFillCopyAndMultiply) {
    const OneBasedIntVector counts = counts_of({2, 3});
    const SubjectVectors a = two_subjects();
    SubjectVectors b(2, counts), out(2, counts);
    fill_subject_vectors(b, 2.0, 2, counts);
    multiply_subject_vectors(a, b, out, 2, counts);
    for (int g = 1; g <= 5; ++g) EXPECT_EQ(out.global(g), 2.0 * g);
    // The source comes first; out holds 2g from the product before this, so finding g afterwards
    // proves the copy replaced it.
    copy_subject_vectors(a, out, 2, counts);
    for (int g = 1; g <= 5; ++g) EXPECT_EQ(out.global(g), static_cast<double>(g));

    // Each subject's matrix takes its dimensions from that subject's count, here 2 and 3.
    SubjectMatrices mats(2, counts);
    EXPECT_EQ(mats.subject_count(), 2);
    EXPECT_EQ(mats[1].rows(), 2);
    EXPECT_EQ(mats[2].cols(), 3);
    // The far corner of the second matrix, reachable only if indices run up to the count itself.
    mats[2][3][3] = 4.0;
    EXPECT_EQ(mats[2][3][3], 4.0);
}
