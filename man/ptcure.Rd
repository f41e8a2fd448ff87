\name{ptcure}
\alias{ptcure}
\alias{nuts_params.ptcure}
\alias{log_posterior.ptcure}
\title{Fit a Bayesian promotion-time cure model}
\description{
Fits a promotion-time (bounded cumulative hazard) cure model by Markov chain
Monte Carlo.  Observation \eqn{i} has a cure predictor
\eqn{\eta_i = x_i'\beta + \sum_j f_j(x_{ij})}{eta_i = x_i'beta + sum_j f_j(x_ij)}
with \eqn{\theta_i = \exp(\eta_i)}{theta_i = exp(eta_i)}, so that its cured
fraction is \eqn{\exp(-\theta_i)}{exp(-theta_i)}, and a latency predictor
\eqn{z_i'\gamma + \sum_j g_j(z_{ij})}{z_i'gamma + sum_j g_j(z_ij)} that scales
the baseline hazard of the susceptibles (proportional hazards).  The
population survival is \eqn{\exp(-\theta_i F_i(t))}{exp(-theta_i F_i(t))} with
\eqn{F_i}{F_i} the susceptibles' distribution function.  The log baseline
hazard is a cubic B-spline with a difference penalty; the smooth terms
\code{\link{s}()} are penalised B-splines (P-splines).  Every penalty
parameter has a gamma prior with a gamma hyper-prior; the regression
coefficients have normal priors.
}
\usage{
ptcure(formula, cure, data, subset, na.action, iter = NULL,
       warmup = if (is.null(iter)) 2000 else min(2000, floor(iter/2)),
       thin = if (is.null(iter)) 1 else max(1, floor((iter - warmup)/2000)),
       chains = 4, seed = NULL, prior = ptcure_prior(), control = ptcure_control(),
       model = TRUE, progress = TRUE,
       algorithm = c("nuts", "metropolis", "laplace"), ndraws = 4000,
       contrasts = NULL, weights = NULL, id, bhazard = NULL, ratetable = NULL,
       rmap = NULL)
\method{nuts_params}{ptcure}(object, pars = NULL, ...)
\method{log_posterior}{ptcure}(object, ...)
}
\arguments{
  \item{formula}{a formula \code{Surv(time, event) ~ latency terms}, with a
    right-censored \code{\link[survival]{Surv}} response: positive finite
    times and an event indicator coded 0 (censored) / 1 (event), 1
    (censored) / 2 (event) as \code{\link[survival]{coxph}} reads it (e.g.
    \code{survival::lung}), or \code{FALSE}/\code{TRUE}; a factor is an
    error (\code{Surv()} reads it as the states of a multi-state model).
    The latency predictor has no intercept (the baseline hazard absorbs
    it).  Factors and interactions expand as in
    \code{\link{model.matrix}}; \code{s(x)} adds a smooth term.
    \code{strata()} terms are an error: the model has one baseline hazard.
    So are the other special terms of \code{\link[survival]{coxph}} that
    the model does not honour, each with what to use instead:
    \code{cluster()}, \code{frailty()} (and its variants), \code{tt()},
    \code{ridge()} and \code{pspline()} (use \code{s()} for a smooth
    term).  \code{offset(v)} adds the known values \code{v} (an expression
    of the data, numeric and finite, one value per row) to the latency
    predictor, as in \code{\link[survival]{coxph}}: its coefficient is 1
    and is not estimated; several \code{offset()} terms of one formula add
    up.  See \sQuote{Offsets}.
    The terms of \code{\link{model.frame}} itself (\code{I()},
    \code{poly()}, interactions, ...) are honoured.
    Times below the smallest normal double (about 2.2e-308) are an
    error (express them in a larger unit).}
  \item{cure}{a one-sided formula \code{~ cure terms} for the cure predictor,
    which always has an intercept.  \code{offset(v)} terms add to log
    theta, as in \code{\link{glm}}: \code{offset(log(exposure))} makes theta
    proportional to the exposure.  When missing, the right-hand side of
    \code{formula} is used, its \code{offset()} terms included.}
  \item{data}{a data frame holding the variables of both formulas (else they
    are taken from the formula's environment).}
  \item{subset}{an optional expression selecting the rows of \code{data} to
    use.}
  \item{na.action}{what to do with rows with missing values in any variable
    of either formula; default \code{getOption("na.action")}, usually
    \code{\link{na.omit}}.  A message says how many rows were dropped.
    With \code{\link{na.exclude}}, \code{predict()} and \code{fitted()} on
    the fitted data give \code{NA} for the dropped rows, in their places.}
  \item{iter}{number of iterations of each chain, warmup included, or
    \code{NULL} (default): the chains then run until they agree.  Which run
    length is enough depends on the data, so the fit finds out: after the
    warmup the chains run in rounds, and after each round every
    \code{beta}, \code{gamma} and \code{cure} quantity is checked; the run
    stops when all have R-hat at most 1.01 and bulk- and tail-ESS at least
    400 (\code{rhat} and \code{ess} of \code{\link{ptcure_control}}), or at
    the caps \code{max_iter} and \code{max_time}, and then warns with what
    fell short.  Chains that cannot agree are given up at a check instead,
    with an error of class \code{ptcure_stopped} that says why and what to
    do: R-hat above 1.1 together with nearly every NUTS transition at the
    maximum tree depth, a step size adapted below 0.001, or a smallest ESS
    that does not grow with the draws (these stay as they are however long
    the chains run: the posterior has a ridge, as where the data show no
    plateau).  The condition's \code{fit} holds the draws so far,
    \code{tryCatch(ptcure(...), ptcure_stopped = function(e) e$fit)}.  A
    \code{max_time} reached during warmup, before any draw is kept, is an
    error that says how long the warmup needs.  The kept draws are thinned as they come (the thinning
    doubles whenever a chain would hold more than 2000 draws), so memory
    stays bounded however long the run.  A given \code{iter} runs that many
    iterations, also in rounds, thinned by \code{thin} as they come: the
    same chain as one long run, in the memory of its kept draws.}
  \item{warmup}{number of initial iterations discarded; during them the
    proposal scales adapt (towards an acceptance rate of 0.23), after them
    they stay fixed.  Must be smaller than \code{iter}.  The chains start
    near the posterior mode, so a short warmup suffices: by default 2000
    (at most half of \code{iter}).}
  \item{thin}{keep every \code{thin}-th iteration after warmup; with a given
    \code{iter}, by default about 2000 draws per chain are kept; without it
    the starting thinning, doubled as the run grows.  The draws of a random-walk sampler are strongly
    autocorrelated, so thinning loses little effective sample size.}
  \item{chains}{number of chains.  They run through the future framework
    (\code{\link[future.apply]{future_lapply}}), one future per chain: one
    after another under the default \code{future::plan(sequential)}, in
    parallel under \code{plan(multisession)}, a cluster of machines or a job
    scheduler.  The draws are the same whichever plan ran them: each chain
    carries its sampler state and both generators' states from round to
    round.  The first round is two iterations and each next one about
    0.8 s (at most eight times the one before), whatever the size of the
    data; between rounds, and between the chains of a round, R is in control,
    so Ctrl-C stops the fit within about a second (or one iteration, where a
    single iteration takes longer).}
  \item{progress}{report the run's progress through R's messages (default
    \code{TRUE}): during a long mode search, every 5 s the time so far and
    the log posterior reached; then every few seconds one line with the
    iteration, the largest R-hat, the smallest ESS so far and the time left,
    and a closing line.  The time left comes from the measured time per
    iteration: of the warmup, of a fixed \code{iter}, or of the iterations
    that the smallest ESS, growing with the draws, needs to reach \code{ess};
    where that is past \code{max_time} or \code{max_iter} the line says the
    run will stop there, and before the first check it says that the time
    left is not known yet.}
  \item{seed}{one whole number from which every random number of the fit
    follows, so that the same call gives the same draws wherever the chains
    run and whatever ran before in the session.  Chain \eqn{c} draws from the
    \eqn{c}-th L'Ecuyer-CMRG stream derived from \code{seed}
    (\code{\link[parallel]{nextRNGStream}}): its starting point, R's normal
    and gamma draws of the sampler, and the eight words with which the
    library's own uniform generator (the acceptance decisions) is set before
    the chain starts.  The session's \code{RNGkind()} plays no part, and the
    session's random-number state and kinds are left as they were.  With
    \code{NULL} a seed is drawn from the session's generator (which moves on
    by that one draw) and stored in the fit as \code{seed}.}
  \item{prior}{prior hyper-parameters, from \code{\link{ptcure_prior}()}.}
  \item{control}{baseline grid, smooth terms and starting values, from
    \code{\link{ptcure_control}()}.}
  \item{model}{keep the model frame in the fit (component \code{model}).}
  \item{algorithm}{how the posterior is explored:
    \describe{
      \item{\code{"metropolis"}}{the adaptive random-walk
        Metropolis blocks described under Sampling.}
      \item{\code{"nuts"}}{(default) the No-U-Turn sampler (multinomial sampling
        along the trajectory, the generalised no-U-turn criterion) over every
        coefficient and the log of every penalty precision jointly, with the
        library's gradient (or, with \code{ptcure_control(nuts_tau =
        "gibbs")}, Gibbs draws of the penalty parameters between its
        transitions); see NUTS below.
        With \code{warmup} not given, 500 warmup transitions (at most half
        of \code{iter}).}
      \item{\code{"laplace"}}{a quick approximation, not MCMC: the penalty
        precisions (log tau) at the mode of their approximate marginal
        posterior (the coefficients integrated out by the Laplace
        approximation) and on a grid around it, weighted by that marginal;
        at each grid point the Gaussian with the inverse negative Hessian at
        the coefficients' conditional mode as covariance, its mean moved from
        the mode by the first-order correction for the posterior's skewness;
        \code{ndraws} independent draws from the mixture (one "chain"), so
        that every method works on the fit.  See Laplace below.}
    }}
  \item{ndraws}{number of draws of \code{algorithm = "laplace"} (default
    4000).}
  \item{contrasts}{\code{NULL} (default: treatment contrasts, as
    \code{options("contrasts")} sets them) or a named list, one entry per
    factor, as \code{\link{lm}} takes it: the name of a contrasts function
    (\code{"contr.sum"}, \code{"contr.helmert"}, ...), such a function, or
    a numeric matrix.  Each applies in both parts that hold the factor, and
    predictions for new data use it.  A name that is not a factor of the
    model is an error.}
  \item{weights}{\code{NULL} (default) or frequency weights, as
    \code{\link{lm}} takes them: a column of \code{data} given unquoted
    (\code{weights = n}) or a vector, one whole number >= 1 per row.  A row
    of weight \eqn{w} counts as \eqn{w} identical observations, so that a
    registry's table of counts (one row per covariate pattern, time and
    status) fits as its patients would.  Fractional, zero or negative
    weights are refused: they would change the meaning of the posterior
    (its information would no longer be that of observed patients).  Taken
    by \code{"nuts"} and \code{"laplace"}.  See Registries below.}
  \item{id}{the subjects of rows in counting-process form, as
    \code{\link[survival]{coxph}} takes it: an unquoted column of
    \code{data} or a vector, one label per row.  The rows of one subject
    must not overlap (an error names the subject and the two rows); gaps
    between them are allowed (the subject is not at risk there), and an
    event must end the subject's follow-up (a later row of the subject is an
    error).  With \code{id}, \code{\link[=loo.ptcure]{loo}()} leaves out
    subjects (their rows' log likelihoods summed) instead of rows, and the
    follow-up figures are those of the subjects.  Without it every row is a
    subject of its own.}
  \item{bhazard}{a relative-survival (excess-mortality) fit: the expected
    (population) hazard at each row's exit time, per unit of the response
    time, as a column of \code{data} given unquoted (as \code{weights} in
    \code{\link{lm}}) or a vector of one value per row of \code{data}.  It
    must be finite and positive on every row with an event (an error names
    the first row that is not); on censored rows it does not enter the
    likelihood and may be anything, \code{NA} included.  See Relative
    survival below.}
  \item{ratetable, rmap}{the other way to a relative-survival fit: a rate
    table (class \code{"ratetable"}, as \code{survival::survexp.us} or
    \code{relsurv::slopop}: daily hazards by age in days, calendar year as
    a date and factors such as sex) and \code{rmap}, a \code{list()} that
    maps each of its dimensions to an expression in the columns of
    \code{data} (\code{rmap = list(age = age * 365.25, sex = sex, year =
    diagnosis)}, as \code{survival::survexp} and \code{relsurv} take it;
    dimensions it leaves out are taken from the column of their name).  The
    hazard at each exit follows along the patient's attained age and year;
    the fit keeps each patient's expected survival, which the all-cause
    measures of \code{\link{predict.ptcure}} need.  The rate table counts
    days: with times in another unit give
    \code{ptcure_control(timescale = 365.25)} (years) or the number of days
    in one unit of the response.  Give \code{bhazard} or \code{ratetable},
    not both.}
  \item{object, pars, ...}{a NUTS fit; the sampler values to return (by
    default all).}
}
\details{
\strong{Delayed entry and time-varying covariates.}  A response
\code{Surv(start, stop, event)} gives rows at risk on (start, stop]:
subjects that enter observation late (left truncation: an age time scale,
period analysis of a registry, a cohort joined after diagnosis) and
covariates that change during follow-up, a subject's follow-up cut into rows
at the changes (\code{id} names the subject).  Row r adds
\eqn{d_r \log(\theta_r f(t_r)) - \theta_r (F(t_r) - F(t0_r))}{d_r log(theta_r
f(t_r)) - theta_r (F(t_r) - F(t0_r))} to the log likelihood, with the
covariates of the row in both parts: the population hazard is
\eqn{\theta(x(t)) f(t \mid z(t))}{theta(x(t)) f(t | z(t))} with the
covariates of the moment.  \eqn{F(t0)}{F(t0)} is binned by the rule of
\eqn{F(t)}{F(t)} (the entry's bin counted in full), so that a row cut at any
time into two with the same covariates gives the same log posterior.
Right-censored data are rows that start at 0, and their fit is the same, bit
for bit, whether written \code{Surv(time, event)} or
\code{Surv(0, time, event)}.  With cure-only covariates the model is one of
proportional hazards, and its cure slopes are log hazard ratios:
\code{coxph(Surv(start, stop, event) ~ ...)} on the same rows is their
reference (see the examples).  When no row is at risk at time 0 (everybody
enters late), the time axis starts at the latest entry before the first event (see
\code{tmax} in \code{\link{ptcure_control}}): the fit is then of the
survival of those alive at that time, and the cured fraction is the cured
fraction among them.  With time-varying covariates in the latency part the
cured fraction of a subject depends on its covariate path, not on its
covariates at one time: \code{cure[ref]} and \code{predict(type = "cure")}
give that of a subject whose covariates stay as given, and
\code{predict()} of the rows of a covariate path (see
\code{\link[=predict.ptcure]{predict}}) the survival along that path.  \code{algorithm = "metropolis"} takes right-censored rows only; a
fit with late entries needs \code{"nuts"} (the default) or
\code{"laplace"}.  The follow-up figures (\code{\link{ptcure_followup}})
then come from the Kaplan-Meier estimate with delayed entry.

\strong{Baseline.}  The time axis from 0 to the end of the grid (by default
placed so that the forced rise of the held-fixed tail starts halfway
between the last event and 15/17 of the largest observed time; see
\code{tmax} in \code{\link{ptcure_control}})
is cut into \code{nbins} equal bins;
the cumulative baseline hazard of an observation is the sum of the binned
hazard over the bins up to and including its own.  The log baseline hazard is
a cubic B-spline on \code{nseg} equal segments (\code{nseg + 3}
coefficients) with a difference penalty of order \code{order}.  Its last
\code{nfix} coefficients are held at 10: the baseline hazard then becomes so
large at the end of the grid that the susceptibles' survival reaches zero
there, which identifies the cured fraction (whoever is still event-free at
the end of follow-up is taken as cured, the usual cure-model assumption of
sufficient follow-up).  The time axis is first rescaled so that the grid runs
from 0 to \code{control$tend} (10): the fixed value 10 and the floor of the
susceptibles' density in the log posterior then mean the same whatever the
unit of the times, and a fit with times in days gives the same coefficients
and cure fractions as one in years.  The baseline coefficients \code{phi}
are on the log-hazard scale of the rescaled axis; a hazard per unit of the
data's time is the rescaled hazard times \code{baseline$tscale}
(\code{= tend / tmax}).

\strong{NUTS.}  With \code{algorithm = "nuts"} each iteration is one
transition of the No-U-Turn sampler over the free baseline coefficients,
\code{beta}, \code{gamma} and every smooth term (in an orthonormal basis of
its centred coefficients, each direction that its penalty reaches scaled by
its conditional precision given \eqn{\tau}{tau}, so that the penalty
parameters leave no funnel) and the log of every penalty precision
(\eqn{\delta}{delta} integrated out; drawn given \eqn{\tau}{tau} after the
transition); with \code{control = ptcure_control(nuts_tau = "gibbs")} the
transition holds the penalty parameters fixed and is followed by the same
Gibbs draws of them as the Metropolis chain makes.  The step size follows
dual averaging towards the mean acceptance statistic \code{adapt_delta},
and the metric (started from the Laplace approximation's covariance) is
adapted in Stan-style windows during warmup, the first slow window 150
transitions long (75 | 150, 225 | 50 in the default 500), so that the
start's covariance is not replaced by a noisier estimate from a few draws:
dense for models of at most 100 free coordinates, diagonal above
(\code{control$metric}).  Each window's estimate is shrunk a little towards
the metric it replaces (its diagonal times 1e-3, every coordinate in its own
scale: a fixed ridge of 1e-3 made the metric of the regression coefficients
several times too wide at a million rows, and the step size a third as long).  Each
window's estimate replaces the metric, so no
window is shorter than the one before it: a remainder too short for a
window of its own joins the window before it (a warmup of 300 has one slow
window, 75 | 175 | 50, where a second of 25 draws left nearly every
transition at the maximum tree depth), and every warmup length from 100 to
1000 adapts to the same step sizes and tree depths
(\code{bench/warmup.R}).  Below 275 warmup transitions the buffers shrink
to 15\% and 10\% of the warmup, with one slow window between them.
The chains run in the same rounds as the Metropolis ones (segments, the
stopping rule, progress, Ctrl-C), and a seed gives the same draws under
every future plan.  The fit keeps, for every kept draw, the log posterior
(with log tau in the trajectory, as Stan's \code{lp__}: the log density
in the sampler's coordinates, \eqn{\delta}{delta} integrated out and the
Jacobians included, up to a constant), step size, tree depth, leapfrog steps, divergence flag, energy and
acceptance statistic (\code{fit$nuts$sampler}; \code{nuts_params(fit)} and
\code{log_posterior(fit)} give them to bayesplot), and warns as Stan does
about divergent transitions after warmup, transitions at the maximum tree
depth and an E-BFMI below 0.3; \code{fit$accept} then holds the per-chain
mean acceptance statistic, step size, divergences, transitions at the
maximum depth, leapfrog steps per transition and E-BFMI.

\strong{Registries: weights and cells.}  The cumulative hazard is binned,
so an observation enters the likelihood only through its covariate
pattern (the variables of both parts and the offsets), its entry bin, its
exit bin and its event status, and through the baseline basis row at its
exit time, which multiplies the event indicator alone: the events' term
\eqn{\sum_i B_i\phi}{sum_i B_i phi} is linear in \eqn{\phi}{phi}.  Rows
that share the first four are therefore pooled into one cell of weight
\eqn{w} (their count, times their \code{weights}) whose basis row is the
mean of its events' rows; the log posterior of the cells is that of the
rows to rounding (a relative 1e-13 on the simulated registry of
\code{bench/registry-agree.R}; the front end's density floor, the smallest
normal double, is never reached by an event's density in practice, and
fits with \code{floor = "fptrc"} keep the rows).  Rows with a background
hazard keep their events apart (each has its own hazard) and pool their
censored rows.  The cells replace the rows when they are at most 80\% as
many (\code{ptcure_control(aggregate)}): discrete covariates (sex, stage,
age in years, period) and times in whole months or days, as registries
release them.  Continuous covariates, \code{s()} of a variable with many
distinct values, or continuous times leave few repeats and keep the
rows.  Everything that reads the fit works on the rows as given:
\code{fitted()}, \code{residuals()} and \code{predict()} per row;
averages over the cohort (\code{average = TRUE}) from each distinct row
once with its count; \code{loo()} once per unit of identical observations
(one cell and, for events, one exit time), each row given its unit's
values, so that the pointwise table and the estimates are those of the
rows; with \code{weights} the estimates count each row \eqn{w} times.
\code{fit$cells} holds the number of cells and every row's cell.

\strong{A registry's chains on several processes or a cluster.}  The
chains run through the future framework, one future per chain and round
(a round lasts about 0.8 s, so that R regains control often), so a fit of
a large registry runs its chains in parallel on this machine with
\code{future::plan(future::multisession, workers = 4)} before
\code{ptcure()}, and on the machines of a cluster with persistent workers,
\code{future::plan(future::cluster, workers = c("node1", "node2", ...))}
(the workers must find Quorvane: the same \code{R_LIBS}).  Under a job
scheduler (\code{future.batchtools}) every future is a job, and a job per
chain and round would wait in the queue every round: submit the whole fit
as one job and run its chains on the job's cores, with nested plans,
\preformatted{future::plan(list(
  future::tweak(future.batchtools::batchtools_slurm, template = "slurm.tmpl",
                resources = list(ncpus = 4, memory = 4096, walltime = 3600)),
  future::tweak(future::multisession, workers = 4)))
f <- future::future(ptcure(Surv(months, status) ~ sex + stage, data = reg,
                           weights = n, seed = 1))
fit <- future::value(f)}
The draws are the same under every plan (a seed's chains carry their
generators' states from round to round).  The design goes to each worker
once and stays there between rounds.  \code{make bench-registry}
measures a simulated registry of 10^6 patients (\code{bench/README.md}):
its 128 825 cells took 38 s with 4 chains on 4 processes of
\code{multisession} on a shared 15-core machine (the start 6 s, each
chain about 19 s of its own), a fit of the rows without cells (with the
gradient before) about 24 times as long per leapfrog step.

\strong{Which algorithm.}  The default is \code{"nuts"}: with the stopping
rule (no \code{iter}, 4 chains, chains one after another;
\code{bench/default-choice.R}, seeds 1 to 3, every fit of both meeting the
rule, no divergent transition) it reached a trustworthy fit first on eight
of nine data sets: 0.6, 1.7 and 7.3 s on the peer's simulated data at n =
500, 2000 and 8000 against 1.2, 3.2 and 9.7 s with Metropolis, 4.4 s
against 40.9 s on the peer's data with a smooth term in both parts, and
1.1, 2.0, 5.9 and 2.8 s on the real data sets of \code{make check-real}
(Melanoma, colon, nwtco, bmt) against 5.5, 9.4, 11.7 and 12.1 s; on
simulated data with a smooth term of a different covariate in each part it
took 6.2 s against 5.1 s.  It moves every
coefficient and the log of every penalty precision jointly, so the latency
coefficients tied to the baseline, which the random-walk blocks move slowly,
and the penalty precisions mix as fast as the rest; and it reaches the long
tails of posteriors that the follow-up does not pin down: on
\code{KMsurv::bmt} the posterior sd of the cure intercept is 1.03 under
NUTS (two seeds, up to 10^6 transitions) and 0.78 after 10^6 Metropolis
iterations, whose random walk rarely visits the far tail.
\code{"metropolis"} is the chain the library's \code{fptrc_} defines bit for
bit: use it to reproduce such analyses, for \code{ptcure_control(pentail =
FALSE)}, or where NUTS stops on a degenerate posterior (a single event,
say), which it reports with an error.
\code{"laplace"} takes a small fraction of either (about 0.17 s on
\code{MASS::Melanoma} against 1 to 2 s for the default NUTS fit and 4 to
6 s for Metropolis, and 1.6 s on \code{survival::flchain}'s 7874 rows;
nearly all of it the check of its 4000 draws against the posterior, below)
and is an approximation: its
beta and gamma means lie within 0.06 posterior sd of long MCMC runs on the simulated data,
\code{MASS::Melanoma}, \code{survival::colon} and \code{survival::nwtco},
their sds at 0.9 to 1.02 times MCMC's.

\strong{Laplace.}  With rho = log tau (tau_phi and one tau per smooth
term), the marginal posterior of rho is approximated by integrating the
coefficients out with the Laplace approximation at their conditional mode
(with the tau^(r/2) normalisation of each penalty of rank r and the prior of
tau with delta integrated out).  Its mode is found by Newton's method on
central differences (the last, short step without new ones); the grid then runs along the eigenvectors of its
negative Hessian there, in steps of one approximate sd, out to where the
approximation falls 2.5 below its maximum, and over the box those walks
span (less the points where the walks' drops, added over the axes, exceed
2.5 by more than 0.5).  Every draw takes the penalty parameters of its grid point (delta at
its conditional mean).  Around the mode the coefficients' posterior of a
cure model is skewed (on \code{MASS::Melanoma} mode and mean of
gamma[thickness] differ by 0.3 posterior sd), so the Gaussians are centred
at the mode plus 1/2 Sigma v, v_j = sum_kl Sigma_kl d^3 log p / dx_j dx_k
dx_l, taken from differences of the gradient along the Cholesky columns of
Sigma at the mode of log tau; the same correction serves every grid point.
The approximation can still miss where the posterior is far from Gaussian
(a cure fraction the follow-up does not pin down, see
\code{\link{ptcure_followup}}, or a small group whose cured fraction runs
to 0), so every fit checks it: the draws are importance draws of the
coefficients and the grid's penalty parameters, the log ratio of each being
the library's log posterior there (with the penalties' normalisation and
the prior of log tau, as in the approximate marginal) less the log density
of its grid point's weight and Gaussian.  The Pareto k of these log ratios
(Pareto-smoothed importance sampling, the draws independent) is printed
with the fit.  Above 0.7 the weights' variance is so large that the
approximation cannot be trusted: the fit warns and points to
\code{algorithm = "nuts"}, and the draws are left as they are
(\code{KMsurv::larynx} with \code{factor(stage)}: k = 0.91).  At or below
0.7 the draws are resampled with their Pareto-smoothed weights (stratified
resampling in the draws' order, so the repeats of a draw lie side by side
and the effective sample sizes see them), which leaves the Monte Carlo
error of the weights in place of the approximation's error; every method
(summaries, predictions, \code{loo}) then works on the resampled draws.
The summaries show no R-hat for these independent draws.
Its cost grows with the square of the number of penalty precisions (the
marginal's Hessian takes 2 m^2 + 1 conditional fits per Newton step, each
with the factor of its precision): a model with more than 11 of them (10
\code{s()} terms), or whose batches of factors would take more than 512 MB,
is refused before the start (use \code{"nuts"}); the box of grid points off
the axes is left out when its factors would take more.

\strong{Few events.}  With fewer than 3 events the shape of the baseline
hazard has no information and its penalty precision no finite posterior
mode; the fit says so in a warning that gives the count, and rests on the
prior.

\strong{Smooth terms.}  \code{s(x)} in either formula is a cubic B-spline
basis over the range of \code{x} with \code{smooth_nseg} segments; all smooth
terms share the number of coefficients and the difference penalty of order
\code{smooth_order} (see \code{\link{ptcure_control}}).  Each term's
coefficients are centred to mean zero by the sampler, so the intercept is
identified.  A variable must not enter both linearly and in \code{s()}.

\strong{Sampling} (\code{algorithm = "metropolis"}).  Every iteration updates three blocks by adaptive
random-walk Metropolis steps: the latency block (free baseline coefficients
and the latency smooth terms), the cure block (cure smooth terms and the
cure intercept) and the regression block (the other coefficients of both
parts), and then draws every penalty parameter and hyper-parameter from its
gamma full conditional.  The chains start at the posterior mode, found by Newton's
method on the library's log posterior, gradient and Hessian with the penalty
parameters at their conditional means, or (default) at a draw from the
Laplace approximation around it.  Both run in the sampling coordinates
(centred and standardised covariates), so that a covariate's unit changes
neither.  Each Newton step is held within a region of a few approximate
posterior standard deviations, widened while long steps rise as expected,
so that the search climbs to the mode near its start and does not jump into
the far-away regions where the floored density lets the log posterior grow
without bound (huge cure predictors with vanishing latency predictors).  The latency and cure blocks propose with
the covariance of that approximation (the inverse of the negative Hessian at
the mode, restricted to the block); the regression block proposes
independent normal steps.  Initial proposal scales are
\eqn{2.38/\sqrt{d}}{2.38/sqrt(d)} for a block of dimension \eqn{d} (times the
geometric mean of the approximate posterior standard deviations in the
regression block).  If the negative Hessian is not positive definite, a
warning is given and diagonal covariances are used.  By default the chains
run with centred cure covariates and standardised regression covariates,
and are transformed back before they are stored
(\code{centre} and \code{rescale} of \code{\link{ptcure_control}}, which
also say what the prior then applies to).  A run of fixed \code{iter} with
two or more chains warns when the chains of the regression coefficients or
of the cure fraction disagree (R-hat above \code{rhat} of
\code{\link{ptcure_control}}, 1.01): run longer chains and look at the
trace plots (\code{plot(fit)}); \code{options(Quorvane.check_mixing =
FALSE)} turns this check off.  A run without \code{iter} that stops at
\code{max_iter} or \code{max_time} before the chains agree always warns.

Progress is reported through R's messages (see \code{progress}), so that a
console, a knitr document and a log file show it in order with the rest of
the output.

\strong{Reading the coefficients.}  A positive \code{beta} raises
\eqn{\log\theta}{log theta} and so means a smaller cured fraction
\eqn{\exp(-\theta)}{exp(-theta)}; a positive \code{gamma} means a higher
hazard of the susceptibles.

\strong{Offsets.}  With offsets the predictors are
log theta_i = x_i'beta + f(x_i) + offcure_i and
(z_i - z_ref)'gamma + g(z_i) - g(z_ref) + offlat_i - m, offcure_i and
offlat_i the sums of the \code{offset()} terms of \code{cure} and
\code{formula}, and m the median of the fitted data's offlat (kept with
the fit, \code{offsets$latref}).  The reference subject's cure offset is 0
by definition, so \code{cure[ref]} is exp(-exp(x_ref'beta)); its latency
offset is m, so that, as for the covariates, a common shift of the latency
offsets moves the baseline hazard only, against its held-fixed tail.
Missing values of an offset's variables go with \code{na.action} like any
other.  \code{predict(newdata = )} evaluates the offset expressions in
\code{newdata} (which must hold their variables); \code{fitted()},
\code{loo()} and \code{predict()} without \code{newdata} use the fitted
data's.  The \code{offset =} argument of \code{\link{glm}} is not offered.

\strong{Relative survival.}  Registries rarely know the cause of death.
With \code{bhazard} or \code{ratetable} the model is one of excess
mortality: patient \eqn{i}'s hazard is
\eqn{h^*_i(t) + \theta_i f(t \mid \eta_i)}{h*_i(t) + theta_i f(t | eta_i)},
\eqn{h^*_i}{h*_i} the population hazard of the same age, sex and calendar
year, so that a death contributes
\eqn{\log(h^*_i + \theta_i f)}{log(h*_i + theta_i f)} and every row
\eqn{-\theta_i F(t_i)}{-theta_i F(t_i)} to the log likelihood (the
population survival factor does not depend on the parameters).
\eqn{\exp(-\theta_i F(t))}{exp(-theta_i F(t))} is then the net survival
(the survival were the disease the only cause of death) and
\eqn{\exp(-\theta_i)}{exp(-theta_i)} the cured fraction: the share of
patients whose mortality is that of the population (statistical cure).
Every death is an event, so the time grid ends at the largest observed time
(see \code{tmax} in \code{\link{ptcure_control}}); the follow-up check is
that of net survival: \code{print()} shows the Pohar-Perme estimate of net
survival at the end of follow-up (the largest time at which 20 patients
are still followed) beside the fitted cured fraction, and the fit warns when
the estimate is still falling over the last fifth of that time (its gain in
cumulative excess hazard more than 1.96 standard errors).  The mode search
starts from the excess deaths (deaths less the expected ones) and net
survival's level at the end, not from the all-cause figures, from which it
would slide to \eqn{\theta = 0}{theta = 0} (no excess mortality).  NUTS and
the Laplace fit take the background hazard; the Metropolis sampler does
not.  \code{\link{predict.ptcure}} gives the measures registries report
(net survival, cured fraction, excess hazard, survival and median of the
uncured, all-cause survival, crude probabilities of death, loss of life
expectancy, time to statistical cure), per patient, averaged or
age-standardised.

\emph{From a national life table.}  A life table in long form (one row per
age, sex and calendar year with the yearly death rate or the probability
of death \eqn{q}, as the Human Mortality Database or
\code{popEpi::popmort} give it) becomes a rate table by
\code{\link{ptcure_ratetable}(lt, age = "age", year = "year", sex =
"sex", hazard = "haz")} (or \code{prob = "q"}: the hazard
\eqn{-\log(1 - q)}{-log(1 - q)} per year, constant over the year of age),
with dimensions \code{age} (days), \code{sex} and \code{year} (dates);
then \code{ratetable = rt, rmap = list(age = age * 365.25, sex = sex, year =
diagnosis_date)}.  For \code{bhazard} look up the same table at each
patient's attained age and calendar year at the exit (age at diagnosis plus
follow-up, year of diagnosis plus follow-up) and take the yearly hazard
(divided by 365.25 for times in days); with a probability of death
\eqn{q}, \eqn{-\log(1 - q)}{-log(1 - q)}.

\strong{Reference subject.}  One reference subject serves both parts:
every factor (string, logical) at its first level, every numeric covariate
with two values at the smaller one (a 0/1 or 1/2 covariate at its first
level, whatever the share of ones), every other numeric covariate and every
\code{s()} variable at its median (the lower median, an observed value); a
matrix-valued term such as \code{poly(x, 2)} takes the row of the
observation at the median of its first column.  \code{ptcure_control(reference
= list(age = 60, stage = "2"))} sets the values of any of its variables.
The draws include \code{cure[ref]}, that subject's cured fraction.  The
latency predictor is taken relative to the same subject: its row of the
latency design (and its \code{s()} terms' basis row at their reference
values) is subtracted from every row before the designs reach the library,
and by every method that evaluates the model (\code{predict},
\code{fitted}, \code{loo}, \code{plot}, \code{model.matrix}).  The latency
predictor has no intercept and the baseline's last coefficients are held
fixed, so where its zero lies is part of the model: relative to the
reference subject, the held-fixed rise of the baseline's tail applies to
that subject's hazard, the baseline is that subject's, and a shift of a
covariate's origin or a 1/2 coding of a binary covariate moves nothing but
the cure intercept (\code{bench/shift-pairs.R}).  With the raw columns, a
large latency predictor (age 65 times a slope of -0.15) cancelled the
held-fixed rise and the fit slid onto a ridge where nobody is cured.
\code{print()} and \code{summary()} name the subject; \code{fit$reference}
holds its values in the cure part (\code{values}) and the latency part
(\code{latvalues}), its rows of the linear cure and latency designs
(\code{xcure}, \code{zlat}), the latency \code{s()} terms' basis row
(\code{blat}) and the lines that describe it (\code{text}).
}
\value{
An object of class \code{"ptcure"}, a list with, among others:
\item{draws}{a \code{\link[posterior]{draws_array}} of the kept draws
  (iterations x chains x variables).  Variables: \code{beta[name]} (cure
  coefficients, named by their design column, \code{beta[(Intercept)]}
  first), \code{gamma[name]} (latency coefficients), \code{cure[ref]},
  \code{tauphi}, \code{deltaphi} (baseline penalty parameter and its
  hyper-parameter), \code{taucure[s(x)]}, \code{deltacure[s(x)]},
  \code{taulat[s(x)]}, \code{deltalat[s(x)]} (per smooth term),
  \code{phi[k]} (free baseline coefficients), \code{acure[s(x),k]} and
  \code{alat[s(x),k]} (smooth-term coefficients).}
\item{accept}{acceptance rate after warmup of each block (columns) and chain
  (rows).}
\item{call, formula, cureformula, terms, xlevels, contrasts}{the call and the
  model's terms.}
\item{smooth, baseline}{the smooth terms' ranges and bases and the baseline
  grid (with \code{lastevent}, the last event time), as needed to evaluate
  the model at new data; when every row enters late, \code{baseline$origin}
  the start of the time axis (the grid's times are measured from it).}
\item{entry, subjects}{\code{TRUE} when some row enters after the time
  origin (\code{Surv(start, stop, event)}), and when \code{id} named the
  subjects; absent otherwise.}
\item{offsets}{the labels of the \code{offset()} terms of each part
  (\code{cure}, \code{lat}; empty without), evaluated in the data of every
  prediction, and \code{latref}, the median of the fitted latency offsets,
  which every prediction subtracts from its own.}
\item{relsurv}{for a relative-survival fit (\code{NULL} otherwise):
  \code{kind} (\code{"bhazard"} or \code{"ratetable"}), \code{bhazard}
  (the background hazard of every fitted row, 0 on censored rows),
  \code{popmort} (with a rate table: each patient's coordinates in it, from
  which the expected survival follows), \code{ratetable}, \code{rmap} and
  \code{days} (days per unit of the response), which predictions for new
  data use.}
\item{reference}{the reference subject of \code{cure[ref]} and of the
  baseline hazard (see Details).}
\item{start}{the posterior mode (on the covariates' own scale), the
  proposal covariances and scales (in the sampling coordinates).}
\item{transform}{the sampling coordinates: \code{shift}, the means
  subtracted from the cure covariates, and \code{scale}, the factor
  \eqn{c_j} of each regression-block column (cure slopes, then latency
  coefficients; the prior sd of coefficient \eqn{j} is \code{sdprior}
  times it); zeros and ones when \code{centre} and \code{rescale} are
  off.}
\item{laplace}{with \code{algorithm = "laplace"}: \code{logtau} and
  \code{tau}, the penalty parameters at the mode of their approximate
  marginal posterior, \code{theta}, the coefficients' conditional mode there
  (free sampling coordinates), \code{chol}, the upper Cholesky factor of the
  negative Hessian there, \code{shift}, the correction of the mean, and
  \code{grid}: \code{logtau} (one column per grid point), \code{weight}
  and \code{logmarg}, the approximate log marginal, and \code{check}, the
  check against the posterior: \code{pareto_k}, \code{ess} (the effective
  sample size of the Pareto-smoothed weights) and \code{resampled}
  (whether the draws were resampled with them; both \code{NA} and
  \code{FALSE} for fewer than 25 draws); otherwise \code{NULL}.}
\item{time}{seconds: \code{start}, the mode search and the Laplace
  approximation; \code{chains}, a matrix (chains x \code{warmup},
  \code{sampling}) of each chain's sampler time split by iterations.}
\item{run}{how the run ended: \code{auto} (no \code{iter} given),
  \code{status} (\code{"converged"}, \code{"max_iter"}, \code{"max_time"},
  \code{"iter"}, or \code{"stuck"} in the \code{fit} of a
  \code{ptcure_stopped} error, with the error's message as \code{stuck})
  and the last \code{diagnostics}.}
\item{densfloor, penrule}{the density floor and the penalty rule of the
  sampler (see \code{floor} and \code{penalty} in \code{\link{ptcure_control}}).}
\item{followup}{the Kaplan-Meier estimate at the last event, the follow-up
  after it and a test of sufficient follow-up, from the data alone; see
  \code{\link{ptcure_followup}}.}
\item{nobs, nevents, iter, warmup, thin, chains, seed, prior, control,
  na.action, model}{as the names say (\code{iter} the iterations each chain
  ran, \code{thin} the final thinning).}
Methods: \code{print}, \code{\link[=summary.ptcure]{summary}}, \code{coef},
\code{nobs}, \code{as_draws} (and \code{as_draws_df}, \code{as_draws_array},
\code{as_draws_matrix}), \code{as.mcmc.list}, \code{\link[=predict.ptcure]{predict}},
\code{\link[=plot.ptcure]{plot}}, \code{\link[=loo.ptcure]{loo}}, \code{waic},
\code{\link[=loo_compare.ptcure]{loo_compare}}, and
\code{\link[=fitted.ptcure]{fitted}}, \code{vcov}, \code{confint},
\code{formula}, \code{terms}, \code{model.matrix}, bayesplot's
\code{rhat} and \code{neff_ratio} (\code{deviance} and
\code{logLik} are errors that say what to use),
\code{\link[=residuals.ptcure]{residuals}} (Cox-Snell and randomized
quantile), \code{\link[=posterior_predict.ptcure]{posterior_predict}} and
\code{pp_check}, \code{\link[=kfold.ptcure]{kfold}},
\code{\link[=update.ptcure]{update}}, and \code{\link[=tidy.ptcure]{tidy}},
\code{glance}, \code{coef(summary(fit))} and \code{as.array} (which
bayesplot's \code{mcmc_*} plots read).
}
\seealso{\code{\link{ptcure_control}}, \code{\link{ptcure_prior}}, \code{\link{s}},
  \code{\link{summary.ptcure}}, \code{\link{predict.ptcure}}, \code{\link{plot.ptcure}},
  \code{\link{loo.ptcure}}}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)   # death from melanoma
fit <- ptcure(Surv(years, death) ~ ulcer + thickness,
              cure = ~ ulcer + s(thickness), data = mel,
              iter = 1000, chains = 2, seed = 1)
fit
summary(fit)
coef(fit)
# the posterior of the reference subject's cured fraction
quantile(as_draws_matrix(fit)[, "cure[ref]"], c(0.025, 0.5, 0.975))

# a transplant as a time-varying covariate: each patient's follow-up cut at
# the transplant (id names the patient); with cure-only covariates the cure
# slopes are log hazard ratios, as coxph() on the same rows estimates them
fit2 <- ptcure(Surv(start, stop, event) ~ 1, cure = ~ transplant + surgery,
               data = heart, id = id, iter = 1000, chains = 2, seed = 1)
coef(fit2)
coef(coxph(Surv(start, stop, event) ~ transplant + surgery, data = heart))
# survival given alive at day 100 of a patient transplanted on day 50
path <- data.frame(start = c(0, 50), stop = c(50, 1000), event = 0,
                   transplant = factor(0:1), surgery = 0)
predict(fit2, path, type = "survival", times = c(365, 730), given = 100)
}
\keyword{survival}
\keyword{models}
