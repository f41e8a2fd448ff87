\name{ptcure_followup}
\alias{ptcure_followup}
\alias{format.ptcure_followup}
\alias{print.ptcure_followup}
\title{Plateau and follow-up: what the data alone say about a cure fraction}
\description{
Before sampling, \code{\link{ptcure}} takes from the times and event
indicators of the data it uses (after \code{subset} and \code{na.action})
the figures that show whether the data hold a cure fraction of their own,
keeps them in \code{fit$followup} (class \code{"ptcure_followup"}) and shows
them in \code{print(fit)} and \code{summary(fit)}.  It warns when the data
show no plateau, and when the test below does not show sufficient follow-up:
the cure fraction then rests on the model and the prior, not on the data.
}
\details{
A cure fraction is identified by the data only where the Kaplan-Meier curve
levels off: observations censored after the last event, over a stretch long
enough that a susceptible would have failed in it (sufficient follow-up).
With \eqn{t_{last}}{t_last} the largest event time and
\eqn{t_{max}}{t_max} the largest observed time, \code{fit$followup} holds:
\describe{
  \item{\code{km}}{the Kaplan-Meier estimate at \eqn{t_{last}}{t_last}, the
    nonparametric estimate of the cured fraction (the same number as
    \code{\link[survival]{survfit}}'s);}
  \item{\code{ncens_after}}{the number of observations censored after
    \eqn{t_{last}}{t_last};}
  \item{\code{after}, \code{after_frac}}{the follow-up after the last event,
    \eqn{t_{max} - t_{last}}{t_max - t_last}, and that as a fraction of
    \eqn{t_{max}}{t_max};}
  \item{\code{plateau}}{\code{TRUE} when something is censored after the
    last event.  Without a plateau (the last observation is an event, as in
    \code{survival::veteran}) the data say nothing about a cure fraction;}
  \item{\code{test}}{the test of sufficient follow-up below: \code{lower}
    (\eqn{2 t_{last} - t_{max}}{2 t_last - t_max}), \code{nevents}
    (\eqn{N_n}{N_n}), \code{q}, \code{p.value}, \code{level} (0.05) and
    \code{sufficient} (\code{p.value < level});}
  \item{\code{n}, \code{nevents}, \code{tlast}, \code{tmax}}{the numbers of
    observations and events and the two times.}
}
}
\section{The test of sufficient follow-up}{
Maller and Zhou's test of the null hypothesis that follow-up is
insufficient (the susceptibles' event times reach beyond
\eqn{t_{max}}{t_max}) against sufficient follow-up.  Let
\eqn{N_n}{N_n} be the number of events among the \eqn{n} observations in
\eqn{(2 t_{last} - t_{max}, t_{last}]}{(2 t_last - t_max, t_last]}, the
stretch before the last event as long as the follow-up after it, and
\eqn{q_n = N_n / n}{q_n = N_n / n}.  Were the failures to go on after
\eqn{t_{last}}{t_last} at the rate seen in that stretch, the chance that
none of the \eqn{n} falls in
\eqn{(t_{last}, t_{max}]}{(t_last, t_max]} would be about
\eqn{\alpha_n = (1 - q_n)^n}{alpha_n = (1 - q_n)^n}, the p-value: a small
one (below 0.05) says that follow-up is sufficient.  As
\eqn{\alpha_n \approx \exp(-N_n)}{alpha_n ~ exp(-N_n)}, the test needs at
least three events in the stretch.  Without follow-up after the last event
there is nothing to test and the p-value is 1.

The test errs both ways, so read it beside the Kaplan-Meier curve.  With few
events near the end (an isolated last event before a long plateau, or a
small data set) it may not show sufficient follow-up where it is: on data
simulated from the model with every susceptible failing well before the end
of follow-up (300 data sets each of 400 and 2000 observations, latency
effects of three strengths) it showed it in 96\% of them.  And its p-value
is optimistic, because the stretch is placed at the last event, which ends
a run without events by construction: on the same designs with follow-up
cut short (the Kaplan-Meier curve still falling at its end) it showed
sufficient follow-up in about a quarter of the data sets at level 0.05.  A
warning is worth heeding; its absence proves nothing.
}
\references{
Maller, R. A. and Zhou, S. (1994).  Testing for sufficient follow-up and
outliers in survival data.  \emph{Journal of the American Statistical
Association} \bold{89}, 1499--1506.

Maller, R. A. and Zhou, X. (1996).  \emph{Survival Analysis with Long-Term
Survivors}.  Wiley, Chichester, Section 4.3.
}
\seealso{\code{\link{ptcure}}, \code{\link[survival]{survfit}}}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, data = mel, iter = 400, chains = 1, seed = 1)
fit$followup
}
\keyword{survival}
