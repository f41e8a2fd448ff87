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

/* Argument tables.  Each long argument list is written once, here, as a table
 * X(type, name, kind) of its entries in order; the declarations below, the
 * C++ structs that the routines unpack their pointers into, the storage that
 * C++ callers fill (sampler/fptrc_store.h) and the argument order on the R
 * side all follow from it (samplerargs_ writes the names).  Every entry is a
 * pointer to `type`: kind SCALAR points to one element, kind ARRAY to the
 * length given in its comment.
 * S is the name of a separator macro (QV_COMMA, QV_SEMICOLON, QV_NOTHING),
 * called as S() between entries so that the tables nest.
 * Sizes used in the lengths: nphi, nobs, ... are the scalar arguments of the
 * same name; nkeep is the number of kept iterations of a call. */
#define QV_COMMA() ,
#define QV_SEMICOLON() ;
#define QV_NOTHING()

/* The model: one table of the arguments of every routine of the library's
 * own that takes the model (fptrcseg_, nutsrun_, logpostgrad_, laplacecond_,
 * pointwise_, loomodel_, predictdraws_), unpacked in one place
 * (model/modelargs.h).  Scalars and per-observation data come in named packs,
 * each pack's entries listed once below as X(name) with the ModelData field
 * of the same name that each fills; samplerargs_ writes the names of the
 * entries of every pack (and of every routine's arguments), and the R side
 * builds each pack and each call by name.  A new per-observation input is one
 * line of QV_MODEL_OBSINT or QV_MODEL_OBSREAL and its field in ModelData.
 * Sizes used in the lengths: nobs, nphi, ... are entries of msizes. */
#define QV_MODEL_ARGS(X, S)                                                                  \
    X(const int, msizes, ARRAY)     /* the sizes, QV_MODEL_SIZES in order */                        \
    S() X(const double, mreals, ARRAY) /* the real constants, QV_MODEL_REALS in order */           \
    S() X(const int, obsint, ARRAY)  /* nobs x QV_MODEL_NOBSINT: per-observation integers, one column per QV_MODEL_OBSINT entry */ \
    S() X(const double, obsreal, ARRAY) /* nobs x QV_MODEL_NOBSREAL: per-observation reals, one column per QV_MODEL_OBSREAL entry */ \
    S() QV_MODEL_DESIGNS(X, S)

/* The designs and penalties of the model, each filling the ModelData field of
 * its name. */
#define QV_MODEL_DESIGNS(X, S)                                                               \
    X(const double, bobs, ARRAY)      /* nobs x nphi: baseline basis at the observed times */      \
    S() X(const double, bbin, ARRAY)  /* nbins x nphi: baseline basis at the bins of the grid */   \
    S() X(const double, xcure, ARRAY) /* nobs x nbeta: cure covariates (intercept first) */        \
    S() X(const double, zlat, ARRAY)  /* nobs x ngamma: latency covariates */                      \
    S() X(const double, bcure, ARRAY) /* nobs x nacure: cure additive design */                    \
    S() X(const double, blat, ARRAY)  /* nobs x nalat: latency additive design */                  \
    S() X(const double, penphi, ARRAY) /* nphipen x nphipen: penalty of phi */                     \
    S() X(const double, penadd, ARRAY) /* kadd x kadd: penalty of every additive term */

/* The entries of msizes. */
#define QV_MODEL_SIZES(X)                                                                    \
    X(nobs)      /* observations */                                                            \
    X(nphi)      /* baseline coefficients: length of phi, columns of bobs, bbin */                \
    X(nphifree)  /* leading baseline coefficients that move; the rest stay */                     \
    X(nphipen)   /* order of penphi: phi[1..nphipen] enter the penalty */                         \
    X(nbins)     /* bins of the time grid (>= 1) */                                               \
    X(nbeta)     /* cure regression coefficients */                                               \
    X(ngamma)    /* latency regression coefficients */                                            \
    X(nacure)    /* cure additive coefficients (jcure * kadd) */                                  \
    X(nalat)     /* latency additive coefficients (jlat * kadd) */                                \
    X(kadd)      /* coefficients of one additive term; order of penadd */                         \
    X(jcure)     /* additive terms of the cure part */                                            \
    X(jlat)      /* additive terms of the latency part */                                         \
    X(hasoffcure) /* 1: obsreal's offcure enters the cure predictor; 0: no cure offset */          \
    X(hasofflat)  /* 1: obsreal's offlat enters the latency predictor; 0: no latency offset */      \
    X(hasentry)   /* 1: obsint's entrybin is read (late entry); 0: every row at risk from time 0 */ \
    X(hasbhaz)    /* 1: obsreal's bhaz is added to the events' hazard; 0: no background hazard */   \
    X(hasweight)  /* 1: obsreal's weight multiplies each row's terms; 0: every row counts once */

/* The entries of mreals. */
#define QV_MODEL_REALS(X)                                                                    \
    X(width)     /* width of one bin */                                                        \
    X(sdprior)   /* sd of the normal prior of every beta and gamma */                             \
    X(nu)        /* nu of every penalty parameter's gamma prior */                                \
    X(adelta)    /* added to the shape of every delta draw */                                     \
    X(bdelta)    /* added to the rate of every delta draw */                                      \
    X(densfloor) /* densities below it enter as it (positive) */

/* The columns of obsint. */
#define QV_MODEL_OBSINT(X)                                                                   \
    X(event)     /* 1 event, 0 censored */                                                     \
    X(binidx)    /* 1-based bin of each observation's time, 1..nbins */                          \
    X(entrybin)  /* 0: at risk from time 0; else the 1-based bin of the entry time, 1..binidx (read where hasentry is 1) */

/* The columns of obsreal (empty when no flag of hasoffcure, hasofflat,
 * hasbhaz, hasweight is set; all of them otherwise). */
#define QV_MODEL_OBSREAL(X)                                                                  \
    X(offcure)   /* offset of log theta, read where hasoffcure is 1 */                           \
    X(offlat)    /* offset of the latency predictor, read where hasofflat is 1 */                \
    X(bhaz)      /* background (population) hazard at the exit, >= 0, read on events where hasbhaz is 1 */ \
    X(weight)    /* frequency of the row (> 0), read where hasweight is 1 */

#define QV_PACK_COUNT(name) +1
#define QV_MODEL_NOBSINT (0 QV_MODEL_OBSINT(QV_PACK_COUNT))
#define QV_MODEL_NOBSREAL (0 QV_MODEL_OBSREAL(QV_PACK_COUNT))

/* The model of fptrc_ and fptrcplain_, whose 57 arguments are fixed: sizes,
 * designs, data and prior, with the Metropolis proposal covariances between
 * the designs and the data.  It shares nothing with QV_MODEL_ARGS. */
