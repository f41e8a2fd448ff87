# Posterior predictions: the model's quantities for given covariates at
# every draw (the library's predictdraws_, see R/model.R), summarised by
# their posterior mean, median and interval, or handed back as draws.
#
# The baseline lives on the fit's rescaled time axis (time * tscale, from 0
# to tend); times come and go in the data's unit, and hazards per unit of the
# data's time are those of the rescaled axis times tscale.

# Designs of both predictors for the fitted data, from the fit's model frame,
# the latency designs relative to the reference subject as the fit has them.
qv_fitted_designs <- function(fit, arg = "newdata", fix = "pass newdata") {
  mf <- fit$model
  if (is.null(mf))
    qv_stop(arg, "the fit holds no data (it was fitted with model = FALSE); %s", fix)
  lin <- function(part) {
    X <- model.matrix(fit$terms[[part]], mf, contrasts.arg = fit$contrasts[[part]])
    X <- X[, fit$names[[if (part == "cure") "beta" else "gamma"]], drop = FALSE]
    rownames(X) <- NULL
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    X
  }
  smooth <- function(part) {
    B <- matrix(0, nrow(mf), 0L)
    for (s in fit$smooth[[part]]) B <- cbind(B, qv_bspline(mf[[s$label]], s$lower, s$upper, s$nseg))
    B
  }
  # (times from the fit's time origin)
  y <- qv_surv_parts(model.response(mf))
  o <- qv_origin(fit$baseline)
  out <- qv_relative_latency(list(xcure = lin("cure"), zlat = lin("lat"), bcure = smooth("cure"), blat = smooth("lat"),
                                  n = nrow(mf), rows = rownames(mf), time = y$time - o, start = pmax(y$start - o, 0),
                                  event = y$event, id = mf[["(qv.id)"]], data = mf), fit$reference)
  # a relative-survival fit's background hazard, on the rescaled time axis
  if (!is.null(fit$relsurv)) out$bhaz <- fit$relsurv$bhazard / fit$baseline$tscale
  qv_design_offsets(out, fit, mf, arg)
}

# The designs des with the offsets of both parts in data (the fit's offset()
# terms; none in fits without them).
qv_design_offsets <- function(des, fit, data, arg) {
  env <- environment(fit$formula)
  if (is.null(env)) env <- globalenv()
  des$offcure <- qv_offset_values(fit$offsets$cure, data, env, arg)
  des$offlat <- qv_relative_offsets(qv_offset_values(fit$offsets$lat, data, env, arg), fit$offsets$latref)$values
  des
}

# Designs of both predictors for new data, through the fit's terms, factor
# levels and smooth-term bases (the latency's relative to the reference
# subject).
qv_newdata_designs <- function(fit, newdata) {
  if (!is.data.frame(newdata))
    qv_stop("newdata", "must be a data frame (got an object of class '%s')", class(newdata)[1L])
  if (nrow(newdata) == 0L) qv_stop("newdata", "has no rows")
  lin <- function(part) {
    tryCatch(qv_new_linear(fit, part, newdata),
             error = function(e) qv_stop("newdata", "%s", conditionMessage(e)))
  }
  out <- qv_relative_latency(list(xcure = lin("cure"), zlat = lin("lat"), bcure = qv_new_smooth(fit, "cure", newdata),
                                  blat = qv_new_smooth(fit, "lat", newdata), n = nrow(newdata),
                                  rows = rownames(newdata), data = newdata), fit$reference)
  bad <- which(!stats::complete.cases(out$xcure, out$zlat, out$bcure, out$blat))
  if (length(bad))
    qv_stop("newdata", "%d row%s missing values in the model's variables (first: row %s); complete or drop %s",
            length(bad), if (length(bad) == 1L) " has" else "s have", out$rows[bad[1L]],
            if (length(bad) == 1L) "it" else "them")
  qv_design_offsets(out, fit, newdata, "newdata")
}

# The designs of newdata, or of the fitted data when it is missing.
qv_prediction_designs <- function(fit, newdata) {
  if (is.null(newdata)) qv_fitted_designs(fit) else qv_newdata_designs(fit, newdata)
}

# Bin of each time (in the data's unit) on the rescaled grid: 0 for time 0
# (nothing accumulated yet), else the bin the time falls in, as for the
# observed times, and nbins + 1 after the end of the grid (where every
# susceptible has failed: the cumulative hazard of the grid end, hazard 0).
qv_time_bins <- function(times, b) {
  out <- qv_binidx(times * b$tscale, b$width, b$nbins)
  out[times == 0] <- 0L
  out[times > b$tmax] <- b$nbins + 1L
  out
}

