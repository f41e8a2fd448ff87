// The sampler's log-posterior evaluator against the plain dense definition,
// bit for bit (signed zeros included): the design products that skip zero
// entries, evaluations along sampler-like walks through the parameters, and
// whole runs of fptrc_ against fptrcplain_.
//
// A NaN result counts as equal to any other NaN.  Which of two NaN operands a
// sum hands on is left to the compiler (it may commute the operands), so the
// sign and payload of a NaN differ between builds; the sampler rejects every
// NaN log posterior alike, and the chains are compared bit for bit.
#ifndef MATHLIB_STANDALONE
#define MATHLIB_STANDALONE
#endif
#include <Rmath.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "matrix/products.h"
#include "sampler/fptrc_store.h"
#include "model/evaluator.h"
#include "model/logpost.h"
#include "quorvane.h"
#include "random/uniform.h"

namespace {

using qv::index_t;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// The same bits, or both NaN.
::testing::AssertionResult same_value(double got, double want) {
    if (bits(got) == bits(want) || (std::isnan(got) && std::isnan(want)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " (bits " << bits(got) << ") instead of "
                                         << want << " (bits " << bits(want) << ")";
}

// A small fixed generator, so that every platform sees the same cases.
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
    int below(int n) { return static_cast<int>(unif() * n); }

private:
    std::uint64_t s_;
};

// A column-major cubic B-spline design of points in [0, 1].
std::vector<double> bspline_design(const std::vector<double> &x, int nseg) {
    std::vector<double> b(x.size() * static_cast<std::size_t>(nseg + 3));
    const int n = static_cast<int>(x.size());
    const double lo = 0.0, hi = 1.0;
    cubicbsplines_(x.data(), &n, &lo, &hi, &nseg, b.data());
    return b;
}

// ---------------------------------------------------------------------------
// Products through the nonzero entries.

struct ProductCase {
    const char *name;
    int rows, cols;
    std::vector<double> A;
    bool compressed;  // whether the zero entries are expected to be skipped
};

void PrintTo(const ProductCase &c, std::ostream *os) { *os << c.name; }

std::vector<ProductCase> product_cases() {
    std::vector<ProductCase> cases;
    Stream g(3);
    std::vector<double> pts;
    for (int i = 0; i < 40; ++i) pts.push_back(g.unif());
    pts.push_back(0.0);   // at the boundary knots
    pts.push_back(1.0);
    pts.push_back(0.25);  // on an interior knot: three nonzero entries
    pts.push_back(-5.0);  // far outside: a row of zeros
    pts.push_back(0.5);   // 45 rows: the last one outside the groups of four
    const int np = static_cast<int>(pts.size());
    cases.push_back({"bspline_band", np, 11, bspline_design(pts, 8), true});
    {
        std::vector<double> A = bspline_design(pts, 8);
        A[3 + 4 * np] = kNaN;  // non-finite and negative-zero entries inside the band
        A[5 + 6 * np] = -kInf;
        for (int i = 0; i < np; ++i)
            if (A[i] == 0.0) A[i] = -0.0;
        cases.push_back({"band_nonfinite_and_negative_zeros", np, 11, A, true});
    }
    {
        // Nonzero entries far apart: no band, one list of columns per row.
        const int r = 30, c = 12;
        std::vector<double> A(r * c, 0.0);
        for (int i = 0; i < r; ++i) {
            A[i + (i % c) * r] = g.norm();
            A[i + ((i * 7 + 3) % c) * r] = g.norm();
            if (i % 5 == 0) A[i + ((i + 6) % c) * r] = -0.0;
            if (i % 9 == 0) A[i + ((i + 1) % c) * r] = 1e-300 * g.norm();
        }
        cases.push_back({"scattered", r, c, A, true});
    }
    {
        const int r = 25, c = 4;
        std::vector<double> A(r * c);
        for (double &a : A) a = g.norm();
        cases.push_back({"dense", r, c, A, false});
    }
    cases.push_back({"no_rows", 0, 5, {}, false});
    cases.push_back({"no_columns", 6, 0, {}, false});
    return cases;
}

class SparseProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(SparseProduct, EqualsTheDenseProductBitForBit) {
    const ProductCase &c = GetParam();
    const qv::SparseDesign design(c.rows, c.cols, c.A.empty() ? nullptr : c.A.data(), true);
    EXPECT_EQ(design.compressed(), c.compressed);
    Stream g(11);
    std::vector<std::vector<double>> coefs;
    for (int k = 0; k < 4; ++k) {
        std::vector<double> x(c.cols);
        for (double &v : x) v = g.norm() * std::pow(10.0, g.below(7) - 3);
        coefs.push_back(x);
    }
    if (c.cols > 0) {
        std::vector<double> x(c.cols, -0.0);  // every term a signed zero
        coefs.push_back(x);
        for (double special : {kNaN, kInf, -kInf, 1e308}) {
            x = coefs[0];
            x[c.cols / 2] = special;  // the dense product must carry it
            coefs.push_back(x);
        }
    }
    for (const auto &x : coefs) {
        std::vector<double> want(c.rows, 7.0), got(c.rows, 7.0), portable(c.rows, 7.0);
        qv::matvec(c.rows, c.cols, c.A.data(), c.rows, x.data(), want.data());
        design.product(x.empty() ? nullptr : x.data(), got.data());
        design.product_portable(x.empty() ? nullptr : x.data(), portable.data());
        for (int i = 0; i < c.rows; ++i) {
            ASSERT_TRUE(same_value(got[i], want[i])) << "row " << i;
            ASSERT_TRUE(same_value(portable[i], want[i])) << "row " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, SparseProduct, ::testing::ValuesIn(product_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SparseProduct, CovariateDesignsAreNeverCompressed) {
    const std::vector<double> A{1, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(qv::SparseDesign(4, 2, A.data(), false).compressed());
    EXPECT_TRUE(qv::SparseDesign(4, 2, A.data(), true).compressed());
}

// ---------------------------------------------------------------------------
// The model: sizes, data and one set of parameter values.

struct Shape {
    const char *name;
    int nobs = 60, nphi = 12, nphipen = 12, nbins = 9, nbeta = 2, ngamma = 2;
    int kadd = 8, jcure = 1, jlat = 1;
    bool bspline = true;    // B-spline designs (mostly zero) or dense random ones
    bool scatter = false;   // B-spline rows with a few far-off nonzero entries
    bool extreme = false;   // designs that push predictors beyond exp's range
    bool wild_events = false;  // event values other than 0 and 1
    bool offcure = false, offlat = false;  // offsets in the cure, the latency predictor
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

struct Model {
    explicit Model(const Shape &s, std::uint64_t seed = 5) : z(s) {
        Stream g(seed);
        const int n = s.nobs;
        nacure = s.jcure * s.kadd;
        nalat = s.jlat * s.kadd;
        std::vector<double> t(n), uc(n), ul(n);
        for (int i = 0; i < n; ++i) {
            t[i] = g.unif();
            uc[i] = g.unif();
            ul[i] = g.unif();
            event.push_back(g.unif() < 0.55 ? 1 : 0);
            if (s.wild_events && i % 7 == 3) event.back() = 2;
            binidx.push_back(1 + g.below(s.nbins));
        }
        auto random = [&](int r, int c) {
            std::vector<double> m(static_cast<std::size_t>(r) * c);
            for (double &v : m) v = 0.3 * g.unif();
            return m;
        };
        auto spline = [&](const std::vector<double> &x, int k) {
            return k >= 4 ? bspline_design(x, k - 3) : random(static_cast<int>(x.size()), k);
        };
        std::vector<double> mids(s.nbins);
        for (int k = 0; k < s.nbins; ++k) mids[k] = (k + 0.5) / s.nbins;
        bobs = s.bspline ? spline(t, s.nphi) : random(n, s.nphi);
        bbin = s.bspline ? spline(mids, s.nphi) : random(s.nbins, s.nphi);
        bcure = s.bspline ? spline(uc, nacure) : random(n, nacure);
        blat = s.bspline ? spline(ul, nalat) : random(n, nalat);
        if (s.scatter) {
            // the residues of far-off columns: rows that are no longer bands
            for (int i = 0; i < n; i += 3) {
                bobs[i + ((i / 3) % s.nphi) * n] += 1.5e-10;
                if (nalat > 0) blat[i + ((i / 3) % nalat) * n] -= 2.5e-10;
            }
        }
        if (s.extreme && n > 0) {
            // (phi is near -1) a log baseline hazard of about 2000, 500 and 400
            // in rows 0, 1 and 5, beyond the bound of the censored rows' shortcut
            // and beyond exp's range; etalat and etacure of +-1e4 elsewhere
            const double scale[] = {-2000.0, -500.0, 1.0, 1.0, 1.0, -400.0};
            for (int r = 0; r < 6 && r < n; ++r)
                for (int j = 0; j < s.nphi; ++j) bobs[r + j * n] *= scale[r];
            for (int j = 0; j < nalat; ++j) blat[2 % n + j * n] *= 1e4;
            for (int j = 0; j < nalat; ++j) blat[6 % n + j * n] *= -1e4;
            for (int j = 0; j < nacure; ++j) bcure[3 % n + j * n] *= 1e4;
            for (int j = 0; j < nacure; ++j) bcure[4 % n + j * n] *= -1e4;
            for (int r : {0, 2, 4, 5}) event[r % n] = 0;
            for (int r : {1, 3, 6}) event[r % n] = 1;
        }
        xcure.assign(static_cast<std::size_t>(n) * s.nbeta, 1.0);
        for (std::size_t e = n; e < xcure.size(); ++e) xcure[e] = g.norm();
        zlat.resize(static_cast<std::size_t>(n) * s.ngamma);
        for (double &v : zlat) v = g.norm();
        penphi = penalty(s.nphipen);
        penadd = penalty(s.kadd);
        phi.resize(s.nphi);
        for (double &v : phi) v = 0.3 * g.norm() - 1.0;
        beta.resize(s.nbeta);
        for (double &v : beta) v = 0.2 * g.norm();
        gamma.resize(s.ngamma);
        for (double &v : gamma) v = 0.2 * g.norm();
        acure.resize(nacure);
        for (double &v : acure) v = 0.5 * g.norm();
        alat.resize(nalat);
        for (double &v : alat) v = 0.5 * g.norm();
        taucure.assign(s.jcure, 2.0);
        taulat.assign(s.jlat, 0.5);
        if (s.offcure) for (int i = 0; i < n; ++i) offcure.push_back(0.8 * g.norm());
        if (s.offlat) for (int i = 0; i < n; ++i) offlat.push_back(0.8 * g.norm());
    }
    static std::vector<double> penalty(int k) {
        std::vector<double> p(static_cast<std::size_t>(k) * k);
        const int zero = 0, ord = k > 2 ? 2 : 0;
        if (k > 0) penmat_(&k, &zero, &ord, p.data());
        return p;
    }
    qv::ModelData data() const {
        qv::ModelData d;
        d.nobs = z.nobs; d.event = event.data(); d.nphi = z.nphi; d.nphipen = z.nphipen;
        d.bobs = bobs.data(); d.bbin = bbin.data(); d.nbins = z.nbins; d.width = 0.1;
        d.binidx = binidx.data(); d.penphi = penphi.data(); d.xcure = xcure.data();
        d.nbeta = z.nbeta; d.zlat = zlat.data(); d.ngamma = z.ngamma; d.sdprior = 3.0;
        d.nacure = nacure; d.nalat = nalat; d.kadd = z.kadd; d.jcure = z.jcure; d.jlat = z.jlat;
        d.bcure = bcure.data(); d.blat = blat.data(); d.penadd = penadd.data();
        if (z.offcure) d.offcure = offcure.data();
        if (z.offlat) d.offlat = offlat.data();
        return d;
    }
    qv::ModelParams params() const {
        qv::ModelParams p;
        p.phi = phi.data(); p.tauphi = tauphi; p.beta = beta.data(); p.gamma = gamma.data();
        p.acure = acure.data(); p.alat = alat.data(); p.taucure = taucure.data();
        p.taulat = taulat.data();
        return p;
    }
    Shape z;
    int nacure, nalat;
    std::vector<int> event, binidx;
    std::vector<double> bobs, bbin, bcure, blat, xcure, zlat, penphi, penadd;
    std::vector<double> phi, beta, gamma, acure, alat, taucure, taulat, offcure, offlat;
    double tauphi = 1.5;
};

std::vector<Shape> shapes() {
    std::vector<Shape> v;
    v.push_back(Shape{"default"});
    Shape s{"no_additive"};
    s.jcure = s.jlat = 0;
    v.push_back(s);
    s = Shape{"dense_designs"};
    s.bspline = false;
    v.push_back(s);
    s = Shape{"scattered_rows"};
    s.scatter = true;
    v.push_back(s);
    s = Shape{"small_bases"};  // too few columns for skipping to pay
    s.nphi = s.nphipen = 6;
    s.kadd = 4;
    v.push_back(s);
    s = Shape{"extreme_values"};
    s.extreme = true;
    v.push_back(s);
    s = Shape{"event_values_beyond_one"};
    s.wild_events = true;
    v.push_back(s);
    s = Shape{"two_terms_each"};
    s.jcure = s.jlat = 2;
    v.push_back(s);
    s = Shape{"no_regression_coefficients"};
    s.nbeta = 1;
    s.ngamma = 0;
    v.push_back(s);
    s = Shape{"no_baseline_coefficients"};
    s.nphi = s.nphipen = 0;
    v.push_back(s);
    s = Shape{"one_bin"};
    s.nbins = 1;
    v.push_back(s);
    s = Shape{"no_observations"};
    s.nobs = 0;
    v.push_back(s);
    s = Shape{"one_observation"};
    s.nobs = 1;
    v.push_back(s);
    s = Shape{"cure_offset"};
    s.offcure = true;
    v.push_back(s);
    s = Shape{"latency_offset"};
    s.offlat = true;
    v.push_back(s);
    s = Shape{"both_offsets_extreme_values"};
    s.offcure = s.offlat = s.extreme = true;
    v.push_back(s);
    return v;
}

// ---------------------------------------------------------------------------
// Evaluations along a walk of the kind the sampler takes.

void centre(std::vector<double> &a, int kadd) {
    for (std::size_t p = 0; p + kadd <= a.size(); p += kadd) {
        double m = 0.0;
        for (int j = 0; j < kadd; ++j) m = m + a[p + j] / kadd;
        for (int j = 0; j < kadd; ++j) a[p + j] = a[p + j] - m;
    }
}

class EvaluatorWalk : public ::testing::TestWithParam<Shape> {};

TEST_P(EvaluatorWalk, EveryEvaluationEqualsThePlainOne) {
    const Model base(GetParam());  // owns the data; m only moves the parameters
    const qv::ModelData d = base.data();
    Model m = base;
    ASSERT_TRUE(qv::model_valid(d));
    qv::LogpostWork work(d);
    qv::LogpostEvaluator eval(d);
    Stream g(17);
    std::vector<Model> history{base};
    const double specials[] = {kNaN, kInf, -kInf, -0.0, 800.0, -800.0, 1e-310};
    auto perturb = [&](std::vector<double> &v, std::size_t from, double sd) {
        for (std::size_t i = from; i < v.size(); ++i) v[i] += sd * g.norm();
    };
    for (int step = 0; step < 400; ++step) {
        switch (g.below(9)) {
        case 0:  // latency block: phi and alat
            perturb(m.phi, 0, 0.05);
            perturb(m.alat, 0, 0.1);
            centre(m.alat, m.z.kadd);
            break;
        case 1:  // cure block: beta(1) and acure
            if (!m.beta.empty()) m.beta[0] += 0.05 * g.norm();
            perturb(m.acure, 0, 0.1);
            centre(m.acure, m.z.kadd);
            break;
        case 2:  // regression block
            perturb(m.beta, 1, 0.05);
            perturb(m.gamma, 0, 0.05);
            break;
        case 3:  // the centring that a rejected step repeats: a few bits move
            centre(m.alat, m.z.kadd);
            centre(m.acure, m.z.kadd);
            break;
        case 4:  // back to an earlier state
            m = history[g.below(static_cast<int>(history.size()))];
            break;
        case 5:  // penalty parameters only
            m.tauphi = 0.1 + g.unif();
            for (double &t : m.taucure) t = 0.1 + g.unif();
            for (double &t : m.taulat) t = 0.1 + g.unif();
            break;
        case 6: {  // a special value in one coefficient
            std::vector<double> *vs[] = {&m.phi, &m.beta, &m.gamma, &m.acure, &m.alat};
            std::vector<double> &v = *vs[g.below(5)];
            if (!v.empty()) v[g.below(static_cast<int>(v.size()))] = specials[g.below(7)];
            break;
        }
        case 7: {  // a tiny move in one entry
            std::vector<double> *vs[] = {&m.phi, &m.beta, &m.gamma, &m.acure, &m.alat};
            std::vector<double> &v = *vs[g.below(5)];
            if (!v.empty()) {
                double &x = v[g.below(static_cast<int>(v.size()))];
                x = std::nextafter(x, kInf);
            }
            break;
        }
        default:  // the same state again
            break;
        }
        if (step % 13 == 0) history.push_back(m);
        if (step % 50 == 49) m = history[0];  // leave the special values behind now and then
        const qv::ModelParams p = m.params();
        const double want = qv::logpost_dense(d, p, work);
        const double got = eval(p);
        ASSERT_TRUE(same_value(got, want)) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EvaluatorWalk, ::testing::ValuesIn(shapes()),
                         [](const auto &info) { return std::string(info.param.name); });

// An offset is a covariate whose coefficient is 1 and has no prior: the log
// posterior with offsets equals that of the model with each offset as one
// more column of its design (coefficient 1), less that coefficient's normal
// prior, to rounding.
TEST(Offsets, EqualACovariateOfCoefficientOne) {
    Shape s{"both_offsets"};
    s.offcure = s.offlat = true;
    const Model m(s);
    const qv::ModelData d = m.data();
    qv::LogpostWork work(d);
    const double got = qv::logpost_dense(d, m.params(), work);
    Model a = m;
    a.z.offcure = a.z.offlat = false;
    a.z.nbeta += 1;
    a.z.ngamma += 1;
    a.xcure.insert(a.xcure.end(), m.offcure.begin(), m.offcure.end());
    a.zlat.insert(a.zlat.end(), m.offlat.begin(), m.offlat.end());
    a.beta.push_back(1.0);
    a.gamma.push_back(1.0);
    const qv::ModelData da = a.data();
    qv::LogpostWork worka(da);
    const double prior = 2.0 * (1.0 / (2.0 * da.sdprior * da.sdprior));
    const double want = qv::logpost_dense(da, a.params(), worka) + prior;
    EXPECT_NEAR(got, want, 1e-12 * std::fabs(want));
    // and the offsets move the value
    qv::ModelData none = d;
    none.offcure = none.offlat = nullptr;
    EXPECT_GT(std::fabs(qv::logpost_dense(none, m.params(), work) - got), 1.0);
}

// ---------------------------------------------------------------------------
// Whole runs: fptrc_ (the evaluator) against fptrcplain_ (the plain one).

// Every argument of the sampler; its chains are compared.
using Chains = qv::store::Fptrc<>;

struct SamplerCase {
    Shape shape;
    int nphifree;
    double tail = 10.0;           // initial value of the held-fixed phi entries
    bool nonfinite_init = false;  // a NaN and an infinity among the initial values
};

void PrintTo(const SamplerCase &c, std::ostream *os) { *os << c.shape.name; }

Chains run_sampler(decltype(&fptrc_) routine, const SamplerCase &c) {
    Model m(c.shape, 23);
    const Shape &s = c.shape;
    const int niter = 60, nadapt = 30;
    const int nl = c.nphifree + m.nalat, nc = m.nacure + 1;
    auto identity = [](int k, double v) {
        std::vector<double> a(static_cast<std::size_t>(k) * k, 0.0);
        for (int i = 0; i < k; ++i) a[static_cast<std::size_t>(i) * k + i] = v;
        return a;
    };
    const std::vector<double> covcure = identity(nc, 0.05), covlat = identity(nl, 0.01);
    std::vector<double> phiinit = m.phi;
    for (int i = c.nphifree; i < s.nphi; ++i) phiinit[i] = c.tail;
    std::vector<double> acureinit = m.acure, alatinit = m.alat;
    if (c.nonfinite_init) {
        if (!alatinit.empty()) alatinit[0] = kInf;
        if (!acureinit.empty()) acureinit.back() = kNaN;
    }
    Chains r;
    r.nphi = s.nphi; r.nphifree = c.nphifree; r.nphipen = s.nphipen; r.nacure = m.nacure;
    r.nalat = m.nalat; r.kadd = s.kadd; r.jcure = s.jcure; r.jlat = s.jlat;
    r.bobs = m.bobs; r.bbin = m.bbin; r.bcure = m.bcure; r.blat = m.blat;
    r.penphi = m.penphi; r.penadd = m.penadd; r.covcure = covcure; r.covlat = covlat;
    r.nobs = s.nobs; r.event = m.event; r.nbins = s.nbins; r.width = 0.1; r.binidx = m.binidx;
    r.xcure = m.xcure; r.zlat = m.zlat; r.nbeta = s.nbeta; r.ngamma = s.ngamma;
    r.nu = 2.0; r.adelta = 1e-3; r.bdelta = 1e-3; r.sdprior = 3.0;
    r.phiinit = phiinit; r.tauphiinit = 1.0; r.deltaphiinit = 1.0; r.betainit = m.beta;
    r.acureinit = acureinit; r.taucureinit.assign(s.jcure, 1.0); r.deltacureinit.assign(s.jcure, 1.0);
    r.gammainit = m.gamma; r.alatinit = alatinit; r.taulatinit.assign(s.jlat, 1.0);
    r.deltalatinit.assign(s.jlat, 1.0);
    r.scalecure = 0.8; r.scalelat = 0.8; r.scalereg = 0.1; r.niter = niter; r.nadapt = nadapt;
    qv::store::size_chains(r);
    set_seed(1234u, 5678u);
    qv::unif_reset();
    qv::store::call_fptrc(routine, r);
    return r;
}

template <class T>
bool same(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

std::vector<SamplerCase> sampler_cases() {
    std::vector<SamplerCase> v;
    for (const Shape &s : shapes()) v.push_back({s, s.nphi});
    Shape s{"tail_fixed"};
    v.push_back({s, 8});
    s.name = "tail_fixed_not_ten";  // the proposals' 10.0 differs from the current tail
    v.push_back({s, 8, -0.5});
    s.name = "empty_latency_block";
    s.jlat = 0;
    v.push_back({s, 0});
    s = Shape{"nonfinite_initial_values"};
    v.push_back({s, s.nphi, 10.0, true});
    return v;
}

class SamplerEvaluators : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(SamplerEvaluators, ChainsAreIdentical) {
    const Chains fast = run_sampler(&fptrc_, GetParam());
    const Chains plain = run_sampler(&fptrcplain_, GetParam());
    EXPECT_TRUE(same(fast.phichain, plain.phichain));
    EXPECT_TRUE(same(fast.tauphichain, plain.tauphichain));
    EXPECT_TRUE(same(fast.deltaphichain, plain.deltaphichain));
    EXPECT_TRUE(same(fast.betachain, plain.betachain));
    EXPECT_TRUE(same(fast.acurechain, plain.acurechain));
    EXPECT_TRUE(same(fast.taucurechain, plain.taucurechain));
    EXPECT_TRUE(same(fast.deltacurechain, plain.deltacurechain));
    EXPECT_TRUE(same(fast.gammachain, plain.gammachain));
    EXPECT_TRUE(same(fast.alatchain, plain.alatchain));
    EXPECT_TRUE(same(fast.taulatchain, plain.taulatchain));
    EXPECT_TRUE(same(fast.deltalatchain, plain.deltalatchain));
    EXPECT_TRUE(same(fast.acceptchain, plain.acceptchain));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SamplerEvaluators, ::testing::ValuesIn(sampler_cases()),
                         [](const auto &info) { return std::string(info.param.shape.name); });

// The walks above see acceptances and rejections alike.
TEST(SamplerEvaluators, DefaultCaseAcceptsAndRejectsInEveryBlock) {
    // ... and multiplies its B-spline designs through their nonzero entries
    const Model m(Shape{"default"});
    EXPECT_TRUE(qv::SparseDesign(m.z.nobs, m.z.nphi, m.bobs.data(), true).compressed());
    EXPECT_TRUE(qv::SparseDesign(m.z.nobs, m.nalat, m.blat.data(), true).compressed());
    const Model sc(Shape{"scattered_rows", 60, 12, 12, 9, 2, 2, 8, 1, 1, true, true});
    EXPECT_TRUE(qv::SparseDesign(sc.z.nobs, sc.z.nphi, sc.bobs.data(), true).compressed());
    const Chains r = run_sampler(&fptrc_, {Shape{"default"}, 12});
    for (int b = 0; b < 3; ++b) {
        int acc = 0;
        for (std::size_t it = 0; it < r.acceptchain.size() / 3; ++it) acc += r.acceptchain[3 * it + b];
        EXPECT_GT(acc, 0) << "block " << b;
        EXPECT_LT(acc, static_cast<int>(r.acceptchain.size() / 3)) << "block " << b;
    }
}

}  // namespace
