// The per-observation terms of the likelihood, stated once.  Every
// evaluation of the model -- the plain log posterior (logpost.cpp), the
// sampler's evaluator (evaluator.cpp), the gradient (gradient.cpp), the
// pointwise log likelihood (pointwise.cpp) and the predictions
// (predict.cpp) -- forms each observation's terms with these functions, in
// its own order of observations and draws and with its own exponential and
// logarithm (std::exp, std::log or the batch kernels that reproduce them),
// so that a change of the model's terms is made here.
//
// The baseline's cumulative hazard at the bins: bin k's hazard exp((bbin
// phi)_k) times the width, summed over the bins up to k.
//
// For observation i with etalat and etacure (each with its offset, a known
// value, where the part has one), elp = exp(etalat), ebase =
// exp(lbase) (lbase the log baseline hazard at its time) and cumbase the
// baseline's cumulative hazard at its bin:
//   H = elp cumbase, surv = exp(-H), cdf = 1 - surv,
//   dens = (elp ebase) surv, raised to the density floor,
//   theta = exp(etacure),
// and its log likelihood is log(dens) e + (log(theta) e - theta cdf), e the
// event indicator.
//
// Three extensions, each absent (and then not a bit changed) unless the
// model has its column:
// - late entry: a row at risk on (t0, t] with t0 in bin a has surv0 =
//   exp(-elp cumbase_a), and cdf becomes surv0 - surv = F(t) - F(t0) (the
//   entry by the same binned rule as the exit, so that a row split at any
//   time gives the same sum); surv0 = 1 (entry at time 0) gives 1 - surv;
// - a background hazard hb at the exit: an event's two logarithms become
//   the one log(hb + theta dens), the all-cause hazard of the row;
// - a weight w (a frequency): theta and e are multiplied by w before they
//   enter the sums, which multiplies the row's terms by w (w = 1 leaves
//   every bit).
#ifndef QUORVANE_MODEL_OBSTERMS_H
#define QUORVANE_MODEL_OBSTERMS_H

#include "matrix/products.h"

namespace qv {
namespace obs {

// The offsets: eta + off[i] where the part has an offset column, eta itself
// (every bit) where it has none (off nullptr).
inline double with_offset(double eta, const double *off, index_t i) {
    return off != nullptr ? eta + off[i] : eta;
}
// eta[i] += off[i] over n predictors; nothing where off is nullptr.
inline void add_offset(index_t n, const double *off, double *eta) {
    if (off == nullptr) return;
    for (index_t i = 0; i < n; ++i) eta[i] = eta[i] + off[i];
}

// One bin's hazard from ebin = exp((bbin phi)_k).
inline double bin_hazard(double ebin, double width) { return ebin * width; }

// cb (nbins entries, exp((bbin phi)_k) on entry) becomes the cumulative
// hazard at every bin.
inline void cumulate_bins(index_t nbins, double width, double *cb) {
    for (index_t k = 0; k < nbins; ++k) cb[k] = bin_hazard(cb[k], width);
    for (index_t k = 1; k < nbins; ++k) cb[k] = cb[k - 1] + cb[k];
}

// The argument -H of surv = exp(-H).
inline double neg_cumhaz(double elp, double cumbase) { return -(elp * cumbase); }

// 1 - surv.
inline double cdf(double surv) { return 1.0 - surv; }

// F(t) - F(t0) = surv0 - surv; cdf(surv) where surv0 is 1.
inline double cdf_between(double surv0, double surv) { return surv0 - surv; }

// An event's log hazard with a background hazard hb: log(hb + theta dens).
inline double log_allcause(double hb, double theta, double dens, double (*logf)(double)) {
    return logf(hb + theta * dens);
}

// The density haz surv before the floor, haz = elp ebase.
inline double raw_density(double elp, double ebase, double surv) { return (elp * ebase) * surv; }

// Whether the floor replaces the density dn.
inline bool floored(double dn, double floor) { return dn < floor; }

// The density, raised to the floor.
inline double density(double elp, double ebase, double surv, double floor) {
    const double dn = raw_density(elp, ebase, surv);
    return floored(dn, floor) ? floor : dn;
}

// A running sum of -theta cdf, and one of an event term x e.
inline double add_thetacdf(double sum, double theta, double cdfv) { return sum - theta * cdfv; }
inline double add_event_term(double sum, double x, double ev) { return sum + x * ev; }

// The running sums of the likelihood's three terms over observations, each
// from +0.0 in the order the observations are added.
struct Sums {
    double thetacdf = +0.0, logtheta = +0.0, logdens = +0.0;
    void add(double theta, double cdfv, double logtheta_i, double logdens_i, double ev) {
        thetacdf = add_thetacdf(thetacdf, theta, cdfv);
        logtheta = add_event_term(logtheta, logtheta_i, ev);
        logdens = add_event_term(logdens, logdens_i, ev);
    }
};

// One observation's log likelihood from its terms, as the sums of Sums over
// that observation alone combine in the log posterior (no prior).
inline double loglik(double theta, double cdfv, double logtheta_i, double logdens_i, double ev) {
    Sums s;
    s.add(theta, cdfv, logtheta_i, logdens_i, ev);
    return +0.0 + ((s.logdens + (s.logtheta + s.thetacdf)) - 0.0);
}

// The same for a censored observation whose log(dens) and log(theta) are
// finite: both event terms are +0.0.
inline double loglik_censored(double theta, double cdfv) {
    const double stc = add_thetacdf(+0.0, theta, cdfv);
    return +0.0 + ((+0.0 + (+0.0 + stc)) - 0.0);
}

}  // namespace obs
}  // namespace qv

#endif