# The largest time a prediction accepts: the largest observed time (which
# may lie after the end of the grid), or the grid end for fits that do not
# record it.
qv_time_limit <- function(b) max(b$tmax, b$tobs)

# Times in the data's scale, checked, as times from the fit's origin (the
# latest entry before the first event of a fit whose rows all enter late,
# else 0).
qv_check_times <- function(times, b, arg = "times") {
  o <- qv_origin(b)
  lim <- qv_time_limit(b) + o
  if (!is.numeric(times) || !length(times) || anyNA(times) || any(!is.finite(times)))
    qv_stop(arg, "must be a vector of finite numbers, e.g. %s = seq(%g, %g, length.out = 50)", arg, o, lim)
  if (o > 0 && any(times < o))
    qv_stop(arg, paste0("must not lie before the time origin %g, the latest entry before the first event (got %g): ",
                        "the fit is of the survival of those alive there"), o, min(times))
  if (any(times < 0))
    qv_stop(arg, "must not be negative (got %g)", min(times))
  times <- times - o
  lim <- lim - o
  if (any(times > lim))
    qv_stop(arg, paste0("%d time%s beyond the largest observed time %g (largest %g); ",
                        "the model is not extrapolated past the follow-up"),
            sum(times > lim), if (sum(times > lim) == 1L) " lies" else "s lie", lim + o, max(times) + o)
  as.double(times)
}

# The default times: 0, the middles of at most 100 bins spread over the grid
# (where the binned cumulative hazard takes the value it has on the whole
# bin), the end of the grid and the largest observed time when that comes
# later.
qv_default_times <- function(b) {
  k <- unique(round(seq(1, b$nbins, length.out = min(b$nbins, 100L))))
  w <- b$tmax / b$nbins
  lim <- qv_time_limit(b)
  c(0, (k - 0.5) * w, b$tmax, if (lim > b$tmax) lim) + qv_origin(b)
}

# Groups of rows to average over: none (FALSE), all rows (TRUE) or one label
# per row.
qv_average_groups <- function(average, n, type) {
  if (isFALSE(average)) return(NULL)
  if (!type %in% c("cure", "survival"))
    qv_stop("average", paste0("averages over rows are offered for type = \"cure\" and \"survival\" ",
                              "(a group's cured fraction and population survival); got type = \"%s\""), type)
  if (isTRUE(average)) return(factor(rep("average", n)))
  if (is.null(average) || length(average) != n || anyNA(average))
    qv_stop("average", paste0("must be FALSE, TRUE or a vector of group labels without missing values, ",
                              "one per row of newdata (%d); e.g. average = mel$ulcer"), n)
  if (is.factor(average)) droplevels(average) else factor(average)
}

# Labels of the rows of newdata for legends: their values of the model's
# variables (a handful of rows), else the row names.
qv_row_labels <- function(fit, data, rows) {
  vars <- unique(c(all.vars(fit$terms$cure), all.vars(fit$terms$lat),
                   unlist(lapply(c(fit$smooth$cure, fit$smooth$lat), function(s) all.vars(s$expr)))))
  vars <- intersect(vars, names(data))
  if (length(rows) > 12L || !length(vars)) return(stats::setNames(rows, rows))
  lab <- vapply(seq_along(rows), function(i) {
    paste(vapply(vars, function(v) paste0(v, " = ", format(data[[v]][i])), ""), collapse = ", ")
  }, "")
  stats::setNames(lab, rows)
}

