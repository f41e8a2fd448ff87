// The No-U-Turn sampler on known targets: the leapfrog integrator's
// reversibility, the moments of a 100-dimensional correlated Gaussian, the
// adaptation's window schedule, the same chain whichever way it is split
// into calls, the maximum tree depth, the edge of the support, and the
// refusal of bad settings and states.
#include <Rmath.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "random/uniform.h"
#include "sampler/nuts.h"
#include "targets.h"

namespace {

using qv::index_t;
using qv::NutsMetric;
using qv::NutsOutput;
using qv::NutsSampler;
using qv::NutsSettings;
using qv::NutsState;

// Every per-draw output of a run, in vectors.
struct Record {
    index_t d = 0, n = 0;
    std::vector<double> draws, logdens, stepsize, energy, accept;
    std::vector<int> depth, nleapfrog, divergent;
    Record(index_t dim, index_t niter)
        : d(dim),
          n(niter),
          draws(dim * niter),
          logdens(niter),
          stepsize(niter),
          energy(niter),
          accept(niter),
          depth(niter),
          nleapfrog(niter),
          divergent(niter) {}
    NutsOutput out(index_t from = 0) {
        NutsOutput o;
        o.draws = draws.data() + from * d;
        o.logdens = logdens.data() + from;
        o.stepsize = stepsize.data() + from;
        o.energy = energy.data() + from;
        o.accept = accept.data() + from;
        o.depth = depth.data() + from;
        o.nleapfrog = nleapfrog.data() + from;
        o.divergent = divergent.data() + from;
        return o;
    }
};

template <class T>
bool same_bits(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void seed_all(unsigned a, unsigned b) {
    set_seed(a, b);
    qv::unif_reset();
}

const char *metric_name(NutsMetric m) { return m == NutsMetric::dense ? "dense" : "diag"; }

// ---------------------------------------------------------------------------

class Reversibility : public ::testing::TestWithParam<NutsMetric> {};

TEST_P(Reversibility, TrajectoryRunBackFromItsEndReturnsToItsStart) {
    qvtest::LogisticTarget target(6, 40);
    const index_t d = target.dim();
    NutsSettings set;
    set.metric = GetParam();
    // A metric that is neither the identity nor diagonal for the dense case.
    std::vector<double> minv(set.metric == NutsMetric::dense ? d * d : d);
    for (index_t i = 0; i < d; ++i) {
        if (set.metric == NutsMetric::dense) {
            for (index_t j = 0; j < d; ++j) minv[i + j * d] = i == j ? 0.5 + 0.1 * i : 0.05;
        } else {
            minv[i] = 0.5 + 0.1 * i;
        }
    }
    std::vector<double> x0 = {0.3, -0.2, 0.5, 0.1, -0.4, 0.2};
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, set, x0.data(), minv.data(), &state), qv::kNutsOk);
    NutsSampler nuts(target, state);

    std::vector<double> x = x0, p = {0.7, -1.1, 0.4, 1.3, -0.2, 0.9}, g(d);
    const std::vector<double> p0 = p;
    const double f0 = target.logdens_grad(x.data(), g.data());
    const double h0 = nuts.hamiltonian(f0, p.data());
    const double f1 = nuts.leapfrog(0.05, 200, x.data(), p.data(), g.data());
    double moved = 0.0;
    for (index_t i = 0; i < d; ++i) moved = std::fmax(moved, std::fabs(x[i] - x0[i]));
    EXPECT_GT(moved, 0.1) << "the trajectory must go somewhere";
    // The energy is nearly conserved along the way.
    EXPECT_NEAR(nuts.hamiltonian(f1, p.data()), h0, 1e-2);
    for (double &v : p) v = -v;
    const double f2 = nuts.leapfrog(0.05, 200, x.data(), p.data(), g.data());
    EXPECT_NEAR(f2, f0, 1e-10);
    for (index_t i = 0; i < d; ++i) {
        EXPECT_NEAR(x[i], x0[i], 1e-10) << i;
        EXPECT_NEAR(-p[i], p0[i], 1e-10) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, Reversibility,
                         ::testing::Values(NutsMetric::diag, NutsMetric::dense),
                         [](const auto &info) { return metric_name(info.param); });

// ---------------------------------------------------------------------------

struct WindowCase {
    index_t warmup;
    std::vector<index_t> ends;
};

class WindowSchedule : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowSchedule, SlowWindowsDoubleAndTheLastAbsorbsWhatDoesNotFit) {
    NutsSettings set;
    set.warmup = GetParam().warmup;
    EXPECT_EQ(qv::nuts_window_ends(set), GetParam().ends);
}

