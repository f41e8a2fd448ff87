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
# With delayed entry the grid also covers every entry: a given tmax must lie
# after the last entry time, and the default end is raised to it where it
# comes first (a row that entered after the grid end would add nothing: the
# model has every susceptible failed there).
qv_grid_end <- function(time, event, control, entry = double(0)) {
  tlast <- max(time[event == 1L])
  lastentry <- if (length(entry)) max(entry) else 0
  if (!is.null(control$tmax)) {
    # (an excess-hazard fit's grid may end before the last death: see qv_relsurv_control)
    if (control$tmax < tlast && !isTRUE(control$excess))
      qv_stop("control", paste0("tmax = %g lies before the largest event time %g; the grid must cover every ",
                                "event: raise tmax to at least %g or leave it NULL"),
              control$tmax, tlast, tlast)
    if (control$tmax <= lastentry)
      qv_stop("control", paste0("tmax = %g lies at or before the latest entry time %g (%d row%s enter%s at or ",
                                "after it); the grid must cover every entry: raise tmax or leave it NULL"),
              control$tmax, lastentry, sum(entry >= control$tmax), if (sum(entry >= control$tmax) == 1L) "" else "s",
              if (sum(entry >= control$tmax) == 1L) "s" else "")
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
  max(min((tlast * control$nseg / free + tobs) / 2, tobs), lastentry)
}

# Where the time axis starts.  The model's time origin is the data's 0
# unless no row is at risk there: when every row enters late (an age time
# scale, a cohort joined after diagnosis), the data say nothing of the
# hazard before the entries, and a baseline fitted from 0 would extrapolate
# it there with the penalty alone.  The origin t_o is then the latest entry
# before the first event: up to it the rows hold no event, only the time at
# risk of the few who entered earliest (on KMsurv::channing, one resident
# at the earliest entry, 733 months, and 11 at the first death, 777), which
# lets the log baseline hazard fall without bound there (the difference
# penalty leaves its quadratic trend free: the chains of NUTS diverge along
# it); from t_o on, every row that entered before the first event is at
# risk.  Rows entering before t_o are taken from t_o (conditioning on
# survival to a later time keeps the likelihood valid), rows ending before
# it (censored: it lies before every event) are dropped.  The fit is of the
# survival of those alive at t_o, P(T > t | T > t_o), which is again a
# promotion-time model (theta exp(-F) conditional on t_o gives theta (1 -
# F(t_o)) and the latency distribution after t_o), and its cured fraction
# is that of the subjects alive at t_o.  Times given to the fit's methods
# stay in the data's own scale.
qv_time_origin <- function(start, time, event) {
  if (!length(start) || any(start == 0)) return(0)
  first <- min(time[event == 1L])
  max(start[start < first])
}

# The origin of a fit's time axis (fits made before it was recorded: 0).
qv_origin <- function(b) if (is.null(b$origin)) 0 else b$origin

# The bin of every row's entry, 0 for a row at risk from the origin (entry
# times on the rescaled axis), by the rule of the exits: a row split at any
# time gives pieces whose binned cumulative hazards add up to the whole's.
qv_entrybin <- function(sentry, width, nbins) {
  b <- qv_binidx(sentry, width, nbins)
  b[sentry == 0] <- 0L
  b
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
qv_baseline <- function(time, event, control, entry = double(0)) {
  tmax <- qv_grid_end(time, event, control, entry)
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
  # (rows entering late: their entry bins, NULL when every row is at risk
  # from the origin)
  se <- if (any(entry > 0)) pmin(entry * tscale, tend)
  list(tmax = tmax, tend = tend, tscale = tscale, tobs = max(time), tlast = max(time[event == 1L]),
       sentry = se, entrybin = if (!is.null(se)) qv_entrybin(se, width, nbins),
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
qv_check_grid <- function(base, time, event, weight = NULL) {
  ev <- base$binidx[event == 1L]
  w <- if (is.null(weight)) rep(1, length(ev)) else weight[event == 1L]
  first <- sum(w[ev == 1L])
  if (sum(w) >= 2 && first > sum(w) / 2)
    qv_stop("control", paste0("the time grid does not resolve the event times: %d of %d events fall in the ",
                              "first of %d bins (0 to %g), for times from %g to %g. Raise control nbins, or ",
                              "transform the times so that the events spread over the follow-up"),
            first, sum(w), base$nbins, base$tmax / base$nbins, min(time), max(time))
  invisible(NULL)
}

# The value of the reference subject of a numeric variable: the smaller of
# two values (a 0/1 or 1/2 covariate at its first level, whatever the share
# of ones), else the median, an observed value (the lower median).
qv_reference_value <- function(x, weight = NULL) {
  u <- unique(x)
  if (length(u) == 2L) min(u) else if (is.null(weight)) stats::quantile(x, 0.5, type = 1L, names = FALSE)
  else x[qv_lower_median(x, weight)]
}

# The row of the lower median of x as on its rows repeated by weight (the
# quantile of type 1 at 0.5 of the repeated values).
qv_lower_median <- function(x, weight) {
  o <- order(x)
  o[which(cumsum(weight[o]) >= ceiling(sum(weight) / 2))[1L]]
}

# The value that control's reference sets for the variable named nm (as the
# model frame names it, or an s() term's variable), or NULL.
qv_reference_given <- function(control, nm) {
  g <- control$reference
  if (is.null(g) || !nm %in% names(g)) NULL else g[[nm]]
}

# The additive bases of one part: one block of kadd columns per term.  Each
# s() term's reference value is the median of its variable, or the value
# control's reference sets for it.
qv_smooth_design <- function(values, control, nobs, arg = "formula", weight = NULL) {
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
    expr <- str2lang(lab)[[2L]]
    vn <- deparse(expr, width.cutoff = 500L)
    ref <- qv_reference_given(control, vn)
    if (is.null(ref)) ref <- qv_reference_value(x, weight)
    else if (!(qv_is_number(ref) && ref >= lo && ref <= hi))
      qv_stop("control", paste0("reference: %s must be one number within the range of %s in the data, [%g, %g] ",
                                "(the smooth term %s is not extrapolated)"), vn, vn, lo, hi, lab)
    smooths[[lab]] <- list(label = lab, expr = expr, lower = lo, upper = hi,
                         nseg = control$smooth_nseg, ref = as.double(ref))
    B <- cbind(B, Bx)
  }
  list(B = B, smooths = smooths, j = length(values), kadd = k)
}

# The reference subject, one subject for both parts: every factor (and
# string, and logical) at its first level, every numeric covariate with two
# values at the smaller one, every other numeric covariate and s() variable
# at its median, unless control's reference sets the variable's value
# (reference = list(age = 60, stage = "2")); a matrix-valued variable such
# as poly(x, 2) takes the row of the observation at the median of its first
# column.  cure[ref] is its cured fraction; the latency predictor is taken
# relative to it (its design row is subtracted from every row, see
# qv_relative_latency), so the baseline hazard is that subject's hazard and
# the held-fixed rise of the baseline's tail applies to it, whatever the
# origin or the coding of a latency covariate.  Returns the subject's rows of
# the linear cure and latency designs (on the covariates' own scale), the
# latency s() terms' basis row at their reference values, the values shown
# for each part and the lines that describe the subject.
qv_reference <- function(cure, lat, scure, slat, mf, control = NULL, weight = NULL) {
  vars_of <- function(lin) vapply(as.list(attr(lin$terms, "variables"))[-1L], deparse, "", width.cutoff = 500L)
  svar <- function(s) deparse(s$expr, width.cutoff = 500L)
  vc <- vars_of(cure)
  vl <- vars_of(lat)
  vars <- unique(c(vc, vl))
  given <- control$reference
  known <- c(vars[vars %in% names(mf)], vapply(c(scure, slat), svar, ""))
  bad <- setdiff(names(given), known)
  if (length(bad))
    qv_stop("control", "reference names %s, which %s not a variable of the model; its variables are %s",
            paste(bad, collapse = ", "), if (length(bad) > 1L) "are" else "is",
            paste(unique(known), collapse = ", "))
  row <- mf[1L, , drop = FALSE]
  shown <- character(0)
  rule <- character(0)
  for (v in vars) {
    x <- mf[[v]]
    if (is.null(x)) next
    g <- given[[v]]
    if (is.factor(x) || is.character(x) || is.logical(x)) {
      lev <- if (is.factor(x)) levels(x) else if (is.logical(x)) c("FALSE", "TRUE") else sort(unique(x))
      pick <- lev[1L]
      if (!is.null(g)) {
        if (!(length(g) == 1L && !is.na(g) && as.character(g) %in% lev))
          qv_stop("control", "reference: %s must be one of its levels %s", v, paste(utils::head(lev, 10L), collapse = ", "))
        pick <- as.character(g)
      }
      row[[v]] <- factor(pick, levels = lev)
      shown[v] <- pick
      rule[v] <- if (is.null(g)) "level" else "set"
    } else if (is.matrix(x)) {
      if (!is.null(g))
        qv_stop("control", paste0("reference: %s is a matrix-valued term; its reference is the row of the ",
                                  "observation at the median of its first column and cannot be set"), v)
      i <- if (is.null(weight)) order(x[, 1L])[ceiling(nrow(x) / 2)] else qv_lower_median(x[, 1L], weight)
      row[[v]] <- x[i, , drop = FALSE]
      shown[v] <- sprintf("row %s's value", rownames(mf)[i])
      rule[v] <- "row"
    } else {
      if (!is.null(g) && !qv_is_number(g))
        qv_stop("control", "reference: %s must be one finite number (got %s)", v, paste(format(g), collapse = " "))
      row[[v]] <- if (is.null(g)) qv_reference_value(x, weight) else as.double(g)
      shown[v] <- format(signif(row[[v]], 4L))
      rule[v] <- if (!is.null(g)) "set" else if (length(unique(x)) == 2L) "two" else "median"
    }
  }
  attr(row, "terms") <- attr(mf, "terms")
  design_row <- function(lin) {
    X <- model.matrix(lin$terms, row, contrasts.arg = lin$contrasts)
    stats::setNames(as.double(X[1L, colnames(lin$X)]), colnames(lin$X))
  }
  part <- function(v, smooths) {
    out <- shown[intersect(v, names(shown))]
    r <- rule[names(out)]
    for (s in smooths) {
      nm <- svar(s)
      out[nm] <- format(signif(s$ref, 4L))
      r[nm] <- if (is.null(given[[nm]])) "median" else "set"
    }
    list(values = out, rule = r)
  }
  pc <- part(vc, scure)
  pl <- part(vl, slat)
  how <- function(r) {
    words <- c(level = "first levels of factors", two = "the smaller value of covariates with two values",
               median = "medians of numeric variables", row = "the median row of a matrix term",
               set = "values set in ptcure_control(reference)")
    paste(words[intersect(names(words), r)], collapse = ", ")
  }
  values_text <- function(p) paste(sprintf("%s = %s", names(p$values), p$values), collapse = ", ")
  text <- if (length(pc$values))
    sprintf("cure[ref] is the cured fraction of a reference subject with %s (%s)", values_text(pc), how(pc$rule))
  else "cure[ref] is the cured fraction, exp(-exp(beta[(Intercept)]))"
  if (length(pl$values))
    text <- paste0(text, "\n", sprintf(paste0("the baseline hazard is that of the subject with %s (%s): ",
                                                "the latency predictor is 0 there"), values_text(pl), how(pl$rule)))
  list(xcure = design_row(cure), zlat = design_row(lat), blat = qv_reference_row(slat),
       values = pc$values, latvalues = pl$values, text = text)
}

# The latency designs relative to the reference subject: its linear design
# row and its s() terms' basis row subtracted from every row.  The latency
# predictor has no intercept (the baseline holds it), and the baseline's
# last coefficients are held fixed, so where the predictor's zero lies
# changes the model; relative to the reference subject, a shift of a
# covariate's origin or a recoding of a binary covariate (1/2 for 0/1)
# leaves the designs, and so the fit, as they are.  A term's basis row sums
# to one, so its relative rows sum to zero: the term's constant direction,
# which the sampler centres away, stays without effect.  Fits without the
# reference's rows (made before it held them) are left as they are.
# The cure part's offsets enter as they are (the reference subject's is 0 by
# definition: its cure predictor is x_ref'beta).  The latency part's are
# taken relative to the median of the fitted ones (latref, kept with the fit
# for new data), for the same reason as the covariates: against the
# held-fixed tail, a common shift of the latency offsets would otherwise
# move the fit instead of the baseline alone.
qv_relative_latency <- function(des, ref) {
  shift <- function(M, r) if (length(r) && nrow(M)) M - rep(as.double(r), each = nrow(M)) else M
  des$zlat <- shift(des$zlat, ref$zlat)
  des$blat <- shift(des$blat, ref$blat)
  des
}

# The latency offsets o relative to their median (ref; none without
# offsets), or relative to a fit's ref.
qv_relative_offsets <- function(o, ref = if (length(o)) stats::median(o), weight = NULL) {
  if (!is.null(weight) && missing(ref) && length(o)) ref <- qv_weighted_median(o, weight)
  if (is.null(o)) return(list(values = NULL, ref = NULL))
  list(values = if (is.null(ref)) o else o - ref, ref = ref)
}

# Everything the sampler reads, checked and with the library's storage modes.
qv_min_events <- 3L
qv_design <- function(frame, control, prior) {
  n <- length(frame$time)
  # With one or two events the penalised baseline fits them with a log
  # hazard the penalty leaves (nearly) free: the penalty term at the mode is
  # zero to rounding and the baseline's penalty precision has no finite
  # posterior mode (the start's updates take it to 1e10 and more).
  w <- frame$weight
  nev <- if (is.null(w)) sum(frame$event == 1L) else sum(w[frame$event == 1L])
  if (nev < qv_min_events)
    warning(sprintf(paste0("ptcure: the data hold %d event%s, too few to support a fit (at least %d): the shape ",
                           "of the baseline hazard has no information, its penalty precision no finite ",
                           "posterior mode, and the draws rest on the prior; NUTS may stop, the Laplace fit ",
                           "fail. Read any result with care"),
                    nev, if (nev == 1L) "" else "s", qv_min_events), call. = FALSE)
  # (times from the origin of the time axis, which is the data's 0 unless
  # every row enters late)
  origin <- if (is.null(frame$origin)) qv_time_origin(frame$start, frame$time, frame$event) else frame$origin
  time <- frame$time - origin
  base <- qv_baseline(time, frame$event, control, pmax(frame$start - origin, 0))
  base$origin <- origin
  qv_check_grid(base, time, frame$event, w)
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
  sl <- qv_smooth_design(qv_smooth_values(frame$lat, frame$mf, "formula"), control, n, "formula", w)
  cure <- qv_linear_design(frame$cure, frame$mf, frame$env, "cure", intercept = TRUE)
  sc <- qv_smooth_design(qv_smooth_values(frame$cure, frame$mf, "cure"), control, n, "cure", w)
  base$lastevent <- base$tlast
  # Every s() term has smooth_nseg + 3 coefficients and one penalty of that
  # order serves them all; a model without s() terms has neither (kadd = 0,
  # an empty penalty), whatever smooth_nseg says.
  kadd <- if (sc$j + sl$j > 0L) control$smooth_nseg + 3L else 0L
  if (base$nphifree + ncol(sl$B) < 1L)
    qv_stop("control", "nfix = %d holds every baseline coefficient fixed; lower nfix", control$nfix)
  reference <- qv_reference(cure, lat, sc$smooths, sl$smooths, frame$mf, control, w)
  rel <- qv_relative_latency(list(zlat = lat$X, blat = sl$B), reference)
  offlat <- qv_relative_offsets(qv_offset_values(frame$lat$offsets, frame$mf, frame$env, "formula"), weight = w)
  list(nobs = n, event = frame$event, time = time, start = pmax(frame$start - origin, 0), entrybin = base$entrybin,
       id = frame$id, base = base,
       offlat = offlat$values,
       offcure = qv_offset_values(frame$cure$offsets, frame$mf, frame$env, "cure"),
       offsets = list(cure = frame$cure$offsets, lat = frame$lat$offsets, latref = offlat$ref),
       xcure = cure$X, zlat = rel$zlat, nbeta = ncol(cure$X), ngamma = ncol(lat$X),
       bcure = sc$B, blat = rel$blat, jcure = sc$j, jlat = sl$j, kadd = kadd,
       nacure = sc$j * kadd, nalat = sl$j * kadd,
       penadd = if (kadd > 0L) qv_penalty(kadd, control$smooth_order) else matrix(0, 0L, 0L),
       smooth_order = control$smooth_order,
       scure = sc$smooths, slat = sl$smooths, reference = reference,
       cureterms = cure$terms, latterms = lat$terms,
       xlevels = list(cure = cure$xlevels, lat = lat$xlevels),
       contrasts = list(cure = cure$contrasts, lat = lat$contrasts),
       prior = prior, densfloor = qv_density_floor(control), penrule = qv_penalty_rule(control),
       shape = qv_penalty_shape(control, base$nphipen, kadd))
}
