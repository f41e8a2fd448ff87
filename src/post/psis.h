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
// Two quantities are formed another way than the package's, to rounding:
// the profile's means of log1p(a x) from compensated products
// (sum_log1p(), two logarithms per grid point), and, where the likelihood's
// range allows it (below 600), the weights in the linear domain: exp(lw) =
// exp(min ll - max ll) / exp(ll - max ll), the smoothed tail as its
// quantiles, elpd_loo = max ll + log(sum lik w / sum w).
#ifndef QUORVANE_POST_PSIS_H
#define QUORVANE_POST_PSIS_H

#include <utility>
#include <vector>

#include "matrix/products.h"

namespace qv {

// Work storage of the steps below, resized as needed and kept from one
// observation to the next.
struct PsisWork {
    std::vector<double> work, gpd, lik, chains, acov, rho, logq, sample, lik4, means4;
    std::vector<const double *> segs;
    std::vector<std::pair<double, index_t>> cand;
    std::vector<index_t> bucket, slot;
    std::vector<std::pair<double, index_t>> tail;
    index_t tailM = -1;  // the tail length of logq
};

// The relative efficiency of the draws x of one observation, nchains chains
// of niter draws each, chain after chain.
// chainmeans, when not null, holds the mean of every chain as mean_r()
// (R's mean) forms it.
double relative_efficiency(const double *x, index_t niter, index_t nchains, PsisWork &w,
                           const double *chainmeans = nullptr);

// The sum of log1p(a x_i) over the n entries of x, as the generalized
// Pareto profile takes it: from compensated products with exponent scaling
// (two logarithms in all), to a few units of eps relative to
// sum |log1p(a x_i)| when the a x_i are all of one sign and the u_i =
// 1 + a x_i lie within [2^-900, 2^900]; otherwise std::log1p() term by term.
double sum_log1p(const double *x, index_t n, double a);

struct PsisResult {
    double elpd, mcse, ploo, looic, k, neff;
};

// One observation: ll holds its S log likelihood draws; zn the normal
// quantiles of the Monte Carlo error (nz entries).  lik, when not null,
// holds exp(ll - llmax), llmax the largest entry of ll.
PsisResult psis_loo_one(const double *ll, index_t S, double reff, const double *zn, index_t nz,
                        PsisWork &w, const double *lik = nullptr, double llmax = 0.0);

// One observation from its S draws ll (nchains chains, chain after chain):
// its relative efficiency into *reff when wantreff (else read from it), then
// the six values of psis_loo_one() into out[0], out[stride], ...  False when
// an entry of ll is not finite: the six values NaN (and *reff NaN when
// wantreff), since no importance sampling estimate exists.
bool psis_loo_obs(const double *ll, index_t S, index_t nchains, bool wantreff, double *reff,
                  const double *zn, index_t nz, PsisWork &w, double *out, index_t stride);

// psis_loo_obs() of m <= 4 observations (ll[g], reff[g], out[g]), the chain
// means of their relative efficiencies formed together: the same values.
// Returns the number of observations whose ll is not finite somewhere.
int psis_loo_obs4(const double *const *ll, int m, index_t S, index_t nchains, bool wantreff,
                   double *const *reff, const double *zn, index_t nz, PsisWork &w,
                   double *const *out, index_t stride);

// The totals of a leave-one-out table of n rows (out as psis_loo_obs()
// writes it, rows stride apart) with frequency weights (nullptr: every row
// counts once), as on the expanded data where a row of weight w is w
// identical rows: into est (3 x 2) for elpd_loo, p_loo and looic the sum
// sum w x and its standard error sqrt(N var), N = sum w, var = sum w (x -
// m)^2 / (N - 1), m = sum w x / N; sums in long double, NaN where N <= 1.
void loo_estimates(const double *out, index_t n, index_t stride, const double *weight,
                   double *est);

// True when every one of the n relative efficiencies is positive and finite.
bool reff_valid(const double *reff, index_t n);

}  // namespace qv

#endif
