// One adaptive Metropolis-Hastings accept/reject step, for C++ callers; the
// exported mhstep_ is a thin wrapper around it.
#ifndef QUORVANE_SAMPLER_MHSTEP_H
#define QUORVANE_SAMPLER_MHSTEP_H

#include "matrix/products.h"

namespace qv {

// Decides between par (log posterior *lpost) and the proposal parprop (log
// posterior lpostprop) with one uniform of the internal generator, copies the
// proposal and its log posterior on acceptance, sets *accept to 1 or 0, and
// for 5 < iter < nadapt moves *scale one Robbins-Monro step with the given
// gain toward the target acceptance probability.
void mh_step(index_t n, double *par, double *lpost, const double *parprop, double lpostprop,
             int iter, int nadapt, double gain, double *scale, double target, int *accept);

}  // namespace qv

#endif
