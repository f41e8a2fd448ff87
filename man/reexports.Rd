\name{reexports}
\docType{import}
\alias{reexports}
\alias{as_draws}
\alias{as_draws_array}
\alias{as_draws_df}
\alias{as_draws_matrix}
\alias{as.mcmc.list}
\alias{kfold}
\alias{posterior_predict}
\title{Objects exported from other packages}
\description{
These generics are imported from other packages and exported again, so that
they can be called on a \code{\link{ptcure}} fit without attaching those
packages:
\describe{
  \item{posterior}{\code{\link[posterior]{as_draws}},
    \code{\link[posterior:draws_array]{as_draws_array}},
    \code{\link[posterior:draws_df]{as_draws_df}},
    \code{\link[posterior:draws_matrix]{as_draws_matrix}}}
  \item{coda}{\code{\link[coda:mcmc.list]{as.mcmc.list}}}
  \item{loo}{\code{\link[loo]{kfold}} (see \code{\link{kfold.ptcure}})}
  \item{rstantools}{\code{\link[rstantools]{posterior_predict}} (see
    \code{\link{posterior_predict.ptcure}})}
}
}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(time / 365.25, death) ~ ulcer, data = mel,
              iter = 400, chains = 2, seed = 2)
as_draws(fit)
head(as_draws_df(fit)[, 1:3])
dim(as_draws_array(fit))
colMeans(as_draws_matrix(fit)[, c("beta[ulcer]", "gamma[ulcer]")])
summary(as.mcmc.list(fit)[, "cure[ref]"])
}
\keyword{internal}
