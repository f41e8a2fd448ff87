// The log posterior's gradient and Hessian; the formulas are in gradient.h.
#include "model/gradient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "model/batchmath.h"
#include "quorvane.h"

namespace qv {
namespace {

// y[0..m) = A[lo..lo+m, ] x for a column-major A with n rows and cols
// columns: every y(i) from +0.0 in increasing column order, as matvec().
inline void block_product(index_t lo, index_t m, index_t n, index_t cols, const double *A,
                          const double *x, double *y) {
    for (index_t i = 0; i < m; ++i) y[i] = +0.0;
    for (index_t j = 0; j < cols; ++j) {
        const double xj = x[j];
        const double *c = A + j * n + lo;
        for (index_t i = 0; i < m; ++i) y[i] = y[i] + c[i] * xj;
    }
}

inline double block_dot(index_t m, const double *a, const double *b) {
    double s = 0.0;
    for (index_t i = 0; i < m; ++i) s += a[i] * b[i];
    return s;
}

inline double block_dot3(index_t m, const double *a, const double *b, const double *w) {
    double s = 0.0;
    for (index_t i = 0; i < m; ++i) s += a[i] * b[i] * w[i];
    return s;
}

// g[r] -= tau (P + P')/2 c for an m x m matrix P.
void penalty_gradient(index_t m, const double *P, const double *c, double tau, double *g) {
    for (index_t r = 0; r < m; ++r) {
        double s = 0.0;
        for (index_t k = 0; k < m; ++k) s += (P[r + k * m] + P[k + r * m]) * c[k];
        g[r] -= tau * 0.5 * s;
    }
}

// The block at (off, off) of an npar x npar Hessian receives -tau (P + P')/2.
void penalty_hessian(index_t m, const double *P, double tau, index_t off, index_t npar,
                     double *h) {
    for (index_t k = 0; k < m; ++k)
        for (index_t r = 0; r < m; ++r)
            h[(off + r) + (off + k) * npar] -= tau * 0.5 * (P[r + k * m] + P[k + r * m]);
}

}  // namespace

LogpostGradient::LogpostGradient(const ModelData &d) : d_(d) {
    nlin_ = d.nbeta + d.ngamma + d.nacure + d.nalat;
    npar_ = d.nphi + nlin_;
    col_.reserve(static_cast<std::size_t>(nlin_));
    auto add = [&](index_t k, const double *A, bool cure) {
        for (index_t j = 0; j < k; ++j) {
            col_.push_back(A + j * d.nobs);
            cure_.push_back(cure ? 1 : 0);
        }
    };
    add(d.nbeta, d.xcure, true);
    add(d.ngamma, d.zlat, false);
    add(d.nacure, d.bcure, true);
    add(d.nalat, d.blat, false);
    coef_.resize(static_cast<std::size_t>(nlin_));
    const auto nb = static_cast<std::size_t>(d.nbins);
    hb_.resize(nb);
    cb_.resize(nb);
    tail_.resize(nb);
    const auto blk = static_cast<std::size_t>(kBlock);
    for (auto *v : {&lb_, &el_, &tmp_, &ec_, &eel_, &surv_, &theta_, &dens_, &ebase_, &wc_, &wl_,
                    &wcc_, &wll_, &wcl_, &pc_, &pl_})
        v->resize(blk);
    quad_.resize(static_cast<std::size_t>(std::max<index_t>(std::max<index_t>(d.nphipen, d.kadd), 1)));
}

double LogpostGradient::eval(const ModelParams &p, double *grad, double *hess) {
    const ModelData &d = d_;
    const index_t n = d.nobs, nphi = d.nphi, nbins = d.nbins, nlin = nlin_, npar = npar_;
    if (hess != nullptr && dc_.empty()) {
        dc_.resize(static_cast<std::size_t>(nbins * std::max<index_t>(nphi, 1)));
        binq_.resize(static_cast<std::size_t>(nbins));
        bins_.resize(static_cast<std::size_t>(nbins * std::max<index_t>(nlin, 1)));
    }
    // The binned baseline: h_k = exp((Bbin phi)_k) w and its running sum.
    double *hb = hb_.data(), *cb = cb_.data(), *tail = tail_.data();
    matvec(nbins, nphi, d.bbin, nbins, p.phi, hb);
    exp_batch(nbins, hb, hb);
    for (index_t k = 0; k < nbins; ++k) hb[k] = hb[k] * d.width;
    cb[0] = hb[0];
    for (index_t k = 1; k < nbins; ++k) cb[k] = cb[k - 1] + hb[k];
    std::fill(tail_.begin(), tail_.end(), 0.0);
    for (index_t j = 0; j < npar; ++j) grad[j] = 0.0;
    {
        index_t c = 0;
        for (index_t j = 0; j < d.nbeta; ++j) coef_[c++] = p.beta[j];
        for (index_t j = 0; j < d.ngamma; ++j) coef_[c++] = p.gamma[j];
        for (index_t j = 0; j < d.nacure; ++j) coef_[c++] = p.acure[j];
        for (index_t j = 0; j < d.nalat; ++j) coef_[c++] = p.alat[j];
    }
    if (hess != nullptr) {
        for (index_t j = 0; j < npar * npar; ++j) hess[j] = 0.0;
        std::fill(binq_.begin(), binq_.end(), 0.0);
        std::fill(bins_.begin(), bins_.end(), 0.0);
        // D_b = sum_{k <= b} h_k Bbin_k, bin after bin (row-major, nphi per bin)
        double *dc = dc_.data();
        for (index_t k = 0; k < nbins; ++k)
            for (index_t j = 0; j < nphi; ++j) {
                const double v = hb[k] * d.bbin[k + j * nbins];
                dc[k * nphi + j] = k == 0 ? v : dc[(k - 1) * nphi + j] + v;
            }
    }

    double *lb = lb_.data(), *el = el_.data(), *tmp = tmp_.data(), *ec = ec_.data();
    double *eel = eel_.data(), *surv = surv_.data(), *theta = theta_.data();
    double *dens = dens_.data(), *ebase = ebase_.data();
    double *wc = wc_.data(), *wl = wl_.data(), *wcc = wcc_.data(), *wll = wll_.data();
    double *wcl = wcl_.data(), *pc = pc_.data(), *pl = pl_.data();
    double *gphi = grad, *glin = grad + nphi;
    double sumthetacdf = +0.0, sumlogtheta = +0.0, sumlogdens = +0.0;
    for (index_t lo = 0; lo < n; lo += kBlock) {
        const index_t m = std::min<index_t>(kBlock, n - lo);
        const int *bin = d.binidx + lo;
        const int *event = d.event + lo;
        // predictors of the block, each product as the plain definition forms it
        block_product(lo, m, n, nphi, d.bobs, p.phi, lb);
        block_product(lo, m, n, d.ngamma, d.zlat, p.gamma, el);
        block_product(lo, m, n, d.nalat, d.blat, p.alat, tmp);
        for (index_t i = 0; i < m; ++i) el[i] = el[i] + tmp[i];
        block_product(lo, m, n, d.nbeta, d.xcure, p.beta, ec);
        block_product(lo, m, n, d.nacure, d.bcure, p.acure, tmp);
        for (index_t i = 0; i < m; ++i) ec[i] = ec[i] + tmp[i];
        exp_batch(m, el, eel);
        exp_batch(m, lb, ebase);
        for (index_t i = 0; i < m; ++i) surv[i] = -(eel[i] * cb[bin[i] - 1]);
        exp_batch(m, surv, surv);
        exp_batch(m, ec, theta);
        // l_i of gradient.h kept in wl for now: the event value where the
        // density is not floored, 0 where it is
        for (index_t i = 0; i < m; ++i) {
            const double haz = eel[i] * ebase[i];
            double dn = haz * surv[i];
            const double ev = static_cast<double>(event[i]);
            if (dn < d.densfloor) {
                dn = d.densfloor;
                wl[i] = 0.0;
            } else {
                wl[i] = ev;
            }
            dens[i] = dn;
        }
        log_batch(m, dens, dens);
        log_batch(m, theta, tmp);
        for (index_t i = 0; i < m; ++i) {
            const double ev = static_cast<double>(event[i]);
            const double cdf = 1.0 - surv[i];
            sumthetacdf = sumthetacdf - theta[i] * cdf;
            sumlogtheta = sumlogtheta + tmp[i] * ev;
            sumlogdens = sumlogdens + dens[i] * ev;
        }
        // per-row weights of the derivatives
        for (index_t i = 0; i < m; ++i) {
            const double ev = static_cast<double>(event[i]);
            const double l = wl[i];
            const double H = eel[i] * cb[bin[i] - 1];
            const double ts = theta[i] * surv[i];
            wc[i] = ev - theta[i] * (1.0 - surv[i]);
            wl[i] = l * (1.0 - H) - ts * H;
            tail[bin[i] - 1] += (l + ts) * eel[i];
            dens[i] = l;  // kept for the phi gradient and the Hessian
            if (hess != nullptr) {
                wcc[i] = -theta[i] * (1.0 - surv[i]);
                wll[i] = -l * H - ts * H * (1.0 - H);
                wcl[i] = -ts * H;
                pc[i] = -ts * eel[i];
                pl[i] = -(l + ts * (1.0 - H)) * eel[i];
                binq_[bin[i] - 1] += ts * eel[i] * eel[i];
            }
        }
        for (index_t j = 0; j < nphi; ++j) gphi[j] += block_dot(m, d.bobs + j * n + lo, dens);
        for (index_t c = 0; c < nlin; ++c)
            glin[c] += block_dot(m, col_[c] + lo, cure_[c] ? wc : wl);
        if (hess != nullptr) {
            for (index_t c2 = 0; c2 < nlin; ++c2)
                for (index_t c1 = 0; c1 <= c2; ++c1) {
                    const double *w = cure_[c1] ? (cure_[c2] ? wcc : wcl) : (cure_[c2] ? wcl : wll);
                    hess[(nphi + c1) + (nphi + c2) * npar] +=
                        block_dot3(m, col_[c1] + lo, col_[c2] + lo, w);
                }
            double *bs = bins_.data();
            for (index_t c = 0; c < nlin; ++c) {
                const double *x = col_[c] + lo;
                const double *w = cure_[c] ? pc : pl;
                for (index_t i = 0; i < m; ++i) bs[(bin[i] - 1) * nlin + c] += w[i] * x[i];
            }
        }
    }
    // T_k = sum of the per-bin sums from bin k on
    for (index_t k = nbins - 2; k >= 0; --k) tail[k] += tail[k + 1];
    for (index_t j = 0; j < nphi; ++j) {
        const double *bj = d.bbin + j * nbins;
        double s = 0.0;
        for (index_t k = 0; k < nbins; ++k) s += bj[k] * hb[k] * tail[k];
        gphi[j] -= s;
    }
    // the priors
    penalty_gradient(d.nphipen, d.penphi, p.phi, p.tauphi, gphi);
    const double v = d.sdprior * d.sdprior;
    const index_t obeta = nphi, ogamma = obeta + d.nbeta, oacure = ogamma + d.ngamma,
                  oalat = oacure + d.nacure;
    for (index_t j = 0; j < d.nbeta; ++j) grad[obeta + j] -= p.beta[j] / v;
    for (index_t j = 0; j < d.ngamma; ++j) grad[ogamma + j] -= p.gamma[j] / v;
    for (index_t t = 0; t < d.jcure; ++t)
        penalty_gradient(d.kadd, d.penadd, p.acure + t * d.kadd, p.taucure[t],
                         grad + oacure + t * d.kadd);
    for (index_t t = 0; t < d.jlat; ++t)
        penalty_gradient(d.kadd, d.penadd, p.alat + t * d.kadd, p.taulat[t],
                         grad + oalat + t * d.kadd);

    if (hess != nullptr) {
        const double *dc = dc_.data(), *bq = binq_.data(), *bs = bins_.data();
        for (index_t j2 = 0; j2 < nphi; ++j2)
            for (index_t j1 = 0; j1 <= j2; ++j1) {
                const double *b1 = d.bbin + j1 * nbins, *b2 = d.bbin + j2 * nbins;
                double s = 0.0;
                for (index_t k = 0; k < nbins; ++k)
                    s += bq[k] * dc[k * nphi + j1] * dc[k * nphi + j2] -
                         hb[k] * tail[k] * b1[k] * b2[k];
                hess[j1 + j2 * npar] = s;
            }
        for (index_t c = 0; c < nlin; ++c)
            for (index_t j = 0; j < nphi; ++j) {
                double s = 0.0;
                for (index_t k = 0; k < nbins; ++k) s += dc[k * nphi + j] * bs[k * nlin + c];
                hess[j + (nphi + c) * npar] = s;
            }
        // the upper triangle mirrored
        for (index_t c2 = 0; c2 < npar; ++c2)
            for (index_t c1 = c2 + 1; c1 < npar; ++c1) hess[c1 + c2 * npar] = hess[c2 + c1 * npar];
        penalty_hessian(d.nphipen, d.penphi, p.tauphi, 0, npar, hess);
        for (index_t j = 0; j < d.nbeta; ++j) hess[(obeta + j) * (npar + 1)] -= 1.0 / v;
        for (index_t j = 0; j < d.ngamma; ++j) hess[(ogamma + j) * (npar + 1)] -= 1.0 / v;
        for (index_t t = 0; t < d.jcure; ++t)
            penalty_hessian(d.kadd, d.penadd, p.taucure[t], oacure + t * d.kadd, npar, hess);
        for (index_t t = 0; t < d.jlat; ++t)
            penalty_hessian(d.kadd, d.penadd, p.taulat[t], oalat + t * d.kadd, npar, hess);
    }
    return logpost_combine(sumlogdens, sumlogtheta, sumthetacdf,
                           logprior_terms(d, p, quad_.data()));
}

}  // namespace qv

