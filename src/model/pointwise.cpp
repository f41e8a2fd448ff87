// The pointwise log likelihood; see pointwise.h.
#include "model/pointwise.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "model/batchmath.h"
#include "model/evaluator.h"
#include "quorvane.h"

namespace qv {

void pointwise_loglik(const ModelData &d, const CoefDraws &dr, double *out) {
    const index_t n = d.nobs, nd = dr.ndraws;
    if (n == 0 || nd == 0) return;
    // The B-spline designs skip their zero entries (exactly, see evaluator.h).
    const SparseDesign bobs(n, d.nphi, d.bobs, true), bbin(d.nbins, d.nphi, d.bbin, true);
    const SparseDesign zlat(n, d.ngamma, d.zlat, false), blat(n, d.nalat, d.blat, true);
    const SparseDesign xcure(n, d.nbeta, d.xcure, false), bcure(n, d.nacure, d.bcure, true);
    constexpr index_t kTile = 16;  // draws whose results are gathered before they are stored
    const auto un = static_cast<std::size_t>(n);
    std::vector<double> lb(un), el(un), tmp(un), ec(un), eel(un), surv(un), dens(un),
        cb(static_cast<std::size_t>(d.nbins)), tile(un * kTile),
        coef(static_cast<std::size_t>(std::max<index_t>(
            {d.nphi, d.nbeta, d.ngamma, d.nacure, d.nalat, index_t(1)})));
    std::vector<double> ev(un);
    for (index_t i = 0; i < n; ++i) ev[i] = static_cast<double>(d.event[i]);
    // row k of a draws matrix with ncol columns
    auto row = [&](const double *M, index_t ncol, index_t k) {
        for (index_t j = 0; j < ncol; ++j) coef[j] = M[k + j * nd];
        return coef.data();
    };
    for (index_t t0 = 0; t0 < nd; t0 += kTile) {
        const index_t t1 = std::min(nd, t0 + kTile);
        for (index_t k = t0; k < t1; ++k) {
            double *ll = tile.data() + (k - t0) * n;
            bobs.product(row(dr.phi, d.nphi, k), lb.data());
            bbin.product(coef.data(), cb.data());
            exp_batch(d.nbins, cb.data(), cb.data());
            for (index_t b = 0; b < d.nbins; ++b) cb[b] = cb[b] * d.width;
            for (index_t b = 1; b < d.nbins; ++b) cb[b] = cb[b - 1] + cb[b];
            zlat.product(row(dr.gamma, d.ngamma, k), el.data());
            blat.product(row(dr.alat, d.nalat, k), tmp.data());
            for (index_t i = 0; i < n; ++i) el[i] = el[i] + tmp[i];
            xcure.product(row(dr.beta, d.nbeta, k), ec.data());
            bcure.product(row(dr.acure, d.nacure, k), tmp.data());
            for (index_t i = 0; i < n; ++i) ec[i] = ec[i] + tmp[i];
            exp_batch(n, el.data(), eel.data());
            exp_batch(n, lb.data(), lb.data());
            for (index_t i = 0; i < n; ++i) surv[i] = -(eel[i] * cb[d.binidx[i] - 1]);
            exp_batch(n, surv.data(), surv.data());
            for (index_t i = 0; i < n; ++i) {
                const double haz = eel[i] * lb[i];
                double dn = haz * surv[i];
                if (dn < d.densfloor) dn = d.densfloor;
                dens[i] = dn;
            }
            log_batch(n, dens.data(), dens.data());
            exp_batch(n, ec.data(), ec.data());     // theta
            log_batch(n, ec.data(), tmp.data());    // log theta
            for (index_t i = 0; i < n; ++i) {
                const double cdf = 1.0 - surv[i];
                const double stc = +0.0 - ec[i] * cdf;
                const double slt = +0.0 + tmp[i] * ev[i];
                const double sld = +0.0 + dens[i] * ev[i];
                ll[i] = +0.0 + ((sld + (slt + stc)) - 0.0);
            }
        }
        // stored observation by observation: the tile's draws are adjacent
        for (index_t i = 0; i < n; ++i) {
            double *o = out + i * nd;
            for (index_t k = t0; k < t1; ++k) o[k] = tile[(k - t0) * n + i];
        }
    }
}

}  // namespace qv

extern "C" {

void pointwise_(const int *nobs, const int *event, const int *nphi, const double *bobs,
                const double *bbin, const int *nbins, const double *width, const int *binidx,
                const double *xcure, const int *nbeta, const double *zlat, const int *ngamma,
                const double *bcure, const int *nacure, const double *blat, const int *nalat,
                const double *densfloor, const int *ndraws, const double *phi,
                const double *beta, const double *gamma, const double *acure,
                const double *alat, double *out, int *info) {
    qv::ModelData d;
    d.nobs = *nobs; d.event = event; d.nphi = *nphi; d.nphipen = 0;
    d.bobs = bobs; d.bbin = bbin; d.nbins = *nbins; d.width = *width; d.binidx = binidx;
    d.xcure = xcure; d.nbeta = *nbeta; d.zlat = zlat; d.ngamma = *ngamma;
    d.nacure = *nacure; d.nalat = *nalat; d.bcure = bcure; d.blat = blat;
    d.densfloor = *densfloor;
    *info = 1;
    if (!qv::model_valid(d) || *ndraws < 0 || !(d.densfloor > 0.0)) return;
    qv::CoefDraws dr;
    dr.ndraws = *ndraws; dr.phi = phi; dr.beta = beta; dr.gamma = gamma; dr.acure = acure;
    dr.alat = alat;
    try {
        qv::pointwise_loglik(d, dr, out);
        *info = 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
