// The model's derived quantities in C++ against the plain dense log
// posterior: LogpostGradient's value bit for bit and its gradient and
// Hessian against finite differences, one object evaluated again and again
// (as a gradient-based sampler will); the pointwise log likelihood against
// the one-observation log posterior; predictions after the grid end.
#include <gtest/gtest.h>

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/gradient.h"
#include "model/logpost.h"
#include "model/pointwise.h"
#include "model/predict.h"
#include "quorvane.h"
#include "random/host.h"
#include "model/modelargs.h"
#include "sampler/fptrc_store.h"
#include "sampler/nutsmodel.h"
#include "sampler/penalty.h"

namespace {

using qv::index_t;

class Stream {
public:
    explicit Stream(std::uint64_t seed) : s_(seed) {}
    double unif() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
    }
    double norm() { return std::sqrt(-2.0 * std::log(unif())) * std::cos(6.283185307179586 * unif()); }

private:
    std::uint64_t s_;
};

std::vector<double> bsplines(const std::vector<double> &x, int nseg) {
    std::vector<double> b(x.size() * static_cast<std::size_t>(nseg + 3));
    const int n = static_cast<int>(x.size());
    const double lo = 0.0, hi = 1.0;
    cubicbsplines_(x.data(), &n, &lo, &hi, &nseg, b.data());
    return b;
}

std::vector<double> penalty(int k) {
    std::vector<double> p(static_cast<std::size_t>(k * k));
    const int zero = 0, ord = 2;
    penmat_(&k, &zero, &ord, p.data());
    return p;
}

// A model of n observations; `hot` of them with a latency covariate so large
// that their densities underflow; nbeta cure and ngamma latency covariates
// (an intercept first in the cure part).  The first two times sit on knots of
// Bobs, whose rows there have fewer nonzero entries than the others.
struct Fixture {
    Fixture(int n, std::uint64_t seed, int hot = 0, int nb = 2, int ng = 1) {
        Stream g(seed);
        const int nbins = 15, nphi = 7, kadd = 6;
        std::vector<double> t(n), u(n), mids(nbins);
        for (int i = 0; i < n; ++i) {
            t[i] = g.unif();
            u[i] = g.unif();
            event.push_back(g.unif() < 0.7 ? 1 : 0);
            binidx.push_back(std::max(1, static_cast<int>(std::ceil(t[i] * nbins))));
        }
        for (int i = 0; i < std::min(n, 2); ++i) {
            t[i] = 0.25 * (i + 1);
            binidx[i] = static_cast<int>(std::ceil(t[i] * nbins));
        }
        for (int k = 0; k < nbins; ++k) mids[k] = (k + 0.5) / nbins;
        bobs = bsplines(t, nphi - 3);
        bbin = bsplines(mids, nphi - 3);
        blat = bsplines(u, kadd - 3);
        bcure = bsplines(t, kadd - 3);
        penphi = penalty(nphi);
        penadd = penalty(kadd);
        for (int i = 0; i < n; ++i) xcure.push_back(1.0);
        for (int j = 1; j < nb; ++j)
            for (int i = 0; i < n; ++i) xcure.push_back(g.norm());
        for (int j = 0; j < ng; ++j)
            for (int i = 0; i < n; ++i) zlat.push_back(j == 0 && i < hot ? 12.0 : 0.5 * g.norm());
        for (int j = 0; j < nphi; ++j) phi.push_back(0.3 + 0.3 * g.norm());
        beta = {0.2, -0.3};
        gamma = {0.6};
        beta.resize(static_cast<std::size_t>(nb), 0.1);
        gamma.resize(static_cast<std::size_t>(ng), -0.15);
        if (zlat.empty()) zlat.push_back(0.0);
        for (int j = 0; j < kadd; ++j) acure.push_back(0.2 * g.norm());
        for (int j = 0; j < kadd; ++j) alat.push_back(0.2 * g.norm());
        d.nobs = n; d.event = event.data(); d.nphi = nphi; d.nphipen = nphi;
        d.bobs = bobs.data(); d.bbin = bbin.data(); d.nbins = nbins; d.width = 1.0 / nbins;
        d.binidx = binidx.data(); d.penphi = penphi.data(); d.xcure = xcure.data(); d.nbeta = nb;
        d.zlat = zlat.data(); d.ngamma = ng; d.sdprior = 2.5; d.nacure = kadd; d.nalat = kadd;
        d.kadd = kadd; d.jcure = 1; d.jlat = 1; d.bcure = bcure.data(); d.blat = blat.data();
        d.penadd = penadd.data();
    }
    qv::ModelParams params(const std::vector<double> &x) {
        flat = x;
        qv::ModelParams p;
        const double *c = flat.data();
        p.phi = c; c += d.nphi;
        p.beta = c; c += d.nbeta;
        p.gamma = c; c += d.ngamma;
        p.acure = c; c += d.nacure;
        p.alat = c;
        p.tauphi = 1.3;
        p.taucure = &tc;
        p.taulat = &tl;
        return p;
    }
    std::vector<double> coefs() const {
        std::vector<double> x(phi);
        x.insert(x.end(), beta.begin(), beta.end());
        x.insert(x.end(), gamma.begin(), gamma.end());
        x.insert(x.end(), acure.begin(), acure.end());
        x.insert(x.end(), alat.begin(), alat.end());
        return x;
    }
    qv::ModelData d;
    std::vector<int> event, binidx;
    std::vector<double> bobs, bbin, blat, bcure, penphi, penadd, xcure, zlat, phi, beta, gamma,
        acure, alat, flat;
    double tc = 2.0, tl = 0.6;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LogpostGradient, ValueIsThePlainLogPosteriorBitForBit) {
    for (int hot : {0, 5})
        for (double floor : {qv::kDensityFloor, qv::kDensityFloorNormal})
            for (int n : {1, 37, 300, 1025})
                for (int ncov : {0, 1, 2}) {
                    // cure and latency covariates: 2 and 1, 6 and 5, 1 and none
                    const int nb[] = {2, 6, 1}, ng[] = {1, 5, 0};
                    Fixture f(n, 17 + n + hot, std::min(hot, n), nb[ncov], ng[ncov]);
                    f.d.densfloor = floor;
                    qv::LogpostGradient grad(f.d);
                    qv::LogpostWork work(f.d);
                    std::vector<double> g(grad.size()), h(grad.size() * grad.size());
                    Stream s(3);
                    std::vector<double> x = f.coefs();
                    for (int rep = 0; rep < 4; ++rep) {
                        const qv::ModelParams p = f.params(x);
                        const double want = qv::logpost_dense(f.d, p, work);
                        EXPECT_TRUE(same_bits(grad(p, g.data()), want))
                            << "n " << n << " hot " << hot << " covariates " << ncov;
                        EXPECT_TRUE(same_bits(grad.hessian(p, g.data(), h.data()), want));
                        for (double &v : x) v += 0.05 * s.norm();
                    }
                }
}