extern "C" {

void logpostgrad_(const int *nobs, const int *event, const int *nphi, const int *nphipen,
                  const double *phi, const double *bobs, const double *bbin, const int *nbins,
                  const double *width, const int *binidx, const double *penphi,
                  const double *tauphi, const double *xcure, const double *beta,
                  const int *nbeta, const double *zlat, const double *gamma, const int *ngamma,
                  const double *sdprior, const int *nacure, const int *nalat, const int *kadd,
                  const int *jcure, const int *jlat, const double *acure, const double *alat,
                  const double *bcure, const double *blat, const double *penadd,
                  const double *taucure, const double *taulat, const double *densfloor,
                  const int *wanthess, double *value, double *grad, double *hess) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    *value = nan;
    qv::ModelData d;
    d.nobs = *nobs; d.event = event; d.nphi = *nphi; d.nphipen = *nphipen;
    d.bobs = bobs; d.bbin = bbin; d.nbins = *nbins; d.width = *width; d.binidx = binidx;
    d.penphi = penphi; d.xcure = xcure; d.nbeta = *nbeta; d.zlat = zlat; d.ngamma = *ngamma;
    d.sdprior = *sdprior; d.nacure = *nacure; d.nalat = *nalat; d.kadd = *kadd;
    d.jcure = *jcure; d.jlat = *jlat; d.bcure = bcure; d.blat = blat; d.penadd = penadd;
    d.densfloor = *densfloor;
    if (!qv::model_valid(d) || !(d.densfloor > 0.0)) return;
    qv::ModelParams p;
    p.phi = phi; p.tauphi = *tauphi; p.beta = beta; p.gamma = gamma; p.acure = acure;
    p.alat = alat; p.taucure = taucure; p.taulat = taulat;
    try {
        qv::LogpostGradient g(d);
        *value = *wanthess != 0 ? g.hessian(p, grad, hess) : g(p, grad);
    } catch (...) {
        *value = nan;
    }
}

void modelconst_(double *phitail, double *densfloor, double *densfloornormal) {
    *phitail = qv::kPhiTail;
    *densfloor = qv::kDensityFloor;
    *densfloornormal = qv::kDensityFloorNormal;
}

}  // extern "C"
