// FastGradient against the plain evaluation: its value against
// logpost_dense(), its gradient against LogpostGradient's and against
// central differences of logpost_dense() (right-censored rows, late entry,
// a background hazard, weights, offsets), both kernels (four lanes and row by
// row), densities on both sides of the floor; the same bits from every
// evaluation at the same point; and the NUTS target's switch between the
// two gradients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/fastgrad.h"
#include "model/gradient.h"
#include "model/logpost.h"
#include "quorvane.h"
#include "sampler/nutsmodel.h"
// the benchmarks' generator, B-spline designs and penalties
#include "../../bench/simdata.h"

namespace {

using qv::index_t;

using qvbench::Stream;

std::vector<double> bsplines(const std::vector<double> &x, int nseg) { return qvbench::basis(x, 0.0, 1.0, nseg); }
std::vector<double> penalty(int k) { return qvbench::penalty(k, 2); }

// What a case of the model has.
struct Case {
    int n, hot, nb, ng;
    bool smooth, entry, bhaz, weight, offset;
    double floor;
    bool tail = false;  // the last two phi at kFixedPhi, as the samplers hold them
};

// A model of n rows: nb cure covariates (an intercept first), ng latency
// covariates, optionally one smooth term in each part; `hot` rows with a
// latency covariate so large that their densities fall below the floor; the
// first rows on knots of Bobs (fewer nonzero entries); bins with no row.
struct Model {
    explicit Model(const Case &c, std::uint64_t seed) {
        Stream g(seed);
        const int n = c.n, nbins = 23, nphi = 8, kadd = 6;
        std::vector<double> t(n), u(n), v(n), mids(nbins);
        for (int i = 0; i < n; ++i) {
            // no row in bins 5 and 6 (0-based): a gap in the sorted rows
            double ti = g.unif();
            if (ti * nbins > 5.0 && ti * nbins <= 7.0) ti += 2.0 / nbins;
            t[i] = std::min(ti, 0.999);
            u[i] = g.unif();
            v[i] = g.unif();
            event.push_back(g.unif() < 0.6 ? 1 : 0);
            binidx.push_back(std::max(1, static_cast<int>(std::ceil(t[i] * nbins))));
        }
        // rows 0 and 1 on knots of Bobs (0.2 and 0.4, nseg 5)
        for (int i = 0; i < std::min(n, 2); ++i) t[i] = 0.2 * (i + 1);
        for (int i = 0; i < std::min(n, 2); ++i) binidx[i] = static_cast<int>(std::ceil(t[i] * nbins));
        for (int k = 0; k < nbins; ++k) mids[k] = (k + 0.5) / nbins;
        const struct {
            std::vector<double> *to;
            const std::vector<double> &at;
            int k;
        } designs[] = {{&bobs, t, nphi}, {&bbin, mids, nphi}, {&bcure, u, kadd}, {&blat, v, kadd}};
        for (const auto &ds : designs) *ds.to = bsplines(ds.at, ds.k - 3);
        penphi = penalty(nphi);
        penadd = penalty(kadd);
        for (int i = 0; i < n; ++i) xcure.push_back(1.0);
        for (int j = 1; j < c.nb; ++j)
            for (int i = 0; i < n; ++i) xcure.push_back(g.unif() < 0.3 ? 1.0 : 0.7 * g.norm());
        for (int j = 0; j < c.ng; ++j)
            for (int i = 0; i < n; ++i) zlat.push_back(j == 0 && i < c.hot ? 14.0 : 0.5 * g.norm());
        if (zlat.empty()) zlat.push_back(0.0);
        for (int j = 0; j < nphi; ++j) phi.push_back(c.tail && j >= nphi - 2 ? qv::kFixedPhi : 0.6 + 0.3 * g.norm());
        for (int j = 0; j < c.nb; ++j) beta.push_back(j == 0 ? 0.3 : 0.4 * g.norm());
        for (int j = 0; j < c.ng; ++j) gamma.push_back(j == 0 ? 0.6 : 0.4 * g.norm());
        for (int j = 0; j < kadd; ++j) acure.push_back(0.3 * g.norm());
        for (int j = 0; j < kadd; ++j) alat.push_back(0.3 * g.norm());
        d.nobs = n; d.event = event.data(); d.nphi = nphi; d.nphifree = nphi - 2; d.nphipen = nphi;
        d.bobs = bobs.data(); d.bbin = bbin.data(); d.nbins = nbins; d.width = 1.0 / nbins;
        d.binidx = binidx.data(); d.penphi = penphi.data(); d.xcure = xcure.data(); d.nbeta = c.nb;
        d.zlat = zlat.data(); d.ngamma = c.ng; d.sdprior = 2.5;
        if (c.smooth) {
            d.nacure = kadd; d.nalat = kadd; d.kadd = kadd; d.jcure = 1; d.jlat = 1;
            d.bcure = bcure.data(); d.blat = blat.data(); d.penadd = penadd.data();
        } else {
            acure.clear();
            alat.clear();
        }
        d.densfloor = c.floor;
        if (c.entry) {
            for (int i = 0; i < n; ++i)
                entrybin.push_back(g.unif() < 0.4 ? 0 : 1 + static_cast<int>(g.unif() * binidx[i]));
            d.hasentry = 1;
            d.entrybin = entrybin.data();
        }
        if (c.bhaz) {
            for (int i = 0; i < n; ++i) bhaz.push_back(g.unif() < 0.1 ? 0.0 : 0.02 + 0.5 * g.unif());
            d.hasbhaz = 1;
            d.bhaz = bhaz.data();
        }
        if (c.weight) {
            const double w[] = {1.0, 2.0, 0.5, 3.7};
            for (int i = 0; i < n; ++i) weight.push_back(w[static_cast<int>(4 * g.unif())]);
            d.hasweight = 1;
            d.weight = weight.data();
        }
        if (c.offset) {
            for (int i = 0; i < n; ++i) offc.push_back(0.3 * g.norm());
            for (int i = 0; i < n; ++i) offl.push_back(0.3 * g.norm());
            d.hasoffcure = d.hasofflat = 1;
            d.offcure = offc.data();
            d.offlat = offl.data();
        }
    }
    qv::ModelParams params(const std::vector<double> &x) {
        flat = x;
        qv::ModelParams p;
        // the blocks of x in the order of size()
        const double **block[] = {&p.phi, &p.beta, &p.gamma, &p.acure, &p.alat};
        const index_t len[] = {d.nphi, d.nbeta, d.ngamma, d.nacure, d.nalat};
        const double *c = flat.data();
        for (int k = 0; k < 5; ++k) {
            *block[k] = c;
            c += len[k];
        }
        p.taucure = &tc;
        p.taulat = &tl;
        p.tauphi = 0.9;
        return p;
    }
    // phi | beta | gamma | acure | alat
    std::vector<double> coefs() const {
        std::vector<double> x;
        for (const auto *v : {&phi, &beta, &gamma, &acure, &alat}) x.insert(x.end(), v->begin(), v->end());
        return x;
    }
    qv::ModelData d;
    std::vector<int> event, binidx, entrybin;
    std::vector<double> bobs, bbin, blat, bcure, penphi, penadd, xcure, zlat, phi, beta, gamma,
        acure, alat, flat, bhaz, weight, offc, offl;
    double tc = 1.7, tl = 0.8;
};

double rel(double a, double b, double scale) { return std::fabs(a - b) / scale; }

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const double kNormal = qv::kDensityFloorNormal, kDefined = qv::kDensityFloor;

//  n, hot, nb, ng, smooth, entry, bhaz, weight, offset, floor
const Case kCases[] = {
    {1, 0, 1, 0, false, false, false, false, false, kNormal},
    {3, 0, 2, 1, false, false, false, false, false, kNormal},
    {37, 0, 3, 2, false, false, false, false, false, kNormal},
    {1025, 0, 3, 2, false, false, false, false, false, kNormal},
    {300, 6, 3, 2, false, false, false, false, false, kNormal},
    {300, 6, 3, 2, false, false, false, false, false, kDefined},
    {517, 3, 6, 5, true, false, false, false, false, kNormal},
    {517, 3, 2, 1, true, false, false, false, true, kDefined},
    {400, 0, 3, 2, false, true, false, false, false, kNormal},
    {400, 4, 3, 2, false, false, true, false, false, kNormal},
    {400, 4, 3, 2, false, false, true, false, false, kDefined},
    {400, 0, 3, 2, false, false, false, true, false, kNormal},
    {603, 5, 3, 2, true, true, true, true, true, kNormal},
    {603, 5, 3, 2, true, true, true, true, true, kDefined},
    {80, 0, 2, 1, true, false, false, false, false, kNormal, true},
    {80, 4, 2, 1, true, false, false, false, false, kDefined, true},
    {603, 5, 3, 2, true, true, true, true, true, kNormal, true},
};

class FastGradientCases : public testing::TestWithParam<Case> {};

// The value within 1e-12 of logpost_dense() (relative), the gradient within
// 1e-12 of LogpostGradient's relative to its largest entry and near central differences of logpost_dense() (every model);
// at three points, with both kernels.
TEST_P(FastGradientCases, ValueAndGradientAgreeWithThePlainEvaluation) {
    const Case c = GetParam();
    Model f(c, 1000 + c.n + c.hot);
    SCOPED_TRACE(testing::Message() << "n " << c.n << " hot " << c.hot << " nb " << c.nb << " ng "
                                    << c.ng << " smooth " << c.smooth << " entry " << c.entry
                                    << " bhaz " << c.bhaz << " weight " << c.weight << " offset "
                                    << c.offset << " floor " << c.floor);
    qv::LogpostWork work(f.d);
    for (bool vec : {true, false}) {
        qv::FastGradient fast(f.d, vec);
        if (!vec) {
            ASSERT_FALSE(fast.vectorised());
        }
        const index_t np = fast.size();
        std::vector<double> g(np), gref(np);
        Stream s(7);
        std::vector<double> x = f.coefs();
        for (int rep = 0; rep < 3; ++rep) {
            const double want = qv::logpost_dense(f.d, f.params(x), work);
            const double got = fast(f.params(x), g.data());
            ASSERT_TRUE(std::isfinite(want));
            const double scale = std::max(std::fabs(want), 1.0);
            EXPECT_LT(rel(got, want, scale), 1e-12) << got << " vs " << want << ", vector " << vec;
            {
                qv::LogpostGradient lg(f.d);
                lg(f.params(x), gref.data());
                double gmax = 1.0;
                for (double v : gref) gmax = std::max(gmax, std::fabs(v));
                for (index_t j = 0; j < np; ++j)
                    EXPECT_LT(rel(g[j], gref[j], gmax), 1e-12)
                        << "coefficient " << j << ", vector " << vec << ": " << g[j] << " vs " << gref[j];
            }
            if (rep == 0 && c.n <= 603) {
                for (index_t j = 0; j < np; ++j) {
                    const double e = 1e-5 * std::max(1.0, std::fabs(x[j]));
                    std::vector<double> xp(x), xm(x);
                    xp[j] += e;
                    xm[j] -= e;
                    const double num = (qv::logpost_dense(f.d, f.params(xp), work) -
                                        qv::logpost_dense(f.d, f.params(xm), work)) /
                                       (xp[j] - xm[j]);
                    EXPECT_NEAR(g[j], num, 2e-6 * (std::fabs(num) + std::sqrt(double(c.n))))
                        << "coefficient " << j << ", vector " << vec;
                }
            }
            for (double &v : x) v += 0.05 * s.norm();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FastGradientCases, testing::ValuesIn(kCases));

// Evaluations at the same point give the same bits, whatever came between
// them, and so do two objects of the same data.
TEST(FastGradient, SamePointSameBits) {
    Model f({603, 5, 3, 2, true, true, true, true, true, kNormal}, 5);
    qv::FastGradient a(f.d), b(f.d);
    const std::vector<double> x = f.coefs();
    std::vector<double> y(x);
    for (double &v : y) v += 0.1;
    std::vector<double> g1(a.size()), g2(a.size()), g3(a.size()), gy(a.size());
    const double v1 = a(f.params(x), g1.data());
    a(f.params(y), gy.data());
    const double v2 = a(f.params(x), g2.data());
    const double v3 = b(f.params(x), g3.data());
    EXPECT_EQ(std::memcmp(&v1, &v2, sizeof v1), 0);
    EXPECT_EQ(std::memcmp(&v1, &v3, sizeof v1), 0);
    EXPECT_TRUE(same_bits(g1, g2));
    EXPECT_TRUE(same_bits(g1, g3));
}

// A coefficient that is not finite gives a value that is not finite (the
// sampler's divergence), as the plain evaluation does.
TEST(FastGradient, NonFiniteCoefficientsGiveNoFiniteValue) {
    Model f({50, 0, 2, 1, true, false, false, false, false, kNormal}, 21);
    qv::FastGradient fast(f.d);
    qv::LogpostWork work(f.d);
    std::vector<double> g(fast.size());
    const std::vector<double> x0 = f.coefs();
    for (index_t j : {index_t(0), f.d.nphi, f.d.nphi + 2, fast.size() - 1})
        for (double bad : {double(INFINITY), -double(INFINITY), double(NAN)}) {
            std::vector<double> x(x0);
            x[j] = bad;
            const double want = qv::logpost_dense(f.d, f.params(x), work);
            const double got = fast(f.params(x), g.data());
            if (!std::isfinite(want)) {
                EXPECT_FALSE(std::isfinite(got)) << "coefficient " << j << " = " << bad;
            }
        }
}

// The NUTS target takes FastGradient unless QV_NUTS_GRADIENT is "plain";
// both give the same log density and gradient to rounding.
TEST(FastGradient, TargetSwitchesToThePlainGradient) {
    Model f({300, 2, 3, 2, false, false, false, false, false, kNormal}, 9);
    f.d.nphifree = 6;
    f.d.nphipen = 8;
    std::vector<double> x(static_cast<std::size_t>(6 + 3 + 2), 0.1);
    ASSERT_EQ(unsetenv("QV_NUTS_GRADIENT"), 0);
    qv::ModelTarget fast(f.d, 6, nullptr);
    ASSERT_EQ(setenv("QV_NUTS_GRADIENT", "plain", 1), 0);
    qv::ModelTarget plain(f.d, 6, nullptr);
    ASSERT_EQ(unsetenv("QV_NUTS_GRADIENT"), 0);
    EXPECT_FALSE(fast.plain_gradient());
    EXPECT_TRUE(plain.plain_gradient());
    ASSERT_EQ(fast.dim(), static_cast<index_t>(x.size()));
    std::vector<double> ga(x.size()), gb(x.size());
    const double va = fast.logdens_grad(x.data(), ga.data());
    const double vb = plain.logdens_grad(x.data(), gb.data());
    EXPECT_NEAR(va, vb, 1e-12 * std::fabs(vb));
    for (std::size_t j = 0; j < x.size(); ++j) EXPECT_NEAR(ga[j], gb[j], 1e-10 * (1.0 + std::fabs(gb[j]))) << j;
}

}  // namespace