INSTANTIATE_TEST_SUITE_P(Warmups, WindowSchedule,
                         ::testing::Values(
                             // 75 + 25, 50, 100, 200, then 500 (one of 400 would leave 100 short).
                             WindowCase{1000, {99, 149, 249, 449, 949}},
                             WindowCase{500, {99, 149, 249, 449}}, WindowCase{300, {99, 149, 249}},
                             WindowCase{150, {99}},
                             // The defaults do not fit: buffers of 15% and 10%, one window between.
                             WindowCase{100, {89}}, WindowCase{40, {35}}, WindowCase{20, {17}},
                             // Too short for any estimate.
                             WindowCase{19, {}}, WindowCase{0, {}}),
                         [](const auto &info) {
                             return "warmup" + std::to_string(info.param.warmup);
                         });

// Every warmup length from 20 to 1200, with the default first window and
// the model's (150): the slow windows fill the warmup between the two fast
// buffers, none is shorter than the first window's length or than the one
// before it (each estimate replaces the last, so the last must rest on at
// least as many positions), and after the last update the step size has a
// window of its own, the terminal buffer, before warmup ends.
TEST(WindowSchedule, EveryWarmupLengthGivesSoundWindows) {
    for (index_t base : {index_t(25), index_t(150)}) {
        for (index_t w = 20; w <= 1200; ++w) {
            NutsSettings set;
            set.warmup = w;
            set.base_window = base;
            const bool fit = set.init_buffer + base + set.term_buffer <= w;
            const index_t init = fit ? set.init_buffer : static_cast<index_t>(0.15 * w);
            const index_t term = fit ? set.term_buffer : static_cast<index_t>(0.1 * w);
            const index_t first = fit ? base : w - init - term;
            const std::vector<index_t> ends = qv::nuts_window_ends(set);
            ASSERT_FALSE(ends.empty()) << "warmup " << w << ", base " << base;
            EXPECT_EQ(ends.back(), w - term - 1) << "warmup " << w << ", base " << base;
            EXPECT_GE(term, std::min<index_t>(set.term_buffer, w / 10)) << w;
            EXPECT_GE(term, 2) << w;
            index_t prev = first, start = init;
            for (index_t e : ends) {
                const index_t len = e - start + 1;
                EXPECT_GE(len, prev) << "warmup " << w << ", base " << base << ", window ending " << e;
                prev = len;
                start = e + 1;
            }
        }
    }
    // The lengths that ended with a window of 2 to 99 positions under the
    // model's first window: one window instead; 500 keeps its two.
    NutsSettings set;
    set.base_window = 150;
    for (index_t w : {277, 280, 300, 310, 374}) {
        set.warmup = w;
        EXPECT_EQ(qv::nuts_window_ends(set), std::vector<index_t>{w - 51}) << w;
    }
    set.warmup = 500;
    EXPECT_EQ(qv::nuts_window_ends(set), (std::vector<index_t>{224, 449}));
}

// The known target behind the schedule: 25 correlated coordinates, the
// sampler started at the mean with the true covariance as its metric (as
// the model's chains start from the Laplace approximation), the model's
// first window of 150 and warmups just past 75 + 150 + 50.  A last window
// of a few positions left a near-singular metric and every transition at
// the maximum depth; adapted soundly, the trees stay shallow.
TEST(WindowSchedule, WarmupsJustPastTheBuffersAdaptSoundly) {
    const qvtest::Ar1Gaussian g(25, 0.9, 0.2, 5.0);
    auto target = g.target();
    const index_t d = g.d, nkeep = 200;
    for (index_t w : {280, 300, 320}) {
        NutsSettings set;
        set.metric = NutsMetric::dense;
        set.warmup = w;
        set.base_window = 150;
        seed_all(11u, 12u);
        NutsState state;
        ASSERT_EQ(qv::nuts_init(target, set, g.mu.data(), g.cov.data(), &state), qv::kNutsOk);
        NutsSampler nuts(target, state);
        Record warm(d, w), rec(d, nkeep);
        ASSERT_EQ(nuts.run(w, warm.out()), qv::kNutsOk);
        ASSERT_EQ(nuts.run(nkeep, rec.out()), qv::kNutsOk);
        for (index_t i = 0; i < d; ++i)
            EXPECT_NEAR(state.minv[i + i * d] / g.cov[i + i * d], 1.0, 0.5) << w << ": " << i;
        double leap = 0.0;
        for (index_t t = 0; t < nkeep; ++t) {
            EXPECT_LT(rec.depth[t], set.max_depth) << w << ": " << t;
            leap += rec.nleapfrog[t];
        }
        EXPECT_LT(leap / nkeep, 31.0) << w;
        EXPECT_GT(rec.stepsize[0], 0.2) << w;
    }
}

