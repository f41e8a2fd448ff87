// The penalty parameters' prior and their Gibbs step, one for both samplers
// (the Metropolis chains of fptrc.cpp and the NUTS target of nutsmodel.cpp).
//
// Each penalty precision tau (tauphi, one per additive term) has tau | delta
// ~ Gamma(nu/2, rate nu delta/2) and delta ~ Gamma(adelta, bdelta).  The
// Gibbs step draws tau given delta and the penalty's quadratic form q of its
// coefficients, with shape (r + nu)/2 (r the count of the penalty's shape:
// its order, or its rank) and rate (nu + delta + q)/2 under the defined rule
// of fptrc_ or (nu delta + q)/2 under the standard rule (the full
// conditional), then delta given tau, Gamma(nu/2 + adelta, nu tau/2 +
// bdelta).  With delta integrated out the prior density of u = log tau is
// proportional to exp((nu/2) u) (nu e^u/2 + bdelta)^-(nu/2 + adelta).
#ifndef QUORVANE_SAMPLER_PENALTY_H
#define QUORVANE_SAMPLER_PENALTY_H

#include <cmath>

#include "model/logpost.h"

namespace qv {

// How tau is drawn given delta: the defined rule's rate (nu + delta + q)/2,
// or the full conditional's (nu delta + q)/2.
enum class PenaltyRule { kDefined = 0, kStandard = 1 };

struct PenaltyPrior {
    double nu = 2.0, adelta = 0.0, bdelta = 0.0;
    PenaltyRule rule = PenaltyRule::kStandard;
    // The counts r in the shapes (r + nu)/2 of tauphi's and the terms' draws.
    index_t shapephi = 0, shapeadd = 0;

    double tau_shape(index_t r) const { return (static_cast<double>(r) + nu) * 0.5; }
    double tau_rate(double delta, double q) const {
        return rule == PenaltyRule::kDefined ? ((nu + delta) + q) * 0.5 : (nu * delta + q) * 0.5;
    }
    // delta | tau ~ Gamma(delta_shape(), rate delta_rate(tau)).
    double delta_shape() const { return nu * 0.5 + adelta; }
    double delta_rate(double tau) const { return (nu * tau) * 0.5 + bdelta; }
    // The log prior density of u = log tau, delta integrated out (up to a
    // constant).
    double log_tau_prior(double u) const {
        return nu * 0.5 * u - delta_shape() * std::log(delta_rate(std::exp(u)));
    }
};

// Where the penalty parameters live: tauphi, deltaphi and jcure (jlat)
// entries per term.
struct PenaltyValues {
    double *tauphi, *deltaphi, *taucure, *deltacure, *taulat, *deltalat;
};

// One Gibbs step of every penalty parameter, from the host generator (whose
// state the caller has loaded): tauphi and deltaphi from phi[1..nphipen],
// then each latency term's (tau, delta), then each cure term's, both draws
// of a term before the next term.  quadwork holds quadwork_size(d) entries.
void penalty_gibbs(const ModelData &d, const PenaltyPrior &pr, const double *phi,
                   const double *acure, const double *alat, const PenaltyValues &v,
                   double *quadwork);

}  // namespace qv

#endif
