// The log posterior of the promotion-time cure model.
//
// For observation i, with etalat = Z gamma + Blat alat and etacure = X beta +
// Bcure acure, theta = exp(etacure), the susceptibles' hazard is
// haz = exp(etalat) exp(Bobs phi), their cumulative hazard is exp(etalat)
// times the running sum of the binned baseline hazard up to the observation's
// bin, surv = exp(-cumhaz), cdf = 1 - surv and dens = haz surv (floored).  The
// log likelihood is sum_i event_i (log theta_i + log dens_i) - sum_i theta_i
// cdf_i; the prior adds the smoothness penalties -tau/2 c'Pc and a normal prior
// on every regression coefficient.  The order of every operation is fixed.
#include "model/logpost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "model/obsterms.h"
#include "quorvane.h"

namespace qv {

bool model_valid(const ModelData &d) {
    if (d.nobs < 0 || d.nphi < 0 || d.nphipen < 0 || d.nbins < 1 || d.nbeta < 0 ||
        d.ngamma < 0 || d.nacure < 0 || d.nalat < 0 || d.kadd < 0 || d.jcure < 0 || d.jlat < 0)
        return false;
    if (d.nphipen > d.nphi) return false;
    if (d.jcure * d.kadd > d.nacure || d.jlat * d.kadd > d.nalat) return false;
    for (index_t i = 0; i < d.nobs; ++i) {
        const int b = d.binidx[i];
        if (b < 1 || b > d.nbins) return false;
        if (d.entrybin != nullptr && (d.entrybin[i] < 0 || d.entrybin[i] > b)) return false;
    }
    return true;
}

LogpostWork::LogpostWork(const ModelData &d)
    : lbase(d.nobs), elat(d.nobs), alat(d.nobs), xcure(d.nobs), acure(d.nobs),
      cumbase(d.nbins), quad(quadwork_size(d)) {}

PriorTerms logprior_terms(const ModelData &d, const ModelParams &p, double *quadwork) {
    const double penbase = (quadform(d.nphipen, d.penphi, p.phi, quadwork) * p.tauphi) * 0.5;
    double logprior = +0.0;
    for (index_t j = 0; j < d.jcure; ++j) {
        const double q = quadform(d.kadd, d.penadd, p.acure + j * d.kadd, quadwork);
        logprior = logprior - ((q * p.taucure[j]) * 0.5);
    }
    for (index_t j = 0; j < d.jlat; ++j) {
        const double q = quadform(d.kadd, d.penadd, p.alat + j * d.kadd, quadwork);
        logprior = logprior - ((q * p.taulat[j]) * 0.5);
    }
    double v = d.sdprior * d.sdprior;
    v = v + v;
    for (index_t i = 0; i < d.nbeta; ++i) logprior = logprior - (p.beta[i] * p.beta[i]) / v;
    for (index_t i = 0; i < d.ngamma; ++i) logprior = logprior - (p.gamma[i] * p.gamma[i]) / v;
    return {penbase, logprior};
}

double logpost_dense(const ModelData &d, const ModelParams &p, LogpostWork &w) {
    const index_t n = d.nobs;
    // Linear predictors and the log baseline hazard at the observed times.
    matvec(n, d.nphi, d.bobs, n, p.phi, w.lbase.data());
    matvec(n, d.ngamma, d.zlat, n, p.gamma, w.elat.data());
    matvec(n, d.nalat, d.blat, n, p.alat, w.alat.data());
    matvec(n, d.nbeta, d.xcure, n, p.beta, w.xcure.data());
    matvec(n, d.nacure, d.bcure, n, p.acure, w.acure.data());

    // Binned baseline hazard, each bin times the width, then its running sum.
    double *cb = w.cumbase.data();
    matvec(d.nbins, d.nphi, d.bbin, d.nbins, p.phi, cb);
    for (index_t k = 0; k < d.nbins; ++k) cb[k] = std::exp(cb[k]);
    obs::cumulate_bins(d.nbins, d.width, cb);

    obs::Sums sums;
    for (index_t i = 0; i < n; ++i) {
        const double etalat = obs::with_offset(w.elat[i] + w.alat[i], d.offlat, i);
        const double elp = std::exp(etalat);
        const double surv = std::exp(obs::neg_cumhaz(elp, cb[d.binidx[i] - 1]));
        const double dens = obs::density(elp, std::exp(w.lbase[i]), surv, d.densfloor);
        const double theta = std::exp(obs::with_offset(w.xcure[i] + w.acure[i], d.offcure, i));
        if (!model_extended(d)) {
            sums.add(theta, obs::cdf(surv), std::log(theta), std::log(dens),
                     static_cast<double>(d.event[i]));
            continue;
        }
        // late entry, a background hazard, weights (obsterms.h)
        const int a = d.entrybin != nullptr ? d.entrybin[i] : 0;
        const double surv0 = a > 0 ? std::exp(obs::neg_cumhaz(elp, cb[a - 1])) : 1.0;
        const double wt = d.weight != nullptr ? d.weight[i] : 1.0;
        const double ev = static_cast<double>(d.event[i]) * wt;
        const double cdfv = obs::cdf_between(surv0, surv);
        if (d.bhaz != nullptr) {
            const double le = d.event[i] != 0
                                  ? obs::log_allcause(d.bhaz[i], theta, dens,
                                                      [](double x) { return std::log(x); })
                                  : 0.0;
            sums.add(theta * wt, cdfv, 0.0, le, ev);
        } else {
            sums.add(theta * wt, cdfv, std::log(theta), std::log(dens), ev);
        }
    }
    return logpost_combine(sums.logdens, sums.logtheta, sums.thetacdf,
                           logprior_terms(d, p, w.quad.data()));
}

}  // namespace qv

