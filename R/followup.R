# What the data alone say about a cure fraction: the Kaplan-Meier estimate at
# the last event, the follow-up after it and a test of sufficient follow-up.
#
# A cure fraction is identified by the data only where the Kaplan-Meier curve
# levels off: observations censored after the last event, over a stretch of
# follow-up long enough that a susceptible would have failed there.  Without
# that, the estimate comes from the model's extrapolation and the prior.
#
# The test is Maller and Zhou's.  With t_last the largest event time, t_max
# the largest observed time and n observations, N counts the events in
# (2 t_last - t_max, t_last], the stretch of the same length as the follow-up
# after the last event that ends at it, and q = N / n.  Were the susceptibles'
# failures to go on past t_last at about the rate seen in that stretch, the
# chance that none of the n falls in (t_last, t_max] would be about
# (1 - q)^n; that is the p-value of the null hypothesis of insufficient
# follow-up.  A small p-value says follow-up is sufficient.
#
# The p-value is about exp(-N): it counts the events of the stretch and not
# how many are still followed after t_last.  In a large cohort whose
# follow-up ends where few remain at risk, a plateau of a few months still
# has a stretch before it with a dozen events, and the test says
# "sufficient" while the curve keeps falling (survival::flchain: 4% of the
# follow-up after the last event, N = 17, p < 0.001).  Beside the test the
# verdict therefore refuses a short plateau, under qv_followup_min_after of
# the largest time, after a curve that is still falling: one whose fall over
# the last fifth of (0, t_last] is at least qv_followup_max_fall of the fifth
# of its whole fall that a constant rate would give (flchain 0.97).  A short
# plateau alone proves nothing: in a large sample whose curve levelled off
# long before, a straggler's event still lands near the end of follow-up
# (50 000 draws of a cure model whose susceptibles have all failed by then:
# 5% to 7% of the follow-up after the last event, falls of 0.05 to 0.06).

# The follow-up after the last event, as a fraction of the largest time,
# below which a plateau after a still-falling curve does not show sufficient
# follow-up (flchain 0.04; the real data sets with a plateau 0.115 to 0.40),
# and the fall of the curve over the last fifth of the time to the last
# event, relative to a constant rate's, from which on it is still falling
# (flchain 0.97; curves that have levelled off 0.05 to 0.26).
qv_followup_min_after <- 0.1
qv_followup_max_fall <- 0.5

# From the event times and indicators of the data used in a fit (weight:
# NULL, or the frequency of every row, which counts as that many rows).
# Returns a list of class "ptcure_followup".
qv_followup <- function(time, event, level = 0.05, weight = NULL) {
  if (!is.numeric(time) || !length(time) || !all(is.finite(time)))
    qv_stop("time", "must be a non-empty vector of finite numbers")
  if (length(event) != length(time) || !all(event %in% c(0, 1)))
    qv_stop("event", "must be 0 (censored) or 1 (event), one per time")
  time <- as.double(time)
  ev <- event == 1
  if (!any(ev)) qv_stop("event", "holds no event; the follow-up figures need at least one")
  n <- length(time)
  tlast <- max(time[ev])
  tmax <- max(time)
  # Kaplan-Meier at tlast: the product over the distinct event times u of
  # (r - d) / r, r at risk (time >= u) and d events at u, multiplied in
  # increasing time order.
  u <- sort(unique(time[ev]))
  if (is.null(weight)) {
    d <- tabulate(match(time[ev], u), length(u))
    r <- n - findInterval(u, sort(time), left.open = TRUE)
    w <- NULL
  } else {
    w <- as.double(weight)
    d <- as.vector(rowsum(w[ev], match(time[ev], u), reorder = TRUE))
    o <- order(time)
    n <- sum(w)
    r <- n - c(0, cumsum(w[o]))[1L + findInterval(u, time[o], left.open = TRUE)]
  }
  wsum <- function(sel) if (is.null(w)) sum(sel) else sum(w[sel])
  km <- 1
  km_early <- 1  # at 0.8 tlast
  early <- 0.8 * tlast
  for (j in seq_along(u)) {
    km <- km * ((r[j] - d[j]) / r[j])
    if (u[j] <= early) km_early <- km
  }
  fall <- (km_early - km) / (0.2 * (1 - km))
  after <- tmax - tlast
  lower <- 2 * tlast - tmax
  nmz <- if (after > 0) wsum(ev & time > lower & time <= tlast) else 0L
  q <- nmz / n
  p <- (1 - q)^n
  test_ok <- after > 0 && p < level
  long <- after / tmax >= qv_followup_min_after
  falling <- fall >= qv_followup_max_fall
  structure(list(n = n, nevents = wsum(ev), tlast = tlast, tmax = tmax, km = km,
                 ncens_after = wsum(time > tlast), after = after, after_frac = after / tmax,
                 plateau = after > 0, min_after_frac = qv_followup_min_after, fall = fall,
                 sufficient = test_ok && (long || !falling),
                 test = list(method = "Maller-Zhou", lower = lower, nevents = as.integer(nmz), q = q,
                             p.value = p, level = level, sufficient = test_ok)),
            class = "ptcure_followup")
}

