/*
 * Quorvane: the C declarations of every exported routine.
 *
 * Every routine takes all of its arguments by reference (the form in which
 * R's .C() interface hands over the vectors it owns).  Integers are 32-bit,
 * reals are IEEE doubles, matrices are column-major, indices are 1-based.
 * Arguments declared const are only read.  The export table in init.cpp and
 * each routine's own source include this header, so a wrong argument list
 * fails to compile.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QV_EXPORT __declspec(dllexport)
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif

/* sampler */
QV_EXPORT void fptrc_(
    const int *nphi, const int *nphifree, const int *nphipen, const int *nacure,
    const int *nalat, const int *kadd, const int *jcure, const int *jlat,
    const double *bobs, const double *bbin, const double *bcure, const double *blat,
    const double *penphi, const double *penadd, const double *covcure, const double *covlat,
    const int *nobs, const int *event, const int *nbins, const double *width,
    const int *binidx, const double *xcure, const double *zlat, const int *nbeta,
    const int *ngamma, const double *nu, const double *adelta, const double *bdelta,
    const double *sdprior, const double *phiinit, const double *tauphiinit,
    const double *deltaphiinit, const double *betainit, const double *acureinit,
    const double *taucureinit, const double *deltacureinit, const double *gammainit,
    const double *alatinit, const double *taulatinit, const double *deltalatinit,
    const double *scalecure, const double *scalelat, const double *scalereg,
    const int *niter, const int *nadapt, double *phichain, double *tauphichain,
    double *deltaphichain, double *betachain, double *acurechain, double *taucurechain,
    double *deltacurechain, double *gammachain, double *alatchain, double *taulatchain,
    double *deltalatchain, int *acceptchain);

/* The same run as fptrc_, with the same 57 arguments, but with every log
 * posterior evaluated by the plain dense definition (as logpost_ does) instead
 * of the evaluator that reuses what a proposal leaves unchanged.  The chains
 * are identical; the routine exists so that tests can prove it and benchmarks
 * can measure the difference. */
QV_EXPORT void fptrcplain_(
    const int *nphi, const int *nphifree, const int *nphipen, const int *nacure,
    const int *nalat, const int *kadd, const int *jcure, const int *jlat,
    const double *bobs, const double *bbin, const double *bcure, const double *blat,
    const double *penphi, const double *penadd, const double *covcure, const double *covlat,
    const int *nobs, const int *event, const int *nbins, const double *width,
    const int *binidx, const double *xcure, const double *zlat, const int *nbeta,
    const int *ngamma, const double *nu, const double *adelta, const double *bdelta,
    const double *sdprior, const double *phiinit, const double *tauphiinit,
    const double *deltaphiinit, const double *betainit, const double *acureinit,
    const double *taucureinit, const double *deltacureinit, const double *gammainit,
    const double *alatinit, const double *taulatinit, const double *deltalatinit,
    const double *scalecure, const double *scalelat, const double *scalereg,
    const int *niter, const int *nadapt, double *phichain, double *tauphichain,
    double *deltaphichain, double *betachain, double *acurechain, double *taucurechain,
    double *deltacurechain, double *gammachain, double *alatchain, double *taulatchain,
    double *deltalatchain, int *acceptchain);

QV_EXPORT void mhstep_(const int *npar, double *par, double *lpost, const double *parprop,
                       const double *lpostprop, const int *iter, const int *nadapt,
                       const double *gain, double *scale, const double *target, int *accept);

/* model */
QV_EXPORT double logpost_(
    const int *nobs, const int *event, const int *nphi, const int *nphipen, const double *phi,
    const double *bobs, const double *bbin, const int *nbins, const double *width,
    const int *binidx, const double *penphi, const double *tauphi, const double *xcure,
    const double *beta, const int *nbeta, const double *zlat, const double *gamma,
    const int *ngamma, const double *sdprior, const int *nacure, const int *nalat,
    const int *kadd, const int *jcure, const int *jlat, const double *acure, const double *alat,
    const double *bcure, const double *blat, const double *penadd, const double *taucure,
    const double *taulat);

/* The same log posterior written into a 32nd argument, for callers that can
 * only receive results through their arguments (.C()). */
QV_EXPORT void logpostout_(
    const int *nobs, const int *event, const int *nphi, const int *nphipen, const double *phi,
    const double *bobs, const double *bbin, const int *nbins, const double *width,
    const int *binidx, const double *penphi, const double *tauphi, const double *xcure,
    const double *beta, const int *nbeta, const double *zlat, const double *gamma,
    const int *ngamma, const double *sdprior, const int *nacure, const int *nalat,
    const int *kadd, const int *jcure, const int *jlat, const double *acure, const double *alat,
    const double *bcure, const double *blat, const double *penadd, const double *taucure,
    const double *taulat, double *out);

