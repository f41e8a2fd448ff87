// The pointwise log likelihood of the extended data (late entry, a
// background hazard, weights) against the plain log posterior of the row
// alone, bit for bit; the weighted sum of the rows against the plain log
// likelihood of all of them; the block-wise evaluation of loo against the
// plain one, bit for bit, whatever the order of the blocks; loo of units
// against the importance sampling of their sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "model/logpost.h"
#include "model/loo.h"
#include "model/pointwise.h"
#include "post/psis.h"
#include "quorvane.h"

namespace {

using qv::index_t;

bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Uniform (0, 1) and normal numbers from the 64-bit Mersenne twister's raw
// words (its sequence is fixed by the standard; the distributions are not).
struct Draws {
    explicit Draws(std::uint64_t seed) : g(seed) {}
    double unif() { return (static_cast<double>(g() >> 11) + 0.5) * 0x1p-53; }
    double norm() {
        return std::sqrt(-2.0 * std::log(unif())) * std::cos(6.283185307179586 * unif());
    }
    int upto(int k) { return static_cast<int>(unif() * (k + 1)); }  // 0..k
    std::mt19937_64 g;
};

std::vector<double> basis(const std::vector<double> &x, int nseg) {
    std::vector<double> b(x.size() * static_cast<std::size_t>(nseg + 3));
    const int n = static_cast<int>(x.size());
    const double lo = 0.0, hi = 1.0;
    cubicbsplines_(x.data(), &n, &lo, &hi, &nseg, b.data());
    return b;
}

// n rows on 12 bins: a B-spline baseline, two cure and two latency
// covariates, every extension; nd draws of the coefficients.
struct ExtModel {
    ExtModel(int n, int draws, std::uint64_t seed) : nd(draws) {
        Draws r(seed);
        const int nbins = 12;
        std::vector<double> t(n), mids(nbins);
        for (int i = 0; i < n; ++i) {
            t[i] = 0.02 + 0.98 * r.unif();
            const int b = std::max(1, static_cast<int>(std::ceil(t[i] * nbins)));
            binidx.push_back(b);
            entrybin.push_back(r.unif() < 0.3 ? 0 : r.upto(b));
            event.push_back(r.unif() < 0.6 ? 1 : 0);
            bhaz.push_back(-0.4 * std::log(r.unif()));
            weight.push_back(1.0 + r.upto(3));
        }
        for (int k = 0; k < nbins; ++k) mids[k] = (k + 0.5) / nbins;
        bobs = basis(t, 4);
        bbin = basis(mids, 4);
        for (int i = 0; i < n; ++i) xcure.push_back(1.0);
        for (int i = 0; i < n; ++i) xcure.push_back(r.norm());
        for (int i = 0; i < 2 * n; ++i) zlat.push_back(0.5 * r.norm());
        d.nobs = n; d.event = event.data(); d.nphi = 7; d.bobs = bobs.data();
        d.bbin = bbin.data(); d.nbins = nbins; d.width = 1.0 / nbins; d.binidx = binidx.data();
        d.xcure = xcure.data(); d.nbeta = 2; d.zlat = zlat.data(); d.ngamma = 2;
        d.sdprior = INFINITY; d.densfloor = qv::kDensityFloorNormal;
        d.hasentry = d.hasbhaz = d.hasweight = 1;
        d.entrybin = entrybin.data(); d.bhaz = bhaz.data(); d.weight = weight.data();
        coef.resize(static_cast<std::size_t>(nd * 11));
        for (int j = 0; j < 11; ++j)
            for (int k = 0; k < nd; ++k)
                coef[k + j * nd] = (j < 7 ? 0.3 : 0.0) + 0.35 * r.norm();
        dr.ndraws = nd;
        dr.phi = coef.data();
        dr.beta = dr.phi + 7 * nd;
        dr.gamma = dr.beta + 2 * nd;
        dr.acure = dr.gamma + 2 * nd;
        dr.alat = dr.acure;
    }
    // draw k's coefficients as parameters, every prior off
    qv::ModelParams params(int k) {
        flat.resize(11);
        for (int j = 0; j < 11; ++j) flat[j] = coef[k + j * nd];
        qv::ModelParams p;
        p.phi = flat.data();
        p.beta = flat.data() + 7;
        p.gamma = flat.data() + 9;
        return p;
    }
    // the data of row i alone, its weight left out
    qv::ModelData row(index_t i) {
        one.clear();
        auto take = [&](const double *A, int cols) {
            one.emplace_back();
            for (int j = 0; j < cols; ++j) one.back().push_back(A[i + j * d.nobs]);
            return one.back().data();
        };
        one.reserve(3);
        qv::ModelData r = d;
        r.nobs = 1;
        r.event = d.event + i;
        r.binidx = d.binidx + i;
        r.entrybin = d.entrybin != nullptr ? d.entrybin + i : nullptr;
        r.bhaz = d.bhaz != nullptr ? d.bhaz + i : nullptr;
        r.weight = nullptr;
        r.bobs = take(d.bobs, 7);
        r.xcure = take(d.xcure, 2);
        r.zlat = take(d.zlat, 2);
        return r;
    }
    int nd;
    std::vector<int> event, binidx, entrybin;
    std::vector<double> bhaz, weight, bobs, bbin, xcure, zlat, coef, flat;
    std::vector<std::vector<double>> one;
    qv::ModelData d;
    qv::CoefDraws dr;
};

// Late entry alone, a background hazard alone, both (weights present in
// every case): the row's value is logpost_dense() of the row alone, bit for
// bit, and the weighted sum the plain log likelihood of all rows to rounding.
TEST(PointwiseExtended, RowsAreThePlainLogPosteriorOfTheRowAlone) {
    ExtModel m(45, 6, 21);
    const std::vector<double> bh = m.bhaz;
    const std::vector<int> eb = m.entrybin;
    for (int c = 0; c < 3; ++c) {
        m.d.entrybin = c != 1 ? eb.data() : nullptr;
        m.d.bhaz = c != 0 ? bh.data() : nullptr;
        std::vector<double> ll(static_cast<std::size_t>(m.nd * m.d.nobs));
        qv::pointwise_loglik(m.d, m.dr, ll.data());
        for (int k = 0; k < m.nd; ++k) {
            double wsum = 0.0;
            for (index_t i = 0; i < m.d.nobs; ++i) {
                qv::ModelData one = m.row(i);
                qv::LogpostWork w(one);
                const double want = qv::logpost_dense(one, m.params(k), w);
                EXPECT_TRUE(bits_equal(ll[k + i * m.nd], want)) << c << " draw " << k << " row " << i;
                wsum += m.weight[i] * ll[k + i * m.nd];
            }
            qv::LogpostWork w(m.d);
            const double all = qv::logpost_dense(m.d, m.params(k), w);
            EXPECT_NEAR(wsum, all, 1e-12 * std::fabs(all)) << c << " draw " << k;
        }
    }
}

// PointwiseBlocks with late entry and a background hazard: every value that
// of pointwise_loglik() plus event * shift, bit for bit, for blocks in the
// order of the bins and in no order (entry bins below the bins done restart
// the accumulation), over two chunks of draws.
TEST(PointwiseExtended, BlocksGiveThePlainValues) {
    ExtModel m(50, static_cast<int>(qv::PointwiseBlocks::kChunk) + 19, 5);
    const double shift = 0.37;
    std::vector<double> ref(static_cast<std::size_t>(m.nd * m.d.nobs));
    qv::pointwise_loglik(m.d, m.dr, ref.data());
    std::vector<index_t> byorder(static_cast<std::size_t>(m.d.nobs)), shuffled(byorder.size());
    std::iota(byorder.begin(), byorder.end(), index_t(0));
    std::sort(byorder.begin(), byorder.end(), [&](index_t a, index_t b) {
        return m.binidx[a] < m.binidx[b] || (m.binidx[a] == m.binidx[b] && a < b);
    });
    for (index_t i = 0; i < m.d.nobs; ++i) shuffled[i] = (i * 17) % m.d.nobs;
    for (const std::vector<index_t> *ord : {&byorder, &shuffled})
        for (index_t block : {1, 7, 50}) {
            qv::PointwiseBlocks pw(m.d, m.dr, shift);
            std::vector<double> ll(static_cast<std::size_t>(block * m.nd));
            for (index_t b0 = 0; b0 < m.d.nobs; b0 += block) {
                const index_t cnt = std::min(block, m.d.nobs - b0);
                pw.compute(ord->data() + b0, cnt, ll.data());
                for (index_t q = 0; q < cnt; ++q) {
                    const index_t i = (*ord)[b0 + q];
                    for (int k = 0; k < m.nd; ++k)
                        ASSERT_TRUE(bits_equal(ll[k + q * m.nd],
                                               ref[k + i * m.nd] + m.event[i] * shift))
                            << "block " << block << " row " << i << " draw " << k;
                }
            }
        }
}

// loo of units: psis of the sums of the units' rows (lshift 0), bit for bit,
// for several block sizes and threads.
TEST(PointwiseExtended, LooOfUnitsIsThatOfTheirSums) {
    ExtModel m(40, 60, 9);
    const index_t nu = 13;
    std::vector<int> unit(static_cast<std::size_t>(m.d.nobs));
    for (index_t i = 0; i < m.d.nobs; ++i) unit[i] = static_cast<int>((i * 7) % nu) + 1;
    std::vector<index_t> first, rows;
    ASSERT_TRUE(qv::unit_rows(m.d.nobs, unit.data(), nu, first, rows));
    std::vector<double> ll(static_cast<std::size_t>(m.nd * m.d.nobs)),
        sums(static_cast<std::size_t>(m.nd * nu));
    qv::pointwise_loglik(m.d, m.dr, ll.data());
    qv::sum_units(m.nd, ll.data(), nu, first.data(), rows.data(), sums.data());
    std::vector<double> zn(200), ref(static_cast<std::size_t>(6 * nu)), rref(nu);
    for (std::size_t j = 0; j < zn.size(); ++j) zn[j] = -2.5 + 5.0 * (j + 0.5) / zn.size();
    qv::PsisWork w;
    for (index_t u = 0; u < nu; ++u)
        ASSERT_TRUE(qv::psis_loo_obs(sums.data() + u * m.nd, m.nd, 3, true, rref.data() + u, zn.data(),
                                     static_cast<index_t>(zn.size()), w, ref.data() + u, nu));
    const qv::Units un{nu, first.data(), rows.data()};
    for (index_t block : {1, 6, 100})
        for (index_t threads : {1, 3}) {
            std::vector<double> out(ref.size()), reff(nu);
            EXPECT_EQ(qv::loo_model_units(m.d, m.dr, 0.0, 3, true, reff.data(), zn.data(),
                                          static_cast<index_t>(zn.size()), block, threads, un,
                                          out.data()),
                      0);
            for (std::size_t j = 0; j < out.size(); ++j)
                EXPECT_TRUE(bits_equal(out[j], ref[j])) << block << "/" << threads << " " << j;
            for (index_t u = 0; u < nu; ++u) EXPECT_TRUE(bits_equal(reff[u], rref[u]));
        }
}

}  // namespace