// Without a terminal buffer the last metric update falls on the last warmup
// transition: the step size after warmup is then the one the search found
// for the new metric, not exp() of a dual average that has just been reset
// (which is exactly 1).
TEST(WindowSchedule, AnUpdateAtTheLastWarmupTransitionKeepsTheSearchedStep) {
    const qvtest::Ar1Gaussian g(10, 0.5, 0.01, 0.05);
    auto target = g.target();
    const index_t d = g.d, nkeep = 100;
    NutsSettings set;
    set.warmup = 200;
    set.term_buffer = 0;
    ASSERT_EQ(qv::nuts_window_ends(set).back(), 199);
    seed_all(3u, 4u);
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, set, g.mu.data(), nullptr, &state), qv::kNutsOk);
    NutsSampler nuts(target, state);
    Record warm(d, set.warmup), rec(d, nkeep);
    ASSERT_EQ(nuts.run(set.warmup, warm.out()), qv::kNutsOk);
    ASSERT_EQ(nuts.run(nkeep, rec.out()), qv::kNutsOk);
    // under the adapted diagonal metric a unit step is too long for these
    // correlated coordinates (acceptance about 0.2); the searched one is not
    EXPECT_NE(rec.stepsize[0], 1.0);
    double accept = 0.0;
    for (index_t t = 0; t < nkeep; ++t) accept += rec.accept[t];
    EXPECT_GT(accept / nkeep, 0.5);
}

TEST(WindowSchedule, NoWindowsWithoutMetricAdaptation) {
    NutsSettings set;
    set.adapt_metric = false;
    EXPECT_TRUE(qv::nuts_window_ends(set).empty());
}

// ---------------------------------------------------------------------------
// Batch-means z-scores of a chain's estimates of known expectations.

struct ZSummary {
    double max_abs = 0.0, mean_sq = 0.0;
    index_t count = 0;
    void add(double z) {
        max_abs = std::fmax(max_abs, std::fabs(z));
        mean_sq += z * z;
        ++count;
    }
    void close() { mean_sq /= static_cast<double>(count); }
};

// z of the mean of f over the draws against truth, the standard error from
// `nbatch` batch means.
double batch_z(const std::vector<double> &f, double truth, index_t nbatch) {
    const index_t n = static_cast<index_t>(f.size()), len = n / nbatch;
    std::vector<double> bm(nbatch, 0.0);
    double all = 0.0;
    for (index_t b = 0; b < nbatch; ++b) {
        for (index_t k = 0; k < len; ++k) bm[b] += f[b * len + k];
        bm[b] /= static_cast<double>(len);
        all += bm[b];
    }
    all /= static_cast<double>(nbatch);
    double v = 0.0;
    for (double m : bm) v += (m - all) * (m - all);
    v /= static_cast<double>(nbatch - 1);
    return (all - truth) / std::sqrt(v / static_cast<double>(nbatch));
}

struct GaussRun {
    const char *name;
    index_t dim;
    double rho;
    NutsMetric metric;
    bool given_metric;  // start from the true covariance and keep it
    index_t warmup;
};

class CorrelatedGaussian : public ::testing::TestWithParam<GaussRun> {};

