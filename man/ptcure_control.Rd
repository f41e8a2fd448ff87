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
               rescale = FALSE)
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
    (\code{\link{optim}}, L-BFGS-B within a box).}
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
  \item{rescale}{sample each coefficient of the regression block (the cure
    slopes and the latency coefficients) on a scale of its own (default
    \code{FALSE}): column \eqn{j} is multiplied by \eqn{c_j = s_j/g}{c_j =
    s_j / g}, \eqn{s_j} the coefficient's posterior sd under the Laplace
    approximation and \eqn{g} the geometric mean of the \eqn{s_j}, so that
    the block's proposal (independent normal steps of one common size) fits
    every coefficient.  The draws are transformed back; the prior
    \eqn{N(0, \code{sdprior}^2)}{N(0, sdprior^2)} then applies to
    \eqn{\beta_j/c_j}{beta_j / c_j}, i.e. \eqn{\beta_j \sim N(0,
    (\code{sdprior}\, c_j)^2)}{beta_j ~ N(0, (sdprior c_j)^2)}; the
    \eqn{c_j} are in the fit's \code{transform$scale}.  It raises the
    effective samples per second of the slowest coefficient of the block
    (by about half on simulated data) and lowers that of the quickest, but
    it makes each coefficient's prior depend on the data (through
    \eqn{c_j}{c_j}), which is why it is not the default.}
  \item{x}{a \code{ptcure_control} object.}
  \item{...}{ignored.}
}
\value{An object of class \code{"ptcure_control"}.}
\seealso{\code{\link{ptcure}}}
\examples{
ptcure_control()
ptcure_control(nbins = 50, smooth_nseg = 10)
ptcure_control(centre = FALSE, rescale = FALSE)   # sample the covariates as given
}
