// The penalty parameters' Gibbs step (sampler/penalty.h) and tauprior_.
#include "sampler/penalty.h"

#include "matrix/products.h"
#include "quorvane.h"
#include "random/host.h"

namespace qv {

namespace {

// One gamma draw by shape and rate (the rate becomes a scale first).
double gamma_rate_draw(double shape, double rate) { return host::gamma_draw(shape, 1.0 / rate); }

}  // namespace

void penalty_gibbs(const ModelData &d, const PenaltyPrior &pr, const double *phi,
                   const double *acure, const double *alat, const PenaltyValues &v,
                   double *quadwork) {
    const double q = quadform(d.nphipen, d.penphi, phi, quadwork);
    *v.tauphi = gamma_rate_draw(pr.tau_shape(pr.shapephi), pr.tau_rate(*v.deltaphi, q));
    *v.deltaphi = gamma_rate_draw(pr.delta_shape(), pr.delta_rate(*v.tauphi));
    const double kshape = pr.tau_shape(pr.shapeadd);
    auto terms = [&](index_t nterms, const double *coef, double *tau, double *delta) {
        for (index_t k = 0; k < nterms; ++k) {
            const double qk = quadform(d.kadd, d.penadd, coef + k * d.kadd, quadwork);
            tau[k] = gamma_rate_draw(kshape, pr.tau_rate(delta[k], qk));
            delta[k] = gamma_rate_draw(pr.delta_shape(), pr.delta_rate(tau[k]));
        }
    };
    terms(d.jlat, alat, v.taulat, v.deltalat);
    terms(d.jcure, acure, v.taucure, v.deltacure);
}

}  // namespace qv

extern "C" {

void tauprior_(const int *n, const double *x, const int *islog, const double *nu,
               const double *adelta, const double *bdelta, double *lprior, double *deltamean) {
    qv::PenaltyPrior pr;
    pr.nu = *nu;
    pr.adelta = *adelta;
    pr.bdelta = *bdelta;
    for (int i = 0; i < *n; ++i) {
        const double tau = *islog != 0 ? std::exp(x[i]) : x[i];
        lprior[i] = *islog != 0 ? pr.log_tau_prior(x[i]) : pr.log_tau_prior(std::log(x[i]));
        deltamean[i] = pr.delta_shape() / pr.delta_rate(tau);
    }
}

}  // extern "C"