TEST(LogpostGradient, NonFiniteCoefficientsGiveThePlainValue) {
    Fixture f(50, 21);
    qv::LogpostGradient grad(f.d);
    qv::LogpostWork work(f.d);
    std::vector<double> g(grad.size());
    const std::vector<double> x0 = f.coefs();
    for (index_t j : {index_t(0), f.d.nphi, f.d.nphi + 2, grad.size() - 1})
        for (double bad : {double(INFINITY), -double(INFINITY), double(NAN), 1e308}) {
            std::vector<double> x(x0);
            x[j] = bad;
            const qv::ModelParams p = f.params(x);
            const double want = qv::logpost_dense(f.d, p, work), got = grad(p, g.data());
            EXPECT_TRUE(same_bits(got, want) || (std::isnan(got) && std::isnan(want)))
                << "coefficient " << j << " = " << bad << ": " << got << " instead of " << want;
        }
}

// grad's gradient and Hessian at the fixture's coefficients against central
// differences (step 1e-6) of value(p, g), which returns a log posterior and
// writes grad's gradient into g: the gradient against the values' (to 1e-5
// (1 + |d|)), the Hessian against the gradients' (to 1e-4 (1 + |d|)).
template <class Value>
void expect_derivatives_near_differences(Fixture &f, qv::LogpostGradient &grad, Value value) {
    const std::vector<double> x = f.coefs();
    const index_t np = grad.size();
    std::vector<double> g(np), h(np * np), gp(np), gm(np);
    grad.hessian(f.params(x), g.data(), h.data());
    for (index_t j = 0; j < np; ++j) {
        const double e = 1e-6;
        std::vector<double> xp(x), xm(x);
        xp[j] += e;
        xm[j] -= e;
        const double fp = value(f.params(xp), gp.data());
        const double fm = value(f.params(xm), gm.data());
        const double num = (fp - fm) / (2 * e);
        EXPECT_NEAR(g[j], num, 1e-5 * (1 + std::fabs(num))) << "coefficient " << j;
        for (index_t k = 0; k < np; ++k) {
            const double numh = (gp[k] - gm[k]) / (2 * e);
            EXPECT_NEAR(h[k + j * np], numh, 1e-4 * (1 + std::fabs(numh)))
                << "entry " << k << ", " << j;
        }
    }
}

TEST(LogpostGradient, GradientAndHessianAgreeWithFiniteDifferences) {
    // hot rows; numbers of cure and latency covariates (the covariate columns'
    // sums run four of each at a time: none, fewer and more than four)
    const int cases[][3] = {{0, 2, 1}, {4, 2, 1}, {0, 6, 5}, {4, 1, 0}};
    for (const auto &c : cases) {
        const int hot = c[0];
        Fixture f(80, 99 + hot, hot, c[1], c[2]);
        SCOPED_TRACE(testing::Message() << "hot " << hot << ", nbeta " << c[1] << ", ngamma " << c[2]);
        f.d.densfloor = qv::kDensityFloor;
        qv::LogpostGradient grad(f.d);
        expect_derivatives_near_differences(f, grad, [&](const qv::ModelParams &p, double *g) {
            return grad(p, g);
        });
    }
}

// The model's columns of late entry, a background hazard and weights on a
// fixture: about half the rows enter late (in any bin up to their exit bin,
// the exit bin itself included), the background hazard is 0 on some events
// and up to about the model's own hazard on the others, the weights are
// integers and fractions (some 1).
struct Rows {
    bool entry = false, bhaz = false, weight = false;
};
struct Extended {
    std::vector<int> entrybin;
    std::vector<double> bhaz, weight;
    void apply(Fixture &f, Rows r, std::uint64_t seed) {
        Stream g(seed);
        const index_t n = f.d.nobs;
        entrybin.assign(static_cast<std::size_t>(n), 0);
        bhaz.assign(static_cast<std::size_t>(n), 0.0);
        weight.assign(static_cast<std::size_t>(n), 1.0);
        for (index_t i = 0; i < n; ++i) {
            if (g.unif() < 0.5) entrybin[i] = 1 + static_cast<int>(g.unif() * f.binidx[i]);
            if (g.unif() < 0.8) bhaz[i] = 2.0 * g.unif() * g.unif();
            const double u = g.unif();
            const double k = static_cast<double>(1 + static_cast<int>(4 * g.unif()));
            weight[i] = u < 0.3 ? 1.0 : u < 0.6 ? k : 0.2 + 2.5 * g.unif();
        }
        f.d.entrybin = r.entry ? entrybin.data() : nullptr;
        f.d.bhaz = r.bhaz ? bhaz.data() : nullptr;
        f.d.weight = r.weight ? weight.data() : nullptr;
        f.d.hasentry = r.entry;
        f.d.hasbhaz = r.bhaz;
        f.d.hasweight = r.weight;
    }
};

const Rows kRowCases[] = {{true, false, false}, {false, true, false}, {false, false, true},
                          {true, true, true},   {true, true, false},  {false, false, false}};

std::string rows_name(Rows r) {
    std::string s = std::string(r.entry ? "entry " : "") + (r.bhaz ? "bhaz " : "") +
                    (r.weight ? "weight" : "");
    return s.empty() ? "none" : s;
}

// The extended model's value is logpost_dense()'s bit for bit (the same
// terms in the same order; a tolerance of 0), with the floor binding on some
// rows and not, blocks of rows full and partial.
TEST(LogpostGradientExtended, ValueIsThePlainLogPosteriorBitForBit) {
    for (const Rows &r : kRowCases)
        for (int hot : {0, 5})
            for (int n : {1, 37, 300})
                for (double floor : {qv::kDensityFloor, qv::kDensityFloorNormal}) {
                    Fixture f(n, 5 + n + hot, std::min(hot, n));
                    Extended x;
                    x.apply(f, r, 11 + n);
                    f.d.densfloor = floor;
                    qv::LogpostGradient grad(f.d);
                    qv::LogpostWork work(f.d);
                    std::vector<double> g(grad.size()), h(grad.size() * grad.size());
                    Stream s(4);
                    std::vector<double> c = f.coefs();
                    for (int rep = 0; rep < 3; ++rep) {
                        const qv::ModelParams p = f.params(c);
                        const double want = qv::logpost_dense(f.d, p, work);
                        ASSERT_TRUE(std::isfinite(want));
                        EXPECT_TRUE(same_bits(grad(p, g.data()), want))
                            << rows_name(r) << ", n " << n << " hot " << hot;
                        EXPECT_TRUE(same_bits(grad.hessian(p, g.data(), h.data()), want));
                        for (double &v : c) v += 0.05 * s.norm();
                    }
                }
}

