// The library's own model routines on data outside the model's domain (an
// event code other than 0/1, a bin width or density floor that is not
// positive and finite): a status, never values computed from such data,
// while logpost_ keeps its defined value.  The state lengths at sizes near
// INT_MAX, the Newton search's ridge where it underflows, and the skewness
// correction of the conditional fits where its differences are not finite;
// the predictions' mean where the draws' sum overflows.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "approx/laplace.h"
#include "model/modelargs.h"
#include "quorvane.h"
#include "targets.h"

namespace {

// A model of four observations, two baseline coefficients over three bins
// and a cure intercept, with a first-order penalty of the baseline.
struct Tiny {
    int nobs = 4, nphi = 2, nphipen = 2, nbins = 3, nbeta = 1, ngamma = 0, nacure = 0, nalat = 0,
        kadd = 0, jcure = 0, jlat = 0;
    double width = 0.5, sdprior = 10.0, densfloor = 1.0000000116860974e-07, tauphi = 1.0;
    std::vector<int> event{1, 0, 1, 1}, binidx{1, 2, 3, 2};
    std::vector<double> bobs{0.9, 0.4, 0.1, 0.5, 0.1, 0.6, 0.9, 0.5};
    std::vector<double> bbin{0.8, 0.5, 0.2, 0.2, 0.5, 0.8};
    std::vector<double> penphi{1.0, -1.0, -1.0, 1.0};
    std::vector<double> xcure{1.0, 1.0, 1.0, 1.0};
    std::vector<double> none{0.0};
    std::vector<double> phi{-0.3, 0.2}, beta{0.4};

