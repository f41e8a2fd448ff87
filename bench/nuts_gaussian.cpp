// NUTS on 100-dimensional correlated Gaussians N(mu, D R D): AR(1)
// correlations R (rho 0.8 and 0.95), standard deviations from 0.2 to 5, the
// gradient through the tridiagonal precision.  Diagonal and dense metric,
// 1000 warmup transitions and 1000 draws (the usual defaults), three seeds
// each.
//
// Printed per run: the seconds of warmup and of sampling, the leapfrog steps
// per transition in each, the final step size, divergences, and the smallest
// effective sample size over the 100 coordinates and their squares (Geyer's
// initial monotone sequence estimator, one chain), per second of the whole
// run and per 1000 gradient evaluations; the same figures go to
// build/bench/quorvane_bench_nuts.csv (bench/results.h).
#ifndef MATHLIB_STANDALONE
#define MATHLIB_STANDALONE
#endif
#include <Rmath.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "random/uniform.h"
#include "results.h"
#include "sampler/nuts.h"

namespace {

using qv::index_t;

// The AR(1) Gaussian with its tridiagonal precision.
class Ar1 : public qv::Target {
public:
    Ar1(index_t d, double rho) : d_(d), mu_(d), sd_(d), diag_(d), off_(d), r_(d) {
        const double c = 1.0 / (1.0 - rho * rho);
        for (index_t i = 0; i < d; ++i) {
            mu_[i] = static_cast<double>(i) / 10.0 - 3.0;
            sd_[i] = 0.2 * std::pow(25.0, static_cast<double>(i) / (d - 1));
        }
        for (index_t i = 0; i < d; ++i) {
            const bool end = i == 0 || i == d - 1;
            diag_[i] = (end ? 1.0 : 1.0 + rho * rho) * c / (sd_[i] * sd_[i]);
            off_[i] = i + 1 < d ? -rho * c / (sd_[i] * sd_[i + 1]) : 0.0;
        }
    }
    index_t dim() const override { return d_; }
    double logdens_grad(const double *x, double *g) override {
        for (index_t i = 0; i < d_; ++i) r_[i] = x[i] - mu_[i];
        double q = 0.0;
        for (index_t i = 0; i < d_; ++i) {
            double s = diag_[i] * r_[i];
            if (i > 0) s += off_[i - 1] * r_[i - 1];
            if (i + 1 < d_) s += off_[i] * r_[i + 1];
            q += r_[i] * s;
            g[i] = -s;
        }
        ++calls;
        return -0.5 * q;
    }
    double mean(index_t i) const { return mu_[i]; }
    long calls = 0;

private:
    index_t d_;
    std::vector<double> mu_, sd_, diag_, off_, r_;
};

// Effective sample size of one chain by Geyer's initial monotone sequence.
double ess(const std::vector<double> &x) {
    const index_t n = static_cast<index_t>(x.size());
    double m = 0.0;
    for (double v : x) m += v;
    m /= n;
    std::vector<double> c(x.size());
    for (index_t i = 0; i < n; ++i) c[i] = x[i] - m;
    auto acov = [&](index_t lag) {
        double s = 0.0;
        for (index_t i = 0; i + lag < n; ++i) s += c[i] * c[i + lag];
        return s / n;
    };
    const double c0 = acov(0);
    double sum = 0.0, prev = HUGE_VAL;
    for (index_t k = 0; 2 * k + 1 < n; ++k) {
        double pair = (acov(2 * k) + acov(2 * k + 1)) / c0;
        if (pair <= 0.0) break;
        pair = std::min(pair, prev);
        prev = pair;
        sum += pair;
    }
    const double tau = -1.0 + 2.0 * sum;
    return n / std::max(tau, 1.0 / std::log10(static_cast<double>(n)));
}

struct Result {
    double warm_s, samp_s, warm_lf, samp_lf, stepsize, min_ess, ess_per_s, ess_per_kgrad;
    int divergences;
};

Result run(double rho, qv::NutsMetric metric, unsigned seed) {
    const index_t d = 100, warmup = 1000, nkeep = 1000;
    Ar1 target(d, rho);
    qv::NutsSettings set;
    set.metric = metric;
    set.warmup = warmup;
    set_seed(seed, 20261222u);
    qv::unif_reset();
    std::vector<double> x0(d, 0.0);
    qv::NutsState state;
    qv::nuts_init(target, set, x0.data(), nullptr, &state);
    qv::NutsSampler nuts(target, state);
    std::vector<double> draws(d * nkeep);
    std::vector<int> lfw(warmup), lfs(nkeep), div(nkeep);
    qv::NutsOutput ow, os;
    ow.nleapfrog = lfw.data();
    os.draws = draws.data();
    os.nleapfrog = lfs.data();
    os.divergent = div.data();
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    nuts.run(warmup, ow);
    const auto t1 = clock::now();
    nuts.run(nkeep, os);
    const auto t2 = clock::now();
    Result r{};
    r.warm_s = std::chrono::duration<double>(t1 - t0).count();
    r.samp_s = std::chrono::duration<double>(t2 - t1).count();
    long nw = 0, ns = 0;
    for (int v : lfw) nw += v;
    for (int v : lfs) ns += v;
    for (int v : div) r.divergences += v;
    r.warm_lf = static_cast<double>(nw) / warmup;
    r.samp_lf = static_cast<double>(ns) / nkeep;
    r.stepsize = state.stepsize;
    r.min_ess = HUGE_VAL;
    std::vector<double> f(nkeep);
    for (index_t i = 0; i < d; ++i) {
        for (index_t t = 0; t < nkeep; ++t) f[t] = draws[i + t * d];
        r.min_ess = std::min(r.min_ess, ess(f));
        for (index_t t = 0; t < nkeep; ++t) f[t] = (f[t] - target.mean(i)) * (f[t] - target.mean(i));
        r.min_ess = std::min(r.min_ess, ess(f));
    }
    r.ess_per_s = r.min_ess / (r.warm_s + r.samp_s);
    r.ess_per_kgrad = 1000.0 * r.min_ess / static_cast<double>(target.calls);
    return r;
}

}  // namespace