namespace {

struct LogpostArgs {
    QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_SEMICOLON);
};
#define QV_ARG_NAME(type, name, kind) name

double logpost_entry(const LogpostArgs &a, double densfloor) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    qv::ModelData d;
    d.nobs = *a.nobs; d.event = a.event; d.nphi = *a.nphi; d.nphipen = *a.nphipen;
    d.bobs = a.bobs; d.bbin = a.bbin; d.nbins = *a.nbins; d.width = *a.width;
    d.binidx = a.binidx; d.penphi = a.penphi; d.xcure = a.xcure; d.nbeta = *a.nbeta;
    d.zlat = a.zlat; d.ngamma = *a.ngamma; d.sdprior = *a.sdprior; d.nacure = *a.nacure;
    d.nalat = *a.nalat; d.kadd = *a.kadd; d.jcure = *a.jcure; d.jlat = *a.jlat;
    d.bcure = a.bcure; d.blat = a.blat; d.penadd = a.penadd;
    d.densfloor = densfloor;
    if (!qv::model_valid(d)) return nan;
    qv::ModelParams p;
    p.phi = a.phi; p.tauphi = *a.tauphi; p.beta = a.beta; p.gamma = a.gamma; p.acure = a.acure;
    p.alat = a.alat; p.taucure = a.taucure; p.taulat = a.taulat;
    try {
        qv::LogpostWork w(d);
        return qv::logpost_dense(d, p, w);
    } catch (...) {
        return nan;
    }
}

}  // namespace

extern "C" {

double logpost_(QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    return logpost_entry(LogpostArgs{QV_LOGPOST_ARGS(QV_ARG_NAME, QV_COMMA)}, qv::kDensityFloor);
}

void logpostout_(QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_COMMA), double *out) {
    *out = logpost_entry(LogpostArgs{QV_LOGPOST_ARGS(QV_ARG_NAME, QV_COMMA)}, qv::kDensityFloor);
}

void logpostfloor_(QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_COMMA), const double *densfloor, double *out) {
    // A floor that is not a positive number would let log dens reach -Inf
    // (or NaN) where the definition's floor keeps it finite.
    if (!(*densfloor > 0.0) || !std::isfinite(*densfloor)) {
        *out = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    *out = logpost_entry(LogpostArgs{QV_LOGPOST_ARGS(QV_ARG_NAME, QV_COMMA)}, *densfloor);
}

}  // extern "C"
