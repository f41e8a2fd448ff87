\name{ptcure_prior}
\alias{ptcure_prior}
\alias{print.ptcure_prior}
\title{Prior hyper-parameters of a cure model fit}
\description{
The priors of \code{\link{ptcure}}: independent normal priors with mean 0
and standard deviation \code{sdprior} on every regression coefficient of
both parts (the cure intercept included), and for the coefficients \eqn{c}
of the baseline and of each smooth term, with a difference penalty
\eqn{P} of order \eqn{K}, rank \eqn{r} and \eqn{q = c'Pc}, the smoothness
prior and its hierarchy
\deqn{p(c \mid \tau) \propto \tau^{r/2}\exp(-\tau q/2),\qquad
      \tau \mid \delta \sim \mathrm{Gamma}(\nu/2,\ \nu\delta/2),\qquad
      \delta \sim \mathrm{Gamma}(a_\delta,\ b_\delta)}{
      p(c | tau) ~ tau^(r/2) exp(-tau q/2),
      tau | delta ~ Gamma(nu/2, nu delta/2), delta ~ Gamma(adelta, bdelta)}
(shape, rate), flat on the penalty's null space.  The sampler draws
\eqn{\tau}{tau} and \eqn{\delta}{delta} from their full conditionals,
\eqn{\mathrm{Gamma}((r + \nu)/2, (\nu\delta + q)/2)}{Gamma((r + nu)/2, (nu
delta + q)/2)} and \eqn{\mathrm{Gamma}(\nu/2 + a_\delta, \nu\tau/2 +
b_\delta)}{Gamma(nu/2 + adelta, nu tau/2 + bdelta)}.

With \code{ptcure_control(penalty = "fptrc")} the draws are those of the
library's \code{fptrc_}: \eqn{\tau \sim \mathrm{Gamma}((K + \nu)/2, (\nu +
\delta + q)/2)}{tau ~ Gamma((K + nu)/2, (nu + delta + q)/2)} and the same
\eqn{\delta}{delta} draw.  For \eqn{\nu = 1}{nu = 1} that is the hierarchy
above with \eqn{K} in place of \eqn{r}; for any other \eqn{\nu}{nu} the two
conditionals belong to no joint distribution, so the chain samples the
posterior of no prior.

By default \code{\link{ptcure}} samples with centred cure covariates and
standardised regression covariates; the normal prior then applies to the
centred intercept and to the coefficients of the standardised covariates,
so that a slope's prior sd is \code{sdprior} divided by its covariate's
sd (see \code{centre} and \code{rescale} in \code{\link{ptcure_control}};
\code{rescale = "none"} gives every slope the prior
\eqn{N(0, \code{sdprior}^2)}{N(0, sdprior^2)}).
}
\usage{
ptcure_prior(sdprior = 10, nu = 2, adelta = 1, bdelta = 1)
\method{print}{ptcure_prior}(x, ...)
}
\arguments{
  \item{sdprior}{standard deviation of the normal prior of the regression
    coefficients (default 10: weakly informative on the scale of log
    hazard ratios and log cure rates), per standard deviation of the
    covariate under the default \code{rescale = "sd"} of
    \code{\link{ptcure_control}}.  Values below about 1.5e-154, whose
    square underflows, are an error.}
  \item{nu}{\eqn{\nu}{nu}, degrees of freedom of the penalty prior (default 2).
    \code{nu}, \code{adelta} and \code{bdelta} lie between 1e-100 and
    1e100: beyond, the prior density of the penalty precisions (delta
    integrated out) and its gradient overflow in double precision.}
  \item{adelta, bdelta}{shape and rate of the gamma prior of every
    hyper-parameter \eqn{\delta}{delta} (default 1 each).  With
    \eqn{\nu = 2}{nu = 2} the prior of \eqn{\tau}{tau} is then
    \eqn{p(\tau) = b_\delta/(\tau + b_\delta)^2}{p(tau) = bdelta / (tau +
    bdelta)^2}: median \eqn{b_\delta}{bdelta}, proper, with a tail
    \eqn{\tau^{-2}}{tau^-2}.  Far smaller values (such as 1e-4) give
    \eqn{\tau}{tau} a tail \eqn{\tau^{-1-a_\delta}}{tau^(-1 - adelta)}, nearly
    flat on the log scale: where the data are consistent with the
    penalty's null space (an \code{s()} term that may be a straight line)
    the posterior of \eqn{\log\tau}{log tau} is then flat over thousands of
    units and the chains never settle.}
  \item{x}{a \code{ptcure_prior} object.}
  \item{...}{ignored.}
}
\value{An object of class \code{"ptcure_prior"}.}
\seealso{\code{\link{ptcure}}}
\examples{
ptcure_prior()
ptcure_prior(sdprior = 2.5)
}
