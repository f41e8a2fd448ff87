\name{update.ptcure}
\alias{update.ptcure}
\title{Fit a cure model again with changed formulas or arguments}
\description{
Runs the fit's call again with its formulas changed through
\code{\link{update.formula}} (\code{.} standing for the fitted terms) and
other arguments replaced, added or, given as \code{NULL}, removed.
}
\usage{
\method{update}{ptcure}(object, formula., ..., evaluate = TRUE)
}
\arguments{
  \item{object}{a \code{\link{ptcure}} fit.}
  \item{formula.}{changes to the latency formula, e.g. \code{. ~ . - x}.}
  \item{...}{other arguments of \code{ptcure}; \code{cure = ~ . - x} changes
    the cure formula (when the fit had no \code{cure}, the right-hand side of
    its formula is the \code{.}).}
  \item{evaluate}{\code{TRUE}: the new fit; \code{FALSE}: the new call.}
}
\value{A \code{ptcure} fit, or the call.}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer + sex, cure = ~ ulcer + thickness,
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
update(fit, . ~ . - sex, cure = ~ . - thickness, evaluate = FALSE)
fit2 <- update(fit, . ~ . - sex)
coef(fit2)
}
\keyword{models}
