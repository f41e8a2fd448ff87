// The model's posterior of the coefficients given the penalty parameters, in
// the free coordinates of the front end's mode search, and its Laplace
// approximation at a batch of penalty settings (laplacecond_).
//
// Free coordinates x (nfree) map to the library's coefficients by
// c = J x + c0 (J npar x nfree, c0 the held-fixed baseline tail), so the
// gradient in x is J' g and the Hessian J' H J, with g and H those of
// LogpostGradient.
//
// At each setting: Newton's method (Laplace) from the start given for it to
// the conditional mode, the log posterior there, log det L of the
// negative Hessian's Cholesky factor L L' and, on request, the first-order
// correction of the mean for the skewness of the conditional posterior,
//   E[x] - mode ~ 1/2 Sigma v,  v_j = sum_kl Sigma_kl d^3 f / dx_j dx_k dx_l,
// Sigma = (L L')^{-1}.  With c_k the columns of L'^{-1} (Sigma = sum_k c_k
// c_k'), v = sum_k d/dx (c_k' grad^2 f c_k), taken by central second
// differences of the gradient along each c_k at h sds:
//   v ~ sum_k (grad f(x + h c_k) + grad f(x - h c_k) - 2 grad f(x)) / h^2.
//
// laplacedraws_: draws from a mixture of such Gaussians, N(m_k, (L_k L_k')^-1)
// for the component k given for each draw, as m_k + L_k'^{-1} z with z
// standard normal from the host's generator (the draw's n normals one after
// the other, draw after draw).
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "approx/laplace.h"
#include "matrix/chol.h"
#include "model/checks.h"
#include "model/gradient.h"
#include "model/modelargs.h"
#include "quorvane.h"
#include "random/host.h"

namespace qv {
namespace {

class FreeTarget final : public Target, public TargetHessian {
public:
    FreeTarget(const ModelData &d, index_t nfree, const double *J, const double *c0)
        : d_(d), lg_(d), nfree_(nfree), npar_(lg_.size()), J_(J), c0_(c0) {
        const auto np = static_cast<std::size_t>(npar_);
        coef_.resize(np);
        gfull_.resize(np);
        hfull_.resize(np * np);
        hj_.resize(np * static_cast<std::size_t>(std::max<index_t>(nfree_, 1)));
        taucure_.resize(static_cast<std::size_t>(d.jcure));
        taulat_.resize(static_cast<std::size_t>(d.jlat));
        // each column's rows from its first nonzero entry to its last
        lo_.assign(static_cast<std::size_t>(nfree_), 0);
        hi_.assign(static_cast<std::size_t>(nfree_), 0);
        for (index_t j = 0; j < nfree_; ++j) {
            const double *jc = J_ + j * npar_;
            index_t a = 0, b = 0;
            for (index_t i = 0; i < npar_; ++i)
                if (jc[i] != 0.0) {
                    if (b == 0) a = i;
                    b = i + 1;
                }
            lo_[j] = a;
            hi_[j] = b;
        }
        // J' S J for each penalty parameter, S its penalty's (P + P')/2 in
        // its block: the negative Hessian's part per unit of tau
        const index_t ntau = 1 + d.jcure + d.jlat;
        const auto nf = static_cast<std::size_t>(nfree_);
        spen_.assign(nf * nf * static_cast<std::size_t>(ntau), 0.0);
        const index_t oacure = d.nphi + d.nbeta + d.ngamma, oalat = oacure + d.nacure;
        for (index_t t = 0; t < ntau; ++t) {
            for (double &h : hfull_) h = +0.0;
            const index_t m = t == 0 ? d.nphipen : d.kadd;
            const double *P = t == 0 ? d.penphi : d.penadd;
            const index_t off = t == 0 ? 0 : t <= d.jcure ? oacure + (t - 1) * d.kadd
                                                          : oalat + (t - 1 - d.jcure) * d.kadd;
            for (index_t k = 0; k < m; ++k)
                for (index_t r = 0; r < m; ++r)
                    hfull_[(off + r) + (off + k) * npar_] = 0.5 * (P[r + k * m] + P[k + r * m]);
            project_hess(spen_.data() + static_cast<std::size_t>(t) * nf * nf);
        }
    }

