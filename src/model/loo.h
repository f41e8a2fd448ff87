// Leave-one-out cross-validation of the model from its designs and draws:
// the pointwise log likelihood computed in blocks of observations (without
// the whole log-likelihood matrix) and handed, observation by observation,
// to the Pareto-smoothed importance sampling of post/psis.h (loomodel_).
#ifndef QUORVANE_MODEL_LOO_H
#define QUORVANE_MODEL_LOO_H

#include "matrix/products.h"
#include "model/pointwise.h"

namespace qv {

// Every observation of the model data d at the draws dr: the pointwise log
// likelihood plus event_i * lshift (PointwiseBlocks, blocksize observations
// at a time in increasing order of their bins), then psis_loo_obs() of each.
// out (nobs x 6) and reff (nobs) as for psisloo_.  Returns the number of
// observations whose log likelihood is not finite at some draw (their rows
// as psis_loo_obs() writes them).  May throw std::bad_alloc.
index_t loo_model(const ModelData &d, const CoefDraws &dr, double lshift, index_t nchains,
               bool wantreff, double *reff, const double *zn, index_t nz, index_t blocksize,
               index_t nthreads, double *out);

// Units of observations (a subject's counting-process rows): n units, the
// rows of unit u rows[first[u] .. first[u + 1]) in increasing order
// (unit_rows()).
struct Units {
    index_t n = 0;
    const index_t *first = nullptr, *rows = nullptr;
};

// loo_model() of the units: each unit's draws the sum of its rows' log
// likelihood plus event * lshift (the first row's, then the others added in
// increasing row order), blocks of whole units of about blocksize rows in
// all; out (un.n x 6) and reff (un.n) per unit.  The same values for any
// block size and number of threads.  May throw std::bad_alloc.
index_t loo_model_units(const ModelData &d, const CoefDraws &dr, double lshift,
                        index_t nchains, bool wantreff, double *reff, const double *zn,
                        index_t nz, index_t blocksize, index_t nthreads, const Units &un,
                        double *out);

}  // namespace qv

#endif
