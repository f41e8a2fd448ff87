\name{residuals.ptcure}
\alias{residuals.ptcure}
\title{Cox-Snell and randomized quantile residuals of a cure model fit}
\description{
Residuals with which to judge the fit of the model, both from each
observation's population survival at its own time,
\eqn{S_i(t_i) = \exp(-\theta_i F_i(t_i))}{S_i(t_i) = exp(-theta_i F_i(t_i))}:
\describe{
  \item{\code{"coxsnell"}}{the Cox-Snell residual
    \eqn{r_i = -\log S_i(t_i)}{r_i = -log S_i(t_i)}, censored where the
    observation is.  Under the model the residuals are a censored sample of
    the unit exponential: the Nelson-Aalen (or \eqn{-\log}{-log}
    Kaplan-Meier) cumulative hazard of the pairs (residual, event indicator)
    follows the line of slope 1.  (The cured fraction's mass lies at
    \eqn{r = \theta_i}{r = theta_i}, which only censored observations reach.)}
  \item{\code{"quantile"}}{the randomized quantile residual
    \eqn{\Phi^{-1}(u_i)}{qnorm(u_i)}: for an event
    \eqn{u_i = 1 - S_i(t_i)}{u_i = 1 - S_i(t_i)}, for an observation censored
    at \eqn{t_i}, \eqn{u_i} is drawn uniformly on
    \eqn{(1 - S_i(t_i), 1)}{(1 - S_i(t_i), 1)}, where its failure time's
    probability integral transform lies (cured fraction included).  Under the
    model they are a sample of the standard normal: look at a normal
    quantile plot, and at the residuals against covariates.}
}
}
\usage{
\method{residuals}{ptcure}(object, type, summary = TRUE, ndraws = NULL, seed = NULL, ...)
}
\arguments{
  \item{object}{a \code{\link{ptcure}} fit with its data (\code{model = TRUE}).}
  \item{type}{\code{"coxsnell"} or \code{"quantile"}; there is no default
    (a cure model fit has no single kind of residual), and leaving it out is
    an error that lists the checks of a fit.}
  \item{summary}{\code{TRUE} (default): the residuals of the posterior mean
    survival (that of \code{\link[=fitted.ptcure]{fitted}}), one per
    observation.  \code{FALSE}: the residuals at every draw, as a
    \code{posterior::rvar} over the observations.}
  \item{ndraws}{\code{NULL} (every draw) or the number of draws to use,
    evenly spaced, as in \code{\link[=predict.ptcure]{predict}}.}
  \item{seed}{for \code{"quantile"}: a whole number that sets the uniform
    draws of the censored observations (the session's generator is put back
    afterwards); \code{NULL} (default) draws them from the session's
    generator.}
  \item{...}{not used; an unknown argument is an error.}
}
\details{
The model's survival is binned on the fit's time grid (constant within a
bin), so that \eqn{S_i(t_i)} is that of the bin of \eqn{t_i}; with the
default grid the bins are narrow enough for the residuals' reference
distributions to hold.

With delayed entry (\code{Surv(start, stop, event)}) a row's survival is
that since its entry, \eqn{S_i(t_i) / S_i(t0_i)}{S_i(t_i) / S_i(t0_i)}, the
survival its likelihood term conditions on, so that the reference
distributions still hold.  A fit with \code{id} gives one residual per
subject, from the product of its rows' survivals (its survival over its
follow-up along its covariate path) and the event of its last row.
}
\value{
A numeric vector named by the rows of the fitted data (padded with
\code{NA} after \code{na.action = na.exclude}), or with \code{summary =
FALSE} an \code{rvar}.
}
\seealso{\code{\link{posterior_predict.ptcure}} and \code{pp_check} for
replicated Kaplan-Meier curves; \code{\link{fitted.ptcure}};
\code{\link{loo.ptcure}}.}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + thickness,
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
r <- residuals(fit, type = "coxsnell")
na <- survfit(Surv(r, mel$death) ~ 1)
plot(na$time, cumsum(na$n.event / na$n.risk), type = "s",
     xlab = "Cox-Snell residual", ylab = "cumulative hazard")
abline(0, 1, lty = 2)
q <- residuals(fit, type = "quantile", seed = 1)
qqnorm(q); qqline(q)
}
\keyword{models}