#define QV_FPTRC_MODEL_ARGS(X, S)                                                            \
    X(const int, nphi, SCALAR)     /* baseline coefficients: length of phi, columns of bobs, bbin */  \
    S() X(const int, nphifree, SCALAR) /* leading baseline coefficients that move; the rest stay */     \
    S() X(const int, nphipen, SCALAR)  /* order of penphi: phi[1..nphipen] enter the penalty */         \
    S() X(const int, nacure, SCALAR)   /* cure additive coefficients (jcure * kadd) */                  \
    S() X(const int, nalat, SCALAR)    /* latency additive coefficients (jlat * kadd) */                \
    S() X(const int, kadd, SCALAR)     /* coefficients of one additive term; order of penadd */         \
    S() X(const int, jcure, SCALAR)    /* additive terms of the cure part */                            \
    S() X(const int, jlat, SCALAR)     /* additive terms of the latency part */                         \
    S() X(const double, bobs, ARRAY)  /* nobs x nphi: baseline basis at the observed times */          \
    S() X(const double, bbin, ARRAY)  /* nbins x nphi: baseline basis at the bins of the grid */       \
    S() X(const double, bcure, ARRAY) /* nobs x nacure: cure additive design */                        \
    S() X(const double, blat, ARRAY)  /* nobs x nalat: latency additive design */                      \
    S() X(const double, penphi, ARRAY) /* nphipen x nphipen: penalty of phi */                         \
    S() X(const double, penadd, ARRAY) /* kadd x kadd: penalty of every additive term */               \
    S() X(const double, covcure, ARRAY) /* (nacure+1)^2: proposal covariance of (acure, beta[1]) */    \
    S() X(const double, covlat, ARRAY)  /* (nphifree+nalat)^2: proposal covariance of (phi, alat) */   \
    S() X(const int, nobs, SCALAR)     /* observations */                                               \
    S() X(const int, event, ARRAY)    /* nobs: 1 event, 0 censored */                                  \
    S() X(const int, nbins, SCALAR)    /* bins of the time grid (>= 1) */                               \
    S() X(const double, width, SCALAR) /* width of one bin */                                           \
    S() X(const int, binidx, ARRAY)   /* nobs: 1-based bin of each observation, 1..nbins */            \
    S() X(const double, xcure, ARRAY) /* nobs x nbeta: cure covariates (intercept first) */            \
    S() X(const double, zlat, ARRAY)  /* nobs x ngamma: latency covariates */                          \
    S() X(const int, nbeta, SCALAR)    /* cure regression coefficients (>= 1) */                        \
    S() X(const int, ngamma, SCALAR)   /* latency regression coefficients */                            \
    S() X(const double, nu, SCALAR)    /* nu of every penalty parameter's gamma prior */                \
    S() X(const double, adelta, SCALAR) /* added to the shape of every delta draw */                    \
    S() X(const double, bdelta, SCALAR) /* added to the rate of every delta draw */                     \
    S() X(const double, sdprior, SCALAR) /* sd of the normal prior of every beta and gamma */

/* The draws of the coefficients, one row per draw (column-major): the
 * routines that work on a fit's draws (pointwise_, loomodel_, predictdraws_). */
#define QV_DRAWS_ARGS(X, S)                                                                  \
    X(const int, ndraws, SCALAR)      /* draws */                                                    \
    S() X(const double, phi, ARRAY)   /* ndraws x nphi: the held-fixed tail included */              \
    S() X(const double, beta, ARRAY)  /* ndraws x nbeta */                                           \
    S() X(const double, gamma, ARRAY) /* ndraws x ngamma */                                          \
    S() X(const double, acure, ARRAY) /* ndraws x nacure */                                          \
    S() X(const double, alat, ARRAY)  /* ndraws x nalat */

/* The output chains of a run: one column per kept iteration. */
#define QV_SAMPLER_CHAIN_ARGS(X, S)                                                           \
    X(double, phichain, ARRAY)        /* nphi x ncol: phi after the latency block */                 \
    S() X(double, tauphichain, ARRAY)   /* ncolpen: tauphi */                                          \
    S() X(double, deltaphichain, ARRAY) /* ncolpen: deltaphi */                                        \
    S() X(double, betachain, ARRAY)     /* nbeta x ncol: beta after the regression block */            \
    S() X(double, acurechain, ARRAY)    /* nacure x ncol: acure after the cure block */                \
    S() X(double, taucurechain, ARRAY)  /* jcure x ncolpen: taucure */                                 \
    S() X(double, deltacurechain, ARRAY) /* jcure x ncolpen: deltacure */                              \
    S() X(double, gammachain, ARRAY)    /* ngamma x ncol: gamma after the regression block */          \
    S() X(double, alatchain, ARRAY)     /* nalat x ncol: alat after the latency block */               \
    S() X(double, taulatchain, ARRAY)   /* jlat x ncolpen: taulat */                                   \
    S() X(double, deltalatchain, ARRAY) /* jlat x ncolpen: deltalat */

/* fptrc_: one whole run.  ncol = niter; ncolpen = niter + 1 (column 1 holds
 * the initial values, column iter + 1 the draw of iteration iter). */
#define QV_FPTRC_ARGS(X, S)                                                                   \
    QV_FPTRC_MODEL_ARGS(X, S)                                                               \
    S() X(const double, phiinit, ARRAY)       /* nphi: initial phi (held-fixed entries at 10) */       \
    S() X(const double, tauphiinit, SCALAR)    /* initial tauphi */                                     \
    S() X(const double, deltaphiinit, SCALAR)  /* initial deltaphi */                                   \
    S() X(const double, betainit, ARRAY)      /* nbeta: initial beta */                                \
    S() X(const double, acureinit, ARRAY)     /* nacure: initial acure */                              \
    S() X(const double, taucureinit, ARRAY)   /* jcure: initial taucure */                             \
    S() X(const double, deltacureinit, ARRAY) /* jcure: initial deltacure */                           \
    S() X(const double, gammainit, ARRAY)     /* ngamma: initial gamma */                              \
    S() X(const double, alatinit, ARRAY)      /* nalat: initial alat */                                \
    S() X(const double, taulatinit, ARRAY)    /* jlat: initial taulat */                               \
    S() X(const double, deltalatinit, ARRAY)  /* jlat: initial deltalat */                             \
    S() X(const double, scalecure, SCALAR) /* initial proposal scale of the cure block, and its gain */ \
    S() X(const double, scalelat, SCALAR)  /* the same for the latency block */                         \
    S() X(const double, scalereg, SCALAR)  /* the same for the regression block */                      \
    S() X(const int, niter, SCALAR)        /* iterations */                                             \
    S() X(const int, nadapt, SCALAR)       /* scales adapt while 5 < iter < nadapt */                   \
    S() QV_SAMPLER_CHAIN_ARGS(X, S)                                                             \
    S() X(int, acceptchain, ARRAY)        /* 3 x niter: acceptance of latency, cure, regression */