// N(mu, D R D) with AR(1) correlations R and standard deviations from 0.2 to
// 5.  A dense metric adapted in 100 dimensions needs long warmup trees (its
// first windows hold fewer draws than dimensions), too slow for the
// sanitizer build: it runs adapted in 10 dimensions, and given in 100.
TEST_P(CorrelatedGaussian, RecoversMeanAndCovarianceWithinMonteCarloError) {
    const GaussRun &c = GetParam();
    const qvtest::Ar1Gaussian g(c.dim, c.rho, 0.2, 5.0);
    auto target = g.target();
    const index_t d = g.d, warmup = c.warmup, nkeep = 2000, nbatch = 25;
    NutsSettings set;
    set.metric = c.metric;
    set.warmup = warmup;
    set.adapt_metric = !c.given_metric;
    seed_all(20261222u, 16u);
    std::vector<double> x0(d, 0.0);
    NutsState state;
    ASSERT_EQ(
        qv::nuts_init(target, set, x0.data(), c.given_metric ? g.cov.data() : nullptr, &state),
        qv::kNutsOk);
    NutsSampler nuts(target, state);
    Record warm(d, warmup), rec(d, nkeep);
    ASSERT_EQ(nuts.run(warmup, warm.out()), qv::kNutsOk);

    // The adapted metric has the target's scales: the variances range over a
    // factor 625, so the identity it starts from would be far off.
    for (index_t i = 0; i < d; ++i) {
        const double m = set.metric == NutsMetric::dense ? state.minv[i + i * d] : state.minv[i];
        EXPECT_NEAR(m / g.cov[i + i * d], 1.0, 0.5) << i;
    }
    if (set.metric == NutsMetric::dense && !c.given_metric) {
        for (index_t j = 0; j < d; ++j)
            for (index_t i = 0; i < j; ++i) {
                const double r = state.minv[i + j * d] /
                                 std::sqrt(state.minv[i + i * d] * state.minv[j + j * d]);
                EXPECT_NEAR(r, std::pow(c.rho, j - i), 0.15) << i << "," << j;
            }
    }
    ASSERT_EQ(nuts.run(nkeep, rec.out()), qv::kNutsOk);

    // Sampling: a fixed step size, no divergences, the acceptance statistic
    // near its target, the tree sizes consistent with the depths.
    double accept = 0.0;
    for (index_t t = 0; t < nkeep; ++t) {
        EXPECT_EQ(rec.stepsize[t], rec.stepsize[0]);
        EXPECT_EQ(rec.divergent[t], 0) << t;
        EXPECT_GE(rec.depth[t], 1);
        EXPECT_LE(rec.depth[t], set.max_depth);
        EXPECT_GE(rec.nleapfrog[t], (1 << rec.depth[t]) - 1);
        EXPECT_LE(rec.nleapfrog[t], (1 << (rec.depth[t] + 1)) - 1);
        accept += rec.accept[t];
    }
    accept /= static_cast<double>(nkeep);
    EXPECT_GT(accept, 0.65);
    EXPECT_LT(accept, 0.95);

    ZSummary zm, zc;
    std::vector<double> f(nkeep);
    for (index_t i = 0; i < d; ++i) {
        for (index_t t = 0; t < nkeep; ++t) f[t] = rec.draws[i + t * d];
        zm.add(batch_z(f, g.mu[i], nbatch));
    }
    for (index_t j = 0; j < d; ++j)
        for (index_t i = j; i < d; ++i) {
            for (index_t t = 0; t < nkeep; ++t)
                f[t] = (rec.draws[i + t * d] - g.mu[i]) * (rec.draws[j + t * d] - g.mu[j]);
            zc.add(batch_z(f, g.cov[i + j * d], nbatch));
        }
    zm.close();
    zc.close();
    // With 24 degrees of freedom per standard error: |z| beyond 5 (of 100) or
    // 6.5 (of 5050) has probability below 1% each.  In 100 dimensions the
    // z's are many and only locally dependent, so their mean square must be
    // near 1.09: far from it means biased estimates or wrong standard errors
    // (in 10 strongly correlated dimensions it is nearly one chi-square).
    EXPECT_LT(zm.max_abs, 5.0);
    EXPECT_LT(zc.max_abs, 6.5);
    if (d >= 50) {
        EXPECT_GT(zm.mean_sq, 0.3);
        EXPECT_LT(zm.mean_sq, 3.0);
        EXPECT_GT(zc.mean_sq, 0.3);
        EXPECT_LT(zc.mean_sq, 3.0);
    }
    RecordProperty("mean_z2_means", std::to_string(zm.mean_sq));
    RecordProperty("mean_z2_cov", std::to_string(zc.mean_sq));
    RecordProperty("max_z_cov", std::to_string(zc.max_abs));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CorrelatedGaussian,
    ::testing::Values(GaussRun{"diag100", 100, 0.8, NutsMetric::diag, false, 500},
                      GaussRun{"dense100given", 100, 0.8, NutsMetric::dense, true, 300},
                      GaussRun{"dense10", 10, 0.95, NutsMetric::dense, false, 500}),
    [](const auto &info) { return std::string(info.param.name); });