// The gradient against central differences of logpost_dense() (step 1e-6,
// tolerance 1e-5 (1 + |d|)), the Hessian against central differences of the
// gradient (tolerance 1e-4 (1 + |d|)): every case of the columns, with the
// floor binding on some rows (hot) and not.
TEST(LogpostGradientExtended, GradientAndHessianAgreeWithFiniteDifferences) {
    for (const Rows &r : kRowCases)
        for (int hot : {0, 4}) {
            Fixture f(80, 41 + hot, hot);
            Extended ext;
            ext.apply(f, r, 7 + hot);
            f.d.densfloor = qv::kDensityFloor;
            SCOPED_TRACE(testing::Message() << rows_name(r) << ", hot " << hot);
            qv::LogpostGradient grad(f.d);
            qv::LogpostWork work(f.d);
            // the values the plain log posterior's
            expect_derivatives_near_differences(f, grad, [&](const qv::ModelParams &p, double *g) {
                grad(p, g);
                return qv::logpost_dense(f.d, p, work);
            });
        }
}

// The columns at their neutral values (every row from time 0, every weight
// 1) give the right-censored model's value, gradient and Hessian exactly.
TEST(LogpostGradientExtended, NeutralColumnsGiveTheRightCensoredModel) {
    Fixture f(300, 23, 4);
    f.d.densfloor = qv::kDensityFloor;
    qv::LogpostGradient plain(f.d);
    const std::vector<int> zero(f.d.nobs, 0);
    const std::vector<double> one(f.d.nobs, 1.0);
    f.d.entrybin = zero.data();
    f.d.weight = one.data();
    f.d.hasentry = f.d.hasweight = 1;
    qv::LogpostGradient ext(f.d);
    const index_t np = plain.size();
    std::vector<double> g0(np), g1(np), h0(np * np), h1(np * np);
    const qv::ModelParams p = f.params(f.coefs());
    const double v0 = plain.hessian(p, g0.data(), h0.data());
    EXPECT_TRUE(same_bits(v0, ext.hessian(p, g1.data(), h1.data())));
    for (index_t j = 0; j < np; ++j) EXPECT_EQ(g0[j], g1[j]) << j;
    for (index_t j = 0; j < np * np; ++j) EXPECT_EQ(h0[j], h1[j]) << j;
}

// A model whose rows are given as the rows of another, row by row: row i of
// `to` is row src[i] of `from` with its own event, exit and entry bins and
// weight (the covariates, designs and background hazard copied).
struct RowCopy {
    Fixture &from;
    qv::ModelData d;
    std::vector<int> event, binidx, entrybin;
    std::vector<double> bhaz, weight, bobs, xcure, zlat, bcure, blat;
    explicit RowCopy(Fixture &f) : from(f), d(f.d) {}
    void add(index_t src, int ev, int exit, int entry, double w, const double *bobsrow = nullptr) {
        event.push_back(ev);
        binidx.push_back(exit);
        entrybin.push_back(entry);
        weight.push_back(w);
        bhaz.push_back(from.d.bhaz != nullptr ? from.d.bhaz[src] : 0.0);
        rowids.push_back(src);
        bobsrows.push_back(bobsrow);
    }
    void finish() {
        const index_t n = static_cast<index_t>(event.size()), n0 = from.d.nobs;
        auto take = [&](const double *A, index_t cols, std::vector<double> &out,
                        const std::vector<const double *> *own) {
            out.assign(static_cast<std::size_t>(n * cols), 0.0);
            for (index_t j = 0; j < cols; ++j)
                for (index_t i = 0; i < n; ++i)
                    out[i + j * n] = own != nullptr && (*own)[i] != nullptr ? (*own)[i][j]
                                                                           : A[rowids[i] + j * n0];
        };
        take(from.d.bobs, d.nphi, bobs, &bobsrows);
        take(from.d.xcure, d.nbeta, xcure, nullptr);
        take(from.d.zlat, d.ngamma, zlat, nullptr);
        take(from.d.bcure, d.nacure, bcure, nullptr);
        take(from.d.blat, d.nalat, blat, nullptr);
        if (zlat.empty()) zlat.push_back(0.0);
        d.nobs = n;
        d.event = event.data(); d.binidx = binidx.data(); d.entrybin = entrybin.data();
        d.weight = weight.data(); d.bhaz = from.d.bhaz != nullptr ? bhaz.data() : nullptr;
        d.hasentry = d.hasweight = 1;
        d.hasbhaz = from.d.bhaz != nullptr;
        d.bobs = bobs.data(); d.xcure = xcure.data(); d.zlat = zlat.data();
        d.bcure = bcure.data(); d.blat = blat.data();
    }
    std::vector<index_t> rowids;
    std::vector<const double *> bobsrows;
};

// Value and gradient of two models whose log posteriors are the same
// function: the values to 1e-12, the gradients to 1e-10 (relative to 1 +
// the largest entry), also through logpost_dense().
void expect_same_posterior(Fixture &f, const qv::ModelData &a, const qv::ModelData &b,
                           const char *what) {
    qv::LogpostGradient ga(a), gb(b);
    qv::LogpostWork wa(a), wb(b);
    Stream s(12);
    std::vector<double> x = f.coefs();
    std::vector<double> da(ga.size()), db(gb.size()), ha(ga.size() * ga.size()), hb(ha.size());
    for (int rep = 0; rep < 3; ++rep) {
        const qv::ModelParams p = f.params(x);
        const double va = qv::logpost_dense(a, p, wa), vb = qv::logpost_dense(b, p, wb);
        EXPECT_NEAR(va, vb, 1e-12 * std::fabs(va)) << what;
        EXPECT_NEAR(ga.hessian(p, da.data(), ha.data()), gb.hessian(p, db.data(), hb.data()),
                    1e-12 * std::fabs(va)) << what;
        double scale = 1.0, hscale = 1.0;
        for (double v : da) scale = std::max(scale, std::fabs(v));
        for (double v : ha) hscale = std::max(hscale, std::fabs(v));
        for (std::size_t j = 0; j < da.size(); ++j)
            EXPECT_NEAR(da[j], db[j], 1e-10 * scale) << what << " " << j;
        for (std::size_t j = 0; j < ha.size(); ++j)
            EXPECT_NEAR(ha[j], hb[j], 1e-10 * hscale) << what << " " << j;
        for (double &v : x) v += 0.1 * s.norm();
    }
}

