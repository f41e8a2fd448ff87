\name{loo_compare.ptcure}
\alias{loo_compare.ptcure}
\alias{loo_compare}
\title{Comparison of cure model fits by leave-one-out cross-validation}
\description{
\code{loo_compare(fit1, fit2, ...)} compares fits from \code{\link{ptcure}}
by their expected log predictive densities, estimated with
\code{\link[=loo.ptcure]{loo}} (or \code{waic}) of every fit, through
\code{\link[loo]{loo_compare}} of package loo (re-exported here).
}
\usage{
\method{loo_compare}{ptcure}(x, ..., criterion = c("loo", "waic"))
}
\arguments{
  \item{x, ...}{fits from \code{ptcure()} (results of \code{loo()} may be
    mixed in), to the same observations.  Named arguments name the rows of
    the result; otherwise the arguments as written do.}
  \item{criterion}{\code{"loo"} (default) or \code{"waic"}.}
}
\value{
The matrix of \code{\link[loo]{loo_compare}}, best model first:
\code{elpd_diff} and \code{se_diff} against it, then each model's estimates.
}
\seealso{\code{\link{loo.ptcure}}}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer + thickness, data = mel,
              iter = 600, warmup = 200, chains = 2, seed = 1)
fit0 <- ptcure(Surv(years, death) ~ ulcer, data = mel,
               iter = 600, warmup = 200, chains = 2, seed = 1)
loo_compare(fit, fit0)
}
