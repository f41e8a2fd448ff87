# Predictions conditional on survival to a time (predict(..., given = t0))
# and along covariate paths (rows of newdata with the response's start and
# stop, pieces of one subject's follow-up), composed per draw from the
# library's per-draw predictions at the pieces' own times.
#
# A subject whose covariates are constant on the pieces (a_k, b_k] of its
# path has, by the model's definition (the population hazard theta(x(t))
# f(t | z(t)) with the covariates of the moment), the cumulative hazard
#   Lambda(t) = sum_k theta_k [F_k(t ^ b_k) - F_k(t ^ a_k)],  t ^ c = min(max(t, a_k), c),
# from the path's start a_1: S(t) = exp(-Lambda(t)) is the survival from a_1
# (given alive there when a_1 lies after the time origin).  The
# susceptibles' survival along the path is the product of
# (1 - F_k(t ^ b_k)) / (1 - F_k(t ^ a_k)).  F_k at a time is binned as in the
# likelihood, so that a piece split in two gives the same values.
# Conditional on survival to t0: S(t) / S(t0) for t >= t0, and the cured
# fraction among those alive at t0, exp(-theta) / S(t0).  Over a group of
# rows (average), the survivors' mean: sum_i S_i(t) / sum_i S_i(t0).

# The response's start and stop expressions of a fit in counting-process
# form, or NULL.
qv_path_vars <- function(fit) {
  lhs <- fit$formula[[2L]]
  if (!is.call(lhs)) return(NULL)
  mc <- tryCatch(match.call(survival::Surv, lhs), error = function(e) NULL)
  if (is.null(mc) || is.null(mc$time) || is.null(mc$time2) || is.null(mc$event)) return(NULL)
  list(start = mc$time, stop = mc$time2, id = fit$call$id)
}

# The pieces of the covariate paths in newdata: NULL when newdata holds no
# start and stop of the fit's response; else every row's start and stop (the
# data's scale), its path (the fit's id variable in newdata, else one path of
# all rows) and the paths' labels.  Each path's rows must join without gaps.
qv_newdata_paths <- function(fit, newdata) {
  v <- qv_path_vars(fit)
  if (is.null(v) || !is.data.frame(newdata)) return(NULL)
  if (!all(c(all.vars(v$start), all.vars(v$stop)) %in% names(newdata))) return(NULL)
  env <- environment(fit$formula)
  a <- eval(v$start, newdata, env)
  b <- eval(v$stop, newdata, env)
  if (!is.numeric(a) || !is.numeric(b) || anyNA(a) || anyNA(b) || any(b <= a))
    qv_stop("newdata", "a covariate path's rows need numeric start and stop times with stop > start (columns %s, %s)",
            deparse(v$start), deparse(v$stop))
  idv <- if (!is.null(v$id) && all(all.vars(v$id) %in% names(newdata))) eval(v$id, newdata, env)
  key <- if (is.null(idv)) rep("path", nrow(newdata)) else as.character(idv)
  ord <- order(factor(key, levels = unique(key)), a)
  for (k in unique(key)) {
    r <- ord[key[ord] == k]
    gap <- which(a[r][-1L] != b[r][-length(r)])
    if (length(gap))
      qv_stop("newdata", paste0("the covariate path %s must run without gaps or overlaps: row %s ends at %g, its next ",
                                "row %s starts at %g"), k, rownames(newdata)[r[gap[1L]]], b[r[gap[1L]]],
              rownames(newdata)[r[gap[1L] + 1L]], a[r[gap[1L] + 1L]])
  }
  list(start = a, stop = b, path = match(key, unique(key)), labels = unique(key), order = ord)
}