/* fptrcseg_: one segment of a run, resumable.  The state vector, read from
 * statein and written to stateout (same layout, so that a segment continues
 * where the last one stopped), is
 *   phi (nphi), beta (nbeta), acure (nacure), gamma (ngamma), alat (nalat),
 *   tauphi, deltaphi, taucure (jcure), deltacure (jcure), taulat (jlat),
 *   deltalat (jlat), scalecure, scalelat, scalereg, and the gains of their
 *   adaptation gaincure, gainlat, gainreg (fptrc_'s initial scales);
 * nstate = nphi + nbeta + nacure + ngamma + nalat + 2 jcure + 2 jlat + 8
 * (samplerstate_ computes it).
 * opts (the entries of QV_FPTRCSEG_OPTS, by name): iteration i of the call is
 * iteration offset + i of the run, so a run can be split anywhere, warmup
 * included: the scales adapt while 5 < offset + i < nadapt, and the iteration
 * is kept when offset + i is a multiple of thin (thin 0 keeps none), so
 * ncol = ncolpen = nkeep = floor((offset + niter) / thin) - floor(offset / thin);
 * penrule 0 draws tau with the rate (nu + delta + q)/2 as fptrc_ does, 1 with
 * (nu delta + q)/2, the full conditional of tau ~ Gamma(nu/2, nu delta/2);
 * report 1 writes fptrc_'s progress report, 0 nothing; plain 1 evaluates every
 * log posterior by the plain dense definition; shapephi and shapeadd (from 0
 * to nphipen and kadd) are the counts r in the shapes (r + nu)/2 of the draws
 * of tauphi and of the additive terms' tau: fptrc_ uses the orders nphipen and
 * kadd; the penalties' ranks give the conditionals of the usual improper
 * smoothness prior, flat on the penalty's null space.  The model's densfloor
 * (> 0) is the density floor.  A model with late entry, a background hazard
 * or weights (hasentry, hasbhaz or hasweight set), which the Metropolis
 * blocks do not take: acceptcount is -1, -1, -1 and nothing else is written.
 * Settings out of range, data outside the model
 * (an event code other than 0/1, a width that is not positive and finite) or
 * a statein entry that is not finite: nothing is written. */
#define QV_FPTRCSEG_OPTS(X)                                                                  \
    X(thin) X(offset) X(penrule) X(report) X(plain) X(shapephi) X(shapeadd)

#define QV_FPTRCSEG_ARGS(X, S)                                                                \
    QV_MODEL_ARGS(X, S)                                                                       \
    S() X(const double, covcure, ARRAY) /* (nacure+1)^2: proposal covariance of (acure, beta[1]) */    \
    S() X(const double, covlat, ARRAY)  /* (nphifree+nalat)^2: proposal covariance of (phi, alat) */   \
    S() X(const double, statein, ARRAY)   /* nstate: the state the segment starts from */              \
    S() X(const int, niter, SCALAR)        /* iterations of this segment */                             \
    S() X(const int, nadapt, SCALAR)       /* scales adapt while 5 < offset + i < nadapt */             \
    S() X(const int, opts, ARRAY)         /* QV_FPTRCSEG_OPTS in order */                              \
    S() QV_SAMPLER_CHAIN_ARGS(X, S)                                                             \
    S() X(int, acceptcount, ARRAY)        /* 3: accepted proposals of the three blocks */              \
    S() X(double, stateout, ARRAY)        /* nstate: the state after the last iteration */

/* nutsrun_: one segment of a chain of the No-U-Turn sampler on the model's
 * posterior, resumable.  The sampler moves the free vector
 *   phi[1..nphifree] | beta | gamma | acure terms | alat terms  (ndim entries,
 *   ndim = nphifree + nbeta + ngamma + (jcure + jlat)(kadd - 1)),
 * the free baseline coefficients as U b (U = phibasis, orthonormal; best an
 * eigenbasis of the leading nphifree x nphifree block P_ff of penphi), each
 * additive term as the kadd - 1 coordinates a with coefficients Q a (Q =
 * qbasis, orthonormal; best an eigenbasis of Q' penadd Q); the sampler moves
 * sqrt(tau d_j + h_j) b_j (a_j) along every direction that its penalty
 * reaches (d_j = u_j' P_ff u_j or q_j' penadd q_j, above 1e-8 of the largest
 * of its block; h_j >= 0 the likelihood's curvature there, from curv) and
 * b_j (a_j) along the others, the baseline's b_j less the centre mu_j of
 * its penalty given the held-fixed tail; init and minvinit are in the coordinates
 * b | beta | gamma | a of the bases, unscaled.  The held-fixed baseline
 * coefficients stay at 10.  Each iteration is one NUTS
 * transition with the penalty parameters fixed, then the Gibbs draws of
 * tauphi, deltaphi and each term's (tau, delta), latency terms before cure
 * terms, from their full conditionals (as fptrcseg_ draws them, with penrule,
 * shapephi and shapeadd).  The state vector (statein, stateout; nstate =
 * 2 + 2 jcure + 2 jlat + the sampler's packed state, nutsstate_ computes it)
 * is tauphi, deltaphi, taucure (jcure), deltacure (jcure), taulat (jlat),
 * deltalat (jlat), then the packed sampler state (position, step size,
 * metric, adaptation).
 * logtau 1 (an entry of opts; penrule 1 only, bdelta > 0): instead of the Gibbs
 * draws, u = log tau of the baseline, then of each cure term, then of each
 * latency term, joins the free vector after the coefficients (ndim grows by
 * 1 + jcure + jlat; init holds them too, minvinit covers them), each delta
 * integrated out of the prior (tau's marginal is the compound gamma
 * tau^(nu/2 - 1) (nu tau/2 + bdelta)^-(nu/2 + adelta)), and the scales
 * sqrt(tau d_j + h_j) follow u in the trajectory (their log Jacobian is in
 * the log density); after each transition every delta is drawn given its tau
 * (Gamma(nu/2 + adelta, rate nu tau/2 + bdelta)) for the chains.  lpchain is
 * then the log density in these coordinates.
 * opts (the entries of QV_NUTSRUN_OPTS, by name): iteration i of the call is kept when offset + i is a multiple of
 * thin (thin 0 keeps none), so nkeep = floor((offset + niter) / thin) -
 * floor(offset / thin); start 1 begins a chain at init with the inverse
 * metric minvinit (the penalty parameters from statein, its packed part not
 * read), with warmup adapting transitions (step size by dual averaging, the
 * metric in windows), at most 2^maxdepth - 1 leapfrog steps per transition,
 * metric 0 diagonal or 1 dense; start 0 continues the state of statein (its
 * settings; warmup, maxdepth and metric are then not read).  nutsset
 * (QV_NUTSRUN_SET): the target acceptance statistic, the initial step size.  A chain run in segments,
 * each continuing from the last one's stateout with the generators where
 * they stopped, is the same chain as one call.
 * info = (status, iterations done): status 0 done; 1 bad settings; 2 the log
 * posterior or its gradient not finite at the start, or after a Gibbs step;
 * 3 the inverse metric not positive definite; 4 the step-size search failed;
 * 5 a state that does not fit (a penalty parameter of statein not finite
 * among them); 6 inconsistent sizes or options, or data outside the model
 * (an event code other than 0/1, a width that is not positive and finite);
 * 7 no work
 * storage (the sizes must satisfy those of fptrcseg_, with nphifree <=
 * nphipen: the penalty reaches every free baseline coefficient, and kadd >= 2
 * when a term exists).  The chains and the state are written
 * as far as the iterations done reach. */
