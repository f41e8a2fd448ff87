// logpost_ called from many threads at once on shared inputs.
//
// The log posterior touches no shared or static data and writes none of its
// arguments, so concurrent calls on the very same input arrays must give the
// serial results bit for bit.  `make tsan` runs this under ThreadSanitizer,
// which reports any data race the calls would have.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "quorvane.h"

namespace {

// A deterministic model: 300 observations, 9 baseline coefficients, 40 bins,
// two cure and one latency additive term of 6 coefficients, 3 + 2 covariates.
struct SharedModel {
    int nobs = 300, nphi = 9, nphipen = 9, nbins = 40, nbeta = 3, ngamma = 2;
    int kadd = 6, jcure = 2, jlat = 1, nacure = 12, nalat = 6;
    double width = 0.025, sdprior = 10.0;
    std::vector<int> event, binidx;
    std::vector<double> bobs, bbin, penphi, xcure, zlat, bcure, blat, penadd;

    SharedModel() {
        std::uint64_t s = 0x9e3779b97f4a7c15ULL;
        auto next = [&s]() {  // splitmix64 -> [0, 1)
            std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
        };
        for (int i = 0; i < nobs; ++i) {
            event.push_back(next() < 0.6 ? 1 : 0);
            binidx.push_back(1 + static_cast<int>(next() * nbins));
        }
        auto fill = [&](std::vector<double> &v, std::size_t n, double lo, double hi) {
            for (std::size_t i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * next());
        };
        fill(bobs, std::size_t(nobs) * nphi, 0.0, 0.6);
        fill(bbin, std::size_t(nbins) * nphi, 0.0, 0.6);
        fill(penphi, std::size_t(nphipen) * nphipen, -1.0, 2.0);
        fill(xcure, std::size_t(nobs) * nbeta, -1.0, 1.0);
        fill(zlat, std::size_t(nobs) * ngamma, -1.0, 1.0);
        fill(bcure, std::size_t(nobs) * nacure, 0.0, 0.5);
        fill(blat, std::size_t(nobs) * nalat, 0.0, 0.5);
        fill(penadd, std::size_t(kadd) * kadd, -1.0, 2.0);
    }
};

struct Params {
    std::vector<double> phi, beta, gamma, acure, alat, taucure, taulat;
    double tauphi;
};

Params params(int k) {
    Params p;
    const double a = 0.01 * k;
    for (int i = 0; i < 9; ++i) p.phi.push_back(-1.0 + 0.1 * i + a);
    p.beta = {0.3 - a, -0.2, 0.1 + a};
    p.gamma = {0.4, -0.3 * a};
    for (int i = 0; i < 12; ++i) p.acure.push_back(0.05 * (i % 5) - a);
    for (int i = 0; i < 6; ++i) p.alat.push_back(-0.04 * i + a);
    p.taucure = {1.5 + a, 0.5};
    p.taulat = {2.0 - a};
    p.tauphi = 3.0 + k;
    return p;
}

double eval(const SharedModel &m, const Params &p) {
    return logpost_(&m.nobs, m.event.data(), &m.nphi, &m.nphipen, p.phi.data(), m.bobs.data(),
                    m.bbin.data(), &m.nbins, &m.width, m.binidx.data(), m.penphi.data(),
                    &p.tauphi, m.xcure.data(), p.beta.data(), &m.nbeta, m.zlat.data(),
                    p.gamma.data(), &m.ngamma, &m.sdprior, &m.nacure, &m.nalat, &m.kadd,
                    &m.jcure, &m.jlat, p.acure.data(), p.alat.data(), m.bcure.data(),
                    m.blat.data(), m.penadd.data(), p.taucure.data(), p.taulat.data());
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Concurrency, LogpostFromManyThreadsEqualsSerialBitForBit) {
    const SharedModel model;
    constexpr int kParams = 8, kThreads = 12, kRounds = 25;
    std::vector<Params> ps;
    std::vector<double> serial;
    for (int k = 0; k < kParams; ++k) {
        ps.push_back(params(k));
        serial.push_back(eval(model, ps.back()));
        ASSERT_TRUE(std::isfinite(serial.back())) << "parameter set " << k;
    }
    // All threads start together and share the model and every parameter set.
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r)
                for (int k = 0; k < kParams; ++k) {
                    const int j = (k + t + r) % kParams;  // threads hit different sets at once
                    if (!same_bits(eval(model, ps[j]), serial[j])) mismatches.fetch_add(1);
                }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // And the serial values did not move.
    for (int k = 0; k < kParams; ++k) EXPECT_TRUE(same_bits(eval(model, ps[k]), serial[k]));
}

}  // namespace