# Draws (draws x units * cells, cells of a unit side by side) of type along
# paths and/or conditional on survival to given (times from the fit's
# origin; given NULL: none); rows of des are the pieces (paths NULL: each row
# a path of one piece from the origin); groups: NULL or the rows' unit codes
# for averages.
qv_conditional_draws <- function(fit, des, p, type, times, given, paths, unit, nunits) {
  o <- qv_origin(fit$baseline)
  n <- des$n
  a <- if (is.null(paths)) double(n) else paths$start - o
  b <- if (is.null(paths)) rep(Inf, n) else paths$stop - o
  path <- if (is.null(paths)) seq_len(n) else paths$path
  npath <- max(path)
  if (!is.null(paths)) {
    lo <- tapply(a, path, min); hi <- tapply(b, path, max)
    all_t <- c(times, given)
    if (any(all_t < min(lo)) || any(all_t > max(hi)))
      qv_stop("times", "along a covariate path, times (and given) must lie within the path, from %g to %g",
              min(lo) + o, max(hi) + o)
  }
  tt <- c(if (!is.null(given)) given, times)
  nt <- length(tt)
  # log survival (population or susceptible) of every path at tt, path
  # after path
  logs <- matrix(0, p$ndraws, npath * nt)
  if (is.null(paths)) {
    # every row a path from the origin: one call for all rows
    s1 <- qv_predict_native(fit, des, p, "susceptible", tt, seq_len(n), n, FALSE, 0.9)
    logs <- if (type == "susceptible") log(s1) else {
      lp <- qv_predict_native(fit, des, p, "lp", double(0), seq_len(n), n, FALSE, 0.9)
      -exp(lp[, 2L * seq_len(n) - 1L, drop = FALSE])[, rep(seq_len(n), each = nt), drop = FALSE] * (1 - s1)
    }
  } else {
    single <- function(r, ty, tm) qv_predict_native(fit, qv_design_rows(des, r), p, ty, tm, 1L, 1L, FALSE, 0.9)
    for (r in seq_len(n)) {
      s1 <- single(r, "susceptible", pmin(pmax(tt, a[r]), b[r]))
      s0 <- if (a[r] > 0) single(r, "susceptible", rep(a[r], nt)) else matrix(1, p$ndraws, nt)
      cols <- (path[r] - 1L) * nt + seq_len(nt)
      logs[, cols] <- logs[, cols] +
        if (type == "susceptible") log(s1) - log(s0) else -exp(single(r, "lp", 0)[, 1L]) * (s0 - s1)
    }
  }
  S <- exp(logs)
  # per unit (averages over paths of a group): sums of the paths' values
  pu <- if (is.null(unit)) seq_len(npath) else unit[match(seq_len(npath), path)]
  sum_units <- function(M, k) {
    out <- matrix(0, p$ndraws, nunits)
    for (j in seq_len(npath)) out[, pu[j]] <- out[, pu[j]] + M[, (j - 1L) * nt + k]
    out
  }
  ng <- if (is.null(given)) 0L else 1L
  ncell <- if (type == "cure") 1L else length(times)
  res <- matrix(NA_real_, p$ndraws, nunits * ncell)
  den <- if (ng) sum_units(S, 1L) else matrix(as.double(tabulate(pu, nunits)), p$ndraws, nunits, byrow = TRUE)
  if (type == "cure") {
    cure <- qv_predict_native(fit, des, p, "cure", double(0), pu[path], nunits, FALSE, 0.9)
    # (an average's cured fraction: the rows' mean, times the rows in the group)
    cnt <- matrix(as.double(tabulate(pu[path], nunits)), p$ndraws, nunits, byrow = TRUE)
    res[] <- cure * cnt / den
    return(res)
  }
  for (k in seq_along(times)) {
    num <- sum_units(S, ng + k)
    res[, (seq_len(nunits) - 1L) * ncell + k] <- num / den
  }
  res
}

# Posterior summaries (cells x mean, median, lower, upper) of draws
# (draws x cells), quantiles of type 7.
qv_summarise_draws <- function(D, level) {
  a <- (1 - level) / 2
  q <- apply(D, 2L, stats::quantile, c(0.5, a, 1 - a), type = 7, names = FALSE)
  m <- cbind(colMeans(D), t(matrix(q, 3L)))
  colnames(m) <- c("mean", "median", "lower", "upper")
  m
}
