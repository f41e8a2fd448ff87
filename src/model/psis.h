// Leave-one-out cross-validation by Pareto-smoothed importance sampling,
// observation by observation, from the pointwise log likelihood: the
// relative efficiency of every observation's likelihood draws, the smoothed
// importance weights and the pointwise estimates.  The steps are those of
// the loo package (version 2.5), so that the results agree with it to
// rounding:
//   relative efficiency: the effective sample size of exp(ll - max ll) by
//     Geyer's initial monotone sequence over the chains, divided by the
//     number of draws (autocovariances as that package scales them);
//   tail length M = ceil(min(0.2 S, 3 sqrt(S / r_eff))) of S draws;
//   the largest M log ratios -ll (shifted by their maximum) replaced by the
//     quantiles of a generalized Pareto fit (Zhang and Stephens' estimate
//     with a weakly informative prior on k), then truncated at 0;
//   elpd_loo = log sum exp(ll + lw), p_loo = lpd - elpd_loo, looic, the
//     Monte Carlo error of elpd_loo from a normal approximation evaluated at
//     the given normal quantiles, k-hat and the effective sample size
//     r_eff / sum w^2 of the normalised weights.
#ifndef QUORVANE_MODEL_PSIS_H
#define QUORVANE_MODEL_PSIS_H

#include <vector>

#include "matrix/products.h"

namespace qv {

// The relative efficiency of the draws x of one observation, nchains chains
// of niter draws each, chain after chain.
double relative_efficiency(const double *x, index_t niter, index_t nchains,
                           std::vector<double> &work);

struct PsisResult {
    double elpd, mcse, ploo, looic, k, neff;
};

// One observation: ll holds its S log likelihood draws; zn the normal
// quantiles of the Monte Carlo error (nz entries).  work is resized as
// needed.
PsisResult psis_loo_one(const double *ll, index_t S, double reff, const double *zn, index_t nz,
                        std::vector<double> &work, std::vector<index_t> &order);

}  // namespace qv

#endif
