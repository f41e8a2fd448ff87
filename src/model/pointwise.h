// The log likelihood of every observation at every draw, for leave-one-out
// cross-validation and WAIC.
//
// Observation i at one set of coefficients contributes
//   0 + ((log(dens_i) e_i + (log(theta_i) e_i + (0 - theta_i cdf_i))) - 0),
// the log posterior of that observation alone with every prior switched off
// (penalty parameters 0, an infinite prior sd), formed in the same order, so
// that it equals logpost_dense() on the one-row data to the last bit.  The
// density is raised to the floor of the model data when below it.
#ifndef QUORVANE_MODEL_POINTWISE_H
#define QUORVANE_MODEL_POINTWISE_H

#include "model/logpost.h"

namespace qv {

// Draws of the coefficients, one row per draw (column-major, ndraws rows):
// phi ndraws x nphi (the held-fixed tail included), beta ndraws x nbeta, ...
struct CoefDraws {
    index_t ndraws = 0;
    const double *phi = nullptr, *beta = nullptr, *gamma = nullptr, *acure = nullptr,
                 *alat = nullptr;
};

// out (ndraws x nobs, column-major: the draws of observation i in column i)
// receives the log likelihood of every observation at every draw.  Only the
// data, design, bin and floor fields of d are read; the caller guarantees
// model_valid(d).  Draws are taken a few at a time, so that the work storage
// is a few vectors of nobs.  May throw std::bad_alloc.
void pointwise_loglik(const ModelData &d, const CoefDraws &draws, double *out);

}  // namespace qv

#endif