qv_fmt_p <- function(p) if (p < 0.001) "p < 0.001" else sprintf("p = %.3g", p)

format.ptcure_followup <- function(x, ...) {
  g <- function(v) format(signif(v, 4))
  km <- sprintf("Kaplan-Meier at the last event (t = %s): %.3f", g(x$tlast), x$km)
  if (!x$plateau)
    return(c(paste0(km, "; nothing censored after it: no plateau"),
             "Sufficient follow-up (Maller-Zhou test): no follow-up after the last event to test"))
  t <- x$test
  if (isTRUE(x$entry)) {
    verdict <- if (x$sufficient) "shown by the plateau" else
      sprintf("not shown: under %.0f%% of the follow-up after the last event, and the curve still falling before it",
              100 * x$min_after_frac)
    return(c(sprintf(paste0("%s (delayed entry); %d row%s followed past it, over the next %s (%.0f%% of the ",
                            "follow-up from %s to %s)"),
                     km, x$ncens_after, if (x$ncens_after == 1L) "" else "s", g(x$after), 100 * x$after_frac,
                     g(x$origin), g(x$tmax)),
             paste0("Sufficient follow-up: the Maller-Zhou test does not apply to delayed entry (it counts subjects ",
                    "followed from time 0); by the plateau alone (at least ", sprintf("%.0f%%", 100 * x$min_after_frac),
                    " of the follow-up after the last event, or a curve that has stopped falling): ", verdict)))
  }
  verdict <- if (x$sufficient) "sufficient" else if (!t$sufficient) sprintf("not shown at level %g", t$level) else
    sprintf("not shown: under %.0f%% of the largest time after the last event, and the curve still falling before it",
            100 * x$min_after_frac)
  c(sprintf("%s; %d censored after it, over the next %s (%.0f%% of the largest time, %s)", km, x$ncens_after,
            g(x$after), 100 * x$after_frac, g(x$tmax)),
    sprintf("Sufficient follow-up (Maller-Zhou test, and no plateau under %.0f%% of the largest time after a falling curve): %d event%s in (%s, %s], q = %.4f, %s: %s",
            100 * x$min_after_frac, t$nevents, if (t$nevents == 1L) "" else "s", g(max(t$lower, 0)), g(x$tlast), t$q,
            qv_fmt_p(t$p.value), verdict))
}

print.ptcure_followup <- function(x, ...) {
  writeLines(format(x))
  invisible(x)
}

# Warns when the data show no cure fraction of their own: no plateau, or
# follow-up too short by the test or by a short plateau after a falling
# curve.  Returns the warning's text (NULL without one), invisibly.
qv_warn_followup <- function(fu) {
  then <- paste0("The cure fraction then rests on the model and the prior, not on the data: ",
                 "read it as an extrapolation, see how it moves under other priors (ptcure_prior()) ",
                 "and baselines (ptcure_control(nseg, tmax)), set it beside the Kaplan-Meier curve, ",
                 "and extend the follow-up where you can")
  g <- function(v) format(signif(v, 4))
  msg <- NULL
  if (!fu$plateau) {
    msg <- sprintf(paste0("ptcure: the data show no plateau: nothing is censored after the last event ",
                          "(t = %s, Kaplan-Meier %.3f there). %s"), g(fu$tlast), fu$km, then)
  } else if (isTRUE(fu$entry)) {
    if (!fu$sufficient)
      msg <- sprintf(paste0("ptcure: follow-up may be too short for a cure fraction: the Kaplan-Meier curve ",
                            "(delayed entry) is still falling up to the last event (t = %s, Kaplan-Meier %.3f there; ",
                            "over the last fifth of the time before it %.2f times as fast as on average) and only ",
                            "%.0f%% of the follow-up lies after it (%s, to %s). %s"),
                     g(fu$tlast), fu$km, fu$fall, 100 * fu$after_frac, g(fu$after), g(fu$tmax), then)
  } else if (fu$test$sufficient && !fu$sufficient) {
    msg <- sprintf(paste0("ptcure: follow-up may be too short for a cure fraction: the Kaplan-Meier curve is still ",
                          "falling up to the last event (t = %s, Kaplan-Meier %.3f there; over the last fifth of the time ",
                          "before it %.2f times as fast as on average) and only %.0f%% of the follow-up lies after it ",
                          "(%s, to %s), so the Maller-Zhou test's %s counts the events just before the last one and ",
                          "cannot show that they have stopped. %s"),
                   g(fu$tlast), fu$km, fu$fall, 100 * fu$after_frac, g(fu$after), g(fu$tmax),
                   qv_fmt_p(fu$test$p.value), then)
  } else if (!fu$test$sufficient) {
    t <- fu$test
    msg <- sprintf(paste0("ptcure: follow-up may be too short for a cure fraction: the Maller-Zhou test does not ",
                          "show sufficient follow-up (%s; %d event%s in (%s, %s], none in the %s after it, ",
                          "where %d observation%s %s censored; Kaplan-Meier %.3f at the last event). %s"),
                   qv_fmt_p(t$p.value), t$nevents, if (t$nevents == 1L) "" else "s", g(max(t$lower, 0)),
                   g(fu$tlast), g(fu$after), fu$ncens_after, if (fu$ncens_after == 1L) "" else "s",
                   if (fu$ncens_after == 1L) "is" else "are", fu$km, then)
  }
  if (!is.null(msg)) warning(msg, call. = FALSE)
  invisible(msg)
}

