\name{kfold.ptcure}
\alias{kfold.ptcure}
\title{K-fold cross-validation of a cure model fit}
\description{
Splits the fitted observations into \code{K} folds, fits the model again
without each fold (the fit's own call and settings, its seed included, on the
other folds' rows of its data) and scores the held-out observations by their
log predictive density under that fit, averaged over its draws.  The result
is a \code{kfold} object of the loo package, which
\code{\link[loo]{loo_compare}} compares with other \code{kfold} results.
}
\usage{
\method{kfold}{ptcure}(x, K = 10, folds = NULL, seed = NULL, ...)
}
\arguments{
  \item{x}{a \code{\link{ptcure}} fit with its data (\code{model = TRUE}),
    whose call's \code{data} can be found where \code{kfold} is called.}
  \item{K}{the number of folds (2 to the number of observations), used when
    \code{folds} is \code{NULL}.}
  \item{folds}{\code{NULL} (default: random folds of nearly equal size, from
    \code{\link[loo]{kfold_split_random}}) or one fold number
    \code{1, ..., K} per fitted observation, e.g. from
    \code{\link[loo]{kfold_split_stratified}}.}
  \item{seed}{a whole number for the random folds (the session's generator
    is put back afterwards); \code{NULL} uses the session's generator.}
  \item{...}{not used; an unknown argument is an error.}
}
\details{
Densities are per unit of the data's time, as in \code{\link{loo.ptcure}}.
The baseline's time grid of each refit ends where its own follow-up does, and
the model has every susceptible failed by the end of the grid: an event
held out after the last event of its training folds is scored far below the
others, as the model would predict it.  A held-out value of an \code{s()}
variable outside the range of its training folds is an error (smooth terms
are not extrapolated): then give \code{folds} that keep the extremes in
every training set.
}
\value{
An object of class \code{c("kfold", "loo")}: \code{estimates}
(\code{elpd_kfold} with its standard error, \code{p_kfold} as \code{NA},
\code{kfoldic}), \code{pointwise} (one row per observation) and
\code{folds}.
}
\seealso{\code{\link{loo.ptcure}}, \code{\link[loo]{kfold-generic}}}
\examples{
\donttest{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + thickness,
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1,
              progress = FALSE)
kf <- kfold(fit, K = 5, seed = 1)
kf$estimates
}
}
\keyword{models}
