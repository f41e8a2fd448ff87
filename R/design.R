# Designs and penalties from the library's own routines: the baseline grid and
# basis, the additive bases, the difference penalties.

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

# Where the time grid ends.  The last nfix of the nseg + 3 baseline
# coefficients are held at 10, which makes the log hazard rise steeply over
# the last nfix of the nseg segments, so that every susceptible has failed by
# the grid end.  The support of the first held-fixed coefficient begins nfix
# segments before the grid end, and the order-3 penalty joins the free
# coefficients to it: a rise that starts at the last event is carried back
# over the last segments before it, where few events pin the hazard down.
# A rise late in the follow-up, on the other hand, is seen by few
# observations, which then cannot tell the cured from susceptibles whose
# hazard falls to nothing over the stretch without events (a second mode
# with fewer cured; a rise after the follow-up would not identify the cured
# fraction at all).  So by default the rise starts halfway between the last
# event t_last and the latest start that keeps it within the follow-up,
# t_obs (nseg - nfix) / nseg with t_obs the largest observed time: the grid
# ends at the mean of t_last nseg / (nseg - nfix) and t_obs, or at t_obs
# when that comes first (the rise then starts before the last event).  A
# given tmax must not lie before the last event.
qv_grid_end <- function(time, event, control) {
  tlast <- max(time[event == 1L])
  if (!is.null(control$tmax)) {
    if (control$tmax < tlast)
      qv_stop("control", paste0("tmax = %g lies before the largest event time %g; the grid must cover every ",
                                "event: raise tmax to at least %g or leave it NULL"),
              control$tmax, tlast, tlast)
    return(control$tmax)
  }
  # experiments only (bench/grid-end.R): the internal option
  # Quorvane.grid_end, a function(tlast, tobs, nseg, nfix) giving the end
  rule <- getOption("Quorvane.grid_end")
  if (is.function(rule)) {
    end <- rule(tlast, max(time), control$nseg, control$nfix)
    if (!(qv_is_number(end) && end >= tlast))
      qv_stop("control", "the option Quorvane.grid_end must give one number from the last event time %g on", tlast)
    return(end)
  }
  free <- control$nseg - control$nfix
  tobs <- max(time)
  if (free <= 0L) return(tobs)
  min((tlast * control$nseg / free + tobs) / 2, tobs)
}