    // q (nfree x nfree) += sum_t (tau1_t - tau0_t) J' S_t J: a negative
    // Hessian at tau0 carried to tau1 at the same coefficients (the penalty
    // is the only part of the log posterior that depends on tau)
    void carry(const double *tau0, const double *tau1, double *q) const {
        const index_t ntau = 1 + d_.jcure + d_.jlat, nn = nfree_ * nfree_;
        for (index_t t = 0; t < ntau; ++t) {
            const double dt = tau1[t] - tau0[t];
            if (dt == 0.0) continue;
            const double *sp = spen_.data() + t * nn;
            for (index_t e = 0; e < nn; ++e) q[e] = q[e] + dt * sp[e];
        }
    }

    index_t dim() const override { return nfree_; }

    // tau: tauphi, one per cure term, one per latency term.
    void set_tau(const double *tau) {
        tauphi_ = tau[0];
        for (index_t t = 0; t < d_.jcure; ++t) taucure_[t] = tau[1 + t];
        for (index_t t = 0; t < d_.jlat; ++t) taulat_[t] = tau[1 + d_.jcure + t];
    }

    double logdens_grad(const double *x, double *grad) override {
        const double v = lg_(params(x), gfull_.data());
        if (!std::isfinite(v)) return v;
        project_grad(grad);
        return v;
    }

    void logdens_hess(const double *x, double *hess) override {
        lg_.hessian(params(x), gfull_.data(), hfull_.data());
        project_hess(hess);
    }

    // (the model's value and gradient come out of its Hessian's evaluation
    // unchanged)
    bool logdens_grad_hess(const double *x, double *value, double *grad, double *hess) override {
        const double v = lg_.hessian(params(x), gfull_.data(), hfull_.data());
        *value = v;
        if (!std::isfinite(v)) return true;
        project_grad(grad);
        project_hess(hess);
        return true;
    }

private:
    // grad = J' gfull
    void project_grad(double *grad) const {
        for (index_t j = 0; j < nfree_; ++j) {
            const double *jc = J_ + j * npar_;
            double s = +0.0;
            for (index_t i = lo_[j]; i < hi_[j]; ++i) s = s + jc[i] * gfull_[i];
            grad[j] = s;
        }
    }

    // hess = J' hfull J
    void project_hess(double *hess) {
        // hj = H J, then J' (H J)
        for (index_t j = 0; j < nfree_; ++j) {
            const double *jc = J_ + j * npar_;
            double *out = hj_.data() + j * npar_;
            for (index_t i = 0; i < npar_; ++i) out[i] = +0.0;
            for (index_t k = lo_[j]; k < hi_[j]; ++k) {
                const double *hk = hfull_.data() + k * npar_;
                const double w = jc[k];
                for (index_t i = 0; i < npar_; ++i) out[i] = out[i] + hk[i] * w;
            }
        }
        for (index_t j = 0; j < nfree_; ++j) {
            const double *hc = hj_.data() + j * npar_;
            for (index_t i = 0; i < nfree_; ++i) {
                const double *jc = J_ + i * npar_;
                double s = +0.0;
                for (index_t k = lo_[i]; k < hi_[i]; ++k) s = s + jc[k] * hc[k];
                hess[i + j * nfree_] = s;
            }
        }
    }

    ModelParams params(const double *x) {
        for (index_t i = 0; i < npar_; ++i) coef_[i] = +0.0;
        for (index_t j = 0; j < nfree_; ++j) {
            const double *jc = J_ + j * npar_;
            for (index_t i = lo_[j]; i < hi_[j]; ++i) coef_[i] = coef_[i] + jc[i] * x[j];
        }
        for (index_t i = 0; i < npar_; ++i) coef_[i] = coef_[i] + c0_[i];
        const double *c = coef_.data();
        ModelParams p;
        p.phi = c;
        p.beta = c + d_.nphi;
        p.gamma = p.beta + d_.nbeta;
        p.acure = p.gamma + d_.ngamma;
        p.alat = p.acure + d_.nacure;
        p.tauphi = tauphi_;
        p.taucure = taucure_.data();
        p.taulat = taulat_.data();
        return p;
    }