# The follow-up figures of a model frame (qv_model_frame).  Rows in
# counting-process form whose subjects (id, else each row) are all followed
# from time 0 without gaps are whole follow-ups cut at covariate changes:
# the figures are those of the subjects, a subject's time its last exit and
# its event that of its last row.  Otherwise some subjects enter late, and
# the figures come from the Kaplan-Meier estimate with delayed entry.
qv_followup_frame <- function(frame) {
  if (!isTRUE(frame$counting)) return(qv_followup(frame$time, frame$event, weight = frame$weight))
  unit <- if (is.null(frame$id)) seq_along(frame$time) else as.character(frame$id)
  ord <- order(unit, frame$start, frame$time)
  u <- unit[ord]
  s <- frame$start[ord]
  e <- frame$time[ord]
  first <- !duplicated(u)
  joined <- c(FALSE, s[-1L] == e[-length(e)])
  if (all(s[first] == 0) && all(joined[!first])) {
    last <- !duplicated(u, fromLast = TRUE)
    return(qv_followup(e[last], frame$event[ord][last]))
  }
  qv_followup_entry(frame$start, frame$time, frame$event, frame$origin)
}

# The follow-up figures with delayed entry: the Kaplan-Meier estimate of
# survival(start, stop, event) (each row at risk on (start, stop]) at the
# last event and at 0.8 of it, the follow-up after the last event and how
# many rows are followed past it.  Maller and Zhou's test counts subjects
# followed from time 0 (its p-value is the chance that none of the n
# observed from the start fails after the last event); with late entrants
# it does not apply, and the verdict rests on the plateau alone: a plateau
# of at least qv_followup_min_after of the largest time, or one after a
# curve that has stopped falling.
qv_followup_entry <- function(start, time, event, origin = qv_time_origin(start, time, event)) {
  ev <- event == 1L
  if (!any(ev)) qv_stop("event", "holds no event; the follow-up figures need at least one")
  tlast <- max(time[ev])
  tmax <- max(time)
  km_at <- function(t) {
    u <- sort(unique(time[ev & time <= t]))
    if (!length(u)) return(1)
    d <- tabulate(match(time[ev & time <= t], u), length(u))
    # at risk at x: entered before it and not yet out
    r <- findInterval(u, sort(start), left.open = TRUE) - findInterval(u, sort(time), left.open = TRUE)
    prod((r - d) / r)
  }
  # (spans from the origin of the fit's time axis)
  o <- origin
  km <- km_at(tlast)
  km_early <- km_at(o + 0.8 * (tlast - o))
  fall <- (km_early - km) / (0.2 * (1 - km))
  after <- tmax - tlast
  long <- after / (tmax - o) >= qv_followup_min_after
  falling <- is.finite(fall) && fall >= qv_followup_max_fall
  structure(list(n = length(time), nevents = sum(ev), tlast = tlast, tmax = tmax, km = km,
                 ncens_after = sum(time > tlast), after = after, after_frac = after / (tmax - o),
                 plateau = after > 0, min_after_frac = qv_followup_min_after, fall = fall,
                 sufficient = after > 0 && (long || !falling), entry = TRUE, origin = o,
                 test = list(method = "Maller-Zhou", applies = FALSE, lower = NA_real_, nevents = NA_integer_,
                             q = NA_real_, p.value = NA_real_, level = 0.05, sufficient = NA)),
            class = "ptcure_followup")
}
