# Frequency weights and the exact aggregation of repeated rows into cells.
#
# The cumulative hazard is binned, so an observation enters the likelihood
# only through its covariate pattern (every column of both parts' designs
# and the offsets), its entry bin, its exit bin and its event status, and
# through its baseline basis row bobs at the exit time, which multiplies the
# event indicator alone.  Rows that share the first four contribute
# identical terms except for bobs, and the event term sum_i e_i (bobs_i phi)
# is linear in phi: a cell of w such rows is one row of weight w whose
# bobs is the mean of its events' rows.  The log density of an event is
# log(elp) + (bobs phi) - H, raised to the density floor; with the front
# end's floor (the smallest normal double) an event's density never reaches
# the floor in practice, and the cell's log posterior is the rows' to
# rounding.  (The exported routines' floor of 1e-7 can be reached by an
# event's density: fits with control densfloor = "defined" are not
# aggregated.)  Rows with a background hazard keep their events apart (each
# event's log(h* + theta f) has its own h*): only their censored rows are
# pooled.

# Weights from the model frame's "(weights)" column: NULL without one (or
# when every weight is 1, which is the unweighted fit), else one whole
# number >= 1 per row.
qv_frame_weights <- function(mf) {
  w <- mf[["(weights)"]]
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || is.factor(w) || NCOL(w) != 1L)
    qv_stop("weights", paste0("must be frequency weights, one whole number >= 1 per row, given as a column of data ",
                              "(weights = n) or a vector (got %s)"), qv_class_text(w))
  w <- as.double(w)
  bad <- which(!is.finite(w) | w < 1 | w != round(w))
  if (length(bad))
    qv_stop("weights", paste0("must be frequency weights, whole numbers >= 1 (a row of weight w counts as w ",
                              "identical observations); %d row%s %s not (first: row %s, weight %s). Fractional, ",
                              "zero or negative weights would change the meaning of the posterior: its information ",
                              "would no longer be that of observed patients. Round counts, drop rows of weight 0, ",
                              "or fit the rows without weights"),
            length(bad), if (length(bad) == 1L) "" else "s", if (length(bad) == 1L) "is" else "are",
            rownames(mf)[bad[1L]], format(w[bad[1L]]))
  if (sum(w) > .Machine$integer.max)
    qv_stop("weights", "add up to %.0f observations, more than %d; the data must hold fewer", sum(w),
            .Machine$integer.max)
  if (all(w == 1)) NULL else w
}

# One integer key per row for the columns of cols (a list of vectors and
# matrices of the same number of rows): equal exactly when the rows' values
# are equal.  Each column is coded by its first match and the codes combined
# column by column, renumbered after each step so that they stay below the
# number of rows (their products are exact in double precision).
qv_row_key <- function(cols, n) {
  key <- rep(1, n)
  for (x in cols) {
    if (is.null(x)) next
    if (!is.factor(x)) x <- as.matrix(x)
    for (j in seq_len(NCOL(x))) {
      v <- if (is.factor(x)) x else x[, j]
      # (a factor's codes are its own)
      code <- if (is.factor(v)) as.integer(v) else match(v, v)
      key <- key * (n + 1) + code
      key <- match(key, key)
    }
  }
  as.integer(match(key, unique(key)))
}

# Share of the rows at or below which the cells replace the rows: every
# likelihood evaluation costs about as much per cell as per row, so the
# cells save about 1 - cells / rows of the chains' time, and pooling costs
# a fraction of a second per 10^5 rows.  On the simulated registry of
# bench/registry-agree.R, 10^5 patients in 53 468 cells: 27 s against 45 s
# for the rows (4 chains one after another).  Near the rows' number the
# cells save too little for a fit that differs from the rows' in rounding.
qv_aggregate_share <- 0.8