/* The log posterior (as logpostout_, with the density floor as an argument)
 * and its derivatives with respect to the coefficients.
 *   arguments 1-31   as logpost_ (read)
 *   densfloor  double, 1: densities below it enter as it (positive; the
 *                 defined floor is 1.0000000116860974e-07, the smallest
 *                 normal double 2.2250738585072014e-308 only guards log 0)
 *   wanthess   int, 1: nonzero asks for the Hessian
 *   value      double, 1 (written): the log posterior; NaN when the sizes or
 *                 bin indices are inconsistent, densfloor is not positive or
 *                 work storage cannot be had (grad and hess then unwritten)
 *   grad       double, npar = nphi + nbeta + ngamma + nacure + nalat
 *                 (written): the gradient with respect to phi | beta | gamma |
 *                 acure | alat in that order (every phi entry, the ones the
 *                 sampler holds fixed included)
 *   hess       double, npar x npar (written when wanthess is nonzero; else
 *                 not touched and may be of length 1): the Hessian */
QV_EXPORT void logpostgrad_(
    const int *nobs, const int *event, const int *nphi, const int *nphipen, const double *phi,
    const double *bobs, const double *bbin, const int *nbins, const double *width,
    const int *binidx, const double *penphi, const double *tauphi, const double *xcure,
    const double *beta, const int *nbeta, const double *zlat, const double *gamma,
    const int *ngamma, const double *sdprior, const int *nacure, const int *nalat,
    const int *kadd, const int *jcure, const int *jlat, const double *acure, const double *alat,
    const double *bcure, const double *blat, const double *penadd, const double *taucure,
    const double *taulat, const double *densfloor, const int *wanthess, double *value,
    double *grad, double *hess);

/* The log likelihood of every observation at every draw.  Read: nobs (int,
 * 1), event (int, nobs), nphi (int, 1), bobs (double, nobs x nphi), bbin
 * (double, nbins x nphi), nbins (int, 1, >= 1), width (double, 1), binidx
 * (int, nobs, 1..nbins), xcure (double, nobs x nbeta), nbeta (int, 1), zlat
 * (double, nobs x ngamma), ngamma (int, 1), bcure (double, nobs x nacure),
 * nacure (int, 1), blat (double, nobs x nalat), nalat (int, 1), all as for
 * logpost_; densfloor (double, 1, positive) as for logpostgrad_; ndraws
 * (int, 1); the draws, one row each, column-major: phi (double, ndraws x
 * nphi, the held-fixed tail included), beta (ndraws x nbeta), gamma (ndraws
 * x ngamma), acure (ndraws x nacure), alat (ndraws x nalat).
 * Written: out (double, ndraws x nobs): entry (k, i) is observation i's log
 * likelihood at draw k, equal to logpost_ of that observation alone with the
 * priors switched off (tauphi, taucure, taulat 0, sdprior infinite) and the
 * floor densfloor; info (int, 1): 0 done, 1 inconsistent sizes or bins (out
 * not written), 2 no work storage. */
QV_EXPORT void pointwise_(const int *nobs, const int *event, const int *nphi, const double *bobs,
                          const double *bbin, const int *nbins, const double *width,
                          const int *binidx, const double *xcure, const int *nbeta,
                          const double *zlat, const int *ngamma, const double *bcure,
                          const int *nacure, const double *blat, const int *nalat,
                          const double *densfloor, const int *ndraws, const double *phi,
                          const double *beta, const double *gamma, const double *acure,
                          const double *alat, double *out, int *info);

/* The model's quantities at every draw for covariate rows and times.  Read:
 *   what      int, 1: 1 cured fraction exp(-theta), 2 population survival
 *               exp(-theta F(t)), 3 susceptibles' survival 1 - F(t), 4 their
 *               hazard, 5 their cumulative hazard, 6 the linear predictors
 *               (two cells: etacure, etalat)
 *   ndraws    int, 1 (>= 1); nrows int, 1: covariate rows
 *   nunits    int, 1; unit int, nrows: the unit (1..nunits) of every row;
 *               a unit's quantity is the average over its rows per draw
 *   nphi int, 1; phi double, ndraws x nphi (held-fixed tail included)
 *   nbeta, beta (ndraws x nbeta); ngamma, gamma; nacure, acure; nalat, alat
 *   xcure double, nrows x nbeta; zlat nrows x ngamma; bcure nrows x nacure;
 *   blat nrows x nalat
 *   nbins int, 1 (>= 1); width double, 1; bbin double, nbins x nphi: the
 *               baseline grid as for logpost_
 *   ntimes int, 1; timebin int, ntimes: 0 for time 0, the bin 1..nbins of
 *               the time, nbins + 1 after the grid end (cumulative hazard
 *               of the grid end, hazard 0)
 *   btime double, ntimes x nphi: the baseline basis at the times (hazard)
 *   hscale double, 1: factor of the hazard (per unit of the caller's time)
 *   summarise int, 1; level double, 1 in (0, 1)
 * Written: out double: summarise 0: ndraws x (nunits cells), column
 *   (u - 1) cells + c for cell c of unit u (cells: 1 for what 1, 2 for 6,
 *   else ntimes); summarise nonzero: (nunits cells) x 4, the mean, median
 *   and the quantiles (1 - level)/2 and (1 + level)/2 (R's type 7);
 *   info int, 1: 0 done, 1 inconsistent arguments (out not written), 2 no
 *   work storage. */
