# Posterior predictions: the model's quantities for given covariates at
# every draw, summarised by their posterior mean, median and interval.
#
# Everything is evaluated as the log posterior evaluates it: the predictors
# and the log baseline hazard are products accumulated from +0.0 in
# increasing column order with one rounding per multiplication and addition,
# the cumulative baseline hazard is the running sum of the binned hazard in
# double precision, and a time counts its own bin in full.  The baseline
# lives on the fit's rescaled time axis (time * tscale, from 0 to tend);
# times come and go in the data's unit, and hazards per unit of the data's
# time are those of the rescaled axis times tscale.

# Products of draws and a design: entry (d, i) is sum_j coef[d, j] * X[i, j],
# accumulated in the library's order.  coef: draws x p, X: rows x p.
qv_draw_prod <- function(coef, X) {
  nd <- nrow(coef)
  n <- nrow(X)
  out <- matrix(0, nd, n)
  for (j in seq_len(ncol(X))) out <- out + coef[, j] * rep(X[, j], each = nd)
  out
}

# The coefficients at every draw (draws x coefficients), the baseline's
# fixed tail appended to the free baseline coefficients.
qv_draw_parts <- function(fit) {
  dm <- unclass(posterior::as_draws_matrix(fit$draws))
  v <- fit$variables
  b <- fit$baseline
  take <- function(nm) dm[, nm, drop = FALSE]
  list(beta = take(v$beta), gamma = take(v$gamma), acure = take(v$acure), alat = take(v$alat),
       phi = cbind(take(v$phi), matrix(b$fixvalue, nrow(dm), b$nfix)), ndraws = nrow(dm))
}

# Cumulative baseline hazard at the end of every bin (draws x nbins).
qv_cumbase_draws <- function(fit, phi) {
  b <- fit$baseline
  h <- exp(qv_draw_prod(phi, qv_bspline(b$mids, 0, b$tend, b$nseg))) * b$width
  cb <- h
  for (k in seq_len(b$nbins)[-1L]) cb[, k] <- cb[, k - 1L] + h[, k]
  cb
}

# Designs of both predictors for the fitted data, from the fit's model frame.
qv_fitted_designs <- function(fit, arg = "newdata", fix = "pass newdata") {
  mf <- fit$model
  if (is.null(mf))
    qv_stop(arg, "the fit holds no data (it was fitted with model = FALSE); %s", fix)
  lin <- function(part) {
    X <- model.matrix(fit$terms[[part]], mf, contrasts.arg = fit$contrasts[[part]])
    X <- X[, fit$names[[if (part == "cure") "beta" else "gamma"]], drop = FALSE]
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    X
  }
  smooth <- function(part) {
    B <- matrix(0, nrow(mf), 0L)
    for (s in fit$smooth[[part]]) B <- cbind(B, qv_bspline(mf[[s$label]], s$lower, s$upper, s$nseg))
    B
  }
  y <- model.response(mf)
  list(xcure = lin("cure"), zlat = lin("lat"), bcure = smooth("cure"), blat = smooth("lat"),
       n = nrow(mf), rows = rownames(mf), time = as.double(y[, 1L]), event = as.integer(y[, 2L]),
       data = mf)
}

# Designs of both predictors for new data, through the fit's terms, factor
# levels and smooth-term bases.
qv_newdata_designs <- function(fit, newdata) {
  if (!is.data.frame(newdata))
    qv_stop("newdata", "must be a data frame (got an object of class '%s')", class(newdata)[1L])
  if (nrow(newdata) == 0L) qv_stop("newdata", "has no rows")
  lin <- function(part) {
    tryCatch(qv_new_linear(fit, part, newdata),
             error = function(e) qv_stop("newdata", "%s", conditionMessage(e)))
  }
  out <- list(xcure = lin("cure"), zlat = lin("lat"), bcure = qv_new_smooth(fit, "cure", newdata),
              blat = qv_new_smooth(fit, "lat", newdata), n = nrow(newdata),
              rows = rownames(newdata), data = newdata)
  bad <- which(!stats::complete.cases(out$xcure, out$zlat, out$bcure, out$blat))
  if (length(bad))
    qv_stop("newdata", "%d row%s missing values in the model's variables (first: row %s); complete or drop %s",
            length(bad), if (length(bad) == 1L) " has" else "s have", out$rows[bad[1L]],
            if (length(bad) == 1L) "it" else "them")
  out
}

# The designs of newdata, or of the fitted data when it is missing.
qv_prediction_designs <- function(fit, newdata) {
  if (is.null(newdata)) qv_fitted_designs(fit) else qv_newdata_designs(fit, newdata)
}

# Both linear predictors at every draw (draws x rows).
qv_predictors <- function(p, des) {
  list(cure = qv_draw_prod(p$beta, des$xcure) + qv_draw_prod(p$acure, des$bcure),
       lat = qv_draw_prod(p$gamma, des$zlat) + qv_draw_prod(p$alat, des$blat))
}