#define QV_NUTSRUN_OPTS(X)                                                                   \
    X(thin) X(offset) X(penrule) X(shapephi) X(shapeadd) X(start) X(warmup) X(maxdepth)       \
    X(metric) X(logtau)
#define QV_NUTSRUN_SET(X) X(adaptdelta) X(stepsize)

#define QV_NUTSRUN_ARGS(X, S)                                                                 \
    QV_MODEL_ARGS(X, S)                                                                       \
    S() X(const double, qbasis, ARRAY)   /* kadd x (kadd-1): orthonormal basis of sum-zero terms */ \
    S() X(const double, phibasis, ARRAY) /* nphifree x nphifree: orthonormal basis of the free phi */ \
    S() X(const double, curv, ARRAY)     /* nphifree + (jcure+jlat)(kadd-1): h_j of U's columns, then each term's */ \
    S() X(const double, init, ARRAY)     /* ndim: the start when opts start is 1 (logtau: then log tauphi, taucure, taulat) */ \
    S() X(const double, minvinit, ARRAY) /* ndim (diagonal) or ndim^2 (dense): initial inverse metric */ \
    S() X(const double, statein, ARRAY)  /* nstate: the state the segment starts from */              \
    S() X(const int, niter, SCALAR)       /* iterations of this segment */                             \
    S() X(const int, opts, ARRAY)        /* QV_NUTSRUN_OPTS in order */                               \
    S() X(const double, nutsset, ARRAY)  /* QV_NUTSRUN_SET in order */                                \
    S() QV_SAMPLER_CHAIN_ARGS(X, S)                                                             \
    S() X(double, lpchain, ARRAY)        /* nkeep: log posterior at each kept draw */                 \
    S() X(double, stepchain, ARRAY)      /* nkeep: step size of the transition */                     \
    S() X(int, depthchain, ARRAY)        /* nkeep: tree depth reached */                              \
    S() X(int, leapchain, ARRAY)         /* nkeep: leapfrog steps */                                  \
    S() X(int, divchain, ARRAY)          /* nkeep: 1 when the trajectory diverged */                  \
    S() X(double, energychain, ARRAY)    /* nkeep: Hamiltonian at the chosen point */                 \
    S() X(double, acceptchain, ARRAY)    /* nkeep: mean acceptance probability of the trajectory */   \
    S() X(int, counts, ARRAY)            /* 3: over every iteration of the call: divergent
                                            transitions, transitions at maxdepth, leapfrog steps */ \
    S() X(int, info, ARRAY)              /* 2: status, iterations done */                            \
    S() X(double, stateout, ARRAY)       /* nstate: the state after the last iteration done */

#define QV_DECLARE_ARG(type, name, kind) type *name

