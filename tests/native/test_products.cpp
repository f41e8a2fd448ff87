// The fixed-order products that every routine shares.
#include <gtest/gtest.h>

#include <cmath>

#include "matrix/products.h"

namespace {

TEST(Products, MatvecAccumulatesFromPositiveZeroInIncreasingOrder) {
    // A 2 x 3 matrix; row 1 is chosen so that a different summation order
    // would round differently: (1e16 + 1) - 1e16 = 0, while 1e16 + (1 - 1e16) = 2.
    const double A[] = {1e16, -0.0, 1.0, -0.0, -1e16, -0.0};
    const double x[] = {1.0, 1.0, 1.0};
    double y[2];
    qv::matvec(2, 3, A, 2, x, y);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_FALSE(std::signbit(y[1]));  // +0.0 + (-0.0) terms stays +0.0
}

TEST(Products, EmptyInnerDimensionGivesPositiveZeros) {
    double y[3] = {7, 7, 7};
    qv::matvec(3, 0, nullptr, 3, nullptr, y);
    for (double v : y) {
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(std::signbit(v));
    }
    EXPECT_EQ(qv::quadform(0, nullptr, nullptr, nullptr), 0.0);
}

TEST(Products, QuadformIsDotOfVectorWithProduct) {
    const double P[] = {2.0, -1.0, -1.0, 2.0};
    const double v[] = {1.0, 3.0};
    double w[2];
    EXPECT_EQ(qv::quadform(2, P, v, w), 2.0 * 1 - 1 * 3 + 3 * (-1.0 * 1 + 2.0 * 3));
}

}  // namespace
