// Simulated data sets of the benchmarks: a promotion-time cure model with
// two covariates and one smooth term in each part, a cubic B-spline log
// baseline hazard of 20 coefficients and 300 bins, designs from the library's
// own cubicbsplines_ and penmat_.  The draws come from a small fixed generator,
// so every machine sees the same data.
#ifndef QUORVANE_BENCH_SIMDATA_H
#define QUORVANE_BENCH_SIMDATA_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvane.h"
#include "sampler/fptrc_store.h"

namespace qvbench {

// splitmix64: a fixed, portable stream of 64-bit words.
class Stream {
public:
    explicit Stream(std::uint64_t seed) : s_(seed) {}
    double unif() {  // in (0, 1)
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
    }
    double norm() {  // Box-Muller, one of the pair
        const double u = unif(), v = unif();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    std::uint64_t s_;
};

// Every argument of fptrc_ (and, through them, of logpost_), with its storage.
using Fit = qv::store::Fptrc<>;

inline std::vector<double> basis(const std::vector<double> &x, double lo, double hi, int nseg) {
    std::vector<double> b(x.size() * static_cast<std::size_t>(nseg + 3));
    const int n = static_cast<int>(x.size());
    cubicbsplines_(x.data(), &n, &lo, &hi, &nseg, b.data());
    return b;
}

inline std::vector<double> penalty(int k, int ord) {
    std::vector<double> p(static_cast<std::size_t>(k) * k);
    const int zero = 0;
    penmat_(&k, &zero, &ord, p.data());
    return p;
}

inline std::vector<double> scaled_identity(int k, double v) {
    std::vector<double> m(static_cast<std::size_t>(k) * k, 0.0);
    for (int i = 0; i < k; ++i) m[static_cast<std::size_t>(i) * k + i] = v;
    return m;
}

// n observations.  Cure part: intercept, two covariates and a smooth term of a
// third; latency part: two covariates and a smooth term of a fourth.
inline Fit simulate(int n, std::uint64_t seed = 20240601) {
    Stream g(seed);
    Fit f;
    f.nu = 2.0;
    f.adelta = 1e-3;
    f.bdelta = 1e-3;
    f.sdprior = 10.0;
    f.tauphiinit = 1.0;
    f.deltaphiinit = 1.0;
    f.scalecure = 0.5;
    f.scalelat = 0.5;
    f.scalereg = 0.05;
    f.niter = 0;
    f.nadapt = 0;
    const int nseg_base = 17, nseg_add = 7;
    f.nphi = nseg_base + 3;
    f.nphifree = f.nphi;
    f.nphipen = f.nphi;
    f.kadd = nseg_add + 3;
    f.jcure = f.jlat = 1;
    f.nacure = f.nalat = f.kadd;
    f.nobs = n;
    f.nbins = 300;
    f.nbeta = 3;
    f.ngamma = 2;
    const double tmax = 10.0;
    f.width = tmax / f.nbins;

    std::vector<double> t(n), uc(n), ul(n);
    f.xcure.resize(static_cast<std::size_t>(n) * f.nbeta);
    f.zlat.resize(static_cast<std::size_t>(n) * f.ngamma);
    f.event.resize(n);
    f.binidx.resize(n);
    for (int i = 0; i < n; ++i) {
        const double x1 = g.norm(), x2 = g.unif() < 0.5 ? 0.0 : 1.0;
        const double z1 = g.norm(), z2 = g.norm();
        uc[i] = g.unif();
        ul[i] = g.unif();
        f.xcure[i] = 1.0;
        f.xcure[n + i] = x1;
        f.xcure[2 * n + i] = x2;
        f.zlat[i] = z1;
        f.zlat[n + i] = z2;
        // theta: the expected number of promotion-time causes; cured with
        // probability exp(-theta); a susceptible fails at a Weibull time.
        const double theta = std::exp(0.3 + 0.5 * x1 - 0.4 * x2 + std::sin(6.0 * uc[i]) * 0.5);
        const bool cured = g.unif() < std::exp(-theta);
        const double lp = 0.4 * z1 - 0.3 * z2 + std::cos(5.0 * ul[i]) * 0.4;
        const double tev = 2.0 * std::pow(-std::log(g.unif()) / std::exp(lp), 1.0 / 1.5);
        const double tcens = 3.0 + 7.0 * g.unif();
        double ti = cured ? tcens : std::fmin(tev, tcens);
        f.event[i] = (!cured && tev <= tcens) ? 1 : 0;
        if (ti > tmax * 0.999) ti = tmax * 0.999;
        t[i] = ti;
        int b = static_cast<int>(std::ceil(ti / f.width));
        f.binidx[i] = b < 1 ? 1 : (b > f.nbins ? f.nbins : b);
    }
    std::vector<double> mids(f.nbins);
    for (int k = 0; k < f.nbins; ++k) mids[k] = (k + 0.5) * f.width;
    f.bobs = basis(t, 0.0, tmax, nseg_base);
    f.bbin = basis(mids, 0.0, tmax, nseg_base);
    f.bcure = basis(uc, 0.0, 1.0, nseg_add);
    f.blat = basis(ul, 0.0, 1.0, nseg_add);
    f.penphi = penalty(f.nphi, 2);
    f.penadd = penalty(f.kadd, 2);
    f.covcure = scaled_identity(f.nacure + 1, 0.01);
    f.covlat = scaled_identity(f.nphifree + f.nalat, 0.002);
    f.phiinit.assign(f.nphi, -1.0);
    f.betainit = {0.0, 0.0, 0.0};
    f.gammainit = {0.0, 0.0};
    f.acureinit.assign(f.nacure, 0.0);
    f.alatinit.assign(f.nalat, 0.0);
    f.taucureinit = {1.0};
    f.deltacureinit = {1.0};
    f.taulatinit = {1.0};
    f.deltalatinit = {1.0};
    return f;
}

// A copy of f with its output chains sized for f.niter iterations.
inline Fit with_chains(const Fit &f) {
    Fit c = f;
    qv::store::size_chains(c);
    return c;
}

inline std::size_t chain_bytes(const Fit &c) {
    std::size_t d = 0;
    for (const std::vector<double> *v :
         {&c.phichain, &c.tauphichain, &c.deltaphichain, &c.betachain, &c.acurechain,
          &c.taucurechain, &c.deltacurechain, &c.gammachain, &c.alatchain, &c.taulatchain,
          &c.deltalatchain})
        d += v->size();
    return sizeof(double) * d + sizeof(int) * c.acceptchain.size();
}

template <class T>
bool same(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Bitwise equality of every chain (NaN payloads and signed zeros included).
inline bool same_chains(const Fit &a, const Fit &b) {
    return same(a.phichain, b.phichain) && same(a.tauphichain, b.tauphichain) &&
           same(a.deltaphichain, b.deltaphichain) && same(a.betachain, b.betachain) &&
           same(a.acurechain, b.acurechain) && same(a.taucurechain, b.taucurechain) &&
           same(a.deltacurechain, b.deltacurechain) && same(a.gammachain, b.gammachain) &&
           same(a.alatchain, b.alatchain) && same(a.taulatchain, b.taulatchain) &&
           same(a.deltalatchain, b.deltalatchain) && same(a.acceptchain, b.acceptchain);
}

using Sampler = qv::store::FptrcRoutine;

inline void run(Sampler routine, Fit &c) { qv::store::call_fptrc(routine, c); }

}  // namespace qvbench

#endif
