\name{plot.ptcure}
\alias{plot.ptcure}
\alias{plot.ptcure_prediction}
\title{Plots of a cure model fit and of its predictions}
\description{
\code{plot(fit)} draws the baseline survival of the susceptibles, every
smooth term with its credible band, and trace plots of the main parameters,
up to 12 panels a page.  On a file device it draws the first page (a device
such as \code{png("f.png")} keeps only the last page it is given) and says
how many pages there are; \code{page = "all"} draws them all, e.g. on
\code{pdf("fit.pdf")} or \code{png("fit-\%d.png")}.  On an interactive
device it draws every page, asking before each new one.  \code{plot(predict(fit, ...))} draws the predicted curves
(population survival, the susceptibles' survival, hazards) with bands,
optionally over Kaplan-Meier curves of the data, or the cure fractions and
linear predictors as points with intervals.  Base graphics only.
}
\usage{
\method{plot}{ptcure}(x, which = c("baseline", "smooth", "trace"),
     variables = NULL, level = 0.95, ask = NULL, page = NULL, ...)
\method{plot}{ptcure_prediction}(x, km = FALSE, col = NULL, band = TRUE,
     legend = "topright", xlab = NULL, ylab = NULL, main = NULL,
     xlim = NULL, ...)
}
\arguments{
  \item{x}{a \code{\link{ptcure}} fit, or a prediction from
    \code{\link[=predict.ptcure]{predict}}.}
  \item{which}{the panels: \code{"baseline"} (survival of a susceptible with
    latency predictor 0, \eqn{\exp(-H_0(t))}{exp(-H0(t))}: the reference
    subject, see \code{\link{ptcure}}), \code{"smooth"}
    (each \code{s()} term of both parts, its contribution to the predictor
    over the fitted range, with a rug of the data; a latency term's relative
    to its value at the reference subject, 0 there) and \code{"trace"}.}
  \item{variables}{the variables of the trace plots, as in
    \code{\link[=summary.ptcure]{summary}}: by default the regression
    coefficients, \code{cure[ref]} and the penalty parameters.}
  \item{level}{probability of the bands.}
  \item{ask}{ask before a new page; by default when the panels fill more
    than one page (12 per page) on an interactive device and \code{page}
    is not given.}
  \item{page}{the pages to draw: page numbers, or \code{"all"}.  By
    default every page on an interactive device (asking before each), else
    the first, with a message when there are more.}
  \item{km}{\code{FALSE}; \code{TRUE} for the Kaplan-Meier curve of the
    fitted data; or a \code{\link[survival]{survfit}} object, e.g.
    \code{survfit(Surv(time, status) ~ group, data)}, whose curves are drawn
    in the colours of the predicted curves, in order (so average the
    prediction over the same groups).  For \code{type = "survival"} only.
    For a relative-survival fit (its net survival, as the axis says)
    \code{TRUE} draws instead the Pohar-Perme estimate of net survival of
    the fitted data with its 95\% interval (dotted), which needs a fit with
    \code{ratetable}; a data frame with columns \code{time}, \code{surv},
    \code{lower} and \code{upper} draws that estimate.}
  \item{col}{colours of the subjects' curves.}
  \item{band}{draw the credible bands.}
  \item{legend}{position of the legend (see \code{\link[graphics]{legend}}),
    or \code{NULL} for none; drawn for up to 12 subjects.}
  \item{xlab, ylab, main}{axis labels and title.}
  \item{xlim}{the range of times.  By default from 0 to the last time of
    the prediction; for \code{type = "hazard"}, to the last event time of
    the fit, since after it the hazard rises steeply (from where the
    held-fixed rise starts, see \code{tmax} in \code{\link{ptcure_control}})
    to the values that the baseline's fixed tail coefficients imply and
    would flatten the curve
    over the follow-up (\code{xlim = c(0, fit$baseline$tmax)} shows the
    whole grid).}
  \item{...}{for predictions, passed to \code{\link[graphics]{plot}};
    unused by \code{plot.ptcure}.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{predict.ptcure}}}
\examples{
library(survival)
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit <- ptcure(Surv(years, death) ~ ulcer, cure = ~ ulcer + s(thickness),
              data = mel, iter = 600, warmup = 200, chains = 2, seed = 1)
plot(fit)
# population survival of the two groups over their Kaplan-Meier curves
surv <- predict(fit, mel, type = "survival", average = mel$ulcer)
plot(surv, km = survfit(Surv(years, death) ~ ulcer, data = mel),
     legend = "bottomleft", xlab = "years")
plot(predict(fit, data.frame(ulcer = c(0, 1), thickness = 2), type = "cure"))
}
\keyword{hplot}
