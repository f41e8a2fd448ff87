\name{ptcure_followup}
\alias{ptcure_followup}
\alias{format.ptcure_followup}
\alias{print.ptcure_followup}
\alias{format.ptcure_netfollowup}
\alias{print.ptcure_netfollowup}
\title{Plateau and follow-up: what the data alone say about a cure fraction}
\description{
Before sampling, \code{\link{ptcure}} takes from the times and event
indicators of the data it uses (after \code{subset} and \code{na.action})
the figures that show whether the data hold a cure fraction of their own,
keeps them in \code{fit$followup} (class \code{"ptcure_followup"}) and shows
them in \code{print(fit)} and \code{summary(fit)}.  It warns when the data
show no plateau, and when the rule below does not show sufficient follow-up:
the cure fraction then rests on the model and the prior, not on the data.
}
\details{
\emph{Relative survival.}  With \code{bhazard} or \code{ratetable} every
death is an event and the Kaplan-Meier curve is all-cause survival, so the
figures are those of net survival instead (class
\code{"ptcure_netfollowup"}): \code{tend}, where the model's excess hazard
ends (the grid's end, see \code{tmax} in \code{\link{ptcure_control}});
\code{pp}, the Pohar-Perme estimate of net survival at \code{0.8 tend} and
\code{tend} with its 95\% interval and the number still followed;
\code{gain} and \code{z}, the cumulative excess hazard gained over that last
fifth and its ratio to its standard error; \code{falling}, \code{z} above
1.96, when the fit warns that net survival is still falling; and
\code{fitted}, the fitted cured fraction averaged over the patients (mean
and 95\% interval), shown beside the estimate.  Without a rate table
(\code{bhazard} alone) there is no estimate: it needs each patient's
expected survival.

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
  \item{\code{sufficient}}{the verdict: \code{TRUE} when the test below
    shows sufficient follow-up, unless less than \code{min_after_frac}
    (10\%) of the largest time lies after the last event and the curve was
    still falling before it (\code{fall}, below, at least 0.5);}
  \item{\code{fall}}{the Kaplan-Meier curve's fall over the last fifth of
    \eqn{(0, t_{last}]}{(0, t_last]} over a fifth of its whole fall: 1 for a
    constant rate, near 0 for a curve that had levelled off;}
  \item{\code{test}}{the test of sufficient follow-up below: \code{lower}
    (\eqn{2 t_{last} - t_{max}}{2 t_last - t_max}), \code{nevents}
    (\eqn{N_n}{N_n}), \code{q}, \code{p.value}, \code{level} (0.05) and
    \code{sufficient} (\code{p.value < level}: the test alone);}
  \item{\code{n}, \code{nevents}, \code{tlast}, \code{tmax}}{the numbers of
    observations and events and the two times.}
}
}
\section{Delayed entry}{
For a response \code{Surv(start, stop, event)} the figures come from the
subjects when every subject (\code{id}, else every row) is followed from time
0 without gaps (a follow-up cut at covariate changes): a subject's time is its
last exit, its event that of its last row, and everything above applies.
Otherwise some subjects enter late, and \code{fit$followup} holds the
figures of the Kaplan-Meier estimate with delayed entry (each row at risk on
(start, stop], as \code{survfit(Surv(start, stop, event) ~ 1)}):
\code{km} at the last event, \code{ncens_after} the rows followed past it,
\code{after_frac} and \code{fall} measured from the fit's time origin
(\code{origin}), and \code{entry = TRUE}.  Maller and Zhou's test does not
apply (its p-value counts subjects followed from time 0: the chance that
none of the \eqn{n} fails after the last event); \code{test$applies} is
\code{FALSE}, its figures \code{NA}, and the print says so.  The verdict
(\code{sufficient}) then rests on the plateau alone: a plateau of at least
\code{min_after_frac} of the follow-up, or one after a curve that has
stopped falling (\code{fall} below 0.5).  The fit warns when there is no
plateau or the verdict is not "sufficient".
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
\section{A short plateau after a falling curve}{
As \eqn{\alpha_n \approx \exp(-N_n)}{alpha_n ~ exp(-N_n)}, the test counts
the events of the stretch before the last event and not how many remain
under observation after it.  A large cohort whose follow-up ends where few
are still followed has many events in any stretch, however short, and the
test calls follow-up sufficient while the curve is still falling: on
\code{survival::flchain} (deaths among 7874 people followed for up to 14
years) the Kaplan-Meier curve keeps falling up to the last event (by 0.023
a year over the last fifth of the follow-up before it), only 4\% of the
follow-up lies after it, and the 17 events of the
stretch give \eqn{p < 0.001}{p < 0.001}.  The verdict therefore refuses,
beside the test, a short plateau after a curve that is still falling: less
than 10\% of the largest time after the last event
(\eqn{t_{max} - t_{last} < 0.1\, t_{max}}{t_max - t_last < 0.1 t_max}) when
the curve fell over the last fifth of
\eqn{(0, t_{last}]}{(0, t_last]} at least half as fast as on average before
it (\code{fall}, the fall
\eqn{\hat S(0.8\, t_{last}) - \hat S(t_{last})}{S(0.8 t_last) - S(t_last)}
over a fifth of \eqn{1 - \hat S(t_{last})}{1 - S(t_last)}, at least 0.5;
flchain 0.97).  A short plateau alone proves nothing: in a large sample
whose curve levelled off long before, a straggler's event still lands near
the end of follow-up (50 000 observations of a cure model whose susceptibles
have all failed well before the end: 5\% to 7\% of the follow-up after the
last event, \code{fall} 0.05 to 0.06, against 0.05 to 0.26 in smaller samples
of it).  On 40 data sets of 2000 simulated from the model with every susceptible
failing well before the end of follow-up (1\% to 19\% of the follow-up
after the last event) the verdict is the test's in every one; with the
follow-up cut short the test alone said sufficient in 15\% of them, the
verdict in none.  The bounds are a rule of this package, not a test: a curve that
has levelled off shows it either over a long plateau or by the slowing of
its fall before the last event.  The test and
the verdict on real data sets (\code{tests/testthat/test-followup.R}):
\tabular{lrrrrl}{
  data (event) \tab \eqn{n}{n} \tab after the last event \tab \code{fall} \tab test \tab verdict \cr
  \code{MASS::Melanoma} (death from melanoma) \tab 205 \tab 40\% \tab 0.62 \tab \eqn{p < 0.001}{p < 0.001} \tab sufficient \cr
  \code{survival::colon} (recurrence) \tab 929 \tab 19\% \tab 0.09 \tab \eqn{p = 0.002}{p = 0.002} \tab sufficient \cr
  \code{survival::colon} (death) \tab 929 \tab 13\% \tab 0.57 \tab \eqn{p < 0.001}{p < 0.001} \tab sufficient \cr
  \code{survival::nwtco} (relapse) \tab 4028 \tab 33\% \tab 0.04 \tab \eqn{p = 0.0497}{p = 0.0497} \tab sufficient \cr
  \code{survival::rotterdam} (recurrence) \tab 2982 \tab 22\% \tab 0.55 \tab \eqn{p < 0.001}{p < 0.001} \tab sufficient \cr
  \code{survival::rotterdam} (death) \tab 2982 \tab 12\% \tab 1.02 \tab \eqn{p < 0.001}{p < 0.001} \tab sufficient \cr
  \code{KMsurv::bmt} (relapse or death) \tab 137 \tab 17\% \tab 0.34 \tab \eqn{p = 0.37}{p = 0.37} \tab not shown \cr
  \code{survival::flchain} (death) \tab 7874 \tab 4\% \tab 0.97 \tab \eqn{p < 0.001}{p < 0.001} \tab not shown
}
Tests with better control of their level have been proposed since, among
them Yuen and Musta's of \sQuote{practically} sufficient follow-up (the
chance that a susceptible fails after the end of follow-up is small), under
a nonincreasing density of the susceptibles' event times in the tail,
calibrated by the bootstrap; read the verdict here as a screen, beside the
Kaplan-Meier curve.
}
\references{
Maller, R. A. and Zhou, S. (1994).  Testing for sufficient follow-up and
outliers in survival data.  \emph{Journal of the American Statistical
Association} \bold{89}, 1499--1506.

Maller, R. A. and Zhou, X. (1996).  \emph{Survival Analysis with Long-Term
Survivors}.  Wiley, Chichester, Section 4.3.

Yuen, T. P. and Musta, E. (2026).  Testing for sufficient follow-up in
survival data with a cure fraction.  \emph{Biometrical Journal},
\doi{10.1002/bimj.70121} (arXiv:2403.16832, 2024).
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
