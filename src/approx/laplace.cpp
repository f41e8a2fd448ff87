// Newton's method to the mode of a target, and the Gaussian at the mode.
#include "approx/laplace.h"

#include <algorithm>
#include <cmath>

#include "matrix/chol.h"
#include "random/host.h"

namespace qv {

namespace {

constexpr double kArmijo = 1e-4;      // share of the predicted rise a step must reach
constexpr int kMaxHalvings = 60;      // step halvings before the line search gives up
constexpr double kRidgeStart = 1e-8;  // first ridge, relative to the diagonal's scale
constexpr double kRidgeMax = 1e20;
constexpr double kRounding = 1e-12;  // relative change of the log density taken as rounding
constexpr double kLog2Pi = 1.8378770664093453;

}  // namespace

Laplace::Laplace(Target &target, TargetHessian *hess, const LaplaceSettings &settings)
    : target_(target), hess_(hess), settings_(settings), d_(target.dim()) {
    const auto d = static_cast<std::size_t>(d_);
    for (std::vector<double> *v : {&x_, &g_, &xn_, &gn_, &s_, &work_, &gp_, &gm_})
        v->assign(d, 0.0);
    for (std::vector<double> *v : {&q_, &qn_, &l_, &cov_}) v->assign(d * d, 0.0);
}

bool Laplace::hessian(const double *x) {
    const index_t d = d_;
    if (hess_ != nullptr) {
        hess_->logdens_hess(x, q_.data());
        for (index_t e = 0; e < d * d; ++e) q_[e] = -q_[e];
    } else {
        // Column j from the gradients at x -+ h e_j, divided by the step
        // actually represented.
        for (index_t i = 0; i < d; ++i) work_[i] = x[i];
        for (index_t j = 0; j < d; ++j) {
            const double h = settings_.fd_step * std::max(1.0, std::fabs(x[j]));
            const double up = x[j] + h, down = x[j] - h;
            work_[j] = up;
            const double fp = target_.logdens_grad(work_.data(), gp_.data());
            work_[j] = down;
            const double fm = target_.logdens_grad(work_.data(), gm_.data());
            work_[j] = x[j];
            if (!std::isfinite(fp) || !std::isfinite(fm)) return false;
            const double span = up - down;
            for (index_t i = 0; i < d; ++i) q_[i + j * d] = -((gp_[i] - gm_[i]) / span);
        }
    }
    return symmetrised_finite();
}

double Laplace::trial(const double *x, double *grad, bool *fused) {
    double v = 0.0;
    if (hess_ != nullptr && hess_->logdens_grad_hess(x, &v, grad, qn_.data())) {
        *fused = std::isfinite(v);
        return v;
    }
    *fused = false;
    return target_.logdens_grad(x, grad);
}

bool Laplace::negated_finite() {
    const index_t d = d_;
    for (index_t e = 0; e < d * d; ++e) q_[e] = -qn_[e];
    return symmetrised_finite();
}

bool Laplace::symmetrised_finite() {
    const index_t d = d_;
    for (index_t j = 0; j < d; ++j)
        for (index_t i = j + 1; i < d; ++i) {
            const double v = 0.5 * (q_[i + j * d] + q_[j + i * d]);
            q_[i + j * d] = v;
            q_[j + i * d] = v;
        }
    for (index_t e = 0; e < d * d; ++e)
        if (!std::isfinite(q_[e])) return false;
    return true;
}

bool Laplace::factor(double lambda) {
    const index_t d = d_;
    if (lambda == 0.0) return chol_lower(d, q_.data(), l_.data());
    // Factor Q + lambda I, passing the shifted matrix through cov_.
    for (index_t e = 0; e < d * d; ++e) cov_[e] = q_[e];
    for (index_t i = 0; i < d; ++i) cov_[i + i * d] = cov_[i + i * d] + lambda;
    return chol_lower(d, cov_.data(), l_.data());
}

int Laplace::fit(const double *x0, const double *q0) {
    const index_t d = d_;
    for (index_t i = 0; i < d; ++i) x_[i] = x0[i];
    iter_ = 0;
    // (pending: qn_ holds the Hessian at x_, from the evaluation that gave f_;
    // given: q_ holds q0; chord: q_ is q0, no longer the Hessian at x_, and
    // the steps keep it)
    bool pending = false, given = q0 != nullptr;
    bool chord = given && settings_.chord_tol > 0.0;
    if (given) {
        f_ = target_.logdens_grad(x_.data(), g_.data());
        for (index_t e = 0; e < d * d; ++e) q_[e] = q0[e];
    } else {
        f_ = trial(x_.data(), g_.data(), &pending);
    }
    if (!std::isfinite(f_)) return kLaplaceBadStart;
    int status = kLaplaceNoConvergence;
    double last = 0.0;  // the decrement of the chord step before
    for (;;) {
        const bool borrowed = given;  // q_ is q0, not the Hessian at x_
        if (given) {
            if (!symmetrised_finite()) return kLaplaceHessian;
        } else if (!chord) {
            if (!(pending ? negated_finite() : hessian(x_.data()))) return kLaplaceHessian;
        }
        pending = false;
        given = false;
        double lambda = 0.0;
        if (!ridged_factor(&lambda)) return kLaplaceNotDefinite;
        // s = (Q + lambda I)^{-1} g; the model's rise g's / 2.
        solve_lower(d, l_.data(), g_.data(), s_.data());
        solve_lower_t(d, l_.data(), s_.data(), s_.data());
        const double decrement = dot(d, g_.data(), s_.data());
        if (chord) {
            // The Hessian at the point reached once the chord steps have
            // converged, stall or meet a Q that is not positive definite
            if (lambda != 0.0 ||
                0.5 * decrement <= std::max({settings_.tol, settings_.chord_tol, kRounding * std::fabs(f_)}) ||
                (last > 0.0 && decrement > 0.25 * last)) {
                chord = false;
                continue;
            }
            last = decrement;
            if (iter_ >= settings_.max_iter) break;
            bool fused = false;
            const bool moved = line_search(decrement, false, &fused);
            ++iter_;
            if (!moved) chord = false;
            continue;
        }
        // (the rise still expected cannot be told from the rounding of a
        // log density of large magnitude, a sum over many observations)
        if (lambda == 0.0 &&
            0.5 * decrement <= std::max(settings_.tol, kRounding * std::fabs(f_))) {
            const int last_status = final_step(decrement, borrowed);
            if (last_status != kLaplaceOk) return last_status;
            status = kLaplaceOk;
            break;
        }
        if (iter_ >= settings_.max_iter) break;
        // the full step with its Hessian (usually taken), the halved ones without
        bool fused = false;
        const bool moved = line_search(decrement, true, &fused);
        if (moved) pending = fused;
        ++iter_;
        if (!moved) {
            // At the limit of the arithmetic near a mode the rise cannot be
            // seen any more: accept the point when Q is positive definite and
            // the expected rise is negligible against the log density.
            if (lambda == 0.0 &&
                0.5 * decrement <= 100.0 * kRounding * std::max(1.0, std::fabs(f_))) {
                status = kLaplaceOk;
                break;
            }
            return kLaplaceLineSearch;
        }
    }
    if (status != kLaplaceOk) return status;
    if (settings_.covariance) invert_factor();
    return kLaplaceOk;
}

bool Laplace::ridged_factor(double *lambda) {
    const index_t d = d_;
    *lambda = 0.0;
    if (factor(0.0)) return true;
    double scale = 0.0;
    for (index_t i = 0; i < d; ++i) scale = std::max(scale, std::fabs(q_[i + i * d]));
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    *lambda = kRidgeStart * scale;
    while (!factor(*lambda)) {
        *lambda = 10.0 * *lambda;
        // (the ridge of a diagonal below 1e8 times the smallest
        // subnormal underflows to 0, and one near the largest double
        // overflows to Inf: neither ever passes the bound)
        if (!(*lambda > 0.0) || !std::isfinite(*lambda) || *lambda > kRidgeMax * scale)
            return false;
    }
    return true;
}

bool Laplace::line_search(double decrement, bool trial_first, bool *fused) {
    const index_t d = d_;
    double alpha = 1.0;
    for (int k = 0; k <= kMaxHalvings; ++k) {
        for (index_t i = 0; i < d; ++i) xn_[i] = x_[i] + alpha * s_[i];
        bool f = false;
        const double fn = trial_first && k == 0 ? trial(xn_.data(), gn_.data(), &f)
                                                : target_.logdens_grad(xn_.data(), gn_.data());
        if (std::isfinite(fn) && fn >= f_ + kArmijo * alpha * decrement) {
            x_.swap(xn_);
            g_.swap(gn_);
            f_ = fn;
            *fused = f;
            return true;
        }
        alpha = 0.5 * alpha;
    }
    return false;
}

int Laplace::final_step(double decrement, bool borrowed) {
    const index_t d = d_;
    // One last full step, which brings the mode to the precision of the
    // arithmetic, unless it lowers the log density beyond rounding;
    // then the precision at the point kept.
    for (index_t i = 0; i < d; ++i) xn_[i] = x_[i] + s_[i];
    bool fused = false;
    const bool fresh = borrowed || !(settings_.reuse_factor && 0.5 * decrement <= settings_.tol);
    const double fn = fresh ? trial(xn_.data(), gn_.data(), &fused)
                            : target_.logdens_grad(xn_.data(), gn_.data());
    if (std::isfinite(fn) && fn >= f_ - kRounding * std::max(1.0, std::fabs(f_))) {
        x_.swap(xn_);
        g_.swap(gn_);
        f_ = fn;
        if (fresh) {
            if (!(fused ? negated_finite() : hessian(x_.data()))) return kLaplaceHessian;
            if (!factor(0.0)) return kLaplaceNotDefinite;
        }
    }
    return kLaplaceOk;
}

void Laplace::invert_factor() {
    const index_t d = d_;
    // The covariance Q^{-1}, column by column from L L' X = I.
    for (index_t j = 0; j < d; ++j) {
        double *c = cov_.data() + j * d;
        for (index_t i = 0; i < d; ++i) c[i] = i == j ? 1.0 : 0.0;
        solve_lower(d, l_.data(), c, c);
        solve_lower_t(d, l_.data(), c, c);
    }
    for (index_t j = 0; j < d; ++j)
        for (index_t i = j + 1; i < d; ++i) {
            const double v = 0.5 * (cov_[i + j * d] + cov_[j + i * d]);
            cov_[i + j * d] = v;
            cov_[j + i * d] = v;
        }
}

double Laplace::log_integral() const {
    double logdet = 0.0;
    for (index_t i = 0; i < d_; ++i) logdet = logdet + std::log(l_[i + i * d_]);
    return f_ + 0.5 * static_cast<double>(d_) * kLog2Pi - logdet;
}

void Laplace::draw(index_t n, double *out) {
    const index_t d = d_;
    for (index_t k = 0; k < n; ++k) {
        double *y = out + k * d;
        for (index_t i = 0; i < d; ++i) work_[i] = host::norm_draw();
        solve_lower_t(d, l_.data(), work_.data(), work_.data());
        for (index_t i = 0; i < d; ++i) y[i] = x_[i] + work_[i];
    }
}

}  // namespace qv