    double logpost() {
        return logpost_(&nobs, event.data(), &nphi, &nphipen, phi.data(), bobs.data(), bbin.data(),
                        &nbins, &width, binidx.data(), penphi.data(), &tauphi, xcure.data(),
                        beta.data(), &nbeta, none.data(), none.data(), &ngamma, &sdprior, &nacure,
                        &nalat, &kadd, &jcure, &jlat, none.data(), none.data(), none.data(),
                        none.data(), none.data(), none.data(), none.data());
    }
    // The model's table (QV_MODEL_ARGS) of the current data, then `rest`:
    // the call of one of the library's own model routines.
    template <class Routine, class... Rest>
    void call(Routine routine, Rest... rest) {
        std::vector<int> msizes(qv::sizepos::count, 0), obsint(event);
        obsint.insert(obsint.end(), binidx.begin(), binidx.end());
        msizes[qv::sizepos::nobs] = nobs; msizes[qv::sizepos::nphi] = nphi;
        msizes[qv::sizepos::nphifree] = nphi; msizes[qv::sizepos::nphipen] = nphipen;
        msizes[qv::sizepos::nbins] = nbins; msizes[qv::sizepos::nbeta] = nbeta;
        msizes[qv::sizepos::ngamma] = ngamma; msizes[qv::sizepos::nacure] = nacure;
        msizes[qv::sizepos::nalat] = nalat; msizes[qv::sizepos::kadd] = kadd;
        msizes[qv::sizepos::jcure] = jcure; msizes[qv::sizepos::jlat] = jlat;
        std::vector<double> mreals(qv::realpos::count, 0.0), obsreal(none);
        mreals[qv::realpos::width] = width;
        mreals[qv::realpos::sdprior] = sdprior;
        mreals[qv::realpos::densfloor] = densfloor;
        routine(msizes.data(), mreals.data(), obsint.data(), obsreal.data(), bobs.data(),
                bbin.data(), xcure.data(), none.data(), none.data(), none.data(), penphi.data(),
                none.data(), rest...);
    }
    // pointwise_ at two draws: its status, out left at -1 when not written
    int pointwise(std::vector<double> *out) {
        int S = 2, info = -7, nounits = 0;
        std::vector<double> p{-0.3, -0.1, 0.2, 0.3}, b{0.4, 0.2};
        out->assign(8, -1.0);
        call(pointwise_, &S, p.data(), b.data(), none.data(), none.data(), none.data(), &nounits,
             nullptr, out->data(), &info);
        return info;
    }
    double logpostgrad() {
        int wanthess = 0;
        double value = 0.0;
        std::vector<double> grad(3, 0.0);
        call(logpostgrad_, phi.data(), beta.data(), none.data(), none.data(), none.data(), &tauphi,
             none.data(), none.data(), &wanthess, &value, grad.data(), none.data());
        return value;
    }
    // laplacecond_ at one penalty setting over phi and beta: its status, the
    // mode's log posterior and the skewness correction
    int laplacecond(double shifth, double *value, std::vector<double> *shift) {
        int nfree = 3, npts = 1, maxiter = 50, reuse = 0, nfrom = 0, wantshift = 1;
        const double tol = 1e-10;
        std::vector<double> J{1, 0, 0, 0, 1, 0, 0, 0, 1}, c0{0, 0, 0}, tau{1.0}, start{0, 0, 0};
        std::vector<int> from{0};
        std::vector<double> mode(3), logdet(1), chol(9);
        shift->assign(3, -1.0);
        int status = -7;
        *value = -1.0;
        call(laplacecond_, &nfree, J.data(), c0.data(), &npts, tau.data(), start.data(), &maxiter,
             &tol, &reuse, from.data(), &nfrom, none.data(), none.data(), &wantshift, &shifth,
             mode.data(), value, logdet.data(), chol.data(), shift->data(), &status);
        return status;
    }
};

TEST(ModelChecks, OwnRoutinesRefuseEventsWidthsAndFloorsOutsideTheModel) {
    Tiny ok;
    std::vector<double> out;
    ASSERT_EQ(ok.pointwise(&out), 0);
    ASSERT_TRUE(std::isfinite(ok.logpostgrad()));
    double value = 0.0;
    std::vector<double> shift;
    ASSERT_EQ(ok.laplacecond(0.5, &value, &shift), 0);
    struct Bad {
        const char *name;
        void (*apply)(Tiny &);
        bool defined;  // logpost_ has a value for it (its arguments are its own to define)
    };
    const Bad bads[] = {
        {"event 2", [](Tiny &t) { t.event[2] = 2; }, true},
        {"event -1", [](Tiny &t) { t.event[0] = -1; }, true},
        {"width 0", [](Tiny &t) { t.width = 0.0; }, true},
        {"width -0.5", [](Tiny &t) { t.width = -0.5; }, true},
        {"width NaN", [](Tiny &t) { t.width = std::numeric_limits<double>::quiet_NaN(); }, false},
        {"width Inf", [](Tiny &t) { t.width = HUGE_VAL; }, false},
        {"floor Inf", [](Tiny &t) { t.densfloor = HUGE_VAL; }, true},
        {"floor NaN", [](Tiny &t) { t.densfloor = std::numeric_limits<double>::quiet_NaN(); }, true},
    };
    for (const Bad &b : bads) {
        Tiny t;
        b.apply(t);
        EXPECT_EQ(t.pointwise(&out), 1) << b.name;
        for (double v : out) EXPECT_EQ(v, -1.0) << b.name;
        EXPECT_TRUE(std::isnan(t.logpostgrad())) << b.name;
        EXPECT_EQ(t.laplacecond(0.5, &value, &shift), -1) << b.name;
        EXPECT_EQ(value, -1.0) << b.name;
        // logpost_ takes no floor and defines its value for any event code and width
        if (b.defined) EXPECT_TRUE(!std::isnan(t.logpost())) << b.name;
    }
}

// A differencing step of the skewness correction whose square underflows
// (h = 1e-310) divides by zero: status 10, the correction zero, not a NaN
// correction reported as fine.
TEST(ModelChecks, SkewnessCorrectionThatIsNotFiniteIsReportedAsFailed) {
    Tiny t;
    double value = 0.0;
    std::vector<double> shift;
    ASSERT_EQ(t.laplacecond(0.5, &value, &shift), 0);
    for (double s : shift) EXPECT_TRUE(std::isfinite(s));
    EXPECT_EQ(t.laplacecond(1e-310, &value, &shift), 10);
    EXPECT_TRUE(std::isfinite(value));
    for (double s : shift) EXPECT_EQ(s, 0.0);
}

// The state lengths in 64 bits: sizes whose sum passes INT_MAX give -1
// (the sums overflowed int), as do negative sizes.
TEST(ModelChecks, StateLengthsAtSizesNearIntMax) {
    const int big = INT_MAX, zero = 0, one = 1, two = 2, three = 3;
    int n = 0;
    samplerstate_(&two, &one, &three, &one, &three, &one, &one, &n);
    EXPECT_EQ(n, 2 + 1 + 3 + 1 + 3 + 2 + 2 + 8);
    samplerstate_(&big, &zero, &zero, &zero, &zero, &zero, &zero, &n);
    EXPECT_EQ(n, -1);
    samplerstate_(&zero, &zero, &zero, &zero, &zero, &big, &big, &n);
    EXPECT_EQ(n, -1);
    const int neg = -1;
    samplerstate_(&neg, &one, &zero, &zero, &zero, &zero, &zero, &n);
    EXPECT_EQ(n, -1);
    const int dim = 5;
    nutsstate_(&dim, &zero, &big, &zero, &n);
    EXPECT_EQ(n, -1);
    nutsstate_(&dim, &one, &zero, &big, &n);
    EXPECT_EQ(n, -1);
    int small = 0;
    nutsstate_(&dim, &zero, &one, &two, &small);
    EXPECT_GT(small, 2 + 2 + 4);
    int more = 0;
    nutsstate_(&dim, &zero, &two, &two, &more);
    EXPECT_EQ(more, small + 2);
}

// A negative Hessian that is not positive definite with a diagonal far
// below the smallest normal: its ridge 1e-8 times the diagonal's scale
// rounds to 0 and grew by tens forever.  Now the search stops: not
// positive definite.
TEST(ModelChecks, RidgeThatUnderflowsEndsTheSearch) {
    qvtest::GaussianTarget g({0.0, 0.0}, {-1e-320, 0.0, 0.0, -1e-320});
    qv::Laplace lap(g, &g);
    const double x0[2] = {0.5, -0.5};
    EXPECT_EQ(lap.fit(x0), qv::kLaplaceNotDefinite);
}

// The mean of a cell's draws whose sum overflows while every draw is finite
// (linear predictors of 1.5e308): the mean of the draws, not Inf; the median
// and the interval as before.
TEST(ModelChecks, PredictionMeanOfDrawsNearTheLargestDouble) {
    const int what = 6, ndraws = 3, nrows = 1, nunits = 1, zero = 0, one = 1, summarise = 1;
    const int unit[1] = {1};
    const double beta[3] = {1.5e308, 1.5e308, 1.5e308}, xcure[1] = {1.0}, none[1] = {0.0};
    const double width = 1.0, hscale = 1.0, level = 0.9;
    const int timebin[1] = {0};
    double out[8];
    int info = -7;
    // one covariate row, a cure intercept and one bin, no baseline
    int msizes[qv::sizepos::count] = {};
    msizes[qv::sizepos::nobs] = nrows;
    msizes[qv::sizepos::nbins] = one;
    msizes[qv::sizepos::nbeta] = one;
    double mreals[qv::realpos::count] = {};
    mreals[qv::realpos::width] = width;
    const int noint[1] = {0};
    predictdraws_(&what, msizes, mreals, noint, none, none, none, xcure, none, none, none, none,
                  none, &ndraws, none, beta, none, none, none, &nunits, unit, &zero, timebin, none,
                  &hscale, &zero, &zero, &summarise, &level, out, &info);
    ASSERT_EQ(info, 0);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(out[2 * q], 1.5e308) << q;  // etacure: mean, median, ends
    for (int q = 0; q < 4; ++q) EXPECT_EQ(out[1 + 2 * q], 0.0) << q;  // etalat
}

}  // namespace