// A skewed target with known moments: the multinomial weights and the
// acceptance of subtrees must be right for the mean, variance and third
// central moment to come out.
TEST(NutsMoments, LogGammaMeansVariancesAndSkewness) {
    const std::vector<double> shape = {0.5, 1.0, 2.0, 3.0, 5.0, 10.0};
    const index_t d = 6, nkeep = 4000, nbatch = 25;
    qvtest::LogGammaTarget target(shape);
    NutsSettings set;
    set.warmup = 500;
    seed_all(5u, 6u);
    std::vector<double> x0(d, 0.0);
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &state), qv::kNutsOk);
    NutsSampler nuts(target, state);
    Record warm(d, set.warmup), rec(d, nkeep);
    ASSERT_EQ(nuts.run(set.warmup, warm.out()), qv::kNutsOk);
    ASSERT_EQ(nuts.run(nkeep, rec.out()), qv::kNutsOk);
    std::vector<double> f(nkeep);
    for (index_t i = 0; i < d; ++i) {
        const double mu = digamma(shape[i]), var = trigamma(shape[i]);
        const double mu3 = psigamma(shape[i], 2.0);  // the third cumulant
        for (index_t t = 0; t < nkeep; ++t) f[t] = rec.draws[i + t * d];
        EXPECT_LT(std::fabs(batch_z(f, mu, nbatch)), 4.5) << "mean " << i;
        for (index_t t = 0; t < nkeep; ++t)
            f[t] = (rec.draws[i + t * d] - mu) * (rec.draws[i + t * d] - mu);
        EXPECT_LT(std::fabs(batch_z(f, var, nbatch)), 4.5) << "variance " << i;
        for (index_t t = 0; t < nkeep; ++t) f[t] = std::pow(rec.draws[i + t * d] - mu, 3.0);
        EXPECT_LT(std::fabs(batch_z(f, mu3, nbatch)), 4.5) << "third moment " << i;
    }
}

// ---------------------------------------------------------------------------

struct SplitCase {
    NutsMetric metric;
    index_t first;  // transitions of the first call
};

class Segments : public ::testing::TestWithParam<SplitCase> {};

// One call of 400 transitions (300 of them warmup) against two calls that
// split them at `first`.  Between the calls the state goes through its packed
// form into a new object, and both generators are disturbed and put back.
TEST_P(Segments, TwoCallsGiveTheDrawsOfOneCallBitForBit) {
    const index_t total = 400;
    NutsSettings set;
    set.metric = GetParam().metric;
    set.warmup = 300;
    qvtest::LogisticTarget target(5, 30);
    const index_t d = target.dim();
    const std::vector<double> x0 = {0.1, 0.2, -0.1, 0.0, 0.3};

    seed_all(7u, 11u);
    NutsState one;
    ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &one), qv::kNutsOk);
    Record a(d, total);
    {
        NutsSampler nuts(target, one);
        ASSERT_EQ(nuts.run(total, a.out()), qv::kNutsOk);
    }

    seed_all(7u, 11u);
    const index_t first = GetParam().first;
    Record b(d, total);
    std::vector<double> packed;
    {
        NutsState s;
        ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &s), qv::kNutsOk);
        NutsSampler nuts(target, s);
        ASSERT_EQ(nuts.run(first, b.out()), qv::kNutsOk);
        packed.resize(NutsState::packed_size(d, set.metric));
        s.pack(packed.data());
    }
    unsigned s1, s2;
    get_seed(&s1, &s2);
    qv::KissState g1, g2;
    qv::unif_state(&g1, &g2);
    norm_rand();
    qv::unif_draw();
    set_seed(s1, s2);
    ASSERT_TRUE(qv::unif_set(g1, g2));
    {
        NutsState s;
        ASSERT_EQ(s.unpack(packed.data(), static_cast<index_t>(packed.size())), qv::kNutsOk);
        EXPECT_EQ(s.iteration, first);
        NutsSampler nuts(target, s);
        ASSERT_EQ(nuts.run(total - first, b.out(first)), qv::kNutsOk);
        std::vector<double> pa(packed.size()), pb(packed.size());
        one.pack(pa.data());
        s.pack(pb.data());
        EXPECT_TRUE(same_bits(pa, pb)) << "the final states differ";
    }
    EXPECT_TRUE(same_bits(a.draws, b.draws));
    EXPECT_TRUE(same_bits(a.logdens, b.logdens));
    EXPECT_TRUE(same_bits(a.stepsize, b.stepsize));
    EXPECT_TRUE(same_bits(a.energy, b.energy));
    EXPECT_TRUE(same_bits(a.accept, b.accept));
    EXPECT_TRUE(same_bits(a.depth, b.depth));
    EXPECT_TRUE(same_bits(a.nleapfrog, b.nleapfrog));
    EXPECT_TRUE(same_bits(a.divergent, b.divergent));
    // The adaptation did change the step size along the way.
    EXPECT_NE(a.stepsize[0], a.stepsize[total - 1]);
}

