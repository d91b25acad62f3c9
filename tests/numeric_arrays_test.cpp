#include <gtest/gtest.h>

#include "numeric/arrays.h"

TEST(OneBasedArrays, DotOfEmptyVectorIsZero) {
    OneBasedVector a(3), b(3);
    EXPECT_EQ(dot(a, b, 0), 0.0);
}
