// Known targets for the tests of the gradient-based sampler and the Laplace
// approximation.
#ifndef QUORVANE_TESTS_NATIVE_TARGETS_H
#define QUORVANE_TESTS_NATIVE_TARGETS_H

#include <cmath>
#include <limits>
#include <vector>

#include "matrix/products.h"
#include "sampler/target.h"

namespace qvtest {

using qv::index_t;

// N(mu, Sigma) given by its precision P = Sigma^{-1}, banded with `band`
// entries on each side of the diagonal (the rest is taken as zero; -1: dense).
class GaussianTarget : public qv::Target, public qv::TargetHessian {
public:
    GaussianTarget(std::vector<double> mu, std::vector<double> prec, index_t band = -1)
        : mu_(std::move(mu)), prec_(std::move(prec)), r_(mu_.size()), band_(band) {}
    index_t dim() const override { return static_cast<index_t>(mu_.size()); }
    double logdens_grad(const double *x, double *grad) override {
        const index_t d = dim();
        for (index_t i = 0; i < d; ++i) r_[i] = x[i] - mu_[i];
        const index_t b = band_ < 0 ? d : band_;
        for (index_t i = 0; i < d; ++i) {
            double s = +0.0;
            const index_t lo = i - b < 0 ? 0 : i - b, hi = i + b >= d ? d - 1 : i + b;
            for (index_t j = lo; j <= hi; ++j) s = s + prec_[i + j * d] * r_[j];
            grad[i] = s;
        }
        const double q = qv::dot(d, r_.data(), grad);
        for (index_t i = 0; i < d; ++i) grad[i] = -grad[i];
        ++calls;
        return -0.5 * q;
    }
    void logdens_hess(const double *, double *hess) override {
        for (std::size_t e = 0; e < prec_.size(); ++e) hess[e] = -prec_[e];
    }
    long calls = 0;

private:
    std::vector<double> mu_, prec_, r_;
    index_t band_;
};

// Sigma = D R D with R(i, j) = rho^|i - j| and scales D(i) from lo to hi
// geometrically; mu(i) = i / 10 - 3.  The precision of the AR(1) correlation
// is tridiagonal: R^{-1} = (tridiag(-rho, 1 + rho^2, -rho), corners 1) / (1 - rho^2).
struct Ar1Gaussian {
    index_t d;
    std::vector<double> mu, sd, cov, prec;
    Ar1Gaussian(index_t dim, double rho, double lo, double hi)
        : d(dim), mu(dim), sd(dim), cov(dim * dim), prec(dim * dim, 0.0) {
        for (index_t i = 0; i < d; ++i) {
            mu[i] = static_cast<double>(i) / 10.0 - 3.0;
            sd[i] = lo * std::pow(hi / lo, d > 1 ? static_cast<double>(i) / (d - 1) : 0.0);
        }
        for (index_t j = 0; j < d; ++j)
            for (index_t i = 0; i < d; ++i)
                cov[i + j * d] =
                    sd[i] * sd[j] * std::pow(rho, std::abs(static_cast<double>(i - j)));
        const double c = 1.0 / (1.0 - rho * rho);
        for (index_t i = 0; i < d; ++i) {
            const bool end = i == 0 || i == d - 1;
            prec[i + i * d] = (end ? 1.0 : 1.0 + rho * rho) * c / (sd[i] * sd[i]);
            if (i + 1 < d) {
                const double v = -rho * c / (sd[i] * sd[i + 1]);
                prec[(i + 1) + i * d] = v;
                prec[i + (i + 1) * d] = v;
            }
        }
    }
    // The precision is tridiagonal: band 1.
    GaussianTarget target() const { return GaussianTarget(mu, prec, 1); }
};

// A Bayesian logistic regression: x ~ N(0, 4 I), y(k) ~ Bernoulli(logit^-1((A x)(k))),
// for a fixed design A (nobs x d) and outcomes y.  Smooth, correlated and not
// Gaussian.
class LogisticTarget : public qv::Target, public qv::TargetHessian {
public:
    LogisticTarget(index_t d, index_t nobs) : d_(d), n_(nobs), a_(nobs * d), y_(nobs), t_(nobs) {
        for (index_t k = 0; k < n_; ++k) {
            for (index_t j = 0; j < d_; ++j)
                a_[k + j * n_] = std::sin(1.3 * static_cast<double>(k + 1) +
                                          0.7 * static_cast<double>(j * j + 1));
            y_[k] = std::cos(2.1 * static_cast<double>(k)) > 0.2 ? 1.0 : 0.0;
        }
    }
    index_t dim() const override { return d_; }
    double logdens_grad(const double *x, double *grad) override {
        qv::matvec(n_, d_, a_.data(), n_, x, t_.data());
        double f = -0.125 * qv::dot(d_, x, x);
        for (index_t j = 0; j < d_; ++j) grad[j] = -0.25 * x[j];
        for (index_t k = 0; k < n_; ++k) {
            const double t = t_[k];
            f += y_[k] * t - (t > 0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t)));
            const double r = y_[k] - 1.0 / (1.0 + std::exp(-t));
            for (index_t j = 0; j < d_; ++j) grad[j] += a_[k + j * n_] * r;
        }
        return f;
    }
    void logdens_hess(const double *x, double *hess) override {
        qv::matvec(n_, d_, a_.data(), n_, x, t_.data());
        for (index_t e = 0; e < d_ * d_; ++e) hess[e] = 0.0;
        for (index_t j = 0; j < d_; ++j) hess[j + j * d_] = -0.25;
        for (index_t k = 0; k < n_; ++k) {
            const double s = 1.0 / (1.0 + std::exp(-t_[k]));
            const double w = s * (1.0 - s);
            for (index_t j = 0; j < d_; ++j)
                for (index_t i = 0; i < d_; ++i)
                    hess[i + j * d_] -= w * a_[k + i * n_] * a_[k + j * n_];
        }
    }

private:
    index_t d_, n_;
    std::vector<double> a_, y_, t_;
};

// Independent half-normals: the support is x > 0 in every coordinate.
class HalfNormalTarget : public qv::Target {
public:
    explicit HalfNormalTarget(index_t d) : d_(d) {}
    index_t dim() const override { return d_; }
    double logdens_grad(const double *x, double *grad) override {
        double f = 0.0;
        for (index_t i = 0; i < d_; ++i) {
            if (!(x[i] > 0.0)) return -std::numeric_limits<double>::infinity();
            f -= 0.5 * x[i] * x[i];
            grad[i] = -x[i];
        }
        return f;
    }

private:
    index_t d_;
};

// y(i) = log x(i) for independent x(i) ~ Gamma(shape(i), 1): log density
// shape(i) y(i) - exp(y(i)), skewed to the left.  E y(i) = digamma(shape(i)),
// var y(i) = trigamma(shape(i)).
class LogGammaTarget : public qv::Target {
public:
    explicit LogGammaTarget(std::vector<double> shape) : shape_(std::move(shape)) {}
    index_t dim() const override { return static_cast<index_t>(shape_.size()); }
    double logdens_grad(const double *y, double *grad) override {
        double f = 0.0;
        for (index_t i = 0; i < dim(); ++i) {
            const double e = std::exp(y[i]);
            f += shape_[i] * y[i] - e;
            grad[i] = shape_[i] - e;
        }
        return f;
    }

private:
    std::vector<double> shape_;
};

}  // namespace qvtest

#endif
