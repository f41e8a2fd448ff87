\name{summary.ptcure}
\alias{summary.ptcure}
\alias{print.summary.ptcure}
\alias{print.ptcure}
\alias{coef.ptcure}
\alias{nobs.ptcure}
\alias{as_draws.ptcure}
\alias{as_draws_array.ptcure}
\alias{as_draws_df.ptcure}
\alias{as_draws_matrix.ptcure}
\alias{as.mcmc.list.ptcure}
\title{Summaries, coefficients and posterior draws of a cure model fit}
\description{
Methods for objects of class \code{"ptcure"} from \code{\link{ptcure}}.
\code{summary} gives, for each variable, the posterior mean, standard
deviation and quantiles, the bulk and tail effective sample sizes and R-hat
(through \code{\link[posterior]{summarise_draws}}); \code{print} shows the
regression coefficients and the reference cure fraction with 95\% intervals
and R-hat.  Both end with two lines on reading them: a positive
\code{beta} means a smaller cured fraction (a positive \code{gamma} a
higher hazard of the susceptibles), and which reference subject
\code{cure[ref]} describes (see \code{\link{ptcure}}).  \code{coef} gives
the posterior means of the regression
coefficients; \code{as_draws} and its relatives return the draws for the
posterior package, \code{as.mcmc.list} for the coda package.
}
\usage{
\method{summary}{ptcure}(object, variables = NULL, probs = c(0.025, 0.5, 0.975), ...)
\method{print}{summary.ptcure}(x, digits = 3, ...)
\method{print}{ptcure}(x, digits = 3, ...)
\method{coef}{ptcure}(object, ...)
\method{nobs}{ptcure}(object, ...)
\method{as_draws}{ptcure}(x, ...)
\method{as_draws_array}{ptcure}(x, ...)
\method{as_draws_df}{ptcure}(x, ...)
\method{as_draws_matrix}{ptcure}(x, ...)
\method{as.mcmc.list}{ptcure}(x, ...)
}
\arguments{
  \item{object, x}{a \code{ptcure} fit (for \code{print.summary.ptcure}, its
    summary).}
  \item{variables}{the variables to summarise: \code{NULL} (default) for the
    regression coefficients, \code{cure[ref]} and the penalty parameters,
    \code{"all"} for every variable, or a character vector of names.}
  \item{probs}{the quantiles to show.}
  \item{digits}{significant digits of the printed estimates.}
  \item{...}{passed on to the posterior package's conversions; ignored
    otherwise.}
}
\value{
\code{summary}: an object of class \code{"summary.ptcure"} whose
\code{table} is the \code{draws_summary} data frame, with the acceptance
rates and run settings.  \code{coef}: a named numeric vector.  \code{nobs}:
the number of observations used.  \code{as_draws}: a
\code{\link[posterior]{draws_array}}.  \code{as.mcmc.list}: a
\code{\link[coda]{mcmc.list}} with one \code{mcmc} object per chain.
}
\seealso{\code{\link{ptcure}}, \code{\link{fitted.ptcure}} for \code{vcov},
\code{confint}, \code{formula}, \code{terms}, \code{model.matrix} and more}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(time / 365.25, death) ~ ulcer + thickness, data = mel,
              iter = 600, warmup = 200, chains = 2, seed = 3)
print(fit)
summary(fit, variables = c("beta[ulcer]", "cure[ref]"))
coef(fit)
nobs(fit)
d <- as_draws(fit)
posterior::summarise_draws(posterior::subset_draws(d, variable = "gamma[ulcer]"))
coda::effectiveSize(as.mcmc.list(fit)[, "beta[(Intercept)]"])
}
