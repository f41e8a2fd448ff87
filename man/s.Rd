\name{s}
\alias{s}
\title{A smooth (P-spline) term in a cure model formula}
\description{
Marks a numeric variable of a \code{\link{ptcure}} formula (latency or cure)
as a smooth additive term: a cubic B-spline basis over the variable's range
with a difference penalty.  Every smooth term of a fit has the same number of
coefficients and the same penalty, set with
\code{\link{ptcure_control}(smooth_nseg, smooth_order)}; each term has its own
penalty parameter.
}
\usage{s(x)}
\arguments{
  \item{x}{a numeric variable (or expression) with at least 5 distinct values.}
}
\value{\code{x}, unchanged; the term is recognised by \code{ptcure}.}
\details{
A smooth term holds the variable's linear trend, so the variable must not
appear linearly in the same part as well.  \code{s()} cannot be part of an
interaction.  Values of the variable at new data must lie within the fitted
range.
}
\seealso{\code{\link{ptcure}}, \code{\link{ptcure_control}}}
\examples{
s(1:10)
library(survival)
mel <- MASS::Melanoma
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(time / 365.25, death) ~ ulcer, cure = ~ ulcer + s(thickness),
              data = mel, iter = 400, chains = 1, seed = 1)
summary(fit)
}
