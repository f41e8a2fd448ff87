// The generalized Pareto profile's sum of log1p(a x) from compensated
// products, against long double log1p term by term: a x tiny (where 1 + a x
// rounds to 1 and a logarithm per term loses everything), near -1, large
// (products far beyond the double range), every remainder of the sixteen
// accumulators, and the inputs that take log1p() itself.  Then psisloo_ on
// a log likelihood that is not finite at some draws, and on relative
// efficiencies it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "post/psis.h"
#include "quorvane.h"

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

// psisloo_ of n observations of S draws each (nchains chains); reff is read
// when wantreff is 0.  The outputs start as a marker that no computation
// gives, so that a value left unwritten shows.
struct Loo {
    int info = -7;
    std::vector<double> reff, out;
};
constexpr double kMarker = -12345.678;
Loo loo(const std::vector<double> &ll, int S, int n, int nchains, int wantreff,
        std::vector<double> reff = {}) {
    Loo r;
    r.reff = reff.empty() ? std::vector<double>(static_cast<std::size_t>(n), kMarker) : reff;
    r.out.assign(static_cast<std::size_t>(6 * n), kMarker);
    std::vector<double> zn(1000);
    for (int j = 0; j < 1000; ++j) zn[j] = -3.0 + 6.0 * j / 999.0;
    const int nz = 1000;
    psisloo_(&S, &n, ll.data(), &nchains, &wantreff, r.reff.data(), zn.data(), &nz, r.out.data(),
             &r.info);
    return r;
}

// Log likelihood draws that are not finite at some draws of one
// observation: no importance sampling estimate exists, so that observation's
// row is NaN and the status 3, while the other observations keep the values
// they have alone, bit for bit.  (The tail's selection once sorted the NaNs,
// read an empty tail and wrote at its indices; a single NaN in one chain of
// 33 draws of three observations read past the tail.)
TEST(Psis, LogLikelihoodNotFiniteAtSomeDrawsGivesNaNRowsAndStatus3) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = HUGE_VAL;
    struct Case {
        const char *name;
        int S, nchains;
        double value;  // put at the draws below
        int every;     // every `every`-th draw from the first; 0: draw 5 only
    };
    const Case cases[] = {
        {"one NaN, 33 draws", 33, 1, nan, 0},   {"all NaN", 40, 2, nan, 1},
        {"all +Inf", 40, 2, inf, 1},            {"all -Inf", 40, 2, -inf, 1},
        {"half NaN", 40, 1, nan, 2},            {"one -Inf", 40, 4, -inf, 0},
        {"one +Inf", 40, 1, inf, 0},            {"one NaN, 2000 draws", 2000, 2, nan, 0},
        {"every 7th -Inf, 2000 draws", 2000, 4, -inf, 7},
    };
    for (const Case &c : cases) {
        const int S = c.S, n = 3;
        std::vector<double> ll(static_cast<std::size_t>(S * n));
        std::uint64_t seed = static_cast<std::uint64_t>(S * 31 + c.every);
        for (double &x : ll) x = -1.0 - 2.0 * unif(seed);
        for (int k = 0; k < S; ++k)
            if (c.every == 0 ? k == 5 : k % c.every == 0) ll[S + k] = c.value;  // observation 2
        for (int wantreff : {1, 0}) {
            const std::vector<double> given = {0.9, 0.7, 1.1};
            const Loo all = loo(ll, S, n, c.nchains, wantreff, wantreff ? std::vector<double>{} : given);
            ASSERT_EQ(all.info, 3) << c.name;
            for (int q = 0; q < 6; ++q) EXPECT_TRUE(std::isnan(all.out[1 + q * n])) << c.name << " " << q;
            if (wantreff) EXPECT_TRUE(std::isnan(all.reff[1])) << c.name;
            else EXPECT_EQ(all.reff[1], 0.7) << c.name;
            for (int i : {0, 2}) {
                const std::vector<double> one(ll.begin() + i * S, ll.begin() + (i + 1) * S);
                const Loo alone = loo(one, S, 1, c.nchains, wantreff,
                                      wantreff ? std::vector<double>{} : std::vector<double>{given[i]});
                ASSERT_EQ(alone.info, 0);
                for (int q = 0; q < 6; ++q)
                    EXPECT_EQ(all.out[i + q * n], alone.out[q]) << c.name << " obs " << i << " " << q;
                EXPECT_EQ(all.reff[i], alone.reff[0]);
                EXPECT_TRUE(std::isfinite(alone.out[0]));
            }
        }
    }
}

// Relative efficiencies given (wantreff 0) must be positive and finite: a
// tail length from the square root of a negative number, or the Monte Carlo
// error divided by zero, is no estimate.  Nothing is written.
TEST(Psis, GivenRelativeEfficienciesThatAreNotPositiveAndFiniteAreRefused) {
    const int S = 40, n = 2;
    std::vector<double> ll(S * n);
    std::uint64_t seed = 5;
    for (double &x : ll) x = -1.0 - unif(seed);
    for (double bad : {-1.0, 0.0, -0.0, HUGE_VAL, std::numeric_limits<double>::quiet_NaN()}) {
        const Loo r = loo(ll, S, n, 2, 0, {1.0, bad});
        EXPECT_EQ(r.info, 1) << bad;
        for (double v : r.out) EXPECT_EQ(v, kMarker);
    }
    EXPECT_EQ(loo(ll, S, n, 2, 0, {1.0, 0.5}).info, 0);
}

}  // namespace
