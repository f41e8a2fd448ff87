// The Laplace approximation: exact on Gaussian targets (mode, covariance and
// integral), with the Hessian given and by differences of the gradient; the
// Newton search on a target that is not Gaussian, started where the Hessian
// is far from the mode's; the draws' moments; the refusals.
#include <Rmath.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "approx/laplace.h"
#include "targets.h"

namespace {

using qv::index_t;

struct GaussCase {
    const char *name;
    index_t dim;
    double rho;
    bool with_hessian;
};

class LaplaceGaussian : public ::testing::TestWithParam<GaussCase> {};

TEST_P(LaplaceGaussian, ModeAndCovarianceAreTheTargetsOwn) {
    const GaussCase &c = GetParam();
    const qvtest::Ar1Gaussian g(c.dim, c.rho, 0.3, 4.0);
    auto target = g.target();
    qv::Laplace lap(target, c.with_hessian ? &target : nullptr);
    std::vector<double> x0(c.dim, 1.0);
    ASSERT_EQ(lap.fit(x0.data()), qv::kLaplaceOk);
    EXPECT_LE(lap.iterations(), 2);  // one Newton step is exact on a quadratic
    const index_t d = c.dim;
    const double tol = c.with_hessian ? 1e-12 : 1e-8;
    for (index_t i = 0; i < d; ++i) EXPECT_NEAR(lap.mode()[i], g.mu[i], 1e-10 * g.sd[i]) << i;
    for (index_t e = 0; e < d * d; ++e) {
        const index_t i = e % d, j = e / d;
        EXPECT_NEAR(lap.covariance()[e], g.cov[e], tol * g.sd[i] * g.sd[j]) << i << "," << j;
        EXPECT_NEAR(lap.precision()[e], g.prec[e], tol / (g.sd[i] * g.sd[j])) << i << "," << j;
    }
    // The log density is 0 at the mean: log integral = log((2 pi)^{d/2} |Sigma|^{1/2}).
    double logdet = 0.0;
    for (index_t i = 0; i < d; ++i) logdet += 2.0 * std::log(g.sd[i]);
    logdet += static_cast<double>(d - 1) * std::log(1.0 - c.rho * c.rho);
    EXPECT_NEAR(lap.log_integral(), 0.5 * d * std::log(2.0 * M_PI) + 0.5 * logdet, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaplaceGaussian,
                         ::testing::Values(GaussCase{"d1", 1, 0.0, true},
                                           GaussCase{"d8hess", 8, 0.7, true},
                                           GaussCase{"d8diff", 8, 0.7, false},
                                           GaussCase{"d40diff", 40, 0.9, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Laplace, NewtonFindsTheModeOfALogisticPosterior) {
    qvtest::LogisticTarget target(5, 30);
    qv::Laplace exact(target, &target), diff(target, nullptr);
    const std::vector<double> x0 = {4.0, -4.0, 4.0, -4.0, 4.0};
    ASSERT_EQ(exact.fit(x0.data()), qv::kLaplaceOk);
    ASSERT_EQ(diff.fit(x0.data()), qv::kLaplaceOk);
    EXPECT_GT(exact.iterations(), 2);
    for (index_t i = 0; i < 5; ++i) {
        EXPECT_LT(std::fabs(exact.gradient()[i]), 1e-8) << i;
        EXPECT_NEAR(diff.mode()[i], exact.mode()[i], 1e-8) << i;
    }
    for (index_t e = 0; e < 25; ++e) EXPECT_NEAR(diff.covariance()[e], exact.covariance()[e], 1e-6);
    // The covariance is the inverse of the precision.
    for (index_t j = 0; j < 5; ++j)
        for (index_t i = 0; i < 5; ++i) {
            double s = 0.0;
            for (index_t k = 0; k < 5; ++k)
                s += exact.precision()[i + k * 5] * exact.covariance()[k + j * 5];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
        }
}

// A warm start: the precision given for the first step (a good one, the
// exact mode's, and a poor one, the identity), with and without chord steps
// and the kept factor, reaches the exact search's mode; with chord steps and
// a good precision it evaluates a single Hessian.
TEST(Laplace, AGivenPrecisionStartsTheSearchWhereverItComesFrom) {
    qvtest::LogisticTarget logistic(5, 30);
    // the target, counting its Hessians
    struct Counted : qv::Target, qv::TargetHessian {
        qvtest::LogisticTarget &t;
        int hessians = 0;
        explicit Counted(qvtest::LogisticTarget &t) : t(t) {}
        index_t dim() const override { return t.dim(); }
        double logdens_grad(const double *x, double *g) override { return t.logdens_grad(x, g); }
        void logdens_hess(const double *x, double *h) override {
            ++hessians;
            t.logdens_hess(x, h);
        }
    } target(logistic);
    qv::Laplace exact(target, &target);
    const std::vector<double> x0 = {1.0, -1.0, 1.0, -1.0, 1.0};
    ASSERT_EQ(exact.fit(x0.data()), qv::kLaplaceOk);
    const std::vector<double> good(exact.precision(), exact.precision() + 25);
    std::vector<double> poor(25, 0.0);
    for (index_t i = 0; i < 5; ++i) poor[i * 6] = 1.0;
    struct Case {
        const char *name;
        const std::vector<double> *q0;
        bool chord;
        double tol;
    };
    const Case cases[] = {{"good", &good, false, 1e-12}, {"poor", &poor, false, 1e-12},
                          {"good, chord", &good, true, 1e-3}, {"poor, chord", &poor, true, 1e-3}};
    for (const Case &c : cases) {
        qv::LaplaceSettings set;
        set.tol = c.tol;
        set.reuse_factor = c.chord;
        set.chord_tol = c.chord ? c.tol : 0.0;
        qv::Laplace warm(target, &target, set);
        target.hessians = 0;
        ASSERT_EQ(warm.fit(x0.data(), c.q0->data()), qv::kLaplaceOk) << c.name;
        if (c.chord && c.q0 == &good) EXPECT_EQ(target.hessians, 1) << c.name;
        for (index_t i = 0; i < 5; ++i) {
            const double sd = std::sqrt(exact.covariance()[i * 6]);
            EXPECT_NEAR(warm.mode()[i], exact.mode()[i], (c.chord ? 1e-2 : 1e-8) * sd) << c.name << " " << i;
        }
        // the factor: the exact precision's, up to the step kept before it
        for (index_t e = 0; e < 25; ++e)
            EXPECT_NEAR(warm.precision()[e], exact.precision()[e], (c.chord ? 0.05 : 1e-6) * std::fabs(good[e % 5 * 6]))
                << c.name << " " << e;
    }
    // started at the mode with a poor precision and the factor kept: the
    // search ends at once, with the Hessian there, not the one given
    qv::LaplaceSettings keep;
    keep.reuse_factor = true;
    qv::Laplace atmode(target, &target, keep);
    ASSERT_EQ(atmode.fit(exact.mode(), poor.data()), qv::kLaplaceOk);
    for (index_t e = 0; e < 25; ++e) EXPECT_NEAR(atmode.precision()[e], exact.precision()[e], 1e-8) << e;
}

TEST(Laplace, DrawsHaveTheGaussiansMoments) {
    const qvtest::Ar1Gaussian g(4, 0.6, 0.5, 2.0);
    auto target = g.target();
    qv::Laplace lap(target, &target);
    std::vector<double> x0(4, 0.0);
    ASSERT_EQ(lap.fit(x0.data()), qv::kLaplaceOk);
    const index_t n = 20000, d = 4;
    std::vector<double> out(n * d);
    set_seed(101u, 202u);
    lap.draw(n, out.data());
    for (index_t i = 0; i < d; ++i) {
        double m = 0.0;
        for (index_t t = 0; t < n; ++t) m += out[i + t * d];
        m /= n;
        EXPECT_NEAR(m, g.mu[i], 4.0 * g.sd[i] / std::sqrt(double(n))) << i;
        for (index_t j = 0; j <= i; ++j) {
            double c = 0.0;
            for (index_t t = 0; t < n; ++t)
                c += (out[i + t * d] - g.mu[i]) * (out[j + t * d] - g.mu[j]);
            c /= n;
            const double v = g.cov[i + j * d];
            const double se = std::sqrt((g.cov[i + i * d] * g.cov[j + j * d] + v * v) / n);
            EXPECT_NEAR(c, v, 4.0 * se) << i << "," << j;
        }
    }
    // One batch of d normals per draw, in order: the first draw by hand.
    set_seed(101u, 202u);
    std::vector<double> z(d), y(d);
    for (double &v : z) v = norm_rand();
    const double *l = lap.chol();
    for (index_t i = d - 1; i >= 0; --i) {
        double s = 0.0;
        for (index_t k = i + 1; k < d; ++k) s = s + l[k + i * d] * y[k];
        y[i] = (z[i] - s) / l[i + i * d];
    }
    for (index_t i = 0; i < d; ++i) EXPECT_EQ(out[i], lap.mode()[i] + y[i]) << i;
}

TEST(Laplace, RefusesAStartOutsideTheSupportAndAnUnboundedTarget) {
    qvtest::HalfNormalTarget half(2);
    qv::Laplace lap(half, nullptr);
    const double outside[] = {-1.0, 1.0};
    EXPECT_EQ(lap.fit(outside), qv::kLaplaceBadStart);

    // exp(+x^2 / 2): no maximum; the Hessian is positive everywhere.
    struct Up : qv::Target {
        index_t dim() const override { return 1; }
        double logdens_grad(const double *x, double *g) override {
            g[0] = x[0];
            return 0.5 * x[0] * x[0];
        }
    } up;
    qv::Laplace bad(up, nullptr);
    const double x0[] = {1.0};
    const int status = bad.fit(x0);
    EXPECT_NE(status, qv::kLaplaceOk);

    // A mode closer to the edge of the support than the differencing step:
    // the Hessian cannot be formed there.
    struct Edge : qv::Target {
        index_t dim() const override { return 1; }
        double logdens_grad(const double *x, double *g) override {
            if (!(x[0] > 0.0)) return -HUGE_VAL;
            const double r = (x[0] - 1e-6) / 1e-7;
            g[0] = -r / 1e-7;
            return -0.5 * r * r;
        }
    } edge;
    qv::Laplace near(edge, nullptr);
    const double start[] = {1.2e-6};
    EXPECT_EQ(near.fit(start), qv::kLaplaceHessian);
    qv::LaplaceSettings fine;
    fine.fd_step = 1e-8;  // within the support: the Gaussian is found
    qv::Laplace finer(edge, nullptr, fine);
    ASSERT_EQ(finer.fit(start), qv::kLaplaceOk);
    EXPECT_NEAR(finer.mode()[0], 1e-6, 1e-15);
    EXPECT_NEAR(std::sqrt(finer.covariance()[0]), 1e-7, 1e-12);
}

}  // namespace
