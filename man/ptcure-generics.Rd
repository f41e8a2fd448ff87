\name{fitted.ptcure}
\alias{fitted.ptcure}
\alias{deviance.ptcure}
\alias{logLik.ptcure}
\alias{vcov.ptcure}
\alias{confint.ptcure}
\alias{formula.ptcure}
\alias{terms.ptcure}
\alias{model.matrix.ptcure}
\alias{rhat.ptcure}
\alias{neff_ratio.ptcure}
\title{Fitted values, posterior covariances and intervals, formulas, terms
  and designs of a cure model fit}
\description{
The generic functions of R's model fits for a \code{\link{ptcure}} fit.
Each has a meaning for a posterior sample of the cure model, or is an error
that says what to use instead.
}
\usage{
\method{fitted}{ptcure}(object, ...)
\method{vcov}{ptcure}(object, ...)
\method{confint}{ptcure}(object, parm, level = 0.95, ...)
\method{formula}{ptcure}(x, part = "both", ...)
\method{terms}{ptcure}(x, part = "both", ...)
\method{model.matrix}{ptcure}(object, part = "both", ...)
\method{deviance}{ptcure}(object, ...)
\method{logLik}{ptcure}(object, ...)
\method{rhat}{ptcure}(object, pars = NULL, ...)
\method{neff_ratio}{ptcure}(object, pars = NULL, ...)
}
\arguments{
  \item{object, x}{a \code{\link{ptcure}} fit.}
  \item{parm}{the variables: names of draws (e.g. \code{"beta[ulcer]"},
    \code{"cure[ref]"}) or indices into \code{coef(object)}; by default
    every regression coefficient.}
  \item{level}{probability of the interval.}
  \item{part}{\code{"both"} (a list with the latency and the cure part),
    \code{"latency"} or \code{"cure"}.}
  \item{pars}{the variables, as \code{variables} of
    \code{\link[=summary.ptcure]{summary}}: by default the regression
    coefficients, \code{cure[ref]} and the penalty parameters;
    \code{"all"} for every variable.}
  \item{...}{unused.}
}
\details{
\describe{
\item{\code{fitted}}{the posterior mean of the population survival
  \eqn{\exp(-\theta_i F_i(t_i))}{exp(-theta_i F_i(t_i))} of every observation
  at its own time \eqn{t_i}, named by the row names; rows dropped by
  \code{na.action = na.exclude} are \code{NA} in their places.  It is the
  \code{mean} of \code{predict(object, data[i, ], type = "survival", times
  = t_i)}.  A row that enters late (\code{Surv(start, stop, event)}) has
  the mean of its survival since its entry, \eqn{S_i(t_i) /
  S_i(t0_i)}{S_i(t_i) / S_i(t0_i)}.}
\item{\code{vcov}}{the posterior covariance matrix of the regression
  coefficients (those of \code{coef}).}
\item{\code{confint}}{equal-tailed posterior intervals (the
  \eqn{(1-level)/2} and \eqn{(1+level)/2} quantiles of the draws), a matrix
  with a row per variable.}
\item{\code{formula}}{\code{list(formula, cure)}, the two formulas as
  \code{ptcure()} takes them (\code{cure} is the right-hand side of
  \code{formula} when it was not given); \code{part} picks one.}
\item{\code{terms}}{the terms of both predictors with their \code{s()}
  terms (special \code{"s"}): the latency terms hold the response and no
  intercept (the baseline hazard holds the constant), the cure terms an
  intercept.}
\item{\code{model.matrix}}{the designs of the fitted data: for the latency
  part, the columns that the \code{gamma} and \code{alat} draws multiply;
  for the cure part those of \code{beta} and \code{acure}.  The B-spline
  columns of a term \code{s(v)} are named \code{s(v).1}, \code{s(v).2}, ...
  A factor's columns are those of its treatment contrasts in both parts (the
  latency design is the design with an intercept, without its column).
  The latency columns are relative to the reference subject (its row
  subtracted from every row, see \code{\link{ptcure}}), as the fit takes
  them.}
\item{\code{deviance}, \code{logLik}}{errors: a posterior
  sample has no single deviance and no maximised
  log likelihood (so no \code{AIC} or \code{BIC}).  Compare models with
  \code{\link[=loo.ptcure]{loo}} and \code{\link[=loo_compare.ptcure]{loo_compare}},
  check the fit with \code{plot(predict(fit, type = "survival", average =
  TRUE), km = TRUE)}; \code{\link{ptcure_loglik}} gives the log likelihood
  of every observation at every draw.}
\item{\code{rhat}, \code{neff_ratio}}{methods of the generics of package
  bayesplot (registered when it is loaded): the rank-normalised R-hat of
  every variable, and the ratio of its bulk effective sample size to the
  number of draws (both from package posterior), for
  \code{bayesplot::mcmc_rhat()} and \code{bayesplot::mcmc_neff()}.}
}
}
\value{
\code{fitted}, \code{rhat}, \code{neff_ratio}: a named numeric vector.
\code{vcov}, \code{confint}: a matrix.  \code{formula}, \code{terms},
\code{model.matrix}: one object, or a list of the two (\code{latency},
\code{cure}; \code{formula}: \code{formula}, \code{cure}).
}
\seealso{\code{\link{ptcure}}, \code{\link{summary.ptcure}}, \code{\link{predict.ptcure}}}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + s(thickness),
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
head(fitted(fit))
vcov(fit)
confint(fit, c("beta[ulcer]", "cure[ref]"), level = 0.9)
formula(fit)
attr(terms(fit, "latency"), "intercept")
dim(model.matrix(fit, "cure"))
try(logLik(fit))
if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::rhat(fit)
}