# The baseline: grid, bases at the times and at the bin midpoints, penalty.
# The time axis is rescaled so that the grid runs from 0 to tend (10 by
# default) whatever the unit of the data: the tail coefficients held at 10 and
# the log posterior's density floor are on the log-hazard and density scale of
# that axis, so the fit (its coefficients and cure fractions) does not depend
# on whether times come in days or years.  The grid and bases are in rescaled
# time; hazards per unit of the data's time are those of the rescaled axis
# times tscale.  Observations after the grid end (censored ones: the grid
# covers every event) count as censored at the grid end.
qv_baseline <- function(time, event, control) {
  tmax <- qv_grid_end(time, event, control)
  tend <- control$tend
  tscale <- tend / tmax
  if (!is.finite(tscale))
    qv_stop("formula", paste0("the times are too small for the time grid: its scale tend / tmax = %g / %g ",
                              "overflows; express the times in a larger unit, e.g. Surv(time * 1e300, status)"),
            tend, tmax)
  st <- pmin(time * tscale, tend)
  nbins <- control$nbins
  width <- tend / nbins
  mids <- (seq_len(nbins) - 0.5) * width
  k <- control$nseg + 3L
  list(tmax = tmax, tend = tend, tscale = tscale, tobs = max(time), tlast = max(time[event == 1L]),
       nafter = sum(time > tmax), nbins = nbins, width = width, mids = mids,
       nseg = control$nseg, nphi = k, nphifree = k - control$nfix, nfix = control$nfix,
       order = control$order, fixvalue = qv_fixed_phi(), stime = st, binidx = qv_binidx(st, width, nbins),
       bobs = qv_bspline(st, 0, tend, control$nseg), bbin = qv_bspline(mids, 0, tend, control$nseg),
       nphipen = qv_penalised(control),
       penphi = qv_baseline_penalty(control))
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

# The value of the reference subject of a numeric variable: its median, an
# observed value (the lower median), so that a 0/1 covariate stays 0 or 1.
qv_reference_value <- function(x) stats::quantile(x, 0.5, type = 1L, names = FALSE)

# The additive bases of one part: one block of kadd columns per term.  Each
# s() term's reference value is the median of its variable.
qv_smooth_design <- function(values, control, nobs, arg = "formula") {
  k <- control$smooth_nseg + 3L
  smooths <- list()
  B <- matrix(0, nobs, 0L)
  for (lab in names(values)) {
    x <- values[[lab]]
    lo <- min(x)
    hi <- max(x)
    Bx <- qv_bspline(x, lo, hi, control$smooth_nseg)
    # The basis sums to one at every point; where it does not, the cubes of
    # the segment width under- or overflow in double precision.
    if (!all(is.finite(Bx)) || any(abs(rowSums(Bx) - 1) > 1e-6)) {
      h <- (hi - lo) / control$smooth_nseg
      cube <- c(6 * h^3, 6 * ((control$smooth_nseg + 6) * h)^3)
      if (is.finite(cube[2L]) && cube[1L] >= .Machine$double.xmin)
        qv_stop(arg, paste0("%s: the variable's range, %g, is too small next to its values (from %.15g to %.15g) ",
                            "for a B-spline basis to keep its precision; subtract a value near its centre first, ",
                            "e.g. s(I(%s - %.15g))"),
                lab, hi - lo, lo, hi, deparse(str2lang(lab)[[2L]]), lo)
      qv_stop(arg, paste0("%s: the variable's range, %g (from %g to %g), is too %s for a B-spline basis in ",
                          "double precision (the cube of its segment width must stay within the range of ",
                          "normal doubles); express the variable in another unit so that its range lies ",
                          "between about 1e-90 and 1e90"),
              lab, hi - lo, lo, hi, if (hi - lo < 1) "small" else "large")
    }
    smooths[[lab]] <- list(label = lab, expr = str2lang(lab)[[2L]], lower = lo, upper = hi,
                         nseg = control$smooth_nseg, ref = qv_reference_value(x))
    B <- cbind(B, Bx)
  }
  list(B = B, smooths = smooths, j = length(values), kadd = k)
}

# The reference subject of the cure part, whose cured fraction is cure[ref]:
# every factor (and string, and logical) at its first level, every numeric
# covariate and s() variable at its median; a matrix-valued variable such as
# poly(x, 2) takes the row of the observation at the median of its first
# column.  Returns the subject's row of the linear cure design (on the
# covariates' own scale), its values and a line that describes it.
qv_reference <- function(lin, smooths, mf) {
  tt <- lin$terms
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse, "", width.cutoff = 500L)
  row <- mf[1L, , drop = FALSE]
  shown <- character(0)
  for (v in vars) {
    x <- mf[[v]]
    if (is.null(x)) next
    if (is.factor(x) || is.character(x) || is.logical(x)) {
      lev <- if (is.factor(x)) levels(x) else if (is.logical(x)) c("FALSE", "TRUE") else sort(unique(x))
      row[[v]] <- factor(lev[1L], levels = lev)
      shown[v] <- lev[1L]
    } else if (is.matrix(x)) {
      i <- order(x[, 1L])[ceiling(nrow(x) / 2)]
      row[[v]] <- x[i, , drop = FALSE]
      shown[v] <- sprintf("row %s's value", rownames(mf)[i])
    } else {
      row[[v]] <- qv_reference_value(x)
      shown[v] <- format(signif(row[[v]], 4L))
    }
  }
  attr(row, "terms") <- attr(mf, "terms")
  X <- model.matrix(tt, row, contrasts.arg = lin$contrasts)
  xref <- stats::setNames(as.double(X[1L, colnames(lin$X)]), colnames(lin$X))
  for (s in smooths) shown[deparse(s$expr, width.cutoff = 500L)] <- format(signif(s$ref, 4L))
  text <- if (length(shown))
    sprintf("cure[ref] is the cured fraction of a reference subject with %s (first levels of factors, medians of numeric variables)",
            paste(sprintf("%s = %s", names(shown), shown), collapse = ", "))
  else "cure[ref] is the cured fraction, exp(-exp(beta[(Intercept)]))"
  list(xcure = xref, values = shown, text = text)
}

