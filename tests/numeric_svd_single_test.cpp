// The 1 x 1 decomposition used for one-observation subjects must give exactly the bits that the
// general decomposition gives for a 1 x 1 matrix, whatever the finite value (zero, subnormal,
// near overflow, either sign).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numeric/svd.h"
#include "support/bits.h"
#include "support/progress.h"

namespace {

using test_support::bits_of;

void expect_same_as_general(double a) {
    OneBasedMatrix u(1, 1);
    OneBasedMatrix v(1, 1);
    OneBasedVector w(1);
    u[1][1] = a;
    DiscardSink progress;
    svdcmp(u, w, v, 1, 1, progress);
    double su = 0.0, sw = 0.0, sv = 0.0;
    svdcmp_single(a, su, sw, sv);
    EXPECT_EQ(bits_of(su), bits_of(u[1][1])) << "U for a = " << a;
    EXPECT_EQ(bits_of(sw), bits_of(w[1])) << "w for a = " << a;
    EXPECT_EQ(bits_of(sv), bits_of(v[1][1])) << "V for a = " << a;
}

TEST(SvdSingle, SpecialValuesMatchTheGeneralDecomposition) {
    const double big = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double least_normal = std::numeric_limits<double>::min();
    const std::vector<double> values = {0.0,  -0.0,  1.0,          -1.0,          2.0,       -4.0,
                                        3.0,  0.1,   -0.3,         1e-300,        -1e-300,   tiny,
                                        -tiny, least_normal, -least_normal, 3 * tiny, big, -big,
                                        big / 2, big / 4, 1e308,   -1e308};
    for (double a : values) expect_same_as_general(a);
}

TEST(SvdSingle, RandomValuesOfEveryMagnitudeAndSign) {
    std::mt19937_64 rng(20261222);
    std::uniform_real_distribution<double> mantissa(0.5, 1.0);
    std::uniform_int_distribution<int> exponent(-1074, 1023);
    for (int trial = 0; trial < 200000; ++trial) {
        double a = std::ldexp(mantissa(rng), exponent(rng));
        if (trial % 2 == 1) a = -a;
        expect_same_as_general(a);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(SvdSingle, UsualCovarianceValuesGiveAnExactInverseProduct) {
    // For a > 0 the decomposition is (U, |a|, -1) with U within rounding of -1, so U V' passes
    // the positive-definiteness test; for a < 0 it fails it (U V' near -1).
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(1e-6, 1e3);
    for (int trial = 0; trial < 10000; ++trial) {
        const double a = value(rng);
        double u = 0.0, w = 0.0, v = 0.0;
        svdcmp_single(a, u, w, v);
        EXPECT_EQ(w, a);
        EXPECT_EQ(v, -1.0);
        EXPECT_NEAR(u, -1.0, 4e-16);
        svdcmp_single(-a, u, w, v);
        EXPECT_EQ(w, a);
        EXPECT_EQ(v, 1.0);
        EXPECT_NEAR(u, -1.0, 4e-16);
    }
}

}  // namespace