// The extreme plan: every transition a call of its own, with a new state
// object from the packed form and a new sampler each time.
TEST(SegmentPlans, OneTransitionPerCallIsTheSameChain) {
    for (NutsMetric metric : {NutsMetric::diag, NutsMetric::dense}) {
        const index_t total = 160;
        NutsSettings set;
        set.metric = metric;
        set.warmup = 120;
        qvtest::LogisticTarget target(4, 25);
        const index_t d = target.dim();
        const std::vector<double> x0 = {0.2, -0.1, 0.0, 0.1};
        seed_all(31u, 37u);
        NutsState one;
        ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &one), qv::kNutsOk);
        Record a(d, total), b(d, total);
        {
            NutsSampler nuts(target, one);
            ASSERT_EQ(nuts.run(total, a.out()), qv::kNutsOk);
        }
        seed_all(31u, 37u);
        NutsState s;
        ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &s), qv::kNutsOk);
        std::vector<double> packed(NutsState::packed_size(d, metric));
        for (index_t t = 0; t < total; ++t) {
            s.pack(packed.data());
            NutsState next;
            ASSERT_EQ(next.unpack(packed.data(), static_cast<index_t>(packed.size())), qv::kNutsOk);
            NutsSampler nuts(target, next);
            ASSERT_EQ(nuts.run(1, b.out(t)), qv::kNutsOk);
            s = next;
        }
        EXPECT_TRUE(same_bits(a.draws, b.draws)) << metric_name(metric);
        EXPECT_TRUE(same_bits(a.energy, b.energy)) << metric_name(metric);
        EXPECT_TRUE(same_bits(a.stepsize, b.stepsize)) << metric_name(metric);
        EXPECT_TRUE(same_bits(a.nleapfrog, b.nleapfrog)) << metric_name(metric);
        EXPECT_TRUE(same_bits(a.accept, b.accept)) << metric_name(metric);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Splits, Segments,
    ::testing::Values(
        // In the initial fast window, in the first slow window, just after a
        // metric update, at the end of warmup, in sampling; and an empty first call.
        SplitCase{NutsMetric::diag, 1}, SplitCase{NutsMetric::diag, 80},
        SplitCase{NutsMetric::diag, 100}, SplitCase{NutsMetric::diag, 300},
        SplitCase{NutsMetric::diag, 351}, SplitCase{NutsMetric::diag, 0},
        SplitCase{NutsMetric::dense, 1}, SplitCase{NutsMetric::dense, 150},
        SplitCase{NutsMetric::dense, 299}, SplitCase{NutsMetric::dense, 351}),
    [](const auto &info) {
        return std::string(metric_name(info.param.metric)) + "_at" +
               std::to_string(info.param.first);
    });

// ---------------------------------------------------------------------------

// The adaptation has no scale of its own: a target and initial metric
// scaled by 2^-10 (exact in floating point) give the same chain scaled, bit
// for bit, step sizes and trees included.  (With the metric's ridge towards
// 1e-3 I, a coordinate of posterior variance near 1e-6, like a regression
// coefficient at 10^6 rows, got a metric several times too wide.)
TEST(NutsAdaptation, ScalingTheTargetScalesTheChain) {
    const index_t d = 6, warmup = 200, n = 260;
    const double s = 0x1p-10;
    const qvtest::Ar1Gaussian g(d, 0.6, 1.0, 1.0);
    std::vector<double> zero(d, 0.0), prec2(g.prec);
    for (double &v : prec2) v = v / (s * s);
    for (NutsMetric metric : {NutsMetric::diag, NutsMetric::dense}) {
        SCOPED_TRACE(metric_name(metric));
        NutsSettings set;
        set.metric = metric;
        set.warmup = warmup;
        std::vector<double> m1(metric == NutsMetric::dense ? d * d : d, 0.0), m2(m1);
        for (index_t i = 0; i < d; ++i) {
            (metric == NutsMetric::dense ? m1[i + i * d] : m1[i]) = 1.0;
            (metric == NutsMetric::dense ? m2[i + i * d] : m2[i]) = s * s;
        }
        std::vector<double> x1(d), x2(d);
        for (index_t i = 0; i < d; ++i) {
            x1[i] = 0.5 - 0.25 * static_cast<double>(i);
            x2[i] = x1[i] * s;
        }
        qvtest::GaussianTarget t1(zero, g.prec, 1), t2(zero, prec2, 1);
        Record r1(d, n), r2(d, n);
        for (int k = 0; k < 2; ++k) {
            seed_all(41u, 7u);
            NutsState state;
            ASSERT_EQ(qv::nuts_init(k == 0 ? t1 : t2, set, k == 0 ? x1.data() : x2.data(),
                                    k == 0 ? m1.data() : m2.data(), &state),
                      qv::kNutsOk);
            NutsSampler nuts(k == 0 ? t1 : t2, state);
            ASSERT_EQ(nuts.run(n, (k == 0 ? r1 : r2).out()), qv::kNutsOk);
        }
        EXPECT_TRUE(same_bits(r1.stepsize, r2.stepsize));
        EXPECT_TRUE(same_bits(r1.nleapfrog, r2.nleapfrog));
        EXPECT_TRUE(same_bits(r1.logdens, r2.logdens));
        for (double &v : r1.draws) v = v * s;
        EXPECT_TRUE(same_bits(r1.draws, r2.draws));
    }
}