// Every row split in two at a bin boundary or inside a bin (the second
// piece entering in the bin where the first exits, the event on the second
// piece only, the covariates the same; the first piece's Bobs row that of
// its own exit, which a censored row does not read): the same log
// posterior, gradient and Hessian to rounding, for rows from time 0 and
// rows that enter late, with a background hazard and weights and without.
TEST(LogpostGradientExtended, SplittingRowsLeavesThePosterior) {
    for (const Rows &r :
         {Rows{true, false, false}, Rows{true, true, true}, Rows{false, true, true}}) {
        Fixture f(60, 31, 3);
        Extended ext;
        ext.apply(f, r, 19);
        f.d.densfloor = qv::kDensityFloor;
        RowCopy split(f);
        Stream g(6);
        const index_t n = f.d.nobs;
        std::vector<std::vector<double>> bobs1(static_cast<std::size_t>(n));
        for (index_t i = 0; i < n; ++i) {
            const int b = f.binidx[i];
            const int a = f.d.entrybin != nullptr ? f.d.entrybin[i] : 0;
            const double w = f.d.weight != nullptr ? f.d.weight[i] : 1.0;
            // the bin of the split, from the entry's bin (or bin 1) to the exit's
            const int lo = std::max(a, 1);
            const int c = lo + static_cast<int>(g.unif() * (b - lo + 1));
            // the split time: bin c's right end or a point inside it
            const double t =
                g.unif() < 0.5 ? c * f.d.width : (c - 1 + 0.1 + 0.8 * g.unif()) * f.d.width;
            bobs1[i] = bsplines({t}, static_cast<int>(f.d.nphi - 3));
            split.add(i, 0, c, a, w, bobs1[i].data());
            split.add(i, f.event[i], b, c, w);
        }
        split.finish();
        expect_same_posterior(f, f.d, split.d, rows_name(r).c_str());
    }
}

// A weight k (an integer) is k copies of the row with weight 1.
TEST(LogpostGradientExtended, AWeightIsThatManyCopies) {
    for (const Rows &r : {Rows{false, false, true}, Rows{true, true, true}}) {
        Fixture f(50, 37, 3);
        Extended ext;
        ext.apply(f, r, 29);
        Stream g(2);
        for (double &w : ext.weight) w = static_cast<double>(1 + static_cast<int>(4 * g.unif()));
        f.d.densfloor = qv::kDensityFloor;
        RowCopy copies(f);
        for (index_t i = 0; i < f.d.nobs; ++i)
            for (int k = 0; k < static_cast<int>(ext.weight[i]); ++k)
                copies.add(i, f.event[i], f.binidx[i],
                           f.d.entrybin != nullptr ? f.d.entrybin[i] : 0, 1.0);
        copies.finish();
        expect_same_posterior(f, f.d, copies.d, rows_name(r).c_str());
    }
}

// An orthonormal basis (k x (k - 1)) of the vectors that sum to zero: the
// Helmert contrasts, normalised.
std::vector<double> sum0_basis(int k) {
    std::vector<double> q(static_cast<std::size_t>(k * (k - 1)), 0.0);
    for (int j = 0; j < k - 1; ++j) {
        const double m = j + 1.0, nrm = std::sqrt(m * (m + 1.0));
        for (int i = 0; i <= j; ++i) q[i + j * k] = 1.0 / nrm;
        q[(j + 1) + j * k] = -m / nrm;
    }
    return q;
}

// The identity of order n with its axes i and i + 1 turned by the angle a.
std::vector<double> turned_identity(index_t n, index_t i, double a) {
    std::vector<double> U(static_cast<std::size_t>(n * n), 0.0);
    for (index_t k = 0; k < n; ++k) U[k + k * n] = 1.0;
    const double c = std::cos(a), sn = std::sin(a);
    U[i + i * n] = c; U[(i + 1) + i * n] = sn; U[i + (i + 1) * n] = -sn; U[(i + 1) + (i + 1) * n] = c;
    return U;
}

// The curvatures of the fixture's free coordinates: baseline, then the rest.
const std::vector<double> kFreeCurv = {0.5, 0.0, 4.0, 1.0, 0.0,
                                       0.0, 3.0, 1.5, 0.2, 7.0, 0.0, 2.0, 0.5, 0.0, 1.0};

// The target's gradient g at x against central differences of its value,
// or of the value of fd (the same target with the plain gradient, its
// penalty parameters taken from t): FastGradient's value differs from the
// plain one by a few units in the last place, which differences over 2e-6
// magnify to the tolerance.
void expect_gradient_near_differences(qv::ModelTarget &t, const std::vector<double> &x,
                                      const std::vector<double> &g, int hot,
                                      qv::ModelTarget *fd = nullptr) {
    const index_t dim = t.dim();
    std::vector<double> gp(dim), gm(dim);
    qv::ModelTarget &v = fd != nullptr ? *fd : t;
    if (fd != nullptr) {
        fd->tauphi = t.tauphi;
        fd->taucure = t.taucure;
        fd->taulat = t.taulat;
        fd->set_scales();
    }
    for (index_t j = 0; j < dim; ++j) {
        const double e = 1e-6;
        std::vector<double> xp(x), xm(x);
        xp[j] += e;
        xm[j] -= e;
        const double num = (v.logdens_grad(xp.data(), gp.data()) -
                            v.logdens_grad(xm.data(), gm.data())) / (2 * e);
        EXPECT_NEAR(g[j], num, 1e-5 * (1 + std::fabs(num))) << "hot " << hot << " coordinate " << j;
    }
}