    const ModelData &d_;
    LogpostGradient lg_;
    index_t nfree_, npar_;
    const double *J_, *c0_;
    double tauphi_ = 1.0;
    std::vector<double> taucure_, taulat_, coef_, gfull_, hfull_, hj_;
    std::vector<index_t> lo_, hi_;  // per column of J: the rows [lo, hi) that hold its nonzeros
    std::vector<double> spen_;      // ntau blocks of nfree x nfree: J' S_t J
};

constexpr int kShiftFailed = 10;  // status: the mode is fine, the mean correction is not

}  // namespace
}  // namespace qv

extern "C" {

void laplacecond_(QV_LAPLACECOND_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    QV_ARGS_OF(a, QV_LAPLACECOND_ARGS);
    const int np = *npts;
    for (int k = 0; k < np; ++k) status[k] = -1;
    if (np < 1 || *nfree < 1 || *maxiter < 1 || !(*tol > 0.0) || *nfrom < 0 || !(*shifth > 0.0)) return;
    const qv::ModelData d = qv::model_data(a);
    if (!qv::model_valid(d) || !(d.densfloor > 0.0)) return;
    if (!qv::check_model_data(d)) return;
    const qv::index_t n = *nfree, ntau = 1 + d.jcure + d.jlat;
    try {
        qv::FreeTarget target(d, n, J, c0);
        qv::LaplaceSettings set;
        set.max_iter = *maxiter;
        set.tol = *tol;
        set.covariance = false;  // only the factor is reported
        set.reuse_factor = *reuse != 0;
        set.chord_tol = *reuse != 0 ? *tol : 0.0;
        qv::Laplace lap(target, &target, set);
        const auto un = static_cast<std::size_t>(n);
        std::vector<double> g0(un), gp(un), gm(un), v(un), c(un), x(un), q0(un * un);
        const double h = *shifth;
        for (int k = 0; k < np; ++k) {
            target.set_tau(tau + k * ntau);
            // a start of NaN: the mode of the setting before, with its
            // precision carried to this setting for the first step, or its
            // start where that search failed
            double *sk0 = start + k * n;
            bool warm = false;
            if (std::isnan(sk0[0])) {
                warm = k > 0 && (status[k - 1] == qv::kLaplaceOk || status[k - 1] == qv::kShiftFailed);
                const double *prev = k == 0 ? nullptr : warm ? mode + (k - 1) * n : start + (k - 1) * n;
                if (prev == nullptr) continue;  // status stays -1
                for (qv::index_t i = 0; i < n; ++i) sk0[i] = prev[i];
            }
            if (warm) {
                const double *qp = lap.precision();
                for (qv::index_t e = 0; e < n * n; ++e) q0[e] = qp[e];
                target.carry(tau + (k - 1) * ntau, tau + k * ntau, q0.data());
            } else if (from[k] >= 1 && from[k] <= *nfrom) {
                // a given start with a given precision L L' (at fromtau)
                const double *Lf = fromchol + (from[k] - 1) * n * n;
                for (qv::index_t j = 0; j < n; ++j)
                    for (qv::index_t i = j; i < n; ++i) {
                        double s = +0.0;
                        for (qv::index_t r = 0; r <= j; ++r) s = s + Lf[i + r * n] * Lf[j + r * n];
                        q0[i + j * n] = s;
                        q0[j + i * n] = s;
                    }
                target.carry(fromtau + (from[k] - 1) * ntau, tau + k * ntau, q0.data());
                warm = true;
            }
            const int st = lap.fit(sk0, warm ? q0.data() : nullptr);
            status[k] = st;
            double *mk = mode + k * n, *lk = chol + k * n * n, *sk = shift + k * n;
            const double *xm = lap.mode(), *L = lap.chol();
            for (qv::index_t i = 0; i < n; ++i) mk[i] = xm[i];
            value[k] = lap.logdens();
            for (qv::index_t i = 0; i < n; ++i) sk[i] = 0.0;
            if (st != qv::kLaplaceOk) continue;
            for (qv::index_t e = 0; e < n * n; ++e) lk[e] = L[e];
            double ld = +0.0;
            for (qv::index_t i = 0; i < n; ++i) ld = ld + std::log(L[i + i * n]);
            logdet[k] = ld;
            if (*wantshift == 0) continue;
            const double f0 = target.logdens_grad(xm, g0.data());
            bool ok = std::isfinite(f0);
            for (qv::index_t i = 0; i < n; ++i) v[i] = +0.0;
            for (qv::index_t j = 0; j < n && ok; ++j) {
                for (qv::index_t i = 0; i < n; ++i) c[i] = i == j ? 1.0 : 0.0;
                qv::solve_lower_t(n, L, c.data(), c.data());
                for (qv::index_t i = 0; i < n; ++i) x[i] = xm[i] + h * c[i];
                const double fp = target.logdens_grad(x.data(), gp.data());
                for (qv::index_t i = 0; i < n; ++i) x[i] = xm[i] - h * c[i];
                const double fm = target.logdens_grad(x.data(), gm.data());
                if (!std::isfinite(fp) || !std::isfinite(fm)) {
                    ok = false;
                    break;
                }
                for (qv::index_t i = 0; i < n; ++i)
                    v[i] = v[i] + (gp[i] + gm[i] - 2.0 * g0[i]) / (h * h);
            }
            if (!ok) {
                status[k] = qv::kShiftFailed;
                continue;
            }
            qv::solve_lower(n, L, v.data(), v.data());
            qv::solve_lower_t(n, L, v.data(), v.data());
            for (qv::index_t i = 0; i < n; ++i) sk[i] = 0.5 * v[i];
            // differences that overflow (or a step whose square underflows)
            // give no correction
            if (!qv::check_finite(sk, n)) {
                for (qv::index_t i = 0; i < n; ++i) sk[i] = 0.0;
                status[k] = qv::kShiftFailed;
            }
        }
    } catch (...) {
        for (int k = 0; k < np; ++k) status[k] = -1;
    }
}

// Every draw is written in place into its row of out (stride ndraws): the
// normals first, then the back substitution, in the order of
// solve_lower_t; nothing is allocated, so nothing is left owned should the
// host's generator state fail to load or save.
void laplacedraws_(const int *nfree, const int *ndraws, const int *ncomp, const int *comp,
                   const double *mean, const double *chol, double *out, int *status) {
    *status = -1;
    const qv::index_t n = *nfree, nd = *ndraws, K = *ncomp;
    if (n < 1 || nd < 0 || K < 1) return;
    for (qv::index_t j = 0; j < nd; ++j)
        if (comp[j] < 1 || comp[j] > K) return;
    qv::host::load_state();
    for (qv::index_t j = 0; j < nd; ++j) {
        const qv::index_t k = comp[j] - 1;
        const double *L = chol + k * n * n, *m = mean + k * n;
        double *y = out + j;
        for (qv::index_t i = 0; i < n; ++i) y[i * nd] = qv::host::norm_draw();
        for (qv::index_t i = n - 1; i >= 0; --i) {
            double s = +0.0;
            for (qv::index_t r = i + 1; r < n; ++r) s = s + L[r + i * n] * y[r * nd];
            y[i * nd] = (y[i * nd] - s) / L[i + i * n];
        }
        for (qv::index_t i = 0; i < n; ++i) y[i * nd] = m[i] + y[i * nd];
    }
    qv::host::save_state();
    *status = 0;
}

}  // extern "C"
