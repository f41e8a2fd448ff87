\name{posterior_predict.ptcure}
\alias{posterior_predict.ptcure}
\alias{pp_check.ptcure}
\title{Posterior predictive draws of the survival times and replicated
  Kaplan-Meier curves}
\description{
\code{posterior_predict} draws, at each posterior draw, a replicated data set
of the fitted observations: a failure time for each from the model
(\eqn{\infty}{Inf} for the cured), under the observed censoring.
\code{pp_check} draws the Kaplan-Meier curves of such replicates (thin) over
the observed one (thick): where the model describes the data, the observed
curve lies among the replicated ones.
}
\usage{
\method{posterior_predict}{ptcure}(object, ndraws = NULL,
        censoring = c("observed", "none"), seed = NULL, ...)
\method{pp_check}{ptcure}(object, type = "km", ndraws = 50, seed = NULL, ...)
}
\arguments{
  \item{object}{a \code{\link{ptcure}} fit with its data (\code{model = TRUE}).}
  \item{ndraws}{the number of replicated data sets: \code{NULL} (every draw)
    or a whole number, evenly spaced draws as in
    \code{\link[=predict.ptcure]{predict}}; \code{pp_check} draws 50 by
    default.}
  \item{censoring}{\code{"observed"} (default): each replicate is censored as
    the data are.  An observation censored at \eqn{t} keeps \eqn{t} as its
    censoring time; one that failed at \eqn{t} draws its censoring time from
    the censoring distribution (the reverse Kaplan-Meier estimate) given that
    it exceeds \eqn{t}; nobody is followed past the largest observed time.
    The replicate is the smaller of the failure and the censoring time.
    \code{"none"}: the failure times themselves, \code{Inf} for the cured
    and for those who do not fail within the time grid.}
  \item{seed}{a whole number for the draws (the session's generator is put
    back afterwards); \code{NULL} (default) uses the session's generator.}
  \item{type}{\code{"km"}, the one check offered.}
  \item{...}{not used; an unknown argument is an error.}
}
\details{
Replicates are drawn from the time origin; a fit with rows that enter later
(\code{Surv(start, stop, event)}) is refused with an error that points to
\code{\link[=residuals.ptcure]{residuals}}.

At a draw, an observation fails when its population cumulative hazard
\eqn{\theta_i F_i(t)}{theta_i F_i(t)} reaches a unit exponential variate;
when the variate exceeds its value at the end of the grid the observation
does not fail (it is cured, or past the grid end, where the model's hazard
is 0).  Within a bin of the grid the hazard is constant.

Replicates with the censoring indicator are what a check of the survival
curve needs: \code{bayesplot::ppc_km_overlay()} treats every replicated
time as an event, so give it uncensored replicates, e.g.
\code{pmin(posterior_predict(fit, censoring = "none"), max(time))}, with
\code{status_y} the observed event indicator (its curves then fall to 0 at
the largest time, where the replicates are cut).
}
\value{
\code{posterior_predict}: a draws by observations matrix of replicated
times, in the unit of the data, with attribute \code{"status"}, a matrix of
the same shape holding 1 for an event and 0 for a censored replicate.
\code{pp_check}: a \code{ggplot} object (package ggplot2).
}
\seealso{\code{\link{residuals.ptcure}}, \code{\link{plot.ptcure_prediction}}
with \code{km = TRUE}.}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + thickness,
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
yrep <- posterior_predict(fit, ndraws = 20, seed = 1)
dim(yrep)
mean(attr(yrep, "status"))  # the replicates' share of events ...
mean(mel$death)             # ... and the data's
if (requireNamespace("bayesplot", quietly = TRUE) &&
    requireNamespace("ggplot2", quietly = TRUE))
  print(bayesplot::pp_check(fit, ndraws = 30, seed = 1))
}
\keyword{models}
