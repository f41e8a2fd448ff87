# Designs and penalties from the library's own routines: the baseline grid and
# basis, the additive bases, the difference penalties.

qv_c <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Quorvane")

# Cubic B-spline basis on nseg equal segments of [lower, upper] at the points x.
qv_bspline <- function(x, lower, upper, nseg) {
  x <- as.double(x)
  k <- nseg + 3L
  r <- qv_c("cubicbsplines_", x, length(x), as.double(lower), as.double(upper), as.integer(nseg),
            basis = double(length(x) * k))
  matrix(r$basis, length(x), k)
}

# Difference penalty D'D of order ord on k coefficients.
qv_penalty <- function(k, ord) {
  r <- qv_c("penmat_", as.integer(k), 0L, as.integer(ord), pen = double(k * k))
  matrix(r$pen, k, k)
}

# Bin of each time on the grid of nbins bins of width tmax / nbins: bin b
# covers ((b - 1) width, b width]; the observation's own bin counts in full.
qv_binidx <- function(time, width, nbins) {
  b <- ceiling(time / width)
  as.integer(pmin(nbins, pmax(1, b)))
}

# The baseline: grid, bases at the times and at the bin midpoints, penalty.
# The time axis is rescaled so that the grid runs from 0 to tend (10 by
# default) whatever the unit of the data: the tail coefficients held at 10 and
# the log posterior's density floor are on the log-hazard and density scale of
# that axis, so the fit (its coefficients and cure fractions) does not depend
# on whether times come in days or years.  The grid and bases are in rescaled
# time; hazards per unit of the data's time are those of the rescaled axis
# times tscale.
qv_baseline <- function(time, control) {
  tmax <- if (is.null(control$tmax)) max(time) else control$tmax
  if (max(time) > tmax)
    qv_stop("control", "tmax = %g lies before the largest observed time %g; raise tmax or leave it NULL",
            tmax, max(time))
  tend <- control$tend
  tscale <- tend / tmax
  st <- time * tscale
  nbins <- control$nbins
  width <- tend / nbins
  mids <- (seq_len(nbins) - 0.5) * width
  k <- control$nseg + 3L
  list(tmax = tmax, tend = tend, tscale = tscale, nbins = nbins, width = width, mids = mids,
       nseg = control$nseg, nphi = k, nphifree = k - control$nfix, nfix = control$nfix,
       order = control$order, fixvalue = qv_model_constants()$phitail, tobs = max(time), stime = st, binidx = qv_binidx(st, width, nbins),
       bobs = qv_bspline(st, 0, tend, control$nseg), bbin = qv_bspline(mids, 0, tend, control$nseg),
       penphi = qv_penalty(k, control$order))
}

# The binned cumulative hazard counts each observation's bin in full, so the
# events that share the first bin are not told apart by it; when they are the
# majority the baseline hazard is not identified (the log posterior grows
# without bound along the baseline coefficients near time 0).
qv_check_grid <- function(base, time, event) {
  ev <- base$binidx[event == 1L]
  first <- sum(ev == 1L)
  if (length(ev) >= 2L && first > length(ev) / 2)
    qv_stop("control", paste0("the time grid does not resolve the event times: %d of %d events fall in the ",
                              "first of %d bins (0 to %g), for times from %g to %g. Raise control nbins, or ",
                              "transform the times so that the events spread over the follow-up"),
            first, length(ev), base$nbins, base$tmax / base$nbins, min(time), max(time))
  invisible(NULL)
}

# The additive bases of one part: one block of kadd columns per term.
qv_smooth_design <- function(values, control, nobs) {
  k <- control$smooth_nseg + 3L
  smooths <- list()
  B <- matrix(0, nobs, 0L)
  for (lab in names(values)) {
    x <- values[[lab]]
    lo <- min(x)
    hi <- max(x)
    smooths[[lab]] <- list(label = lab, expr = str2lang(lab)[[2L]], lower = lo, upper = hi,
                         nseg = control$smooth_nseg, ref = (lo + hi) / 2)
    B <- cbind(B, qv_bspline(x, lo, hi, control$smooth_nseg))
  }
  list(B = B, smooths = smooths, j = length(values), kadd = k)
}

# Everything the sampler reads, checked and with the library's storage modes.
qv_design <- function(frame, control, prior) {
  n <- length(frame$time)
  base <- qv_baseline(frame$time, control)
  qv_check_grid(base, frame$time, frame$event)
  # The latency part first: when cure is missing, it repeats formula's terms.
  lat <- qv_linear_design(frame$lat, frame$mf, frame$env, "formula", intercept = FALSE)
  sl <- qv_smooth_design(qv_smooth_values(frame$lat, frame$mf, "formula"), control, n)
  cure <- qv_linear_design(frame$cure, frame$mf, frame$env, "cure", intercept = TRUE)
  sc <- qv_smooth_design(qv_smooth_values(frame$cure, frame$mf, "cure"), control, n)
  kadd <- control$smooth_nseg + 3L
  if (base$nphifree + ncol(sl$B) < 1L)
    qv_stop("control", "nfix = %d holds every baseline coefficient fixed; lower nfix", control$nfix)
  list(nobs = n, event = frame$event, time = frame$time, base = base,
       xcure = cure$X, zlat = lat$X, nbeta = ncol(cure$X), ngamma = ncol(lat$X),
       bcure = sc$B, blat = sl$B, jcure = sc$j, jlat = sl$j, kadd = kadd,
       nacure = sc$j * kadd, nalat = sl$j * kadd,
       penadd = qv_penalty(kadd, control$smooth_order), smooth_order = control$smooth_order,
       scure = sc$smooths, slat = sl$smooths,
       cureterms = cure$terms, latterms = lat$terms,
       xlevels = list(cure = cure$xlevels, lat = lat$xlevels),
       contrasts = list(cure = cure$contrasts, lat = lat$contrasts),
       prior = prior)
}