# The cells of a design d (qv_design(), with d$weight the user's weights or
# NULL), or d itself when they do not pay (more than qv_aggregate_share of
# the rows), when control keeps the rows (aggregate = FALSE), or when the
# algorithm fits no weights (weighted FALSE); the cells are d on them, with
# d$weight their counts and d$cells the map from rows to cells.
# The covariate pattern is read from the model frame mf when given: its
# variables (the response left out) determine every design column and
# offset, so rows equal in them have equal designs, and a few variables
# are faster to compare than the many columns of their designs.
# With collapsed (the rows are the identical rows of qv_collapse_frame,
# whose map it holds) the cells are kept however few rows they pool, and
# their map starts from the data's rows.
qv_aggregate <- function(d, control, weighted = TRUE, mf = NULL, collapsed = NULL) {
  # (weighted rows: the observations after the grid end counted as rows)
  if (!is.null(d$weight)) d$base$nafter <- sum(d$weight[d$time > d$base$tmax])
  if (!qv_aggregates(control, weighted, d$densfloor)) return(d)
  n <- d$nobs
  b <- d$base
  ev <- d$event
  # events with a background hazard stay apart (codes above every pattern's)
  own <- if (!is.null(d$bhaz)) ifelse(ev == 1L, seq_len(n), 0L) else NULL
  pattern <- if (is.null(mf)) list(d$xcure, d$zlat, d$bcure, d$blat, d$offcure, d$offlat)
             else unclass(mf)[!vapply(mf, inherits, TRUE, what = "Surv")]
  key <- qv_row_key(c(pattern, list(d$entrybin, b$binidx, ev, own)), n)
  ncell <- max(key)
  if (is.null(collapsed) && (ncell == n || (!isTRUE(control$aggregate) && ncell > qv_aggregate_share * n)))
    return(d)
  w <- if (is.null(d$weight)) rep(1, n) else d$weight
  first <- which(!duplicated(key))
  cw <- as.vector(rowsum(w, key, reorder = TRUE))
  cellmean <- function(x, rows = seq_len(n)) {
    s <- rowsum(x[rows, , drop = FALSE] * w[rows], key[rows], reorder = TRUE)
    out <- matrix(0, ncell, ncol(s))
    out[as.integer(rownames(s)), ] <- s
    out / cw
  }
  cell <- d
  take <- function(x) if (is.null(x)) NULL else if (is.matrix(x)) x[first, , drop = FALSE] else x[first]
  for (m in c("xcure", "zlat", "bcure", "blat")) cell[[m]] <- take(d[[m]])
  for (m in c("offcure", "offlat", "entrybin", "bhaz", "event", "start", "id")) cell[m] <- list(take(d[[m]]))
  cell$nobs <- ncell
  cell$weight <- as.double(cw)
  # an event cell's basis row is the mean of its events' rows; a censored
  # cell's is its first row's (it multiplies an event indicator of 0)
  bobs <- b$bobs[first, , drop = FALSE]
  evc <- cell$event == 1L
  if (any(evc)) bobs[evc, ] <- cellmean(b$bobs, which(ev == 1L))[evc, , drop = FALSE]
  cell$base$bobs <- bobs
  cell$base$binidx <- b$binidx[first]
  # (the crude rate and the Kaplan-Meier estimate of the first guess: the
  # cells' mean times keep the rows' total time)
  cell$base$stime <- drop(cellmean(matrix(b$stime)))
  if (!is.null(b$sentry)) cell$base$sentry <- drop(cellmean(matrix(b$sentry)))
  if (!is.null(b$entrybin)) cell$base$entrybin <- b$entrybin[first]
  cell$time <- drop(cellmean(matrix(d$time)))
  cell$cells <- if (is.null(collapsed)) list(n = ncell, row = key, first = first)
                else list(n = ncell, row = key[collapsed$row], first = collapsed$first[first])
  cell
}

# Whether a fit may pool rows: control's aggregate not FALSE, an algorithm
# that takes weights, and the front end's density floor (see above).
qv_aggregates <- function(control, weighted, densfloor) {
  !isFALSE(control$aggregate) && weighted &&
    identical(as.double(if (is.null(densfloor)) qv_model_constants()$densfloornormal else densfloor),
              qv_model_constants()$densfloornormal)
}

# The data's identical rows (every variable of the model frame, the times
# and events) as one row each with their count (times their weights), so
# that the designs are built once per distinct row: the model frame of a
# registry of 10^7 patients with survival in whole months holds a few
# hundred thousand distinct rows.  Only for right-censored rows whose
# model frame says everything about them (no background hazard or subject
# id from elsewhere: rowsonly); NULL where the distinct rows are more than
# qv_aggregate_share of the rows.  Returns the frame of the distinct rows
# (weight: their counts), every row's distinct row (row) and every
# distinct row's first row (first).
qv_collapse_frame <- function(frame, control, weighted, rowsonly = TRUE) {
  mf <- frame$mf
  n <- nrow(mf)
  if (!rowsonly || n < 2L || NCOL(model.response(mf)) != 2L ||
      !qv_aggregates(control, weighted, qv_density_floor(control))) return(NULL)
  key <- qv_row_key(c(unclass(mf)[!vapply(mf, inherits, TRUE, what = "Surv")], list(frame$time, frame$event)), n)
  if (max(key) > qv_aggregate_share * n) return(NULL)
  first <- which(!duplicated(key))
  w <- if (is.null(frame$weight)) rep(1, n) else frame$weight
  out <- frame
  out$mf <- mf[first, , drop = FALSE]
  out$time <- frame$time[first]
  out$event <- frame$event[first]
  out$weight <- as.vector(rowsum(w, key, reorder = TRUE))
  list(frame = out, row = key, first = first)
}

