\name{ptcure_control}
\alias{ptcure_control}
\alias{print.ptcure_control}
\title{Baseline grid, smooth terms and starting values of a cure model fit}
\description{
Settings of \code{\link{ptcure}} that define the baseline hazard, the smooth
terms and how the chains start.
}
\usage{
ptcure_control(nseg = 17, nbins = 100, nfix = 2, order = 3, tmax = NULL,
               tend = 10, smooth_nseg = 7, smooth_order = 2,
               init = c("laplace", "mode"), maxit = 500)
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
  \item{x}{a \code{ptcure_control} object.}
  \item{...}{ignored.}
}
\value{An object of class \code{"ptcure_control"}.}
\seealso{\code{\link{ptcure}}}
\examples{
ptcure_control()
ptcure_control(nbins = 50, smooth_nseg = 10)
}
