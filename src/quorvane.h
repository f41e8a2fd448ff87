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
