// The exported bridge in the standalone build, where the host is libRmath:
// argument positions, the rate-to-scale conversion of rgamma_, the batch
// routines against the single draws, and the flags handed on unchanged.
#include <gtest/gtest.h>

#include <Rmath.h>

#include <cmath>
#include <vector>

#include "quorvane.h"

namespace {

TEST(Bridge, BatchNormalsAreTheSingleDrawsInOrder) {
    // Both halves start from the same seed pair, so exact equality holds only if rnorm_ consumes
    // the stream as successive normrnd_ calls do, filling the batch in index order.
    set_seed(20240601u, 7u);
    std::vector<double> batch(5, -1.0);
    const int n = 5;
    rnorm_(&n, batch.data());
    set_seed(20240601u, 7u);
    rndstart_();
    for (int i = 0; i < n; ++i) EXPECT_EQ(batch[i], normrnd_()) << i;
    rndend_();
}

TEST(Bridge, BatchGammaTakesARateAndDrawsWithItsReciprocalScale) {
    // The scale is 1 / 2.0 = 0.5, exact in binary, so the comparison below needs no tolerance.
    const double shape = 3.0, rate = 2.0, scale = 0.5;
    const int n = 6;
    std::vector<double> batch(n);
    set_seed(11u, 13u);
    rgamma_(&n, batch.data(), &shape, &rate);
    set_seed(11u, 13u);
    for (int i = 0; i < n; ++i) {
        double one;
        gammarnd_(&one, &shape, &scale);
        EXPECT_EQ(batch[i], one) << i;
    }
}

TEST(Bridge, EmptyBatchesWriteNothing) {
    double out[2] = {7.0, 7.0};
    const double shape = 1.0, rate = 1.0;
    // Zero and a negative count must both leave the buffer alone.
    for (int n : {0, -3}) {
        rnorm_(&n, out);
        rgamma_(&n, out, &shape, &rate);
        EXPECT_EQ(out[0], 7.0);
        EXPECT_EQ(out[1], 7.0);
    }
}

TEST(Bridge, DistributionFunctionsAndTheirFlags) {
    double out = -1.0;
    const double zero = 0.0, one = 1.0, two = 2.0, three = 3.0;
    // Argument at the mean gives exactly 0.5; reading the mean as 3 and the deviation as 2 would
    // not.
    normcdf_(&out, &two, &two, &three);
    EXPECT_EQ(out, 0.5);
    // The true tail, near exp(-800), lies below the smallest double and comes out as 0.
    const double far = -40.0;
    normcdf_(&out, &far, &zero, &one);
    EXPECT_EQ(out, 0.0);

    const int no = 0, yes = 1;
    gammadens_(&one, &three, &two, &yes, &out);
    EXPECT_EQ(out, dgamma(1.0, 3.0, 2.0, 1));
    gammadens_(&one, &three, &two, &no, &out);
    EXPECT_EQ(out, dgamma(1.0, 3.0, 2.0, 0));
    // The two flags differ here, so exchanging them would change the result.
    gammacdf_(&one, &three, &two, &no, &yes, &out);
    EXPECT_EQ(out, pgamma(1.0, 3.0, 2.0, 0, 1));
    const double logp = std::log(0.25);
    gammaquant_(&logp, &three, &two, &yes, &yes, &out);
    EXPECT_EQ(out, qgamma(logp, 3.0, 2.0, 1, 1));
}

}  // namespace
