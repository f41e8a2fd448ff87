// One adaptive Metropolis-Hastings accept/reject step.
//
// With d = lpostprop - lpost, the acceptance probability is 1 for d > 0, 0 for
// d < -10 and exp(d) otherwise (NaN for a NaN d); the proposal is accepted when
// a uniform u from the internal generator satisfies u <= prob.  Exactly one
// uniform is drawn per call, whatever the outcome, so the decisions of a run
// depend only on the log posteriors and on how many steps have been taken
// since the library was loaded.
//
// Inside the adaptation window 5 < iter < nadapt the proposal scale then takes
// one Robbins-Monro step toward the target acceptance probability,
//     s = ((prob - target) * gain) / sqrt(iter) + scale,
// driven by prob rather than by the outcome.  A NaN s keeps the old scale; a
// negative s (including the kept scale, when that was negative) becomes 0.9
// times the old scale instead.
#include <cmath>

#include "sampler/mhstep.h"

#include "quorvane.h"
#include "random/uniform.h"

namespace qv {

void mh_step(index_t n, double *par, double *lpost, const double *parprop, double lpostprop,
             int iter, int nadapt, double gain, double *scale, double target, int *accept) {
    const double d = lpostprop - *lpost;
    double prob;
    if (d > 0.0) {
        prob = 1.0;
    } else if (d < -10.0) {
        prob = 0.0;
    } else {
        prob = std::exp(d);
    }

    const double u = qv::unif_draw();
    if (u <= prob) {
        for (index_t i = 0; i < n; ++i) par[i] = parprop[i];
        *lpost = lpostprop;
        *accept = 1;
    } else {
        *accept = 0;
    }

    if (iter <= 5 || iter >= nadapt) return;
    const double old = *scale;
    const double r = std::sqrt(static_cast<double>(iter));
    double s = ((prob - target) * gain) / r + old;
    if (std::isnan(s)) s = old;
    if (s < 0.0) s = 0.9 * old;
    *scale = s;
}

}  // namespace qv

extern "C" void mhstep_(const int *npar, double *par, double *lpost, const double *parprop,
                        const double *lpostprop, const int *iter, const int *nadapt,
                        const double *gain, double *scale, const double *target, int *accept) {
    qv::mh_step(*npar, par, lpost, parprop, *lpostprop, *iter, *nadapt, *gain, scale, *target,
                accept);
}