TEST(NutsTree, MaximumDepthBoundsEveryTrajectory) {
    const qvtest::Ar1Gaussian g(20, 0.5, 1.0, 1.0);
    auto target = g.target();
    NutsSettings set;
    set.max_depth = 3;
    set.warmup = 0;
    set.init_stepsize = 1e-3;  // far too small to turn within 7 steps
    seed_all(3u, 5u);
    std::vector<double> x0(g.d, 0.0);
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &state), qv::kNutsOk);
    NutsSampler nuts(target, state);
    Record rec(g.d, 50);
    const long before = target.calls;
    ASSERT_EQ(nuts.run(50, rec.out()), qv::kNutsOk);
    for (index_t t = 0; t < 50; ++t) {
        EXPECT_EQ(rec.depth[t], 3);
        EXPECT_EQ(rec.nleapfrog[t], 7);
        EXPECT_EQ(rec.stepsize[t], 1e-3);
    }
    // One gradient per leapfrog step and nothing else.
    EXPECT_EQ(target.calls - before, 50 * 7);
}

// A target that changes between transitions, as when parameters outside
// the trajectory take Gibbs steps: after retarget() the state holds the new
// log density and gradient, and the chain samples the changed target.
TEST(NutsTree, RetargetTakesTheChangedTargetAtTheCurrentPoint) {
    class Shifted : public qv::Target {
    public:
        double shift = 0.0;
        index_t dim() const override { return 2; }
        double logdens_grad(const double *x, double *g) override {
            g[0] = -(x[0] - shift);
            g[1] = -x[1];
            return -0.5 * ((x[0] - shift) * (x[0] - shift) + x[1] * x[1]);
        }
    } target;
    NutsSettings set;
    set.warmup = 30;
    const double x0[] = {0.5, -0.5};
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, set, x0, nullptr, &state), qv::kNutsOk);
    NutsSampler nuts(target, state);
    NutsOutput none;
    seed_all(1u, 2u);
    ASSERT_EQ(nuts.run(40, none), qv::kNutsOk);
    target.shift = 3.0;
    EXPECT_EQ(nuts.retarget(), qv::kNutsOk);
    double g[2];
    EXPECT_EQ(state.logdens, target.logdens_grad(state.x.data(), g));
    EXPECT_EQ(state.grad[0], g[0]);
    EXPECT_EQ(state.grad[1], g[1]);
    Record rec(2, 400);
    ASSERT_EQ(nuts.run(400, rec.out()), qv::kNutsOk);
    double m = 0.0;
    for (index_t t = 0; t < 400; ++t) m += rec.draws[2 * t] / 400.0;
    EXPECT_NEAR(m, 3.0, 0.3);

    // A point outside the changed target's support is refused and leaves the state.
    qvtest::HalfNormalTarget half(2);
    NutsState hs;
    const double inside[] = {1.0, 1.0};
    ASSERT_EQ(qv::nuts_init(half, set, inside, nullptr, &hs), qv::kNutsOk);
    NutsSampler hn(half, hs);
    hs.x[0] = -1.0;
    const double before = hs.logdens;
    EXPECT_EQ(hn.retarget(), qv::kNutsBadStart);
    EXPECT_EQ(hs.logdens, before);
}

TEST(NutsTree, EdgeOfTheSupportIsADivergenceAndNoDrawLeavesIt) {
    qvtest::HalfNormalTarget target(3);
    NutsSettings set;
    set.warmup = 200;
    seed_all(17u, 19u);
    const std::vector<double> x0 = {1.0, 0.5, 2.0};
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, set, x0.data(), nullptr, &state), qv::kNutsOk);
    NutsSampler nuts(target, state);
    Record rec(3, 600);
    ASSERT_EQ(nuts.run(600, rec.out()), qv::kNutsOk);
    int ndiv = 0;
    for (index_t t = 0; t < 600; ++t) {
        ndiv += rec.divergent[t];
        for (index_t i = 0; i < 3; ++i) EXPECT_GT(rec.draws[i + t * 3], 0.0);
        EXPECT_TRUE(std::isfinite(rec.energy[t]));
        EXPECT_TRUE(std::isfinite(rec.logdens[t]));
    }
    EXPECT_GT(ndiv, 0);
}