// The model target in the free coordinates (free phi, beta, gamma, each
// term in a sum-to-zero basis, scaled by its penalty): its value is the log
// posterior of the coefficients it maps to, its gradient the finite
// differences of that value, at random points, with the density floor
// binding (hot rows) and not; a Gibbs step moves the free vector so that the
// coefficients stay.  With the plain gradient (QV_NUTS_GRADIENT=plain) the
// value is LogpostGradient's bit for bit, with FastGradient (the default)
// within 1e-12 and its gradient near the plain value's differences.
TEST(ModelTarget, FreeCoordinatesGradientAgreesWithFiniteDifferences) {
    for (bool plain : {true, false})
    for (int hot : {0, 4}) {
        Fixture f(80, 51 + hot, hot);
        f.d.densfloor = hot ? qv::kDensityFloor : qv::kDensityFloorNormal;
        const int kadd = static_cast<int>(f.d.kadd);
        const std::vector<double> Q = sum0_basis(kadd);
        const index_t nfree = f.d.nphi - 2;
        // the baseline's basis: the identity with its first two axes turned
        const std::vector<double> U = turned_identity(nfree, 0, 0.7);
        ASSERT_EQ(setenv("QV_NUTS_GRADIENT", "plain", 1), 0);
        qv::ModelTarget tp(f.d, nfree, Q.data(), U.data(), kFreeCurv.data());
        if (!plain) {
            ASSERT_EQ(unsetenv("QV_NUTS_GRADIENT"), 0);
        }
        qv::ModelTarget t(f.d, nfree, Q.data(), U.data(), kFreeCurv.data());
        ASSERT_EQ(unsetenv("QV_NUTS_GRADIENT"), 0);
        ASSERT_EQ(t.plain_gradient(), plain);
        const index_t dim = t.dim();
        ASSERT_EQ(dim, nfree + 2 + 1 + 2 * (kadd - 1));
        qv::LogpostGradient lg(f.d);
        std::vector<double> coef(t.size()), gfull(t.size()), g(dim);
        Stream s(8 + hot);
        for (int rep = 0; rep < 3; ++rep) {
            // the penalty parameters of the fixture (a Gibbs step below changes them)
            t.tauphi = 1.3;
            t.taucure[0] = 2.0;
            t.taulat[0] = 0.6;
            t.set_scales();
            std::vector<double> x(dim);
            for (index_t i = 0; i < dim; ++i) x[i] = 0.3 * s.norm();
            const double v = t.logdens_grad(x.data(), g.data());
            // the value: the log posterior of the coefficients, held-fixed tail at 10
            t.coefficients(x.data(), coef.data());
            for (index_t i = nfree; i < f.d.nphi; ++i) EXPECT_EQ(coef[i], qv::kFixedPhi);
            double sum = 0.0;
            for (int k = 0; k < kadd; ++k) sum += coef[f.d.nphi + 3 + k];
            EXPECT_NEAR(sum, 0.0, 1e-12);
            const double want = lg(f.params(coef), gfull.data());
            if (plain)
                EXPECT_TRUE(same_bits(v, want));
            else
                EXPECT_NEAR(v, want, 1e-12 * std::fabs(want));
            expect_gradient_near_differences(t, x, g, hot, plain ? nullptr : &tp);
            // a Gibbs step changes the scales, not the coefficients
            qv::ModelTarget::Prior pr;
            pr.shapephi = f.d.nphi - 3;
            pr.shapeadd = kadd - 2;
            std::vector<double> before(coef), after(t.size());
            qv::host::load_state();
            t.gibbs(pr, x.data());
            qv::host::save_state();
            t.coefficients(x.data(), after.data());
            for (index_t i = 0; i < t.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-12 * (1 + std::fabs(before[i])));
            EXPECT_TRUE(t.taucure[0] > 0.0 && t.taulat[0] > 0.0 && t.tauphi > 0.0);
        }
    }
}

// log |det J| of an m x k matrix J (m >= k, column-major) of full column
// rank: half the log determinant of J'J, by Cholesky.
double log_volume(index_t m, index_t k, const std::vector<double> &J) {
    std::vector<double> a(static_cast<std::size_t>(k * k));
    for (index_t c = 0; c < k; ++c)
        for (index_t r = 0; r < k; ++r) {
            double s = 0.0;
            for (index_t i = 0; i < m; ++i) s += J[i + r * m] * J[i + c * m];
            a[r + c * k] = s;
        }
    double ld = 0.0;
    for (index_t j = 0; j < k; ++j) {
        double v = a[j + j * k];
        for (index_t l = 0; l < j; ++l) v -= a[j + l * k] * a[j + l * k];
        const double ljj = std::sqrt(v);
        ld += std::log(ljj);
        for (index_t i = j + 1; i < k; ++i) {
            double w = a[i + j * k];
            for (index_t l = 0; l < j; ++l) w -= a[i + l * k] * a[j + l * k];
            a[i + j * k] = w / ljj;
        }
    }
    return ld;
}

// With log tau in the trajectory: the value is the log posterior of the
// coefficients the free vector maps to at tau = e^u, plus each tau's
// compound-gamma prior (delta integrated out), tau^(r/2) of its penalty and
// the Jacobian of u, plus the log volume of the map from the free
// coefficients to the library's (taken by finite differences of
// coefficients()); the gradient, log tau entries included, agrees with
// finite differences of the value.
TEST(ModelTarget, LogTauInTheTrajectoryMatchesThePlainPosteriorAndItsGradient) {
    for (bool plain : {true, false})
    for (int hot : {0, 4}) {
        Fixture f(80, 61 + hot, hot);
        f.d.densfloor = hot ? qv::kDensityFloor : qv::kDensityFloorNormal;
        const int kadd = static_cast<int>(f.d.kadd);
        const std::vector<double> Q = sum0_basis(kadd);
        const index_t nfree = f.d.nphi - 2;
        const std::vector<double> U = turned_identity(nfree, 1, 0.4);
        ASSERT_EQ(setenv("QV_NUTS_GRADIENT", "plain", 1), 0);
        qv::ModelTarget tp(f.d, nfree, Q.data(), U.data(), kFreeCurv.data());
        if (!plain) {
            ASSERT_EQ(unsetenv("QV_NUTS_GRADIENT"), 0);
        }
        qv::ModelTarget t(f.d, nfree, Q.data(), U.data(), kFreeCurv.data());
        ASSERT_EQ(unsetenv("QV_NUTS_GRADIENT"), 0);
        const index_t ncoef = t.dim();
        qv::ModelTarget::Prior pr;
        pr.nu = 3.0;
        pr.adelta = 1.5;
        pr.bdelta = 0.7;
        pr.shapephi = f.d.nphi - 3;
        pr.shapeadd = kadd - 2;
        pr.logtau = true;
        t.join_tau(pr);
        tp.join_tau(pr);
        const index_t dim = t.dim();
        ASSERT_EQ(t.ntau(), 3);
        ASSERT_EQ(dim, ncoef + 3);
        qv::LogpostGradient lg(f.d);
        const index_t np = t.size();
        std::vector<double> coef(np), cp(np), cm(np), gfull(np), g(dim);
        Stream s(30 + hot);
        for (int rep = 0; rep < 3; ++rep) {
            std::vector<double> x(dim);
            for (index_t i = 0; i < ncoef; ++i) x[i] = 0.3 * s.norm();
            const double u[3] = {std::log(1.3) + 0.5 * s.norm(), std::log(2.0) + 0.5 * s.norm(),
                                 std::log(0.6) + 0.5 * s.norm()};
            for (int b = 0; b < 3; ++b) x[ncoef + b] = u[b];
            const double v = t.logdens_grad(x.data(), g.data());
            // the penalty parameters are the entries' exponentials
            EXPECT_DOUBLE_EQ(t.tauphi, std::exp(u[0]));
            EXPECT_DOUBLE_EQ(t.taucure[0], std::exp(u[1]));
            EXPECT_DOUBLE_EQ(t.taulat[0], std::exp(u[2]));
            t.coefficients(x.data(), coef.data());
            qv::ModelParams p = f.params(coef);
            const double tphi = std::exp(u[0]), tc = std::exp(u[1]), tl = std::exp(u[2]);
            p.tauphi = tphi;
            p.taucure = &tc;
            p.taulat = &tl;
            double want = lg(p, gfull.data());
            // each tau: compound-gamma prior, tau^(r/2), and dtau/du = tau
            auto logprior = [&](double tau, double r) {
                return (pr.nu / 2 - 1) * std::log(tau) - (pr.nu / 2 + pr.adelta) * std::log(pr.nu * tau / 2 + pr.bdelta) +
                       r / 2 * std::log(tau) + std::log(tau);
            };
            want += logprior(tphi, pr.shapephi) + logprior(tc, pr.shapeadd) + logprior(tl, pr.shapeadd);
            // the map's volume: columns d coef / d x_j over the free coefficients
            // (the held-fixed phi entries are constant and left out)
            std::vector<index_t> rows;
            for (index_t i = 0; i < np; ++i)
                if (i < nfree || i >= f.d.nphi) rows.push_back(i);
            const index_t m = static_cast<index_t>(rows.size());
            std::vector<double> J(static_cast<std::size_t>(m * ncoef));
            for (index_t j = 0; j < ncoef; ++j) {
                const double e = 1e-6;
                std::vector<double> xp(x), xm(x);
                xp[j] += e;
                xm[j] -= e;
                t.take_tau(xp.data());
                t.coefficients(xp.data(), cp.data());
                t.coefficients(xm.data(), cm.data());
                for (index_t r = 0; r < m; ++r) J[r + j * m] = (cp[rows[r]] - cm[rows[r]]) / (2 * e);
            }
            want += log_volume(m, ncoef, J);
            EXPECT_NEAR(v, want, 1e-7 * (1 + std::fabs(want))) << "hot " << hot << " rep " << rep;
            expect_gradient_near_differences(t, x, g, hot, plain ? nullptr : &tp);
        }
        // outside the support: tau overflows or underflows
        std::vector<double> x(dim, 0.0);
        x[ncoef] = 800.0;
        EXPECT_EQ(t.logdens_grad(x.data(), g.data()), -INFINITY);
        x[ncoef] = -800.0;
        EXPECT_EQ(t.logdens_grad(x.data(), g.data()), -INFINITY);
    }
}

