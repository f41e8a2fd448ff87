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
struct Fit {
    int nphi, nphifree, nphipen, nacure, nalat, kadd, jcure, jlat;
    std::vector<double> bobs, bbin, bcure, blat, penphi, penadd, covcure, covlat;
    int nobs;
    std::vector<int> event;
    int nbins;
    double width;
    std::vector<int> binidx;
    std::vector<double> xcure, zlat;
    int nbeta, ngamma;
    double nu = 2.0, adelta = 1e-3, bdelta = 1e-3, sdprior = 10.0;
    std::vector<double> phiinit;
    double tauphiinit = 1.0, deltaphiinit = 1.0;
    std::vector<double> betainit, acureinit, taucureinit, deltacureinit, gammainit, alatinit,
        taulatinit, deltalatinit;
    double scalecure = 0.5, scalelat = 0.5, scalereg = 0.05;
    int niter = 0, nadapt = 0;
};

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

// Output chains of a run of f.niter iterations.
struct Chains {
    explicit Chains(const Fit &f) {
        const std::size_t n = static_cast<std::size_t>(f.niter > 0 ? f.niter : 0);
        phi.resize(f.nphi * n);
        tauphi.resize(n + 1);
        deltaphi.resize(n + 1);
        beta.resize(f.nbeta * n);
        acure.resize(f.nacure * n);
        taucure.resize(f.jcure * (n + 1));
        deltacure.resize(f.jcure * (n + 1));
        gamma.resize(f.ngamma * n);
        alat.resize(f.nalat * n);
        taulat.resize(f.jlat * (n + 1));
        deltalat.resize(f.jlat * (n + 1));
        accept.resize(3 * n);
    }
    std::vector<double> phi, tauphi, deltaphi, beta, acure, taucure, deltacure, gamma, alat,
        taulat, deltalat;
    std::vector<int> accept;
    std::size_t bytes() const {
        return sizeof(double) * (phi.size() + tauphi.size() + deltaphi.size() + beta.size() +
                                 acure.size() + taucure.size() + deltacure.size() +
                                 gamma.size() + alat.size() + taulat.size() + deltalat.size()) +
               sizeof(int) * accept.size();
    }
    // Bitwise equality of every chain (NaN payloads and signed zeros included).
    bool operator==(const Chains &o) const {
        return same(phi, o.phi) && same(tauphi, o.tauphi) && same(deltaphi, o.deltaphi) &&
               same(beta, o.beta) && same(acure, o.acure) && same(taucure, o.taucure) &&
               same(deltacure, o.deltacure) && same(gamma, o.gamma) && same(alat, o.alat) &&
               same(taulat, o.taulat) && same(deltalat, o.deltalat) && same(accept, o.accept);
    }
    template <class T>
    static bool same(const std::vector<T> &a, const std::vector<T> &b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
    }
};

using Sampler = decltype(&fptrc_);

inline void run(Sampler routine, const Fit &f, Chains &c) {
    routine(&f.nphi, &f.nphifree, &f.nphipen, &f.nacure, &f.nalat, &f.kadd, &f.jcure, &f.jlat,
            f.bobs.data(), f.bbin.data(), f.bcure.data(), f.blat.data(), f.penphi.data(),
            f.penadd.data(), f.covcure.data(), f.covlat.data(), &f.nobs, f.event.data(),
            &f.nbins, &f.width, f.binidx.data(), f.xcure.data(), f.zlat.data(), &f.nbeta,
            &f.ngamma, &f.nu, &f.adelta, &f.bdelta, &f.sdprior, f.phiinit.data(),
            &f.tauphiinit, &f.deltaphiinit, f.betainit.data(), f.acureinit.data(),
            f.taucureinit.data(), f.deltacureinit.data(), f.gammainit.data(), f.alatinit.data(),
            f.taulatinit.data(), f.deltalatinit.data(), &f.scalecure, &f.scalelat,
            &f.scalereg, &f.niter, &f.nadapt, c.phi.data(), c.tauphi.data(),
            c.deltaphi.data(), c.beta.data(), c.acure.data(), c.taucure.data(),
            c.deltacure.data(), c.gamma.data(), c.alat.data(), c.taulat.data(),
            c.deltalat.data(), c.accept.data());
}

}  // namespace qvbench

#endif