# Bin of each time (in the data's unit) on the rescaled grid: 0 for time 0
# (nothing accumulated yet), else the bin the time falls in, as for the
# observed times.
qv_time_bins <- function(times, b) {
  out <- qv_binidx(times * b$tscale, b$width, b$nbins)
  out[times == 0] <- 0L
  out
}

qv_check_times <- function(times, b) {
  if (!is.numeric(times) || !length(times) || anyNA(times) || any(!is.finite(times)))
    qv_stop("times", "must be a vector of finite numbers, e.g. times = seq(0, %g, length.out = 50)", b$tmax)
  if (any(times < 0))
    qv_stop("times", "must not be negative (got %g)", min(times))
  if (any(times > b$tmax))
    qv_stop("times", paste0("%d time%s beyond the end of the fitted time grid, tmax = %g (largest %g); ",
                            "the baseline is not extrapolated past the follow-up"),
            sum(times > b$tmax), if (sum(times > b$tmax) == 1L) " lies" else "s lie", b$tmax, max(times))
  as.double(times)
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

# Posterior mean, median and equal-tailed interval of every column.
qv_summarise_draws <- function(M, level) {
  probs <- c(0.5, (1 - level) / 2, (1 + level) / 2)
  q <- apply(M, 2L, stats::quantile, probs = probs, names = FALSE)
  if (is.null(dim(q))) q <- matrix(q, 3L)
  cbind(mean = colMeans(M), median = q[1L, ], lower = q[2L, ], upper = q[3L, ])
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
                           type = c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp"),
                           times, level = 0.95, average = FALSE, ...) {
  type <- match.arg(type)
  if (!(qv_is_number(level) && level > 0 && level < 1))
    qv_stop("level", "must be one number between 0 and 1, e.g. level = 0.95")
  des <- qv_prediction_designs(object, if (missing(newdata)) NULL else newdata)
  groups <- qv_average_groups(average, des$n, type)
  b <- object$baseline
  timed <- type %in% c("survival", "susceptible", "hazard", "cumhaz")
  if (timed) {
    # by default 0, the middle of every bin (where the binned cumulative
    # hazard takes the value it has on the whole bin) and the end of the grid
    if (missing(times) || is.null(times))
      times <- c(0, (seq_len(b$nbins) - 0.5) * (b$tmax / b$nbins), b$tmax)
    times <- qv_check_times(times, b)
  } else {
    times <- NA_real_
  }
  p <- qv_draw_parts(object)
  eta <- qv_predictors(p, des)
  nd <- p$ndraws
  if (type %in% c("survival", "susceptible", "cumhaz")) {
    cb <- cbind(0, qv_cumbase_draws(object, p$phi))[, qv_time_bins(times, b) + 1L, drop = FALSE]
  } else if (type == "hazard") {
    h0 <- exp(qv_draw_prod(p$phi, qv_bspline(times * b$tscale, 0, b$tend, b$nseg))) * b$tscale
  }
  # draws x times of row i
  quantity <- function(i) {
    switch(type,
           cure = matrix(exp(-exp(eta$cure[, i])), nd, 1L),
           lp = cbind(eta$cure[, i], eta$lat[, i]),
           survival = exp(-(exp(eta$cure[, i]) * (1 - exp(-(exp(eta$lat[, i]) * cb))))),
           susceptible = exp(-(exp(eta$lat[, i]) * cb)),
           cumhaz = exp(eta$lat[, i]) * cb,
           hazard = exp(eta$lat[, i]) * h0)
  }
  if (is.null(groups)) {
    units <- des$rows
    labels <- qv_row_labels(object, des$data, des$rows)
    tabs <- lapply(seq_len(des$n), function(i) qv_summarise_draws(quantity(i), level))
  } else {
    units <- levels(groups)
    labels <- stats::setNames(if (isTRUE(average)) sprintf("average over %d rows", des$n) else units, units)
    tabs <- lapply(units, function(g) {
      idx <- which(groups == g)
      acc <- quantity(idx[1L])
      for (i in idx[-1L]) acc <- acc + quantity(i)
      qv_summarise_draws(acc / length(idx), level)
    })
  }
  ncell <- if (type == "lp") 2L else length(times)
  out <- data.frame(subject = rep(units, each = ncell), stringsAsFactors = FALSE)
  if (type == "lp") out$predictor <- rep(c("cure", "latency"), length(units))
  out$time <- rep(times, length.out = nrow(out))
  out <- cbind(out, do.call(rbind, tabs))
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
    out$time <- rep(times, length.out = nrow(out))
    labels <- c(labels, stats::setNames(units[!kept], units[!kept]))
  }
  rownames(out) <- NULL
  structure(out, class = c("ptcure_prediction", "data.frame"), type = type, level = level,
            labels = labels, ndraws = nd, tmax = b$tmax, lastevent = b$lastevent,
            response = if (!is.null(object$model)) model.response(object$model) else NULL)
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
    cat(sprintf("Posterior %s: mean, median and %g%% interval over %d draws\n", qv_type_text[[type]],
                100 * attr(x, "level"), attr(x, "ndraws")))
  print.data.frame(x, ...)
  invisible(x)
}
