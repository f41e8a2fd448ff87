\name{tidy.ptcure}
\alias{tidy.ptcure}
\alias{glance.ptcure}
\alias{coef.summary.ptcure}
\alias{as.array.ptcure}
\title{Tables of a cure model fit: tidy(), glance(), coef(summary()) and the
  draws for bayesplot}
\description{
\code{tidy} gives one row per regression coefficient (and
\code{cure[ref]}), \code{glance} one row for the fit, as the generics of
package generics (which broom re-exports) ask; the methods are registered
when that package is loaded.  \code{coef(summary(fit))} is the summary's
table as a matrix.  \code{as.array} gives the draws as the iterations by
chains by parameters array that bayesplot's \code{mcmc_*} plots read, so that
\code{bayesplot::mcmc_trace(fit)} works directly.
}
\usage{
\method{tidy}{ptcure}(x, conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{ptcure}(x, loo = FALSE, ...)
\method{coef}{summary.ptcure}(object, ...)
\method{as.array}{ptcure}(x, variables = NULL, ...)
}
\arguments{
  \item{x}{a \code{\link{ptcure}} fit.}
  \item{object}{a fit's summary, from \code{\link[=summary.ptcure]{summary}}.}
  \item{conf.int}{add the equal-tailed posterior interval (\code{conf.low},
    \code{conf.high}).}
  \item{conf.level}{its probability.}
  \item{loo}{add \code{elpd_loo} and \code{looic} from
    \code{\link[=loo.ptcure]{loo}} (which takes a while).}
  \item{variables}{the variables, as in \code{summary}: \code{NULL} (the
    regression coefficients, \code{cure[ref]} and the penalty parameters),
    \code{"all"} or names.}
  \item{...}{not used; for \code{tidy} and \code{glance} an unknown argument
    is an error.}
}
\value{
\code{tidy}: a tibble (a data frame when package tibble is not installed)
with columns \code{term} (the coefficient's column name), \code{component}
(\code{"cure"}: \code{beta}, acting on \eqn{\log\theta}{log theta};
\code{"latency"}: \code{gamma}), \code{estimate} (posterior mean),
\code{std.error} (posterior standard deviation), optionally \code{conf.low}
and \code{conf.high}, \code{rhat} and \code{ess_bulk}.  \code{glance}: one
row with \code{algorithm}, \code{chains}, \code{ndraws}, \code{nobs},
\code{nevents}, the largest R-hat and the smallest bulk and tail effective
sample sizes of the summary's variables, \code{divergences} (NUTS; else
\code{NA}), optionally \code{elpd_loo} and \code{looic}.
\code{coef(summary())}: a numeric matrix, one row per variable.
\code{as.array}: a numeric array.
}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + thickness,
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
coef(summary(fit))
dim(as.array(fit))
if (requireNamespace("generics", quietly = TRUE)) {
  print(generics::tidy(fit, conf.int = TRUE))
  print(generics::glance(fit))
}
if (requireNamespace("bayesplot", quietly = TRUE))
  print(bayesplot::mcmc_trace(fit, pars = c("beta[ulcer]", "gamma[ulcer]")))
}
\keyword{models}