int main() {
    qvbench::Results results("quorvane_bench_nuts", "100-d AR(1) Gaussians; 1000 warmup + 1000 draws");
    std::printf("NUTS, 100-d AR(1) Gaussians, sd 0.2 .. 5; 1000 warmup + 1000 draws; seeds 1-3\n");
    std::printf("%-5s %-6s %4s %8s %8s %8s %8s %8s %5s %8s %9s %10s\n", "rho", "metric", "seed",
                "warm s", "samp s", "lf/warm", "lf/draw", "step", "div", "min ESS", "ESS/s",
                "ESS/1000g");
    for (double rho : {0.8, 0.95})
        for (qv::NutsMetric m : {qv::NutsMetric::diag, qv::NutsMetric::dense})
            for (unsigned seed = 1; seed <= 3; ++seed) {
                const Result r = run(rho, m, seed);
                std::printf("%-5.2f %-6s %4u %8.3f %8.3f %8.1f %8.1f %8.3f %5d %8.0f %9.0f %10.2f\n",
                            rho, m == qv::NutsMetric::dense ? "dense" : "diag", seed, r.warm_s,
                            r.samp_s, r.warm_lf, r.samp_lf, r.stepsize, r.divergences, r.min_ess,
                            r.ess_per_s, r.ess_per_kgrad);
                std::fflush(stdout);
                char c[48];
                std::snprintf(c, sizeof c, "rho = %.2f %s seed %u", rho,
                              m == qv::NutsMetric::dense ? "dense" : "diag", seed);
                results.add(c, "warmup_s", r.warm_s);
                results.add(c, "sampling_s", r.samp_s);
                results.add(c, "leapfrog_per_warmup", r.warm_lf);
                results.add(c, "leapfrog_per_draw", r.samp_lf);
                results.add(c, "stepsize", r.stepsize);
                results.add(c, "divergent", r.divergences);
                results.add(c, "min_ess", r.min_ess);
                results.add(c, "ess_per_s", r.ess_per_s);
                results.add(c, "ess_per_1000_gradients", r.ess_per_kgrad);
            }
    results.write();
    return 0;
}
