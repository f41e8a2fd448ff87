\name{predict.ptcure}
\alias{predict.ptcure}
\alias{print.ptcure_prediction}
\title{Posterior predictions of a cure model fit: cure fractions, survival
  curves, hazards and linear predictors}
\description{
Evaluates a quantity of the model for given covariates at every posterior
draw and summarises it by its posterior mean, median and an equal-tailed
credible interval.  \code{predict(fit, type = "cure")} is the cured fraction
of every fitted patient; with \code{average} it is the cured fraction of a
group (or of the whole sample).  For a relative-survival fit
(\code{bhazard} or \code{ratetable} in \code{\link{ptcure}}) it gives the
measures registries report: net survival, the cured fraction, the excess
hazard, the survival and median survival of the uncured, a patient's
all-cause survival, the crude probabilities of death from the disease and
from other causes, the loss of life expectancy and the time to statistical
cure, for a patient, averaged over a population or age-standardised.
}
\usage{
\method{predict}{ptcure}(object, newdata,
        type = c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp",
                 "excess_hazard", "uncured_survival", "uncured_median",
                 "allcause_survival", "crude_disease", "crude_other", "lle",
                 "cure_time", "cured_given_alive"),
        times, level = 0.95, average = FALSE, summary = TRUE, ndraws = NULL, ...,
        given = NULL, standardise = NULL, q = 0.05)
