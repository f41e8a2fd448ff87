\name{ptcure_control}
\alias{ptcure_control}
\alias{print.ptcure_control}
\title{Baseline grid, smooth terms, starting values and run length of a cure model fit}
\description{
Settings of \code{\link{ptcure}} that define the baseline hazard, the smooth
terms, the density floor and the penalty draws, how the chains start, the
coordinates in which they run and how long they run.
}
\usage{
ptcure_control(nseg = 17, nbins = 1000, nfix = 2, order = 3, tmax = NULL,
               tend = 10, smooth_nseg = 7, smooth_order = 2,
               init = c("laplace", "mode"), maxit = 500, centre = TRUE,
               rescale = c("sd", "laplace", "none"),
               floor = c("underflow", "fptrc"), penalty = c("standard", "fptrc"),
               rhat = 1.01, ess = 400, max_iter = 1e6, max_time = 1800,
               pentail = TRUE, tailorder = NULL, adapt_delta = 0.8,
               max_treedepth = 10,
               metric = c("auto", "diag", "dense"), nuts_tau = c("joint", "gibbs"),
               reference = NULL, timescale = 1, aggregate = NA)
\method{print}{ptcure_control}(x, ...)
}
\arguments{
  \item{nseg}{segments of the cubic B-spline of the log baseline hazard; it has
    \code{nseg + 3} coefficients (default 20, enough for any smooth hazard
    shape over the follow-up, while the penalty keeps it from overfitting).
    At most 1000: the dense Hessians and metrics have \code{(nseg + 3)^2}
    entries, and 200 iterations on 1000 observations take 13 s with 500
    segments and 90 s with 1000 (\code{bench/limits.R}).}
  \item{nbins}{number of equal bins of the time grid on which the cumulative
    baseline hazard is summed (default 1000).  Each observation's own bin
    counts in full, an error of about half a bin's hazard, which is large
    where the hazard is steep: with 100 bins it pulls latency effects
    towards zero by half a posterior sd on simulated data with strong
    effects; 1000 bins remove that for about 7\% more time per iteration,
    and finer grids change nothing more.  At most 1e5, and at most
    \eqn{2^{22}}{2^22} values in the basis at the bin midpoints,
    \code{nbins * (nseg + 3)}: every evaluation of the log posterior sums
    over all bins, and the fit holds that basis in several copies (1e6 bins
    took 10 s and 720 MB more for 200 iterations on 1000 observations, 1e7 bins
    need 1.6 GB for each copy of the basis).}
  \item{nfix}{number of trailing baseline coefficients held at 10 (default 2).
    They make the susceptibles' survival fall to zero at the end of the grid,
    which identifies the cured fraction; 2 coefficients bend only the last
    segments of the follow-up.}
  \item{order}{difference order of the baseline penalty (default 3: a
    quadratic log hazard, which can rise steeply to the fixed tail, is not
    penalised).}
  \item{tmax}{end of the time grid.  The held-fixed coefficients make the
    log hazard rise over the last \code{nfix} of the \code{nseg} segments:
    the rise starts at \code{tmax (nseg - nfix) / nseg}.  \code{NULL}
    (default) starts it halfway between the last event \eqn{t_{last}}{t_last}
    and \eqn{t_{obs}\,(\code{nseg}-\code{nfix})/\code{nseg}}{t_obs (nseg -
    nfix) / nseg}, the latest start that keeps it within the follow-up
    (\eqn{t_{obs}}{t_obs}, the largest observed time): the grid ends at the
    mean of \eqn{t_{last}\,\code{nseg}/(\code{nseg}-\code{nfix})}{t_last
    nseg / (nseg - nfix)} and \eqn{t_{obs}}{t_obs}, or at
    \eqn{t_{obs}}{t_obs} when that comes first.  With the defaults the rise
    thus starts after the last event whenever follow-up goes on for more
    than 2/15 of \eqn{t_{last}}{t_last} after it (on
    \code{MASS::Melanoma}, last event 9.14 years, follow-up to 15.2: at
    11.3 years); with shorter follow-up after the last event it starts
    before it, at 15/17 of \eqn{t_{obs}}{t_obs}.  The B-spline and its
    penalty carry the rise back by some segments, so a rise that started at
    the last event would lift the susceptibles' hazard before it, where
    few events pin it down; a rise at the very end of the follow-up is seen
    by too few observations to tell the cured from susceptibles who have
    not failed yet.  Observations after the grid end count as censored
    there.  A given \code{tmax} must not lie before the last event.

    With delayed entry (\code{Surv(start, stop, event)}) the grid also
    covers every entry: the default end is raised to the latest entry time
    where that comes later (a row that entered after the grid end would
    add nothing, every susceptible having failed there), and a given
    \code{tmax} at or before the latest entry is an error.  Where the
    grid starts: at the data's time 0 when some row is at risk from 0,
    else (an age time scale on which everybody enters after 60, say) at
    the latest entry before the first event, \eqn{t_o}{t_o}.  The data say
    nothing of the hazard before the entries: a baseline fitted from 0
    would have its penalty alone extrapolate it over that stretch, and its
    cured fraction would be that of a population followed from birth,
    which nobody observed.  Between the earliest entry and the first event
    the rows hold no event, only the time at risk of the few who entered
    first (on \code{KMsurv::channing} one resident at the earliest entry,
    733 months, eleven at the first death, 777): there the log baseline
    hazard can fall without bound (the penalty leaves its quadratic trend
    free), and NUTS diverged in about one transition in ten with the axis
    starting at the earliest entry, in none from \eqn{t_o}{t_o} (775).
    From \eqn{t_o}{t_o} on, every row that entered before the first event
    is at risk.  Rows that enter before \eqn{t_o}{t_o} are taken from it
    (conditioning on survival to a later time keeps the likelihood
    valid), and rows that end before it, censored ones, are dropped with a
    message.  Conditional on survival to \eqn{t_o}{t_o} the model is again
    a promotion-time model (\eqn{\theta (1 - F(t_o))}{theta (1 - F(t_o))}
    and the latency distribution after \eqn{t_o}{t_o}), so the fit on the
    axis from \eqn{t_o}{t_o} is sound: its cured fraction is the cured
    fraction of the subjects alive at \eqn{t_o}{t_o}, its survival
    \eqn{P(T > t \mid T > t_o)}{P(T > t | T > t_o)}.  Times given to the
    fit's methods (\code{times}, \code{given} of
    \code{\link[=predict.ptcure]{predict}}) stay in the data's scale and
    must not lie before \eqn{t_o}{t_o}; \code{baseline$origin} holds it,
    and \code{tmax}, \code{tobs}, \code{tlast} of \code{fit$baseline}
    are measured from it.  A few rows at risk from 0 keep the origin at 0
    (the hazard near 0 then rests on them).

    \emph{Relative survival} (\code{bhazard} or \code{ratetable} in
    \code{\link{ptcure}}): every death is an event, other causes included,
    so the last event lies at the end of follow-up and the rule above does
    not apply.  The rise is where the model's excess hazard ends, and the
    cured fraction is net survival's level there.  \code{NULL} ends the grid
    where 30\% of the patients are still followed (the time exceeded by that
    share of the observed times): a rise where few are still followed is
    seen by few, and the likelihood then has a second mode with a low excess
    hazard over the whole follow-up and the remaining mass in the rise, a
    small cured fraction set by the grid (simulated registries of 5000
    patients, \code{bench/relsurv-sim.R}: 0.09 against a true 0.58 with the
    grid ending at the largest time; with a tenth or a fifth still followed
    2 and 3 of 16 data sets of 1000 still took it).  With 30\% the rise is
    seen by many, whose deaths the population hazard must explain, and the
    cured fraction is estimated from net survival's course before it; the
    fit checks that the Pohar-Perme estimate is no longer falling there.
    Deaths after the grid's end enter with the population hazard alone,
    survivors with the whole \eqn{-\theta}{-theta}.  With rows in
    counting-process form the share is that of the patients still followed
    (\code{id}'s subjects), and the grid covers every entry.  A given
    \code{tmax} may lie before the last death.}
  \item{timescale}{the days in one unit of the response time, for a rate
    table (whose hazards are daily): 1 (default) for times in days, 365.25
    or \code{"years"} for years, or one of \code{"days"}, \code{"weeks"},
    \code{"months"}.  The hazards are read from the table along each
    patient's attained age and calendar year and converted to the
    response's unit.}
  \item{tend}{the time axis is rescaled from [0, \code{tmax}] to [0,
    \code{tend}] before the fit (default 10), so that the tail coefficients
    held at 10 (on the log-hazard scale) and the density floor of the log
    posterior do not depend on the unit of the times.}
  \item{smooth_nseg}{segments of every \code{\link{s}()} term; each term has
    \code{smooth_nseg + 3} coefficients (default 10).  A model with
    \code{s()} terms takes at most 1000 (a model without them builds no
    basis, whatever the value).}
  \item{smooth_order}{difference order of the penalty shared by every
    \code{s()} term (default 2: a heavily penalised term becomes a straight
    line, the usual P-spline choice).}
  \item{init}{where the chains start: \code{"laplace"} (default) draws each
    chain's starting point from the Laplace approximation at the posterior
    mode, so that the chains start apart and R-hat can detect a lack of
    convergence; \code{"mode"} starts every chain at the mode.}
  \item{maxit}{iteration limit (at most 2147483647) of each run of the mode search
    (Newton steps on the library's gradient and Hessian).}
  \item{centre}{sample with the cure part's covariate columns (not its
    intercept) centred at their means (default \code{TRUE}).  The draws are
    transformed back, so \code{beta[(Intercept)]} and \code{cure[ref]} keep
    their meaning; but the normal prior of the intercept then applies to the
    intercept of the centred covariates, \eqn{\beta_0 + \sum_j
    \bar{x}_j\beta_j}{beta0 + sum_j mean(x_j) beta_j}.  The sampler moves the
    cure intercept in a block of its own, and with centred columns it is
    nearly uncorrelated with the slopes: about twice the effective samples
    per second for the intercept and the cure fraction.  Latency covariates
    are not shifted while sampling (a shift would move the baseline hazard,
    whose last \code{nfix} coefficients are held fixed, and so change the
    model): the model takes them relative to the reference subject
    (\code{reference}).}
  \item{rescale}{the scale on which the coefficients of the regression
    block (the cure slopes and the latency coefficients) are sampled.  The
    block proposes independent normal steps of one common size, which
    suits coefficients of comparable posterior spread; column \eqn{j} is
    multiplied by a factor \eqn{c_j}{c_j}, the coefficient
    \eqn{\beta_j/c_j}{beta_j / c_j} is sampled, and the draws are
    transformed back.
    \describe{
      \item{\code{"sd"}}{(the default) \eqn{c_j = 1/\mathrm{sd}(x_j)}{c_j =
        1 / sd(x_j)}: the covariates are standardised.}
      \item{\code{"laplace"}}{\eqn{c_j = s_j/g}{c_j = s_j / g}, with
        \eqn{s_j} the coefficient's posterior sd under the Laplace
        approximation (found, as the mode, on standardised covariates) and
        \eqn{g} the geometric mean of the \eqn{s_j}.}
      \item{\code{"none"}}{\eqn{c_j = 1}: the covariates as given.}
    }
    (\code{TRUE} and \code{FALSE} are taken as \code{"laplace"} and
    \code{"none"}.)  The prior \eqn{N(0, \code{sdprior}^2)}{N(0,
    sdprior^2)} applies to the sampled coefficient, so that
    \eqn{\beta_j \sim N(0, (\code{sdprior}\, c_j)^2)}{beta_j ~ N(0,
    (sdprior c_j)^2)}: with \code{"sd"}, \code{sdprior} is the prior sd
    of the effect of one standard deviation of the covariate (a common
    convention for default priors), with \code{"laplace"} the prior scale
    depends on the data through the approximation; only \code{"none"}
    gives every coefficient the prior \eqn{N(0, \code{sdprior}^2)}{N(0,
    sdprior^2)} itself.  The \eqn{c_j}{c_j} are in the fit's
    \code{transform$scale}.  On the simulated data of the effective-sample
    benchmark, either scaling raises the effective samples per iteration of
    the slowest coefficient of the block (the latency coefficient of a
    binary covariate) by 30 to 50\% and those of the cure coefficient of
    that covariate by about half, and lowers those of the quickest by about
    a quarter.}
  \item{floor}{the density floor of the log posterior: \code{"underflow"}
    (default) raises a density only where it underflows, to the smallest
    normal double 2.2250738585072014e-308, so that its logarithm stays
    finite; \code{"fptrc"} raises every density below 1.0000000116860974e-07
    to that value, as the library's \code{fptrc_} does.  That floor binds
    for late events in high-hazard groups, flattens the likelihood there and
    pulls latency effects towards zero; it is offered to reproduce
    \code{fptrc_}'s chains.}
  \item{penalty}{the draws of the penalty precisions: \code{"standard"}
    (default) draws each \eqn{\tau}{tau} from its full conditional under the
    prior of \code{\link{ptcure_prior}}, shape \eqn{(r + \nu)/2}{(r + nu)/2}
    with \eqn{r} the rank of the penalty and rate \eqn{(\nu\delta + q)/2}{(nu
    delta + q)/2}; \code{"fptrc"} uses the shape \eqn{(K + \nu)/2}{(K +
    nu)/2} with \eqn{K} the penalty's order and the rate \eqn{(\nu + \delta +
    q)/2}{(nu + delta + q)/2} of \code{fptrc_}, which for \eqn{\nu \neq 1}{nu
    != 1} is the conditional of no joint distribution (the chain samples no
    posterior); offered to reproduce \code{fptrc_}'s chains.}
  \item{rhat, ess}{the stopping rule when \code{iter} is not given: the chains
    stop when every \code{beta}, \code{gamma} and \code{cure} quantity has a
    rank-normalised R-hat of at most \code{rhat} and bulk- and tail-ESS of at
    least \code{ess} (defaults 1.01 and 400, the usual standard).}
  \item{max_iter, max_time}{the caps of such a run: at most \code{max_iter}
    iterations per chain or \code{max_time} seconds; a run that stops at a cap
    warns with what fell short and by how much.  A \code{max_time} reached
    during warmup, before any draw is kept, stops the fit with an error that
    gives the time the warmup needs at the measured pace.  Chains that cannot
    agree are given up before the caps (see \code{iter} in
    \code{\link{ptcure}}).}
  \item{pentail}{how the baseline's difference penalty covers the
    \code{nfix} coefficients held at 10: \code{TRUE} (default, as
    \code{fptrc_}'s callers and the usual Stan program of this model have
    it) penalises every difference, \code{FALSE} only those among the free
    coefficients, and a number \eqn{w}{w} in (0, 1) gives weight \eqn{w}{w} to
    the differences that involve a held-fixed coefficient (their rank stays
    that of \code{TRUE}).  The held-fixed tail makes the log hazard rise
    steeply after the last event; penalised, that rise costs large
    differences, which the penalty precision pays for by becoming smaller,
    and a smaller precision lets the baseline bend more where the events
    are.  In simulations of known truth (a Gompertz baseline, whose linear
    log hazard the free-only penalty leaves unpenalised) with 400
    observations and strong latency effects the latency coefficient of a
    continuous covariate came out 0.40 posterior sd too large on average
    with \code{TRUE}, 0.32 with \code{pentail = 0.1}, 0.29 with 0.01 and
    0.14 with \code{FALSE} when the rise started at the last event (0.29
    with \code{TRUE} and the default \code{tmax} now); at 2000 observations
    all are within 0.15.  But
    the free-only penalty does not see the level of the baseline either: on
    real data whose groups are censored before the last event
    (\code{KMsurv::bmt}) the chains then wander to a fit with nobody cured,
    a baseline lower by three to five and a large cure intercept; they do
    not agree within a million iterations and the cured fraction falls 0.07
    below the Kaplan-Meier estimate.  Every weight small enough to remove
    the simulations' bias lets that fit back in (0.1: 0.318 against
    Kaplan-Meier 0.351; 0.01: 0.303), while \code{TRUE} fits it (0.325).
    So \code{TRUE} is the default.}
  \item{tailorder}{difference order of the penalty's rows that involve a
    held-fixed coefficient (\code{NULL}, the default: \code{order}); the
    rows among the free coefficients keep \code{order}.  There are
    \code{nfix} such rows whatever their order, so the penalty's rank, and
    with it the shape of the penalty precision's draws, stays
    \code{nseg + 3 - order}.  Ignored with \code{pentail = FALSE}.  In the
    simulations above \code{tailorder = 2} gave 0.34 sd (\code{KMsurv::bmt}
    0.326) and \code{tailorder = 2, pentail = 0.2} 0.31 (0.324).}
  \item{x}{a \code{ptcure_control} object.}
  \item{...}{ignored.}
  \item{adapt_delta}{the mean acceptance statistic towards which NUTS's step
    size adapts during warmup (\code{algorithm = "nuts"}; default 0.8): a
    value nearer 1 gives smaller steps and fewer divergent transitions.}
  \item{max_treedepth}{NUTS's largest tree depth: at most
    \eqn{2^{max\_treedepth} - 1}{2^max_treedepth - 1} leapfrog steps per
    transition (default 10).}
  \item{metric}{NUTS's metric adapted during warmup: \code{"auto"} (default)
    a dense one for models of at most 100 free coordinates (coefficients
    and log penalty precisions), a diagonal one above; \code{"diag"}; or \code{"dense"}.  A dense metric follows the
    correlations of the baseline coefficients with the latency coefficients
    and takes about half the leapfrog steps per transition with about twice
    the effective draws per transition (measured on the peer's simulated
    data at n = 2000 and on \code{MASS::Melanoma}); with a smooth term in
    each part (44 to 46 coordinates) 15 steps against 40 to 45, and the
    peer's data of that kind fitted in 4.6 s against 64 s with Metropolis.
    Above 100 coordinates a dense estimate needs far more warmup than the
    default gives.}
  \item{nuts_tau}{how \code{algorithm = "nuts"} moves the penalty
    precisions.  \code{"joint"} (default): \eqn{\log\tau}{log tau} of the
    baseline and of every smooth term joins the trajectory, with each
    \eqn{\delta}{delta} integrated out of the prior (the marginal of
    \eqn{\tau}{tau} is the compound gamma density proportional to
    \eqn{\tau^{\nu/2-1} (\nu\tau/2 + b_\delta)^{-(\nu/2 + a_\delta)}}{tau^(nu/2 - 1)
    (nu tau/2 + bdelta)^-(nu/2 + adelta)}) and drawn given
    \eqn{\tau}{tau} after each transition; the coefficients' scales follow
    \eqn{\tau}{tau} along the trajectory (a partly non-centred
    parameterisation).  \code{"gibbs"}: a transition with the penalty
    parameters fixed, then their Gibbs draws from the full conditionals, as
    the Metropolis chain makes them.  Both sample the same posterior; on
    the peer's simulated data (n = 500 to 8000) and \code{MASS::Melanoma}
    \code{"joint"} mixes the penalty precisions 4 to 12 times faster per
    second, and the coefficients as fast or a little faster, with no
    divergent transitions (\code{bench/tau.R}, \code{bench/README.md}).
    With \code{penalty = "fptrc"}, whose rate is the full conditional of no
    prior, only \code{"gibbs"} is offered, and it is then the default.}
  \item{reference}{the reference subject, whose cured fraction is
    \code{cure[ref]} and whose hazard is the baseline (the latency
    predictor is taken relative to it, see \code{\link{ptcure}}):
    \code{NULL} (default) for every factor at its first level, every
    numeric covariate with two values at the smaller one and every other
    numeric covariate and \code{s()} variable at its median, or a list of
    single values named by the model's variables (as the formulas write
    them: \code{age}, \code{factor(rx)}, or the variable of an \code{s()}
    term) that sets those, e.g. \code{reference = list(age = 60, stage =
    "2")}; the others follow the default rule.  A factor's value must be one
    of its levels, an \code{s()} variable's lie within its range.}
  \item{aggregate}{whether rows that contribute identical terms are pooled
    into cells with counts (see Registries in \code{\link{ptcure}}):
    \code{NA} (default) when the cells are at most 80\% of the rows
    (on a simulated registry of 10^5 patients in 53 468 cells the fit took
    27 s against 45 s for the rows),
    \code{TRUE} whenever some rows repeat, \code{FALSE} never.  The cells
    give the rows' log posterior to rounding, so the choice changes the cost
    of a fit and not its posterior; the Metropolis sampler and
    \code{floor = "fptrc"} always take the rows.}
}
\value{An object of class \code{"ptcure_control"}.}
\seealso{\code{\link{ptcure}}}
\examples{
ptcure_control()
ptcure_control(nbins = 200, smooth_nseg = 10)
ptcure_control(floor = "fptrc", penalty = "fptrc")  # the chains of fptrc_
ptcure_control(centre = FALSE, rescale = "none")   # sample the covariates as given
ptcure_control(tailorder = 2, pentail = 0.2)        # a lighter pull of the held-fixed tail
ptcure_control(reference = list(age = 60))          # the reference subject aged 60
}
