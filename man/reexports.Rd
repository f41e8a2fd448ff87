\name{reexports}
\docType{import}
\alias{reexports}
\alias{as_draws}
\alias{as_draws_array}
\alias{as_draws_df}
\alias{as_draws_matrix}
\alias{as.mcmc.list}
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
}
}
\keyword{internal}
