// Work storage that cannot be obtained: every exported routine that allocates
// must return with its outputs in the defined state and throw nothing.
//
// This file replaces the global operator new / new[] of the whole test binary
// with a pass-through to malloc that can be told to fail its k-th call.  Each
// test fails allocation 1, 2, ... of one call in turn, until a call runs
// without reaching the armed allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "approx/laplace.h"
#include "quorvane.h"
#include "sampler/nuts.h"
#include "targets.h"

namespace {
long g_count = 0;
long g_fail_at = 0;  // 0: never fail

void *counted_alloc(std::size_t n) {
    if (g_fail_at != 0 && ++g_count == g_fail_at) throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void *operator new(std::size_t n) { return counted_alloc(n); }
void *operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

// Runs `call` with allocation k failing, for k = 1, 2, ...; `check(failed)`
// inspects the outputs.  Returns the number of allocations the call makes.
long for_each_failure(const std::function<void()> &reset, const std::function<void()> &call,
                      const std::function<void(bool)> &check) {
    for (long k = 1; k < 100; ++k) {
        reset();
        g_count = 0;
        g_fail_at = k;
        call();
        const bool failed = g_count >= k;
        g_fail_at = 0;
        check(failed);
        if (!failed) return k - 1;
    }
    ADD_FAILURE() << "the call never completed";
    return -1;
}

constexpr double kSentinel = -99.0;

TEST(AllocationFailure, BasisIsLeftUntouched) {
    const double pts[] = {0.1, 0.6};
    const int npts = 2, nseg = 3;
    const double lower = 0, upper = 1;
    std::vector<double> out(12);
    const long n = for_each_failure(
        [&] { out.assign(12, kSentinel); },
        [&] { cubicbsplines_(pts, &npts, &lower, &upper, &nseg, out.data()); },
        [&](bool failed) {
            for (double v : out) EXPECT_EQ(v == kSentinel, failed);
        });
    EXPECT_GE(n, 1);
}

TEST(AllocationFailure, PenaltyAndBinomialsAreLeftUntouched) {
    const int ka = 3, kb = 2, ord = 2;
    std::vector<double> pen(25);
    EXPECT_GE(for_each_failure([&] { pen.assign(25, kSentinel); },
                               [&] { penmat_(&ka, &kb, &ord, pen.data()); },
                               [&](bool failed) {
                                   for (double v : pen) EXPECT_EQ(v == kSentinel, failed);
                               }),
              2);
    // The binomial coefficients are built in their own output: no work storage.
    std::vector<double> coef(3);
    EXPECT_EQ(for_each_failure([&] { coef.assign(3, kSentinel); },
                               [&] { coefbin_(&ord, coef.data()); },
                               [&](bool failed) { EXPECT_FALSE(failed); }),
              0);
    EXPECT_EQ(coef, (std::vector<double>{1, 2, 1}));
}

TEST(AllocationFailure, InverseReportsNegativeInfo) {
    const int dim = 2;
    const double mat[] = {2, 0, 0, 4};
    double inv[4];
    int info = 0;
    const long n = for_each_failure(
        [&] {
            for (double &v : inv) v = kSentinel;
            info = 12345;
        },
        [&] { inverse_(inv, &dim, mat, &info); },
        [&](bool failed) {
            if (failed) {
                EXPECT_EQ(info, -5);
                for (double v : inv) EXPECT_EQ(v, kSentinel);
            } else {
                EXPECT_EQ(info, 0);
                EXPECT_EQ(inv[3], 0.25);
            }
        });
    EXPECT_EQ(n, 2);
}

TEST(AllocationFailure, LogPosteriorIsNaN) {
    // Two observations, two baseline coefficients, one regression coefficient
    // per part, one additive term of two coefficients in each part.
    const int nobs = 2, nphi = 2, nphipen = 2, nbins = 3, nbeta = 1, ngamma = 1;
    const int nacure = 2, nalat = 2, kadd = 2, jcure = 1, jlat = 1;
    const int event[] = {1, 0}, binidx[] = {1, 3};
    const double phi[] = {0.1, -0.2}, bobs[] = {0.5, 0.2, 0.5, 0.8};
    const double bbin[] = {0.9, 0.5, 0.1, 0.1, 0.5, 0.9}, width = 0.5;
    const double penphi[] = {1, -1, -1, 1}, tauphi = 2.0;
    const double xcure[] = {1, 1}, beta[] = {0.3}, zlat[] = {0.4, -1.0}, gamma[] = {0.2};
    const double sdprior = 10.0, acure[] = {0.1, -0.1}, alat[] = {0.05, 0.02};
    const double bcure[] = {0.3, 0.7, 0.7, 0.3}, blat[] = {0.6, 0.4, 0.4, 0.6};
    const double penadd[] = {1, -1, -1, 1}, taucure[] = {1.5}, taulat[] = {0.5};
    double out = 0, ret = 0;
    const long n = for_each_failure(
        [&] { out = ret = kSentinel; },
        [&] {
            ret = logpost_(&nobs, event, &nphi, &nphipen, phi, bobs, bbin, &nbins, &width,
                           binidx, penphi, &tauphi, xcure, beta, &nbeta, zlat, gamma, &ngamma,
                           &sdprior, &nacure, &nalat, &kadd, &jcure, &jlat, acure, alat, bcure,
                           blat, penadd, taucure, taulat);
        },
        [&](bool failed) {
            EXPECT_EQ(std::isnan(ret), failed);
            if (!failed) {
                EXPECT_TRUE(std::isfinite(ret));
            }
        });
    EXPECT_GE(n, 1);
    for_each_failure(
        [&] { out = kSentinel; },
        [&] {
            logpostout_(&nobs, event, &nphi, &nphipen, phi, bobs, bbin, &nbins, &width, binidx,
                        penphi, &tauphi, xcure, beta, &nbeta, zlat, gamma, &ngamma, &sdprior,
                        &nacure, &nalat, &kadd, &jcure, &jlat, acure, alat, bcure, blat, penadd,
                        taucure, taulat, &out);
        },
        [&](bool failed) {
            EXPECT_EQ(std::isnan(out), failed);
            if (!failed) {
                EXPECT_EQ(out, ret);
            }
        });
}

// The gradient-based sampler and the Laplace approximation allocate all
// their work storage up front: runs of any length, the fit and the draws
// make no allocation at all.
TEST(Allocation, NutsAndLaplaceAllocateNothingOnceConstructed) {
    const qvtest::Ar1Gaussian g(12, 0.7, 0.5, 2.0);
    auto target = g.target();
    auto count = [](const std::function<void()> &call) {
        g_count = 0;
        g_fail_at = std::numeric_limits<long>::max();  // count, never fail
        call();
        g_fail_at = 0;
        return g_count;
    };
    for (qv::NutsMetric metric : {qv::NutsMetric::diag, qv::NutsMetric::dense}) {
        qv::NutsSettings set;
        set.metric = metric;
        set.warmup = 150;
        std::vector<double> x0(12, 0.0), draws(12 * 200);
        qv::NutsState state;
        ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &state), qv::kNutsOk);
        // The counter sees the construction's storage.
        EXPECT_GT(count([&] { qv::NutsSampler probe(target, state); }), 0);
        qv::NutsSampler nuts(target, state);
        qv::NutsOutput out;
        out.draws = draws.data();
        for (qv::index_t n : {1, 10, 200}) {
            int status = -1;
            EXPECT_EQ(count([&] { status = nuts.run(n, out); }), 0) << n;
            EXPECT_EQ(status, qv::kNutsOk);
        }
    }
    for (qv::TargetHessian *hess :
         {static_cast<qv::TargetHessian *>(&target), static_cast<qv::TargetHessian *>(nullptr)}) {
        qv::Laplace lap(target, hess);
        std::vector<double> x0(12, 1.0), draws(12 * 50);
        int status = -1;
        EXPECT_EQ(count([&] { status = lap.fit(x0.data()); }), 0);
        EXPECT_EQ(status, qv::kLaplaceOk);
        EXPECT_EQ(count([&] { lap.draw(50, draws.data()); }), 0);
    }
}

}  // namespace