predict.ptcure <- function(object, newdata,
                           type = c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp", "excess_hazard",
                                    "uncured_survival", "uncured_median", "allcause_survival", "crude_disease",
                                    "crude_other", "lle", "cure_time", "cured_given_alive"),
                           times, level = 0.95, average = FALSE, summary = TRUE, ndraws = NULL, ..., given = NULL,
                           standardise = NULL, q = 0.05) {
  qv_check_dots(list(...), "predict", c("newdata", "type", "times", "level", "average", "summary", "ndraws", "given",
                                        "standardise", "q"),
                c(se.fit = "posterior standard deviations and intervals: summary = TRUE gives the mean, median and interval at level, summary = FALSE the draws",
                  interval = "the posterior interval at level comes with summary = TRUE (columns lower and upper)"))
  qv_check_fit(object)
  type <- match.arg(type)
  if (!(qv_is_number(level) && level > 0 && level < 1))
    qv_stop("level", "must be one number between 0 and 1, e.g. level = 0.95")
  if (!(is.logical(summary) && length(summary) == 1L && !is.na(summary)))
    qv_stop("summary", "must be TRUE (posterior summaries) or FALSE (the draws, as a posterior::rvar)")
  if (!(qv_is_number(q) && q > 0 && q < 1))
    qv_stop("q", "must be one number between 0 and 1 (P(cured | alive) > 1 - q defines statistical cure), e.g. q = 0.05")
  des <- qv_prediction_designs(object, if (missing(newdata)) NULL else newdata)
  # rows of newdata as pieces of covariate paths (start and stop of the
  # response's variables), averaged or given per path
  paths <- if (missing(newdata)) NULL else qv_newdata_paths(object, newdata)
  b <- object$baseline
  if (!is.null(given)) {
    if (!type %in% c("cure", "survival", "susceptible"))
      qv_stop("given", paste0("conditional predictions given survival to a time are offered for type = \"survival\", ",
                              "\"susceptible\" and \"cure\" (the cured fraction among those alive then); got ",
                              "type = \"%s\""), type)
    if (!(is.numeric(given) && length(given) == 1L))
      qv_stop("given", "must be NULL or one time, the survival to which the predictions are conditional on")
    given <- qv_check_times(given, b, "given")
  }
  if (!is.null(paths)) {
    if (type != "survival")
      qv_stop("newdata", paste0("rows with start and stop times are the pieces of covariate paths, whose predictions ",
                                "are offered for type = \"survival\" (got type = \"%s\"); drop the start and stop ",
                                "columns for predictions of each row from the time origin"), type)
    if (!isFALSE(average))
      qv_stop("average", "covariate paths (rows with start and stop) are predicted path by path; use average = FALSE")
  }
  # the relative-survival measures, and standardised averages, from per-draw
  # curves (R/relsurv.R)
  rs_path <- type %in% qv_rs_types || (!is.null(standardise) && type %in% c("cure", "survival"))
  if (!is.null(standardise) && !rs_path)
    qv_stop("standardise", "is offered for type = \"cure\", \"survival\" and the relative-survival measures")
  if (rs_path && !is.null(given))
    qv_stop("given", "conditional predictions are not offered for the relative-survival measures or standardised averages")
  if (rs_path && !is.null(paths))
    qv_stop("newdata", "the relative-survival measures are predicted for each row from the time origin; drop the start and stop columns")
  groups <- if (!rs_path) qv_average_groups(average, if (is.null(paths)) des$n else max(paths$path), type) else
    if (isFALSE(average) && is.null(standardise)) NULL else TRUE
  timed <- type %in% c("survival", "susceptible", "hazard", "cumhaz", setdiff(qv_rs_types, qv_rs_scalar))
  if (timed) {
    if (missing(times) || is.null(times)) times <- qv_default_times(b)
    times <- qv_check_times(times, b)
  } else {
    times <- NA_real_
  }
  if (!is.null(given) && timed && any(times < given))
    qv_stop("times", "must not lie before given = %g: the predictions are conditional on survival to it (got %g)",
            given + qv_origin(b), min(times) + qv_origin(b))
  p <- qv_subset_parts(qv_draw_parts(object), ndraws)
  ncell <- switch(type, cure = 1L, lp = 2L, if (type %in% qv_rs_scalar) 1L else length(times))
  if (rs_path) {
    r <- qv_rs_predict(object, des, p, type, times, if (missing(newdata)) NULL else newdata, average, standardise, q)
    units <- r$units
    labels <- if (is.null(groups)) qv_row_labels(object, des$data, des$rows) else
      stats::setNames(if (isTRUE(average) && is.null(standardise)) sprintf("average over %d rows", des$n)
                      else if (!is.null(standardise)) sprintf("standardised over %d rows", des$n) else units, units)
    res <- if (summary) qv_rs_summary(r$draws, level) else r$draws
  } else if (!is.null(paths) && is.null(groups)) {
    units <- paths$labels
    unit <- NULL
    labels <- stats::setNames(sprintf("path %s (%d rows)", units, tabulate(paths$path, length(units))), units)
  } else if (is.null(groups)) {
    units <- des$rows
    unit <- seq_len(des$n)
    labels <- qv_row_labels(object, des$data, des$rows)
  } else {
    units <- levels(groups)
    unit <- as.integer(groups)
    labels <- stats::setNames(if (isTRUE(average)) sprintf("average over %d rows", des$n) else units, units)
  }
  if (!rs_path) res <- if (is.null(paths)) {
    qv_predict_native(object, des, p, type, if (timed) times else double(0), unit, length(units), summary, level,
                      given = given)
  } else {
    # every path's pieces in their order, on the fit's time axis; times
    # within every path (after its end the path's covariates are unknown)
    o <- qv_origin(b)
    if (any(paths$start < o))
      qv_stop("newdata", "a covariate path must not start before the fit's time origin %g (got %g)", o,
              min(paths$start))
    for (k in seq_along(units)) {
      lo <- min(paths$start[paths$path == k]); hi <- max(paths$stop[paths$path == k])
      out <- c(times, given) + o < lo | c(times, given) + o > hi
      if (any(out))
        qv_stop("times", "along the covariate path %s, times (and given) must lie within the path, from %g to %g",
                units[k], lo, hi)
    }
    ord <- paths$order
    qv_predict_native(object, qv_design_rows(des, ord), p, type, times, paths$path[ord], length(units), summary,
                      level, given = given, mode = "path", entry = paths$start[ord] - o, exit = paths$stop[ord] - o)
  }
  if (!summary) {
    cells <- if (type %in% qv_rs_scalar) NULL else switch(type, cure = NULL, lp = c("cure", "latency"), format(times))
    arr <- array(res, c(p$ndraws, ncell, length(units)))
    arr <- aperm(arr, c(1L, 3L, 2L))
    if (is.null(cells)) {
      arr <- array(arr, c(p$ndraws, length(units)), dimnames = list(NULL, units))
    } else {
      dimnames(arr) <- list(NULL, units, cells)
    }
    return(posterior::rvar(arr, nchains = if (is.null(p$subset)) posterior::nchains(object$draws) else 1L))
  }
  out <- data.frame(subject = rep(units, each = ncell), stringsAsFactors = FALSE)
  if (type == "lp") out$predictor <- rep(c("cure", "latency"), length(units))
  out$time <- rep(times + if (timed) qv_origin(b) else 0, length.out = nrow(out))
  out <- cbind(out, res)
  # na.action = na.exclude: the fitted data's rows left out come back, as NA
  omit <- object$na.action
  if (missing(newdata) && is.null(groups) && inherits(omit, "exclude") && length(omit)) {
    nall <- des$n + length(omit)
    kept <- !(seq_len(nall) %in% omit)
    rank <- cumsum(kept)
    idx <- unlist(lapply(seq_len(nall), function(j)
      if (kept[j]) (rank[j] - 1L) * ncell + seq_len(ncell) else rep(NA_integer_, ncell)))
    units <- character(nall)
    units[kept] <- des$rows
    units[!kept] <- if (is.null(names(omit))) as.character(omit) else names(omit)
    out <- out[idx, , drop = FALSE]
    out$subject <- rep(units, each = ncell)
    if (type == "lp") out$predictor <- rep(c("cure", "latency"), nall)
    out$time <- rep(times + if (timed) qv_origin(b) else 0, length.out = nrow(out))
    labels <- c(labels, stats::setNames(units[!kept], units[!kept]))
  }
  rownames(out) <- NULL
  structure(out, class = c("ptcure_prediction", "data.frame"), type = type, level = level,
            labels = labels, ndraws = p$ndraws, tmax = b$tmax + qv_origin(b),
            lastevent = if (!is.null(b$lastevent)) b$lastevent + qv_origin(b),
            origin = if (qv_origin(b) > 0) qv_origin(b),
            given = if (!is.null(given)) given + qv_origin(b),
            response = if (!is.null(object$model)) model.response(object$model) else NULL,
            relsurv = if (!is.null(object$relsurv)) TRUE, popmort = object$relsurv$popmort)
}

qv_type_text <- c(cure = "cured fraction exp(-theta)",
                  survival = "population survival exp(-theta F(t))",
                  susceptible = "survival of the susceptibles 1 - F(t)",
                  hazard = "hazard of the susceptibles",
                  cumhaz = "cumulative hazard of the susceptibles",
                  lp = "linear predictors (cure: log theta; latency)")

print.ptcure_prediction <- function(x, ...) {
  type <- attr(x, "type")
  if (!is.null(type))
    cat(sprintf("Posterior %s%s: mean, median and %g%% interval over %d draws\n",
                if (type == "survival" && isTRUE(attr(x, "relsurv"))) "net survival exp(-theta F(t))"
                else c(qv_type_text, qv_rs_type_text)[[type]],
                if (is.null(attr(x, "given"))) "" else sprintf(", given alive at %g", attr(x, "given")),
                100 * attr(x, "level"), attr(x, "ndraws")))
  print.data.frame(x, ...)
  invisible(x)
}