// ---------------------------------------------------------------------------

TEST(NutsInput, BadSettingsStartsAndMetricsAreRefused) {
    qvtest::HalfNormalTarget target(2);
    const double inside[] = {1.0, 1.0}, outside[] = {1.0, -1.0};
    NutsState state;
    state.iteration = 42;  // untouched on refusal
    struct Bad {
        const char *field;
        void (*set)(NutsSettings &);
    };
    const Bad bad[] = {
        {"warmup", [](NutsSettings &s) { s.warmup = -1; }},
        {"max_depth", [](NutsSettings &s) { s.max_depth = 0; }},
        {"max_depth", [](NutsSettings &s) { s.max_depth = 31; }},
        {"target_accept", [](NutsSettings &s) { s.target_accept = 1.0; }},
        {"target_accept", [](NutsSettings &s) { s.target_accept = NAN; }},
        {"gamma", [](NutsSettings &s) { s.gamma = 0.0; }},
        {"t0", [](NutsSettings &s) { s.t0 = -1.0; }},
        {"kappa", [](NutsSettings &s) { s.kappa = 1.5; }},
        {"max_energy_error", [](NutsSettings &s) { s.max_energy_error = 0.0; }},
        {"base_window", [](NutsSettings &s) { s.base_window = 0; }},
        {"init_stepsize", [](NutsSettings &s) { s.init_stepsize = INFINITY; }},
    };
    for (const Bad &b : bad) {
        NutsSettings set;
        b.set(set);
        ASSERT_NE(qv::nuts_settings_invalid(set), nullptr) << b.field;
        EXPECT_STREQ(qv::nuts_settings_invalid(set), b.field);
        EXPECT_EQ(qv::nuts_init(target, set, inside, nullptr, &state), qv::kNutsBadSettings);
    }
    EXPECT_EQ(qv::nuts_init(target, NutsSettings{}, outside, nullptr, &state), qv::kNutsBadStart);
    const double notpd_diag[] = {1.0, 0.0};
    EXPECT_EQ(qv::nuts_init(target, NutsSettings{}, inside, notpd_diag, &state),
              qv::kNutsBadMetric);
    NutsSettings dense;
    dense.metric = NutsMetric::dense;
    const double notpd_dense[] = {1.0, 2.0, 2.0, 1.0};
    EXPECT_EQ(qv::nuts_init(target, dense, inside, notpd_dense, &state), qv::kNutsBadMetric);
    EXPECT_EQ(state.iteration, 42);
}

TEST(NutsInput, PackedStatesThatDoNotFitAreRefused) {
    qvtest::LogisticTarget target(3, 10);
    const double x0[] = {0.0, 0.0, 0.0};
    NutsState state;
    ASSERT_EQ(qv::nuts_init(target, NutsSettings{}, x0, nullptr, &state), qv::kNutsOk);
    const index_t n = NutsState::packed_size(3, NutsMetric::diag);
    std::vector<double> packed(n);
    state.pack(packed.data());
    NutsState back;
    ASSERT_EQ(back.unpack(packed.data(), n), qv::kNutsOk);
    std::vector<double> again(n);
    back.pack(again.data());
    EXPECT_TRUE(same_bits(packed, again));

    struct Corrupt {
        index_t at;
        double value;
    };
    // Version, dimension, metric code, a fractional max_depth, a negative
    // step size (position 18), a non-positive inverse metric entry.
    const Corrupt bad[] = {{0, 2.0}, {1, 4.0}, {2, 2.0}, {4, 2.5}, {18, -1.0}, {30 + 6, 0.0}};
    for (const Corrupt &c : bad) {
        std::vector<double> p = packed;
        p[c.at] = c.value;
        EXPECT_EQ(back.unpack(p.data(), n), qv::kNutsBadState) << c.at;
    }
    EXPECT_EQ(back.unpack(packed.data(), n - 1), qv::kNutsBadState);

    // A state that does not fit the target is refused by the sampler.
    qvtest::LogisticTarget wider(4, 10);
    NutsSampler misfit(wider, state);
    EXPECT_FALSE(misfit.valid());
    NutsOutput out;
    EXPECT_EQ(misfit.run(1, out), qv::kNutsBadState);
    EXPECT_EQ(state.iteration, 0);
}

}  // namespace
