\name{ptcure_control}
\alias{ptcure_control}
\alias{print.ptcure_control}
\title{Baseline grid, smooth terms and starting values of a cure model fit}
\description{
Settings of \code{\link{ptcure}} that define the baseline hazard, the smooth
terms, how the chains start and the coordinates in which they run.
}
\usage{
ptcure_control(nseg = 17, nbins = 100, nfix = 2, order = 3, tmax = NULL,
               tend = 10, smooth_nseg = 7, smooth_order = 2,
               init = c("laplace", "mode"), maxit = 500, centre = TRUE,
               rescale = c("sd", "laplace", "none"))
\method{print}{ptcure_control}(x, ...)
}
\arguments{
  \item{nseg}{segments of the cubic B-spline of the log baseline hazard; it has
    \code{nseg + 3} coefficients (default 20, enough for any smooth hazard
    shape over the follow-up, while the penalty keeps it from overfitting).}
  \item{nbins}{number of equal bins of the time grid on which the cumulative
    baseline hazard is summed (default 100: the hazard is then treated as
    constant over 1\% of the follow-up at a time).}
  \item{nfix}{number of trailing baseline coefficients held at 10 (default 2).
    They make the susceptibles' survival fall to zero at the end of the grid,
    which identifies the cured fraction; 2 coefficients bend only the last
    segments of the follow-up.}
  \item{order}{difference order of the baseline penalty (default 3: a
    quadratic log hazard, which can rise steeply to the fixed tail, is not
    penalised).}
  \item{tmax}{end of the time grid; \code{NULL} (default) takes the largest
    observed time.}
  \item{tend}{the time axis is rescaled from [0, \code{tmax}] to [0,
    \code{tend}] before the fit (default 10), so that the tail coefficients
    held at 10 (on the log-hazard scale) and the density floor of the log
    posterior do not depend on the unit of the times.}
  \item{smooth_nseg}{segments of every \code{\link{s}()} term; each term has
    \code{smooth_nseg + 3} coefficients (default 10).}
  \item{smooth_order}{difference order of the penalty shared by every
    \code{s()} term (default 2: a heavily penalised term becomes a straight
    line, the usual P-spline choice).}
  \item{init}{where the chains start: \code{"laplace"} (default) draws each
    chain's starting point from the Laplace approximation at the posterior
    mode, so that the chains start apart and R-hat can detect a lack of
    convergence; \code{"mode"} starts every chain at the mode.}
  \item{maxit}{iteration limit of each run of the mode search
    (Newton steps on the library's gradient and Hessian).}
  \item{centre}{sample with the cure part's covariate columns (not its
    intercept) centred at their means (default \code{TRUE}).  The draws are
    transformed back, so \code{beta[(Intercept)]} and \code{cure[ref]} keep
    their meaning; but the normal prior of the intercept then applies to the
    intercept of the centred covariates, \eqn{\beta_0 + \sum_j
    \bar{x}_j\beta_j}{beta0 + sum_j mean(x_j) beta_j}.  The sampler moves the
    cure intercept in a block of its own, and with centred columns it is
    nearly uncorrelated with the slopes: about twice the effective samples
    per second for the intercept and the cure fraction.  Latency covariates
    are never shifted (a shift would move the baseline hazard, whose last
    \code{nfix} coefficients are held fixed, and so change the model).}
  \item{rescale}{the scale on which the coefficients of the regression
    block (the cure slopes and the latency coefficients) are sampled.  The
    block proposes independent normal steps of one common size, which
    suits coefficients of comparable posterior spread; column \eqn{j} is
    multiplied by a factor \eqn{c_j}{c_j}, the coefficient
    \eqn{\beta_j/c_j}{beta_j / c_j} is sampled, and the draws are
    transformed back.
    \describe{
      \item{\code{"sd"}}{(the default) \eqn{c_j = 1/\mathrm{sd}(x_j)}{c_j =
        1 / sd(x_j)}: the covariates are standardised.}
      \item{\code{"laplace"}}{\eqn{c_j = s_j/g}{c_j = s_j / g}, with
        \eqn{s_j} the coefficient's posterior sd under the Laplace
        approximation (found, as the mode, on standardised covariates) and
        \eqn{g} the geometric mean of the \eqn{s_j}.}
      \item{\code{"none"}}{\eqn{c_j = 1}: the covariates as given.}
    }
    (\code{TRUE} and \code{FALSE} are taken as \code{"laplace"} and
    \code{"none"}.)  The prior \eqn{N(0, \code{sdprior}^2)}{N(0,
    sdprior^2)} applies to the sampled coefficient, so that
    \eqn{\beta_j \sim N(0, (\code{sdprior}\, c_j)^2)}{beta_j ~ N(0,
    (sdprior c_j)^2)}: with \code{"sd"}, \code{sdprior} is the prior sd
    of the effect of one standard deviation of the covariate (a common
    convention for default priors), with \code{"laplace"} the prior scale
    depends on the data through the approximation; only \code{"none"}
    gives every coefficient the prior \eqn{N(0, \code{sdprior}^2)}{N(0,
    sdprior^2)} itself.  The \eqn{c_j}{c_j} are in the fit's
    \code{transform$scale}.  On the simulated data of the effective-sample
    benchmark, either scaling raises the effective samples per iteration of
    the slowest coefficient of the block (the latency coefficient of a
    binary covariate) by 30 to 50\% and those of the cure coefficient of
    that covariate by about half, and lowers those of the quickest by about
    a quarter.}
  \item{x}{a \code{ptcure_control} object.}
  \item{...}{ignored.}
}
\value{An object of class \code{"ptcure_control"}.}
\seealso{\code{\link{ptcure}}}
\examples{
ptcure_control()
ptcure_control(nbins = 50, smooth_nseg = 10)
ptcure_control(centre = FALSE, rescale = "none")   # sample the covariates as given
}