// The penalty parameters' Gibbs step of both samplers, against one call of
// penalty_gibbs() from the same generator state, bit for bit: the Metropolis
// chain's (one iteration of fptrcseg_ whose proposals, of scale 0, leave the
// coefficients as they are; its proposals' normals drawn first) and the NUTS
// target's (at its coefficients of a point x), under both rules and with
// the shapes' counts the orders or the ranks.
TEST(PenaltyGibbs, MetropolisAndNutsStepsAreTheOneStep) {
    Fixture f(40, 77);
    const index_t nfree = f.d.nphi - 2;
    // terms whose mean is exactly 0, so that centring leaves them unchanged
    f.acure = {0.5, -0.5, 0.25, -0.25, 0.0, 0.0};
    f.alat = {-0.3, 0.3, 0.1, 0.0, -0.1, 0.0};
    for (int i = static_cast<int>(nfree); i < f.d.nphi; ++i) f.phi[i] = qv::kFixedPhi;
    struct Case {
        qv::PenaltyRule rule;
        index_t shapephi, shapeadd;
    };
    const Case cases[] = {{qv::PenaltyRule::kDefined, f.d.nphipen, f.d.kadd},
                          {qv::PenaltyRule::kStandard, f.d.nphipen - 2, f.d.kadd - 2},
                          {qv::PenaltyRule::kStandard, f.d.nphipen, f.d.kadd}};
    for (const Case &c : cases) {
        qv::PenaltyPrior pr;
        pr.nu = 3.0; pr.adelta = 0.4; pr.bdelta = 0.9; pr.rule = c.rule;
        pr.shapephi = c.shapephi; pr.shapeadd = c.shapeadd;
        // the step itself, from given delta
        auto reference = [&](const double *coef, int nskip, double *tau) {
            set_seed(4242u, 17u);
            for (int i = 0; i < nskip; ++i) qv::host::norm_draw();
            double dv[3] = {0.8, 1.7, 0.6};
            const double *acure = coef + f.d.nphi + f.d.nbeta + f.d.ngamma;
            std::vector<double> quad(qv::quadwork_size(f.d));
            qv::penalty_gibbs(f.d, pr, coef, acure, acure + f.d.nacure,
                              qv::PenaltyValues{&tau[0], &dv[0], &tau[1], &dv[1], &tau[2], &dv[2]},
                              quad.data());
            tau[3] = dv[0]; tau[4] = dv[1]; tau[5] = dv[2];
        };

        // the Metropolis chain: one iteration of a segment
        qv::store::Fptrcseg<> s;
        s.msizes.assign(qv::sizepos::count, 0);
        s.msizes[qv::sizepos::nobs] = static_cast<int>(f.d.nobs);
        s.msizes[qv::sizepos::nphi] = static_cast<int>(f.d.nphi);
        s.msizes[qv::sizepos::nphifree] = static_cast<int>(nfree);
        s.msizes[qv::sizepos::nphipen] = static_cast<int>(f.d.nphipen);
        s.msizes[qv::sizepos::nbins] = static_cast<int>(f.d.nbins);
        s.msizes[qv::sizepos::nbeta] = static_cast<int>(f.d.nbeta);
        s.msizes[qv::sizepos::ngamma] = static_cast<int>(f.d.ngamma);
        s.msizes[qv::sizepos::nacure] = s.msizes[qv::sizepos::nalat] = s.msizes[qv::sizepos::kadd] =
            static_cast<int>(f.d.kadd);
        s.msizes[qv::sizepos::jcure] = s.msizes[qv::sizepos::jlat] = 1;
        s.mreals.assign(qv::realpos::count, 0.0);
        s.mreals[qv::realpos::width] = f.d.width;
        s.mreals[qv::realpos::sdprior] = f.d.sdprior;
        s.mreals[qv::realpos::nu] = pr.nu;
        s.mreals[qv::realpos::adelta] = pr.adelta;
        s.mreals[qv::realpos::bdelta] = pr.bdelta;
        s.mreals[qv::realpos::densfloor] = qv::kDensityFloor;
        s.obsint = f.event;
        s.obsint.insert(s.obsint.end(), f.binidx.begin(), f.binidx.end());
        s.bobs = f.bobs; s.bbin = f.bbin; s.xcure = f.xcure; s.zlat = f.zlat; s.bcure = f.bcure;
        s.blat = f.blat; s.penphi = f.penphi; s.penadd = f.penadd;
        const index_t nl = nfree + f.d.nalat, nc = f.d.nacure + 1;
        s.covcure.assign(static_cast<std::size_t>(nc * nc), 0.0);
        for (index_t i = 0; i < nc; ++i) s.covcure[i * nc + i] = 1.0;
        s.covlat.assign(static_cast<std::size_t>(nl * nl), 0.0);
        for (index_t i = 0; i < nl; ++i) s.covlat[i * nl + i] = 1.0;
        s.statein = f.phi;
        for (const auto *v : {&f.beta, &f.acure, &f.gamma, &f.alat}) s.statein.insert(s.statein.end(), v->begin(), v->end());
        for (double v : {1.3, 0.8, 2.0, 1.7, 0.6, 0.6, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) s.statein.push_back(v);
        s.niter = 1;
        s.nadapt = 0;
        s.opts.assign(qv::segopt::count, 0);
        s.opts[qv::segopt::thin] = 1;
        s.opts[qv::segopt::penrule] = static_cast<int>(c.rule);
        s.opts[qv::segopt::shapephi] = static_cast<int>(c.shapephi);
        s.opts[qv::segopt::shapeadd] = static_cast<int>(c.shapeadd);
        s.phichain.assign(f.d.nphi, NAN); s.betachain.assign(f.d.nbeta, NAN);
        s.gammachain.assign(f.d.ngamma, NAN); s.acurechain.assign(f.d.nacure, NAN);
        s.alatchain.assign(f.d.nalat, NAN);
        for (auto *v : {&s.tauphichain, &s.deltaphichain, &s.taucurechain, &s.deltacurechain,
                        &s.taulatchain, &s.deltalatchain})
            v->assign(1, NAN);
        s.acceptcount.assign(3, -1);
        s.stateout.assign(s.statein.size(), NAN);
        set_seed(4242u, 17u);
        qv::store::call_fptrcseg(s);
        ASSERT_GE(s.acceptcount[0], 0);
        const std::vector<double> start = f.coefs();
        std::vector<double> kept(s.phichain);
        for (const auto *v : {&s.betachain, &s.gammachain, &s.acurechain, &s.alatchain}) kept.insert(kept.end(), v->begin(), v->end());
        for (std::size_t i = 0; i < start.size(); ++i) ASSERT_TRUE(same_bits(kept[i], start[i])) << i;
        double want[6];
        reference(start.data(), static_cast<int>(nl + nc + f.d.nbeta - 1 + f.d.ngamma), want);
        const double got[6] = {s.tauphichain[0], s.taucurechain[0], s.taulatchain[0],
                               s.deltaphichain[0], s.deltacurechain[0], s.deltalatchain[0]};
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(got[k], want[k])) << "Metropolis " << k;

        // the NUTS target at a point x
        const std::vector<double> Q = sum0_basis(static_cast<int>(f.d.kadd));
        const std::vector<double> U = turned_identity(nfree, 0, 0.7);
        qv::ModelTarget t(f.d, nfree, Q.data(), U.data(), kFreeCurv.data());
        qv::ModelTarget::Prior tp;
        static_cast<qv::PenaltyPrior &>(tp) = pr;
        t.tauphi = 1.3; t.deltaphi = 0.8; t.taucure[0] = 2.0; t.deltacure[0] = 1.7;
        t.taulat[0] = 0.6; t.deltalat[0] = 0.6;
        t.set_scales();
        std::vector<double> x(t.dim()), coef(t.size());
        Stream g(5);
        for (double &v : x) v = 0.4 * g.norm();
        t.coefficients(x.data(), coef.data());
        reference(coef.data(), 0, want);
        set_seed(4242u, 17u);
        t.gibbs(tp, x.data());
        const double gotn[6] = {t.tauphi, t.taucure[0], t.taulat[0], t.deltaphi, t.deltacure[0], t.deltalat[0]};
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(gotn[k], want[k])) << "NUTS " << k;
    }
}