# Everything the sampler reads, checked and with the library's storage modes.
qv_min_events <- 3L
qv_design <- function(frame, control, prior) {
  n <- length(frame$time)
  # With one or two events the penalised baseline fits them with a log
  # hazard the penalty leaves (nearly) free: the penalty term at the mode is
  # zero to rounding and the baseline's penalty precision has no finite
  # posterior mode (the start's updates take it to 1e10 and more).
  nev <- sum(frame$event == 1L)
  if (nev < qv_min_events)
    warning(sprintf(paste0("ptcure: the data hold %d event%s, too few to support a fit (at least %d): the shape ",
                           "of the baseline hazard has no information, its penalty precision no finite ",
                           "posterior mode, and the draws rest on the prior; NUTS may stop, the Laplace fit ",
                           "fail. Read any result with care"),
                    nev, if (nev == 1L) "" else "s", qv_min_events), call. = FALSE)
  base <- qv_baseline(frame$time, frame$event, control)
  qv_check_grid(base, frame$time, frame$event)
  # (smooth_nseg bounds only the s() terms there are: a model without any
  # builds no basis of that size)
  nsmooth <- length(frame$lat$smooth) + length(frame$cure$smooth)
  if (nsmooth > 0L && control$smooth_nseg > qv_size_limits$smooth_nseg)
    qv_stop("control", paste0("smooth_nseg = %d gives each of the %d s() terms %.0f coefficients; at most %d ",
                              "segments fit in the time and memory of a fit (a dense Hessian of every ",
                              "coefficient); lower smooth_nseg, e.g. smooth_nseg = 7"),
            control$smooth_nseg, nsmooth, control$smooth_nseg + 3, qv_size_limits$smooth_nseg)
  # The latency part first: when cure is missing, it repeats formula's terms.
  lat <- qv_linear_design(frame$lat, frame$mf, frame$env, "formula", intercept = FALSE)
  sl <- qv_smooth_design(qv_smooth_values(frame$lat, frame$mf, "formula"), control, n, "formula")
  cure <- qv_linear_design(frame$cure, frame$mf, frame$env, "cure", intercept = TRUE)
  sc <- qv_smooth_design(qv_smooth_values(frame$cure, frame$mf, "cure"), control, n, "cure")
  base$lastevent <- base$tlast
  # Every s() term has smooth_nseg + 3 coefficients and one penalty of that
  # order serves them all; a model without s() terms has neither (kadd = 0,
  # an empty penalty), whatever smooth_nseg says.
  kadd <- if (sc$j + sl$j > 0L) control$smooth_nseg + 3L else 0L
  if (base$nphifree + ncol(sl$B) < 1L)
    qv_stop("control", "nfix = %d holds every baseline coefficient fixed; lower nfix", control$nfix)
  list(nobs = n, event = frame$event, time = frame$time, base = base,
       xcure = cure$X, zlat = lat$X, nbeta = ncol(cure$X), ngamma = ncol(lat$X),
       bcure = sc$B, blat = sl$B, jcure = sc$j, jlat = sl$j, kadd = kadd,
       nacure = sc$j * kadd, nalat = sl$j * kadd,
       penadd = if (kadd > 0L) qv_penalty(kadd, control$smooth_order) else matrix(0, 0L, 0L),
       smooth_order = control$smooth_order,
       scure = sc$smooths, slat = sl$smooths, reference = qv_reference(cure, sc$smooths, frame$mf),
       cureterms = cure$terms, latterms = lat$terms,
       xlevels = list(cure = cure$xlevels, lat = lat$xlevels),
       contrasts = list(cure = cure$contrasts, lat = lat$contrasts),
       prior = prior, densfloor = qv_density_floor(control), penrule = qv_penalty_rule(control),
       shape = qv_penalty_shape(control, base$nphipen, kadd))
}