QV_EXPORT void predictdraws_(const int *what, const int *ndraws, const int *nrows,
                             const int *nunits, const int *unit, const int *nphi,
                             const double *phi, const int *nbeta, const double *beta,
                             const int *ngamma, const double *gamma, const int *nacure,
                             const double *acure, const int *nalat, const double *alat,
                             const double *xcure, const double *zlat, const double *bcure,
                             const double *blat, const int *nbins, const double *width,
                             const double *bbin, const int *ntimes, const int *timebin,
                             const double *btime, const double *hscale, const int *summarise,
                             const double *level, double *out, int *info);

/* The model's constants, written: phitail (double, 1) the value of the
 * baseline coefficients held fixed after the free ones; densfloor (double,
 * 1) the defined density floor of logpost_; densfloornormal (double, 1) the
 * smallest normal double, the floor that only keeps log dens finite. */
QV_EXPORT void modelconst_(double *phitail, double *densfloor, double *densfloornormal);

/* Leave-one-out cross-validation by Pareto-smoothed importance sampling,
 * observation by observation (the steps of the loo package, version 2.5).
 * Read: ndraws (int, 1, >= 2, a multiple of nchains), nobs (int, 1), ll
 * (double, ndraws x nobs: the pointwise log likelihood, chain after chain),
 * nchains (int, 1), wantreff (int, 1: nonzero computes the relative
 * efficiencies into reff, zero reads them from it), zn (double, nz: the
 * normal quantiles of the Monte Carlo error's approximation), nz (int, 1,
 * >= 2).  reff (double, nobs): read or written as wantreff says.
 * Written: out (double, nobs x 6): per observation elpd_loo, its Monte
 * Carlo error, p_loo, looic, the Pareto k-hat and the effective sample size
 * of the importance weights; info (int, 1): 0 done, 1 inconsistent sizes
 * (nothing written), 2 no work storage. */
QV_EXPORT void psisloo_(const int *ndraws, const int *nobs, const double *ll, const int *nchains,
                        const int *wantreff, double *reff, const double *zn, const int *nz,
                        double *out, int *info);

/* spline design */
QV_EXPORT void cubicbsplines_(const double *pts, const int *npts, const double *lower,
                              const double *upper, const int *nseg, double *basis);
QV_EXPORT void penmat_(const int *ka, const int *kb, const int *ord, double *pen);
QV_EXPORT void coefbin_(const int *ord, double *coef);

/* dense matrices */
QV_EXPORT void cholesky_(double *fac, const int *dim, const double *mat);
QV_EXPORT void inverse_(double *inv, const int *dim, const double *mat, int *info);

/* random numbers and distributions (R's generator) */
QV_EXPORT void rndstart_(void);
QV_EXPORT void rndend_(void);
QV_EXPORT double normrnd_(void);
QV_EXPORT void poisrnd_(double *out, const double *lambda);
QV_EXPORT void betarnd_(double *out, const double *shape1, const double *shape2);
QV_EXPORT void gammarnd_(double *out, const double *gshape, const double *gscale);
QV_EXPORT void normcdf_(double *out, const double *q, const double *mu, const double *sigma);
QV_EXPORT void gammadens_(const double *x, const double *gshape, const double *gscale,
                          const int *uselog, double *out);
QV_EXPORT void gammacdf_(const double *q, const double *gshape, const double *gscale,
                         const int *lowertail, const int *logp, double *out);
QV_EXPORT void gammaquant_(const double *p, const double *gshape, const double *gscale,
                           const int *lowertail, const int *logp, double *out);
QV_EXPORT void rnorm_(const int *n, double *out);
QV_EXPORT void rgamma_(const int *n, double *out, const double *gshape, const double *grate);

/* the internal uniform generator's words (independent streams per chain) */
QV_EXPORT void unifseed_(const double *words, int *ok);
QV_EXPORT void unifstate_(double *words);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