TEST(Pointwise, EveryEntryIsTheOneObservationLogPosterior) {
    Fixture f(40, 7, 3);
    const int nd = 5;
    Stream s(5);
    const std::vector<double> x0 = f.coefs();
    const index_t np = static_cast<index_t>(x0.size());
    std::vector<double> draws(nd * np);  // draws x coefficients, column-major
    for (int k = 0; k < nd; ++k)
        for (index_t j = 0; j < np; ++j) draws[k + j * nd] = x0[j] + 0.1 * s.norm();
    qv::CoefDraws dr;
    dr.ndraws = nd;
    dr.phi = draws.data();
    dr.beta = dr.phi + nd * f.d.nphi;
    dr.gamma = dr.beta + nd * f.d.nbeta;
    dr.acure = dr.gamma + nd * f.d.ngamma;
    dr.alat = dr.acure + nd * f.d.nacure;
    std::vector<double> out(nd * f.d.nobs);
    qv::pointwise_loglik(f.d, dr, out.data());
    for (int k = 0; k < nd; ++k) {
        std::vector<double> x(np);
        for (index_t j = 0; j < np; ++j) x[j] = draws[k + j * nd];
        for (index_t i = 0; i < f.d.nobs; ++i) {
            // observation i alone, every prior switched off
            qv::ModelData one = f.d;
            one.nobs = 1;
            one.event = f.d.event + i;
            one.binidx = f.d.binidx + i;
            std::vector<std::vector<double>> rows;
            auto row = [&](const double *A, index_t cols) {
                rows.emplace_back();
                for (index_t j = 0; j < cols; ++j) rows.back().push_back(A[i + j * f.d.nobs]);
                return rows.back().data();
            };
            rows.reserve(5);
            one.bobs = row(f.d.bobs, f.d.nphi);
            one.xcure = row(f.d.xcure, f.d.nbeta);
            one.zlat = row(f.d.zlat, f.d.ngamma);
            one.bcure = row(f.d.bcure, f.d.nacure);
            one.blat = row(f.d.blat, f.d.nalat);
            one.sdprior = INFINITY;
            qv::ModelParams p = f.params(x);
            p.tauphi = 0.0;
            const double zero = 0.0;
            p.taucure = &zero;
            p.taulat = &zero;
            qv::LogpostWork w(one);
            EXPECT_TRUE(same_bits(out[k + i * nd], qv::logpost_dense(one, p, w)))
                << "draw " << k << " observation " << i;
        }
    }
}

