\name{ptcure_prior}
\alias{ptcure_prior}
\alias{print.ptcure_prior}
\title{Prior hyper-parameters of a cure model fit}
\description{
The priors of \code{\link{ptcure}}: independent normal priors with mean 0
and standard deviation \code{sdprior} on every regression coefficient of
both parts (the cure intercept included), and for every penalty parameter
\eqn{\tau}{tau} (of the baseline and of each smooth term, with a penalty
matrix of order \eqn{K} and quadratic form \eqn{q} of its coefficients) the
gamma full conditionals
\deqn{\tau \sim \mathrm{Gamma}((K + \nu)/2,\ (\nu + \delta + q)/2),\qquad
      \delta \sim \mathrm{Gamma}(\nu/2 + a_\delta,\ \nu\tau/2 + b_\delta)}{
      tau ~ Gamma((K + nu)/2, (nu + delta + q)/2),
      delta ~ Gamma(nu/2 + adelta, nu tau/2 + bdelta)}
(shape, rate), with the hyper-parameter \eqn{\delta}{delta}.  By default
\code{\link{ptcure}} samples with centred cure covariates and
standardised regression covariates; the normal prior then applies to the
centred intercept and to the coefficients of the standardised covariates,
so that a slope's prior sd is \code{sdprior} divided by its covariate's
sd (see \code{centre} and \code{rescale} in \code{\link{ptcure_control}};
\code{rescale = "none"} gives every slope the prior
\eqn{N(0, \code{sdprior}^2)}{N(0, sdprior^2)}).
}
\usage{
ptcure_prior(sdprior = 10, nu = 2, adelta = 1e-4, bdelta = 1e-4)
\method{print}{ptcure_prior}(x, ...)
}
\arguments{
  \item{sdprior}{standard deviation of the normal prior of the regression
    coefficients (default 10: weakly informative on the scale of log
    hazard ratios and log cure rates), per standard deviation of the
    covariate under the default \code{rescale = "sd"} of
    \code{\link{ptcure_control}}.  Values below about 1.5e-154, whose
    square underflows, are an error.}
  \item{nu}{\eqn{\nu}{nu}, degrees of freedom of the penalty prior (default 2).}
  \item{adelta, bdelta}{shape and rate added in the draws of every
    hyper-parameter \eqn{\delta}{delta} (default 1e-4 each: a vague gamma
    hyper-prior, so that the data choose the amount of smoothing).}
  \item{x}{a \code{ptcure_prior} object.}
  \item{...}{ignored.}
}
\value{An object of class \code{"ptcure_prior"}.}
\seealso{\code{\link{ptcure}}}
\examples{
ptcure_prior()
ptcure_prior(sdprior = 2.5)
}
