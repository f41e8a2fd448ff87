\name{loo.ptcure}
\alias{loo.ptcure}
\alias{waic.ptcure}
\alias{ptcure_loglik}
\alias{loo}
\alias{waic}
\title{Model comparison: leave-one-out cross-validation and WAIC}
\description{
Approximate leave-one-out cross-validation (Pareto-smoothed importance
sampling) and the widely applicable information criterion of a
\code{\link{ptcure}} fit, through the loo package, from the pointwise log
likelihood of every observation at every draw.  \code{loo} and \code{waic}
are the loo package's generics, exported again; compare fits with
\code{\link[loo]{loo_compare}}.
}
\usage{
\method{loo}{ptcure}(x, ..., r_eff = NULL, cores = getOption("mc.cores", 1))
\method{waic}{ptcure}(x, ...)
ptcure_loglik(object)
}
\arguments{
  \item{x, object}{a \code{ptcure} fit (fitted with \code{model = TRUE}, the
    default, so that it holds its data).  A fit whose parts disagree (sizes,
    variable lists, time grid, knots or data edited after fitting) is
    refused with an error that names what disagrees, as by
    \code{\link{predict.ptcure}}.}
  \item{r_eff}{relative effective sample sizes of the likelihood of each
    observation, one positive finite number each; by default computed from
    the draws of every chain with \code{\link[loo]{relative_eff}}.}
  \item{cores}{threads of the library's importance sampling (one by
    default; the result is the same for any number), or cores for the loo
    package's computations when further arguments send the blocks to it.}
  \item{...}{passed to \code{\link[loo]{loo}} or \code{\link[loo]{waic}}.}
}
\details{
The log likelihood of observation \eqn{i} is the term of the model's log
likelihood that it contributes,
\deqn{\delta_i (\log\theta_i + \log f_i(t_i)) - \theta_i F_i(t_i),}{event_i (log theta_i + log f_i(t_i)) - theta_i F_i(t_i),}
with \eqn{f_i} and \eqn{F_i} the susceptibles' density and distribution
function evaluated as in the model (binned cumulative hazard, density floored
at the model's floor).  Densities are per unit of the data's time, so fits
with different time grids can be compared.  The library computes these
terms; \code{loo} and \code{waic} take them a block of observations at a
time (about four million values), so that memory stays bounded whatever the
number of observations and draws, and join the blocks' results into one
object.  \code{loo} without further arguments runs the whole computation in
the library, block by block: the log likelihood, the relative efficiencies
and the Pareto-smoothed importance sampling, with the steps of the loo
package (the same results to rounding), on \code{cores} threads; with
further arguments (\code{...}) each block goes to \code{\link[loo]{loo}}
itself, and \code{cores} is handed on to it.

A fit with \code{id} (rows in counting-process form, several per subject)
is left out subject by subject: the rows of one subject are not independent
observations, so a subject's log likelihood is the sum of its rows', and
the units of \code{loo} (with or without further arguments) and
\code{waic} are the subjects (\code{r_eff}: one per subject);
\code{ptcure_loglik} stays one column per row.  Without \code{id} every
row is a unit of its own.  The printed \code{loo} object says which.

Where the log likelihood of an observation is not finite at some draw (for
instance a draw whose coefficients are infinite, NaN or so extreme that the
observation's density is zero there: a log likelihood of \code{-Inf}, whose
importance ratio is infinite), no importance sampling estimate exists for
that observation; \code{loo} without further arguments then stops with an
error that names the observations, the draws and what the log likelihood is
there.
}
\value{
\code{loo}: a \code{"psis_loo"} object, \code{waic}: a \code{"waic"} object
(see the loo package).  \code{ptcure_loglik}: a matrix with one row per draw
(chain after chain, in the order of \code{as_draws_matrix(fit)}) and one
column per observation.
}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit1 <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + s(thickness),
               data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
fit0 <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer,
               data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
loo1 <- loo(fit1)
loo1
loo::loo_compare(loo1, loo(fit0))
waic(fit1)
dim(ptcure_loglik(fit1))
}
\keyword{models}