/* sampler */
QV_EXPORT void fptrc_(QV_FPTRC_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* The same run as fptrc_, with the same 57 arguments, but with every log
 * posterior evaluated by the plain dense definition (as logpost_ does) instead
 * of the evaluator that reuses what a proposal leaves unchanged.  The chains
 * are identical; the routine exists so that tests can prove it and benchmarks
 * can measure the difference. */
QV_EXPORT void fptrcplain_(QV_FPTRC_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* One resumable segment (see QV_FPTRCSEG_ARGS).  With statein built from
 * fptrc_'s initial values and scales, opts thin 1, offset 0, penrule 0,
 * report 1, plain 0, the shapes the orders nphipen and kadd, and the defined
 * floor 1.0000000116860974e-07, its chains are fptrc_'s without the initial
 * column of the penalty chains; a run split into segments, each continuing from
 * the last one's stateout with the generators where they stopped, is the same
 * chain as one call. */
QV_EXPORT void fptrcseg_(QV_FPTRCSEG_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* One segment of a NUTS chain (see QV_NUTSRUN_ARGS). */
QV_EXPORT void nutsrun_(QV_NUTSRUN_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* Length of nutsrun_'s state vector: ndim free coordinates, metric 0
 * (diagonal) or 1 (dense); -1 for sizes out of range or a length beyond
 * INT_MAX. */
QV_EXPORT void nutsstate_(const int *ndim, const int *metric, const int *jcure, const int *jlat,
                          int *nstate);

/* Names of the entries of a table, in order: table (string, 1) names it:
 * a routine's arguments by the routine's name ("fptrc_" for fptrc_ and
 * fptrcplain_, "fptrcseg_", "nutsrun_", "logpostgrad_", "laplacecond_",
 * "pointwise_", "loomodel_", "predictdraws_"), the model's packs ("msizes",
 * "mreals", "obsint", "obsreal") and the option packs ("fptrcseg_opts",
 * "nutsrun_opts", "nutsrun_nutsset").  *count holds the room in names on
 * entry (each name needs up to 16 bytes with its terminator) and the number
 * of entries on return (0 for an unknown table); names are written only when
 * they all fit. */
QV_EXPORT void samplerargs_(const char **table, int *count, char **names);

/* Length of fptrcseg_'s state vector for the sizes given; -1 for a negative
 * size or a length beyond INT_MAX. */
QV_EXPORT void samplerstate_(const int *nphi, const int *nbeta, const int *nacure,
                             const int *ngamma, const int *nalat, const int *jcure,
                             const int *jlat, int *nstate);

/* One adaptive Metropolis-Hastings accept/reject step, with one uniform of
 * the internal generator:
 *   npar (int, 1): length of the block; par (double, npar, read and written):
 *   the current values, replaced by parprop on acceptance; lpost (double, 1,
 *   read and written): the log posterior at par, replaced by lpostprop on
 *   acceptance; parprop (double, npar): the proposal; lpostprop (double, 1):
 *   its log posterior; iter (int, 1): the iteration, from 1; nadapt (int, 1):
 *   scale adapts while 5 < iter < nadapt; gain (double, 1): the gain of the
 *   adaptation; scale (double, 1, read and written): the block's proposal
 *   scale; target (double, 1): the target acceptance probability; accept
 *   (int, 1, written): 1 accepted, 0 rejected. */
QV_EXPORT void mhstep_(const int *npar, double *par, double *lpost, const double *parprop,
                       const double *lpostprop, const int *iter, const int *nadapt,
                       const double *gain, double *scale, const double *target, int *accept);

/* model */
/* The log posterior's arguments (every one read). */
#define QV_LOGPOST_ARGS(X, S)                                                                \
    X(const int, nobs, SCALAR)        /* observations */                                            \
    S() X(const int, event, ARRAY)   /* nobs: event indicator, multiplies both log terms */         \
    S() X(const int, nphi, SCALAR)    /* baseline coefficients: columns of bobs and bbin */          \
    S() X(const int, nphipen, SCALAR) /* order of penphi: phi[1..nphipen] enter the penalty */       \
    S() X(const double, phi, ARRAY)  /* nphi: baseline log-hazard coefficients */                   \
    S() X(const double, bobs, ARRAY) /* nobs x nphi: baseline basis at the observed times */        \
    S() X(const double, bbin, ARRAY) /* nbins x nphi: baseline basis at the bins */                 \
    S() X(const int, nbins, SCALAR)   /* bins of the time grid (>= 1) */                             \
    S() X(const double, width, SCALAR) /* width of one bin */                                        \
    S() X(const int, binidx, ARRAY)  /* nobs: 1-based bin of each observation */                    \
    S() X(const double, penphi, ARRAY) /* nphipen x nphipen: penalty of phi */                      \
    S() X(const double, tauphi, SCALAR) /* penalty parameter of phi */                               \
    S() X(const double, xcure, ARRAY) /* nobs x nbeta: cure covariates */                           \
    S() X(const double, beta, ARRAY) /* nbeta: cure regression coefficients */                      \
    S() X(const int, nbeta, SCALAR)   /* cure regression coefficients */                             \
    S() X(const double, zlat, ARRAY) /* nobs x ngamma: latency covariates */                        \
    S() X(const double, gamma, ARRAY) /* ngamma: latency regression coefficients */                 \
    S() X(const int, ngamma, SCALAR)  /* latency regression coefficients */                          \
    S() X(const double, sdprior, SCALAR) /* sd of the normal prior of every beta and gamma */        \
    S() X(const int, nacure, SCALAR)  /* cure additive coefficients: columns of bcure */             \
    S() X(const int, nalat, SCALAR)   /* latency additive coefficients: columns of blat */           \
    S() X(const int, kadd, SCALAR)    /* coefficients of one additive term; order of penadd */       \
    S() X(const int, jcure, SCALAR)   /* additive terms of the cure part */                          \
    S() X(const int, jlat, SCALAR)    /* additive terms of the latency part */                       \
    S() X(const double, acure, ARRAY) /* nacure: cure additive coefficients, term after term */     \
    S() X(const double, alat, ARRAY) /* nalat: latency additive coefficients */                     \
    S() X(const double, bcure, ARRAY) /* nobs x nacure: cure additive design */                     \
    S() X(const double, blat, ARRAY) /* nobs x nalat: latency additive design */                    \
    S() X(const double, penadd, ARRAY) /* kadd x kadd: penalty of every additive term */            \
    S() X(const double, taucure, ARRAY) /* jcure: penalty parameters of the cure terms */           \
    S() X(const double, taulat, ARRAY) /* jlat: penalty parameters of the latency terms */

/* The log posterior, as the function value (densities below
 * 1.0000000116860974e-07 enter as that value). */
QV_EXPORT double logpost_(QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* The same log posterior written into a 32nd argument, for callers that can
 * only receive results through their arguments (.C()). */
QV_EXPORT void logpostout_(QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_COMMA), double *out);

/* The same log posterior with the density floor as a 32nd argument (a
 * positive number; logpost_'s is 1.0000000116860974e-07), written into a 33rd
 * (NaN for a floor that is not a positive number). */
QV_EXPORT void logpostfloor_(QV_LOGPOST_ARGS(QV_DECLARE_ARG, QV_COMMA), const double *densfloor,
                             double *out);

/* The coefficients and penalty parameters of one point. */
#define QV_COEF_ARGS(X, S)                                                                   \
    X(const double, phi, ARRAY)       /* nphi: baseline log-hazard coefficients */                   \
    S() X(const double, beta, ARRAY)  /* nbeta: cure regression coefficients */                      \
    S() X(const double, gamma, ARRAY) /* ngamma: latency regression coefficients */                  \
    S() X(const double, acure, ARRAY) /* nacure: cure additive coefficients, term after term */      \
    S() X(const double, alat, ARRAY)  /* nalat: latency additive coefficients */                     \
    S() X(const double, tauphi, SCALAR) /* penalty parameter of phi */                               \
    S() X(const double, taucure, ARRAY) /* jcure: penalty parameters of the cure terms */            \
    S() X(const double, taulat, ARRAY)  /* jlat: penalty parameters of the latency terms */

/* logpostgrad_: the log posterior (as logpostfloor_, with the model's floor)
 * and its derivatives with respect to the coefficients.  value is NaN when
 * the sizes or bin indices are inconsistent, an event code is other than
 * 0/1, the width or densfloor is not positive and finite, an entry bin is
 * outside 0..binidx, a background hazard is negative or not finite, a
 * weight is not positive and finite, or work storage cannot be had (grad and hess then unwritten); grad (npar =
 * nphi + nbeta + ngamma + nacure + nalat) is the gradient with respect to
 * phi | beta | gamma | acure | alat in that order (every phi entry, the ones
 * the sampler holds fixed included); hess (npar x npar) the Hessian, written
 * when wanthess is nonzero (else not touched, and may be of length 1).  The
 * model's nphifree, nu, adelta, bdelta are not read. */
#define QV_LOGPOSTGRAD_ARGS(X, S)                                                            \
    QV_MODEL_ARGS(X, S)                                                                      \
    S() QV_COEF_ARGS(X, S)                                                                   \
    S() X(const int, wanthess, SCALAR) /* nonzero asks for the Hessian */                          \
    S() X(double, value, SCALAR)       /* the log posterior */                                     \
    S() X(double, grad, ARRAY)         /* npar: its gradient */                                    \
    S() X(double, hess, ARRAY)         /* npar x npar (wanthess) or 1: its Hessian */
QV_EXPORT void logpostgrad_(QV_LOGPOSTGRAD_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* The Laplace approximation of the coefficients' posterior given the penalty
 * parameters, at npts settings of them, in free coordinates x with
 * coefficients phi | beta | gamma | acure | alat = J x + c0.
 *   the model  QV_MODEL_ARGS (nphifree, nu, adelta, bdelta not read)
 *   nfree      int, 1 (>= 1): free coordinates
 *   J          double, npar x nfree; c0 double, npar (npar as for logpostgrad_)
 *   npts       int, 1 (>= 1): settings
 *   tau        double, (1 + jcure + jlat) x npts: tauphi, the cure terms',
 *                 the latency terms' penalty parameters of each setting
 *   start      double, nfree x npts: where each setting's Newton search starts;
 *                 a column whose first entry is NaN starts from the mode of the
 *                 setting before, with that search's precision carried to its
 *                 own penalty parameters for the first step (from its start
 *                 where that search failed), and is overwritten with the start
 *                 used
 *   maxiter    int, 1 (>= 1): Newton steps at most
 *   tol        double, 1 (> 0): the search has converged once half the Newton
 *                 decrement (the rise of the log posterior the quadratic model
 *                 still expects) is below tol (or below 1e-12 of the log
 *                 posterior's magnitude); the mode is the point after one more
 *                 full step
 *   reuse      int, 1: nonzero keeps for the factor L the negative Hessian of
 *                 the point before that last step where half the decrement
 *                 there is below tol itself (L then within sqrt(2 tol) sds of
 *                 the mode's; a loose tol saves the last Hessian); zero: L is
 *                 the mode's; nonzero also lets a setting with a precision
 *                 for its start (below) step with it until converged (chord
 *                 steps), the Hessian taken only there
 *   from       int, npts: for a setting whose start is given (not NaN), 1..nfrom
 *                 names the precision of that start, L L' with L column from
 *                 of fromchol at the penalty parameters column from of fromtau,
 *                 carried to the setting's own for its first steps; 0: none
 *   nfrom      int, 1 (>= 0)
 *   fromchol   double, nfree x nfree x nfrom: lower factors, as chol below
 *   fromtau    double, (1 + jcure + jlat) x nfrom: their penalty parameters
 *   wantshift  int, 1: nonzero asks for the skewness correction of the mean
 *   shifth     double, 1 (> 0): its differencing step in sds
 * Written, per setting: mode (nfree), value (the log posterior there), logdet
 * (log det of the Cholesky factor L of the negative Hessian), chol (L, nfree
 * x nfree, lower), shift (nfree: the correction, mean ~ mode + shift; zero
 * unless asked for), status (0 fine; 1-5 the search failed as LaplaceStatus
 * says, logdet and chol then unwritten; 10 the mode is fine but a
 * differencing step left the support or the differences are not finite, shift zero; -1 for every setting: bad
 * arguments, data outside the model as for logpostgrad_ or no memory,
 * nothing else written; -1 for one setting: its
 * start is NaN with no setting before it, nothing of it written). */
#define QV_LAPLACECOND_ARGS(X, S)                                                            \
    QV_MODEL_ARGS(X, S)                                                                      \
    S() X(const int, nfree, SCALAR) S() X(const double, J, ARRAY) S() X(const double, c0, ARRAY) \
    S() X(const int, npts, SCALAR) S() X(const double, tau, ARRAY) S() X(double, start, ARRAY)   \
    S() X(const int, maxiter, SCALAR) S() X(const double, tol, SCALAR)                          \
    S() X(const int, reuse, SCALAR) S() X(const int, from, ARRAY) S() X(const int, nfrom, SCALAR) \
    S() X(const double, fromchol, ARRAY) S() X(const double, fromtau, ARRAY)                    \
    S() X(const int, wantshift, SCALAR) S() X(const double, shifth, SCALAR)                     \
    S() X(double, mode, ARRAY) S() X(double, value, ARRAY) S() X(double, logdet, ARRAY)         \
    S() X(double, chol, ARRAY) S() X(double, shift, ARRAY) S() X(int, status, ARRAY)
QV_EXPORT void laplacecond_(QV_LAPLACECOND_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* Draws from a mixture of Gaussians N(mean_k, (L_k L_k')^{-1}) (the Laplace
 * fit's draws).  Read: nfree (int, 1, >= 1), ndraws (int, 1, >= 0), ncomp
 * (int, 1, >= 1), comp (int, ndraws, 1..ncomp: each draw's component), mean
 * (double, nfree x ncomp), chol (double, nfree x nfree x ncomp: the lower
 * factors L_k, as laplacecond_ writes them).  Written: out (double, ndraws x
 * nfree, one draw a row: mean_k + L_k'^{-1} z, z nfree standard normals from
 * the host's generator, drawn draw after draw, within a draw in order),
 * status (0; -1 for bad arguments, nothing drawn).  Brackets its own draws
 * (the host state loaded and saved once). */
QV_EXPORT void laplacedraws_(const int *nfree, const int *ndraws, const int *ncomp, const int *comp,
                             const double *mean, const double *chol, double *out, int *status);

/* pointwise_: the log likelihood of every observation (or of every unit of
 * observations) at every draw.  Read: the model (its sizes nobs, nphi,
 * nbins, nbeta, ngamma, nacure, nalat, its width and densfloor, the
 * observations' event and binidx, and where the model has them the entry
 * bins, the background hazards and the weights; the designs; the penalties
 * and the penalty sizes are not read) and the draws.  Written: out (double,
 * ndraws x nobs, or ndraws x nunits with units): entry (k, i) is
 * observation i's log likelihood at draw k, equal to logpost_ of that
 * observation alone with the priors switched off (tauphi, taucure, taulat 0,
 * sdprior infinite) and the floor densfloor; with late entry and a
 * background hazard the row's terms of the extended likelihood (its value
 * in logpost_dense of the row alone).  A weighted row stands for weight
 * identical rows: its entry is the value of one of them (the weight is not
 * applied).  With units, entry (k, u) is the sum at draw k of the values of
 * unit u's rows, in increasing row order (a unit of one row: that row's
 * value); info (int, 1): 0 done, 1 inconsistent sizes, bins or units, or
 * data outside the model: an event code other than 0/1, a width or a
 * densfloor that is not positive and finite (out not written), 2 no work
 * storage.  (The prior terms of logpost_ at an infinite sdprior are 0 only
 * where the regression coefficients' squares are finite; here they are left
 * out at every draw.) */
#define QV_POINTWISE_ARGS(X, S)                                                              \
    QV_MODEL_ARGS(X, S)                                                                      \
    S() QV_DRAWS_ARGS(X, S)                                                                  \
    S() X(const int, nunits, SCALAR) /* 0: every observation its own unit; else the number of units */ \
    S() X(const int, unit, ARRAY)    /* nobs (read where nunits > 0): the unit 1..nunits of every observation */ \
    S() X(double, out, ARRAY)  /* ndraws x nobs (ndraws x nunits with units) */                     \
    S() X(int, info, SCALAR)   /* status */
QV_EXPORT void pointwise_(QV_POINTWISE_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* predictdraws_: the model's quantities at every draw for covariate rows and
 * times.  Read:
 *   what      int, 1: 1 cured fraction exp(-theta), 2 population survival
 *               exp(-theta F(t)), 3 susceptibles' survival 1 - F(t), 4 their
 *               hazard, 5 their cumulative hazard, 6 the linear predictors
 *               (two cells: etacure, etalat), 7 the population (excess)
 *               hazard theta f(t) = theta exp(etalat) h0(t) (1 - F(t))
 *   the model  QV_MODEL_ARGS, its observations the covariate rows (nobs
 *               rows): the sizes nobs, nphi, nbins, nbeta, ngamma, nacure,
 *               nalat, the width, the designs xcure, zlat, bcure, blat and
 *               bbin; in the path mode the rows' pieces, from obsint: entrybin
 *               (the bin of the piece's start, 0 for time 0; hasentry 0:
 *               every piece starts at 0) and binidx (the bin of its stop,
 *               entrybin..nbins + 1, nbins + 1 open to the grid end); nothing
 *               else of it is read (obsint outside the path mode, obsreal but
 *               the offsets, bobs and the penalties may be empty)
 *   the draws  QV_DRAWS_ARGS (ndraws >= 1)
 *   nunits    int, 1; unit int, nobs: the unit (1..nunits) of every row;
 *               a unit's quantity is the average over its rows per draw
 *               (mode 0), or that of its rows as one path (mode 1)
 *   ntimes int, 1; timebin int, ntimes: 0 for time 0, the bin 1..nbins of
 *               the time, nbins + 1 after the grid end (cumulative hazard
 *               of the grid end, hazard 0)
 *   btime double, ntimes x nphi: the baseline basis at the times (hazard,
 *               population hazard)
 *   hscale double, 1: factor of the hazard (per unit of the caller's time)
 *   mode      int, 1: 0 the average over a unit's rows; 1 the path: a unit's
 *               rows, in increasing row order, are pieces (start, stop] with
 *               covariates of their own, the population survival at t is
 *               exp(-sum over the pieces with start bin < min(t, stop) bins
 *               of theta (F(min(t, stop)) - F(start))), F by the binned rule
 *               of the model (what 2 and 7 only; the population hazard at t
 *               is that of the piece whose bins hold t: the last piece with
 *               start bin < t's bin <= stop bin, else the last with start
 *               bin = t's bin, else 0)
 *   givenbin  int, 1: 0 unconditional; else the bin (1..nbins + 1, as
 *               timebin) of a time t0 survived: what 2 and 3 give S(t) /
 *               S(t0) of the unit's survival (its average or its path) per
 *               draw, 1 at times in t0's bin or before; what 1 the cured
 *               fraction of those alive at t0, exp(-theta) / S(t0) of the
 *               unit's averages (mode 0); other quantities refuse it
 *   summarise int, 1; level double, 1 in (0, 1)
 * Written: out double: summarise 0: ndraws x (nunits cells), column
 *   (u - 1) cells + c for cell c of unit u (cells: 1 for what 1, 2 for 6,
 *   else ntimes); summarise nonzero: (nunits cells) x 4, the mean, median
 *   and the quantiles (1 - level)/2 and (1 + level)/2 (R's type 7);
 *   info int, 1: 0 done, 1 inconsistent arguments, a width or hscale that is
 *   not positive and finite (out not written), 2 no work storage.
 * With what 1 to 6, mode 0 and givenbin 0 every value is the one the
 * routine gave before the population hazard, the conditions and the paths
 * existed, bit for bit. */
#define QV_PREDICTDRAWS_ARGS(X, S)                                                           \
    X(const int, what, SCALAR)                                                               \
    S() QV_MODEL_ARGS(X, S)                                                                  \
    S() QV_DRAWS_ARGS(X, S)                                                                  \
    S() X(const int, nunits, SCALAR) S() X(const int, unit, ARRAY)                          \
    S() X(const int, ntimes, SCALAR) S() X(const int, timebin, ARRAY)                       \
    S() X(const double, btime, ARRAY) S() X(const double, hscale, SCALAR)                   \
    S() X(const int, mode, SCALAR)     /* 0 the average over a unit's rows, 1 its rows as a path */ \
    S() X(const int, givenbin, SCALAR) /* 0 unconditional, else the bin of a time survived */   \
    S() X(const int, summarise, SCALAR) S() X(const double, level, SCALAR)                  \
    S() X(double, out, ARRAY) S() X(int, info, SCALAR)
QV_EXPORT void predictdraws_(QV_PREDICTDRAWS_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* The model's constants, written: phitail (double, 1) the value of the
 * baseline coefficients held fixed after the free ones; densfloor (double,
 * 1) the defined density floor of logpost_; densfloornormal (double, 1) the
 * smallest normal double, the floor that only keeps log dens finite. */
QV_EXPORT void modelconst_(double *phitail, double *densfloor, double *densfloornormal);

/* The prior of the penalty precisions with delta integrated out (tau |
 * delta ~ Gamma(nu/2, rate nu delta/2), delta ~ Gamma(adelta, bdelta)), at
 * n (int, 1) points x (double, n): the precisions tau, or their logs u when
 * islog (int, 1) is nonzero.  nu, adelta, bdelta: double, 1 each.  Written:
 * lprior (double, n): the log prior density of u = log tau, (nu/2) u -
 * (nu/2 + adelta) log(nu tau/2 + bdelta), up to a constant; deltamean
 * (double, n): the mean of delta given tau, (nu/2 + adelta) / (nu tau/2 +
 * bdelta). */
QV_EXPORT void tauprior_(const int *n, const double *x, const int *islog, const double *nu,
                         const double *adelta, const double *bdelta, double *lprior,
                         double *deltamean);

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
 * of the importance weights; info (int, 1): 0 done, 1 inconsistent sizes or
 * a given relative efficiency that is not positive and finite (nothing
 * written), 2 no work storage, 3 done, but the log likelihood of some
 * observations is not finite at some draw (NaN; -Inf, a density of zero,
 * whose importance ratio is infinite; +Inf): no estimate exists for them,
 * and their rows of out are NaN (their reff NaN when computed), the other
 * observations' rows as they would be alone. */
QV_EXPORT void psisloo_(const int *ndraws, const int *nobs, const double *ll, const int *nchains,
                        const int *wantreff, double *reff, const double *zn, const int *nz,
                        double *out, int *info);

/* The totals of a leave-one-out table, as the loo package forms them, with
 * frequency weights: a row of weight w stands for w identical rows of the
 * expanded data.  Read: nobs (int, 1), table (double, nobs x 6, as psisloo_
 * writes it: elpd_loo, its Monte Carlo error, p_loo, looic, ...), hasweight
 * (int, 1: 0 every row counts once), weight (double, nobs, positive and
 * finite, read where hasweight is 1).  Written: est (double, 3 x 2): for
 * elpd_loo, p_loo and looic the sum over the expanded rows, sum w x, and its
 * standard error sqrt(N var), N = sum w, var = sum w (x - m)^2 / (N - 1)
 * with m = sum w x / N (NaN where N <= 1); info (int, 1): 0 done, 1 a size
 * below 0 or a weight that is not positive and finite (est not written). */
QV_EXPORT void loosummary_(const int *nobs, const double *table, const int *hasweight,
                           const double *weight, double *est, int *info);

/* loomodel_: leave-one-out cross-validation of the model from its draws: the
 * pointwise log likelihood of pointwise_ plus event * lshift, a block of
 * observations at a time, then the importance sampling of psisloo_ for every
 * observation (or unit) of the block, so that memory stays at one block of
 * the log likelihood.  Read: the model and the draws as for pointwise_;
 * lshift (double, 1, finite): added to the log likelihood of each event (log
 * tscale gives densities per unit of the data's time); nchains, wantreff,
 * zn, nz as for psisloo_ (ndraws >= 2, a multiple of nchains); blocksize
 * (int, 1, >= 1): observations per block; nthreads (int, 1, >= 1): threads
 * that share the observations of a block; nunits, unit: as for pointwise_
 * (a unit, e.g. a subject's counting-process rows, left out as a whole: its
 * log likelihood the sum of its rows'; the weights of a unit's rows must be
 * equal, the unit's weight).  reff (double, nobs or nunits): read or written
 * as wantreff says.  Written: out (double, nobs x 6, or nunits x 6) as for
 * psisloo_, equal to psisloo_ of the pointwise log likelihood plus the shift
 * (of the units' sums) for any block size and number of threads, each
 * weighted row's (unit's) values those of one of the identical rows it
 * stands for; est (double, 3 x 2): the estimates and standard errors of
 * elpd_loo, p_loo and looic as loosummary_ forms them from out and the
 * weights (those of the expanded data); info (int, 1): 0 done, 1
 * inconsistent sizes, bins, units or arguments, or data outside the model
 * as for pointwise_ (nothing written), 2 no work storage, 3 as for psisloo_
 * (some observations' log likelihood not finite at some draw: their rows
 * NaN, est NaN). */
#define QV_LOOMODEL_ARGS(X, S)                                                               \
    QV_MODEL_ARGS(X, S)                                                                      \
    S() QV_DRAWS_ARGS(X, S)                                                                  \
    S() X(const double, lshift, SCALAR) S() X(const int, nchains, SCALAR)                   \
    S() X(const int, wantreff, SCALAR) S() X(double, reff, ARRAY)                           \
    S() X(const double, zn, ARRAY) S() X(const int, nz, SCALAR)                             \
    S() X(const int, blocksize, SCALAR) S() X(const int, nthreads, SCALAR)                  \
    S() X(const int, nunits, SCALAR) /* 0: every observation its own unit; else the number of units */ \
    S() X(const int, unit, ARRAY)    /* nobs (read where nunits > 0): the unit 1..nunits of every observation */ \
    S() X(double, out, ARRAY)        /* nobs x 6 (nunits x 6 with units) */                  \
    S() X(double, est, ARRAY)        /* 3 x 2: elpd_loo, p_loo, looic; estimate, standard error */ \
    S() X(int, info, SCALAR)
QV_EXPORT void loomodel_(QV_LOOMODEL_ARGS(QV_DECLARE_ARG, QV_COMMA));

/* spline design */
/* The cubic B-spline basis on nseg equal segments of [lower, upper]: pts
 * (double, npts) the points, npts (int, 1), lower and upper (double, 1 each),
 * nseg (int, 1, >= 1); written: basis (double, npts x (nseg + 3)), entries
 * of magnitude below 1.000000013351432e-10 set to 0. */
QV_EXPORT void cubicbsplines_(const double *pts, const int *npts, const double *lower,
                              const double *upper, const int *nseg, double *basis);
/* The difference penalty D'D of order ord (int, 1) on K = ka + kb
 * coefficients (ka, kb: int, 1 each; only their sum is used); written: pen
 * (double, K x K; the zero matrix when ord >= K). */
QV_EXPORT void penmat_(const int *ka, const int *kb, const int *ord, double *pen);
/* The binomial coefficients C(ord, j), j = 0..ord: ord (int, 1); written:
 * coef (double, ord + 1). */
QV_EXPORT void coefbin_(const int *ord, double *coef);

/* dense matrices */
/* The lower Cholesky factor of the symmetric positive definite mat (double,
 * dim x dim, lower triangle read; dim: int, 1) into fac (double, dim x dim,
 * zeros above the diagonal); nothing is written for dim < 1. */
QV_EXPORT void cholesky_(double *fac, const int *dim, const double *mat);
/* The inverse of mat (double, dim x dim) into inv (double, dim x dim) by LU
 * factorisation with partial pivoting; info (int, 1, written): LAPACK's
 * status (0 done, > 0 singular, < 0 an invalid argument or no workspace). */
QV_EXPORT void inverse_(double *inv, const int *dim, const double *mat, int *info);

/* random numbers and distributions (R's generator).  rndstart_ and rndend_
 * load and save R's generator state; normrnd_ (its function value), poisrnd_,
 * betarnd_ and gammarnd_ draw one value into out (double, 1) from the state
 * already loaded (Poisson of mean lambda; beta of shapes shape1, shape2; gamma
 * of shape gshape and scale gscale); normcdf_, gammadens_, gammacdf_ and
 * gammaquant_ write R's distribution functions at one point into out
 * (double, 1), with R's flags (int, 1 each) for the log scale and the lower
 * tail; rnorm_ and rgamma_ draw n (int, 1) values into out (double, n)
 * between their own load and save of the state (gamma by shape gshape and
 * rate grate). */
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

/* the internal uniform generator's words (independent streams per chain):
 * unifseed_ sets them from words (double, 8: whole numbers in 0..2^32 - 1,
 * the shift-register and multiply-with-carry words nonzero) and writes ok
 * (int, 1): 1 set, 0 refused; unifstate_ writes the current eight words
 * into words (double, 8), in the order unifseed_ takes. */
QV_EXPORT void unifseed_(const double *words, int *ok);
QV_EXPORT void unifstate_(double *words);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