\method{print}{ptcure_prediction}(x, ...)
}
\arguments{
  \item{object}{a \code{\link{ptcure}} fit.  A fit is checked before the
    library is handed its sizes: one whose parts disagree (the baseline's
    coefficients, segments, held-fixed count or bins, the smooth terms'
    coefficients or knots, the variable lists against the draws, non-finite
    draws, or its data; a fit edited or damaged after fitting) is refused
    with an error that names what disagrees, here and in
    \code{fitted}, \code{model.matrix}, \code{loo}, \code{waic},
    \code{ptcure_loglik} and \code{plot}.}
  \item{newdata}{a data frame with the variables of both formulas.  It goes
    through the fit's terms, factor levels, contrasts and smooth-term bases.
    Each variable is checked against the fit and an error names it: a
    missing column, a missing value (also of an \code{s()} variable), a
    value of another type (strings or logicals for a numeric covariate,
    numbers for a factor), a factor level the fit did not see, an infinite
    value in a covariate column (which the fit refuses too), or an
    \code{s()} variable outside the range it had in the fit (smooth terms
    are not extrapolated).  When missing, the fitted data (the fit's model
    frame) are used; after \code{na.action = na.exclude}, the rows it
    dropped come back as rows of \code{NA} in their places.

    Covariate paths: for a fit of \code{Surv(start, stop, event)}, rows of
    \code{newdata} that hold the response's start and stop variables are
    the pieces of one subject's path, its covariates constant on each piece
    (a transplant at day 50: one row (0, 50] without it, one (50, 1800]
    with it).  Rows with the same value of the fit's \code{id} variable
    form one path; without that column all rows form one.  A path must run
    without gaps or overlaps; its survival (\code{"survival"}) is
    \eqn{\exp(-\sum_k \theta_k [F_k(t \wedge b_k) - F_k(t \wedge
    a_k)])}{exp(-sum_k theta_k [F_k(min(t, b_k)) - F_k(min(t, a_k))])}
    over its pieces \eqn{(a_k, b_k]}{(a_k, b_k]} (from the path's first
    start: given alive there when that lies later), and the susceptibles'
    survival (\code{"susceptible"}) the product of the pieces'
    \eqn{(1 - F_k(t \wedge b_k)) / (1 - F_k(t \wedge a_k))}{(1 - F_k(min(t,
    b_k))) / (1 - F_k(min(t, a_k)))}.  Cutting a piece in two with the same
    covariates gives the same values.  Times must lie within the path; the
    other types and \code{average} are not offered for paths.}
  \item{type}{the quantity, for each row of \code{newdata} with cure
    predictor \eqn{\log\theta}{log theta} and latency predictor
    \eqn{\eta}{eta}:
    \describe{
      \item{\code{"cure"}}{the cured fraction \eqn{\exp(-\theta)}{exp(-theta)};}
      \item{\code{"survival"}}{the population survival
        \eqn{\exp(-\theta F(t))}{exp(-theta F(t))}, which levels off at the
        cured fraction; for a relative-survival fit the net survival
        \eqn{S_N(t)}{SN(t)} (the survival were the disease the only cause of
        death), as print and plot say;}
      \item{\code{"susceptible"}}{the survival of the susceptibles
        \eqn{1 - F(t) = \exp(-H(t))}{1 - F(t) = exp(-H(t))};}
      \item{\code{"hazard"}}{the hazard of the susceptibles
        \eqn{\exp(\eta) h_0(t)}{exp(eta) h0(t)}, per unit of the data's time;}
      \item{\code{"cumhaz"}}{the cumulative hazard of the susceptibles
        \eqn{H(t) = \exp(\eta) H_0(t)}{H(t) = exp(eta) H0(t)} (the
        population's is \eqn{\theta F(t)}{theta F(t)});}
      \item{\code{"lp"}}{both linear predictors, \eqn{\log\theta}{log theta}
        (\code{predictor = "cure"}) and \eqn{\eta}{eta}
        (\code{predictor = "latency"}; relative to the reference subject,
        whose hazard is the baseline's: 0 for that subject).}
    }
    The measures of relative survival, with \eqn{S_N(t) = \exp(-\theta F(t))}{SN(t) = exp(-theta F(t))},
    \eqn{\pi = \exp(-\theta)}{pi = exp(-theta)} and \eqn{S^*(t)}{S*(t)} the
    patient's expected (population) survival from the fit's rate table:
    \describe{
      \item{\code{"excess_hazard"}}{the excess hazard
        \eqn{\theta f(t) = \theta h(t) (1 - F(t))}{theta f(t) = theta h(t) (1 - F(t))}
        (\eqn{h} the susceptibles' hazard), per unit of the data's time: the
        hazard above the population's;}
      \item{\code{"uncured_survival"}}{the survival of the uncured
        \eqn{(S_N(t) - \pi) / (1 - \pi)}{(SN(t) - pi) / (1 - pi)};}
      \item{\code{"uncured_median"}}{its median: the first time at which it
        is 1/2;}
      \item{\code{"cured_given_alive"}}{the probability of being cured given
        alive at \eqn{t}, \eqn{\pi / S_N(t)}{pi / SN(t)} (the population
        survival factor cancels);}
      \item{\code{"cure_time"}}{the time to statistical cure: the first
        \eqn{t} at which \eqn{\pi / S_N(t) \ge 1 - q}{pi / SN(t) >= 1 - q},
        that is \eqn{S_N(t) \le \pi / (1 - q)}{SN(t) <= pi / (1 - q)}; 0
        when \eqn{\pi \ge 1 - q}{pi >= 1 - q};}
      \item{\code{"allcause_survival"}}{the patient's all-cause survival
        \eqn{S^*(t) S_N(t)}{S*(t) SN(t)};}
      \item{\code{"crude_disease"}}{the crude probability of death from the
        disease by \eqn{t},
        \eqn{\int_0^t S^*(u) S_N(u) \theta f(u) du}{int_0^t S*(u) SN(u) theta f(u) du};}
      \item{\code{"crude_other"}}{the crude probability of death from other
        causes, \eqn{\int_0^t S^*(u) S_N(u) h^*(u) du}{int_0^t S*(u) SN(u) h*(u) du}
        (with the all-cause survival and \code{"crude_disease"} it sums to
        1);}
      \item{\code{"lle"}}{the loss of life expectancy
        \eqn{\int_0^\infty S^*(u) du - \int_0^\infty S^*(u) S_N(u) du}{int_0^Inf S*(u) du - int_0^Inf S*(u) SN(u) du},
        in the unit of the data's time.}
    }
    The last four need each patient's expected survival: a fit with
    \code{ratetable} (and, for \code{newdata}, the columns its \code{rmap}
    reads).  The crude probabilities are the Stieltjes sums
    \eqn{\sum (S^*_{j-1} + S^*_j)/2 (S_{N,j-1} - S_{N,j})}{sum (S*_{j-1} + S*_j)/2 (SN_{j-1} - SN_j)}
    and \eqn{\sum (S_{N,j-1} + S_{N,j})/2 (S^*_{j-1} - S^*_j)}{sum (SN_{j-1} + SN_j)/2 (S*_{j-1} - S*_j)}
    over a grid of 200 steps up to the largest observed time (and the
    requested times), which add up with the all-cause survival to 1 exactly;
    the loss of life expectancy integrates
    \eqn{S^*(1 - S_N)}{S*(1 - SN)} by the trapezoid rule over that grid and
    after it, where net survival no longer moves, \eqn{S^*}{S*} exactly over
    the rate table's cells to infinity.  Crossings (medians, cure times) are
    interpolated linearly between grid points.}
  \item{times}{times (in the unit of the data) for the time-dependent types,
    from 0 to the largest observed time.  After the end of the fitted time
    grid (\code{object$baseline$tmax}) every susceptible is taken to have
    failed: the susceptibles' survival stays at its value at the grid end and
    their hazard is 0.  By default 0, the middles of at most 100 bins spread
    over the grid, the grid end and the largest observed time when that comes
    later.  Ignored for \code{"cure"} and \code{"lp"}.}
  \item{level}{probability of the credible interval (between the
    \eqn{(1-level)/2} and \eqn{(1+level)/2} quantiles of the draws).}
  \item{average}{\code{FALSE} (default): one result per row.  \code{TRUE}:
    at every draw, the average over all rows (the sample's marginal cured
    fraction or survival), then summarised.  A vector with one group label
    per row: the same within each group (in the order of the factor's levels).
    For \code{type = "cure"}, \code{"survival"} and the relative-survival
    measures.  Averages over rows: net survival, the cured fraction and the
    all-cause survival, crude probabilities and loss of life expectancy are
    the rows' averages; the excess hazard is that of the average net
    survival, \eqn{\sum S_{N,i} \theta_i f_i / \sum S_{N,i}}{sum SN_i theta_i f_i / sum SN_i};
    the uncured's survival, its median, \code{"cured_given_alive"} and the
    cure time follow from the averages of \eqn{S_N}{SN} and \eqn{\pi}{pi} by
    the formulas above.}
  \item{standardise}{\code{NULL} (default), or weights named by the groups
    of \code{average} (e.g. age groups): one result, the groups' averages
    weighted by them (age standardisation with a standard population, such as
    the ICSS weights of \code{popEpi::ICSS}, summed into the groups); each
    row's weight is its group's weight over the group's size.  Every group
    needs a weight; the weights are normalised to sum to 1.}
  \item{q}{for \code{type = "cure_time"}: statistical cure is
    \eqn{P(\textrm{cured} \mid \textrm{alive}) > 1 - q}{P(cured | alive) > 1 - q}
    (default 0.05).}
  \item{summary}{\code{TRUE} (default): the posterior summaries, a table.
    \code{FALSE}: the values at every draw, as a \code{posterior::rvar}
    (a vector over the subjects for \code{"cure"}, a subjects by times
    matrix for the time-dependent types, subjects by predictors for
    \code{"lp"}), with which quantities of several subjects combine draw
    by draw, e.g. the difference of two cured fractions.  The summaries are
    those of these draws.}
  \item{ndraws}{\code{NULL} (default): every draw of the fit.  A whole number
    from 1 to the fit's number of draws: that many draws, evenly spaced over
    the draws in the chains' order (the same subset at every call, so that
    predictions with the same \code{ndraws} combine draw by draw); quicker,
    for plots and checks.  The summaries and \code{attr(, "ndraws")} are
    those of the subset; an \code{rvar} of a subset has one chain.}
  \item{given}{\code{NULL} (default), or one time \eqn{t_0}{t0} (in the
    unit of the data): predictions conditional on survival to it, as
    registry users ask for them ("given alive at 5 years").  For
    \code{"survival"} \eqn{S(t) / S(t_0)}{S(t) / S(t0)}, for
    \code{"susceptible"} the same ratio of the susceptibles' survival, both
    at \code{times} from \eqn{t_0}{t0} on, and for \code{"cure"} the cured
    fraction among those alive at \eqn{t_0}{t0}, \eqn{e^{-\theta} /
    S(t_0)}{exp(-theta) / S(t0)}; each draw by draw.  With
    \code{average}, the mean over the group's survivors: \eqn{\sum_i S_i(t)
    / \sum_i S_i(t_0)}{sum_i S_i(t) / sum_i S_i(t0)}.  The other types
    are refused.}
  \item{x}{a prediction.}
  \item{...}{not used: an argument that \code{predict} does not take (such
    as \code{se.fit}, \code{interval} or a misspelt name) is an error
    naming it, with what to use instead.}
}
\details{
Every value comes from the library (the model is written there once), at
every draw of the fit.  The baseline follows the model exactly: the cumulative baseline hazard is the
sum of the binned baseline hazard over the bins of the fit's time grid up to
and including the bin of \eqn{t} (so that \eqn{H(t)} is constant within a
bin and, at an observed time, is the value the model used), the hazard is the
baseline B-spline at \eqn{t}, and both predictors are evaluated with the
draws of every coefficient, smooth terms included.  The baseline's fixed
tail coefficients drive the susceptibles' survival to zero at the end of the
grid, where the population survival equals the cured fraction.

A large prediction (many rows, times and draws) runs in pieces of about a
quarter of a second each: groups of rows, and groups of times within an
average over many rows.  Each value is computed as in one piece, so the
result is the same bit for bit; Ctrl-C stops it between two pieces, and a
prediction that takes longer than a few seconds reports its progress through
R's messages every 5 s.
}
\value{
A data frame of class \code{"ptcure_prediction"}, one row per row of
\code{newdata} (or group) and time, with columns \code{subject} (the row
name, or the group label), \code{predictor} (\code{type = "lp"} only),
\code{time} (\code{NA} for \code{"cure"}, \code{"lp"} and the one-number
measures \code{"uncured_median"}, \code{"cure_time"}, \code{"lle"}), \code{mean},
\code{median}, \code{lower} and \code{upper}.  Its attributes (\code{type},
\code{level}, \code{labels} of the subjects, \code{ndraws}, \code{tmax},
\code{lastevent}, and for relative-survival fits \code{relsurv} and
\code{popmort}, with which \code{plot(, km = TRUE)} draws the Pohar-Perme
estimate) serve
\code{\link[=plot.ptcure_prediction]{plot}}.  With \code{summary = FALSE}, a
\code{posterior::rvar} of the draws (see \code{summary}).
}
\seealso{\code{\link{plot.ptcure_prediction}}, \code{\link{ptcure}}}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + s(thickness),
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
# cured fraction of two patients, and of the ulcerated and non-ulcerated groups
new <- data.frame(ulcer = c(0, 1), thickness = c(1, 5))
predict(fit, new, type = "cure")
predict(fit, mel, type = "cure", average = mel$ulcer)
# population survival at 2, 5 and 10 years
predict(fit, new, type = "survival", times = c(2, 5, 10))
# the difference of the two patients' cured fractions, draw by draw
cf <- predict(fit, new, type = "cure", summary = FALSE)
cf[2] - cf[1]
# thickness outside the fitted range is refused
try(predict(fit, data.frame(ulcer = 1, thickness = 100)))
}
\keyword{survival}
