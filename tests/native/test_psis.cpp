// The generalized Pareto profile's sum of log1p(a x) from compensated
// products, against long double log1p term by term: a x tiny (where 1 + a x
// rounds to 1 and a logarithm per term loses everything), near -1, large
// (products far beyond the double range), every remainder of the sixteen
// accumulators, and the inputs that take log1p() itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/psis.h"

namespace {

double unif(std::uint64_t &s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
}

// Sorted exceedances in [0, 1] as the tail gives them: the largest 1, a few
// exact zeros (ties at the cutoff), a heavy upper tail.
std::vector<double> exceedances(int n, std::uint64_t seed) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) x[i] = std::pow(unif(seed), 4.0);
    for (int i = 0; i < n; i += 37) x[i] = 0.0;
    x[n - 1] = 1.0;
    std::sort(x.begin(), x.end());
    return x;
}

TEST(Psis, SumOfLog1pFromProductsHasLog1pAccuracy) {
    const double as[] = {-0.999999, -0.99, -0.5, -1e-3, -1e-9, -2e-9, -3e-17, -1e-30, 0.0, 1e-300,
                         1e-30, 2e-16, 1e-12, 1e-9, 2e-9, 0.7, 1.5, 3.0, 1e3, 1e8, 1e100, 1e200};
    int naive_bad = 0;
    for (int n : {1, 5, 15, 16, 17, 33, 100, 271, 1600, 6000}) {
        const std::vector<double> x = exceedances(n, static_cast<std::uint64_t>(n));
        for (double a : as) {
            long double ref = 0.0L, mag = 0.0L, naive = 0.0L;
            for (double xi : x) {
                const double y = a * xi;
                const long double t = log1pl(static_cast<long double>(y));
                ref += t;
                mag += fabsl(t);
                naive += std::log(1.0 + y);
            }
            const double got = qv::sum_log1p(x.data(), n, a);
            const double bound = 8.0 * DBL_EPSILON * static_cast<double>(mag) + 1e-300;
            EXPECT_LE(std::fabs(got - static_cast<double>(ref)), bound)
                << "n " << n << " a " << a << " got " << got << " ref "
                << static_cast<double>(ref);
            if (std::fabs(static_cast<double>(naive - ref)) > bound) ++naive_bad;
        }
    }
    // the cases are ones where a logarithm of 1 + a x per term is not good
    // enough
    EXPECT_GT(naive_bad, 20);
}

TEST(Psis, SumOfLog1pOutsideTheProductsRange) {
    // u up to 1e280 (beyond 2^900): log1p() term by term, the same sum
    const std::vector<double> x = exceedances(64, 7);
    long double ref = 0.0L;
    for (double xi : x) ref += log1pl(static_cast<long double>(1e280 * xi));
    EXPECT_NEAR(qv::sum_log1p(x.data(), 64, 1e280), static_cast<double>(ref),
                1e-13 * std::fabs(static_cast<double>(ref)));
    // a NaN entry, or 1 + a x <= 0: NaN and -Inf as log1p gives them
    std::vector<double> bad = x;
    bad[10] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(qv::sum_log1p(bad.data(), 64, 0.5)));
    EXPECT_EQ(qv::sum_log1p(x.data(), 64, -1.0), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(qv::sum_log1p(x.data(), 64, -2.0)));
    EXPECT_EQ(qv::sum_log1p(x.data(), 0, 0.5), 0.0);
}

}  // namespace