# Weighted column means and standard deviations, as on the rows repeated
# by their weights (sd with the denominator N - 1, N the total weight).
qv_wmeans <- function(X, w) if (is.null(w)) colMeans(X) else colSums(X * w) / sum(w)
qv_wsd <- function(X, w) {
  if (is.null(w)) return(apply(X, 2L, stats::sd))
  N <- sum(w)
  m <- colSums(X * w) / N
  sqrt(pmax(colSums(w * (X - rep(m, each = nrow(X)))^2), 0) / (N - 1))
}

# stats::median() of x as on its rows repeated by the weights w.
qv_weighted_median <- function(x, w) {
  o <- order(x)
  cw <- cumsum(w[o])
  N <- sum(w)
  at <- function(k) x[o][which(cw >= k)[1L]]
  if (N %% 2 == 1) at((N + 1) / 2) else mean(c(at(N / 2), at(N / 2 + 1)))
}

# The units of leave-one-out for a fit of cells: rows that are identical
# observations (one cell, and for events one exit time: an event's basis
# row is that of its own time) have identical pointwise values, so each
# unit is computed once, at its first row.  NULL for a fit of rows (every
# row its own unit).  unit: every row's unit; first: every unit's first row.
qv_loo_units <- function(fit) {
  if (is.null(fit$cells) || is.null(fit$model)) return(NULL)
  y <- model.response(fit$model)
  n <- nrow(y)
  time <- as.double(y[, if ("stop" %in% colnames(y)) "stop" else "time"])
  event <- as.integer(y[, "status"])
  unit <- qv_row_key(list(fit$cells$row, ifelse(event == 1L, time, 0)), n)
  list(unit = unit, first = which(!duplicated(unit)))
}

# The fit with its data cut to the rows idx (the designs of those rows).
qv_fit_rows <- function(fit, idx) {
  fit$model <- fit$model[idx, , drop = FALSE]
  fit$cells <- fit$weights <- NULL
  fit
}

# Predictions averaged over the rows of each unit (qv_predict_native's
# arguments), from each distinct row of a unit once: the draws of the
# distinct rows, a group of times at a time, averaged per draw with the
# rows' counts, then summarised (mean, median and the equal-tailed interval
# at level from R's quantiles of type 7, as the library's summaries).  NULL
# when the rows do not repeat within the units (or the units are too many
# for one matrix of the counts): the library then averages the rows.
qv_predict_average <- function(fit, des, p, type, times, unit, nunits, summarise, level) {
  unit <- as.integer(unit)
  key <- qv_row_key(list(unit, des$xcure, des$zlat, des$bcure, des$blat, des$offcure, des$offlat), des$n)
  nd <- max(key)
  if (nd > des$n / 2 || as.double(nd) * nunits > 1e7) return(NULL)
  first <- which(!duplicated(key))
  sub <- qv_design_rows(des, first)
  # (distinct rows x units: each row's share of its unit's average)
  cnt <- tabulate(key, nd)
  nunit <- tabulate(unit, nunits)
  A <- matrix(0, nd, nunits)
  A[cbind(seq_len(nd), unit[first])] <- cnt / nunit[unit[first]]
  ncell <- switch(type, cure = 1L, lp = 2L, length(times))
  timed <- !type %in% c("cure", "lp")
  per <- max(1L, floor(2^24 / (as.double(p$ndraws) * nd)))
  groups <- if (timed) split(seq_len(ncell), ceiling(seq_len(ncell) / per)) else list(seq_len(ncell))
  out <- if (summarise) matrix(NA_real_, nunits * ncell, 4L, dimnames = list(NULL, c("mean", "median", "lower", "upper")))
         else matrix(NA_real_, p$ndraws, nunits * ncell)
  probs <- c(0.5, (1 - level) / 2, 1 - (1 - level) / 2)
  for (cells in groups) {
    nc <- length(cells)
    v <- qv_predict_native(fit, sub, p, type, if (timed) times[cells] else times, seq_len(nd), nd, FALSE, level,
                           pieces = FALSE)
    for (j in seq_len(nc)) {
      avg <- v[, (seq_len(nd) - 1L) * nc + j, drop = FALSE] %*% A
      pos <- (seq_len(nunits) - 1L) * ncell + cells[j]
      if (summarise) {
        out[pos, 1L] <- colMeans(avg)
        out[pos, 2:4] <- t(apply(avg, 2L, stats::quantile, probs = probs, type = 7L, names = FALSE))
      } else {
        out[, pos] <- avg
      }
    }
  }
  out
}