// PointwiseBlocks against pointwise_loglik() plus the shift, bit for bit: two
// chunks of draws (the second partial), blocks in the order of the bins of
// several sizes and blocks in no order (the accumulation restarted), with a
// draw that sends etalat past the bound of the censored observations' short
// cut and one whose alat is not finite (every design entry a term).
TEST(Pointwise, BlocksGiveTheSameValuesPlusTheShift) {
    Fixture f(60, 9, 4);
    const index_t nd = qv::PointwiseBlocks::kChunk + 44;
    Stream s(8);
    const std::vector<double> x0 = f.coefs();
    const index_t np = static_cast<index_t>(x0.size());
    std::vector<double> draws(nd * np);
    for (index_t k = 0; k < nd; ++k)
        for (index_t j = 0; j < np; ++j) draws[k + j * nd] = x0[j] + 0.1 * s.norm();
    qv::CoefDraws dr;
    dr.ndraws = nd;
    dr.phi = draws.data();
    dr.beta = dr.phi + nd * f.d.nphi;
    dr.gamma = dr.beta + nd * f.d.nbeta;
    dr.acure = dr.gamma + nd * f.d.ngamma;
    dr.alat = dr.acure + nd * f.d.nacure;
    for (index_t j = 0; j < f.d.nalat; ++j)  // draw 3: etalat about 400 everywhere
        draws[(dr.alat - dr.phi) + 3 + j * nd] = 400.0;
    draws[(dr.alat - dr.phi) + 5] = INFINITY;         // draw 5: alat[0] infinite
    const index_t n = f.d.nobs;
    std::vector<double> ref(nd * n);
    qv::pointwise_loglik(f.d, dr, ref.data());
    const double shift = 0.37;
    std::vector<index_t> sorted(n), shuffled(n);
    for (index_t i = 0; i < n; ++i) sorted[i] = shuffled[i] = i;
    std::sort(sorted.begin(), sorted.end(), [&f](index_t a, index_t b) {
        return f.binidx[a] < f.binidx[b] || (f.binidx[a] == f.binidx[b] && a < b);
    });
    for (index_t i = n - 1; i > 0; --i)
        std::swap(shuffled[i], shuffled[static_cast<index_t>(s.unif() * (i + 1)) % (i + 1)]);
    struct Case { const std::vector<index_t> *order; index_t block; };
    for (const Case c : {Case{&sorted, 1}, Case{&sorted, 7}, Case{&sorted, n}, Case{&shuffled, 13}}) {
        qv::PointwiseBlocks pw(f.d, dr, shift);
        std::vector<double> ll(nd * c.block);
        for (index_t b0 = 0; b0 < n; b0 += c.block) {
            const index_t cnt = std::min(c.block, n - b0);
            pw.compute(c.order->data() + b0, cnt, ll.data());
            for (index_t q = 0; q < cnt; ++q) {
                const index_t i = (*c.order)[b0 + q];
                for (index_t k = 0; k < nd; ++k) {
                    const double want = ref[k + i * nd] + static_cast<double>(f.event[i]) * shift;
                    const double got = ll[k + q * nd];
                    ASSERT_TRUE(same_bits(got, want) || (std::isnan(got) && std::isnan(want)))
                        << "block " << c.block << ", observation " << i << ", draw " << k << ": "
                        << got << " against " << want;
                }
            }
        }
    }
}

TEST(Predict, SusceptiblesSurvivalStaysAfterTheGridEnd) {
    Fixture f(10, 3);
    const int nd = 3;
    std::vector<double> phi(nd * f.d.nphi, 0.4), beta(nd * 2, 0.1), gamma(nd, 0.3),
        acure(nd * f.d.nacure, 0.0), alat(nd * f.d.nalat, 0.0);
    qv::CoefDraws dr;
    dr.ndraws = nd; dr.phi = phi.data(); dr.beta = beta.data(); dr.gamma = gamma.data();
    dr.acure = acure.data(); dr.alat = alat.data();
    const std::vector<int> timebin{0, 3, 15, 16}, unit{1, 2, 1, 2, 1, 2, 1, 2, 1, 2};
    const std::vector<double> btime = bsplines({0.0, 0.2, 1.0, 1.0}, static_cast<int>(f.d.nphi - 3));
    qv::PredictData pd;
    pd.nrows = 10; pd.nphi = f.d.nphi; pd.nbeta = 2; pd.ngamma = 1; pd.nacure = f.d.nacure;
    pd.nalat = f.d.nalat; pd.xcure = f.d.xcure; pd.zlat = f.d.zlat; pd.bcure = f.d.bcure;
    pd.blat = f.d.blat; pd.nbins = f.d.nbins; pd.width = f.d.width; pd.bbin = f.d.bbin;
    pd.ntimes = 4; pd.timebin = timebin.data(); pd.btime = btime.data(); pd.nunits = 2;
    pd.unit = unit.data();
    ASSERT_TRUE(qv::predict_valid(pd, nd));
    for (auto what : {qv::PredictWhat::survival, qv::PredictWhat::susceptible,
                      qv::PredictWhat::cumhaz, qv::PredictWhat::hazard}) {
        pd.what = what;
        std::vector<double> out(nd * 2 * 4);
        qv::predict_draws(pd, dr, false, 0.9, out.data());
        for (int u = 0; u < 2; ++u)
            for (int k = 0; k < nd; ++k) {
                const double end = out[k + (u * 4 + 2) * nd], after = out[k + (u * 4 + 3) * nd];
                if (what == qv::PredictWhat::hazard) {
                    EXPECT_GT(end, 0.0);
                    EXPECT_EQ(after, 0.0);
                } else {
                    EXPECT_TRUE(same_bits(after, end));
                }
            }
    }
}

}  // namespace

namespace {

// Importance sampling on draws whose log likelihood is known in closed form:
// constant draws give elpd_loo = ll and p_loo = 0; short and long samples,
// one and several chains, run under the sanitizers.
TEST(Psis, ConstantAndRandomDrawsOfEverySize) {
    for (int S : {8, 40, 400, 4000})
        for (int chains : {1, 2, 4}) {
            if (S % chains != 0) continue;
            const int n = 3;
            std::vector<double> ll(static_cast<std::size_t>(S * n)), reff(n), out(6 * n);
            Stream g(static_cast<std::uint64_t>(S + chains));
            for (int k = 0; k < S; ++k) {
                ll[k] = -1.25;                            // constant
                ll[k + S] = -2.0 + 0.3 * g.norm();        // independent normal
                ll[k + 2 * S] = -1.0 - 2.0 * g.unif();    // uniform
            }
            std::vector<double> zn(1000);
            for (int j = 0; j < 1000; ++j) zn[j] = -3.0 + 6.0 * j / 999.0;
            const int wantreff = 1, nz = 1000;
            int info = -1;
            psisloo_(&S, &n, ll.data(), &chains, &wantreff, reff.data(), zn.data(), &nz,
                     out.data(), &info);
            ASSERT_EQ(info, 0);
            EXPECT_NEAR(out[0], -1.25, 1e-12) << "S " << S;  // elpd_loo
            EXPECT_NEAR(out[2 * n], 0.0, 1e-12);              // p_loo
            for (int i = 1; i < n; ++i) {
                EXPECT_TRUE(std::isfinite(out[i])) << "S " << S << " obs " << i;
                EXPECT_GT(reff[i], 0.0);
                EXPECT_GT(out[i + 2 * n], 0.0);               // p_loo > 0 for varying draws
            }
        }
    int S = 10, n = 1, chains = 3, one = 1, nz = 2, info = -1;
    std::vector<double> ll(10), reff(1), zn(2), out(6);
    psisloo_(&S, &n, ll.data(), &chains, &one, reff.data(), zn.data(), &nz, out.data(), &info);
    EXPECT_EQ(info, 1);  // 10 draws do not split into 3 chains
}

}  // namespace
