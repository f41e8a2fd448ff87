# Covariate paths in new data: rows of newdata with the response's start and
# stop, the pieces (a_k, b_k] of one subject's follow-up with covariates of
# their own.  The library's predictions take them as one path per unit
# (predictdraws_'s path mode): by the model's definition (the population
# hazard theta(x(t)) f(t | z(t)) with the covariates of the moment) the
# survival along the path from its start a_1 is
#   exp(-sum_k theta_k [F_k(min(t, b_k)) - F_k(a_k)])  over the pieces with a_k < t,
# F_k binned as in the likelihood, so that a piece cut in two gives the
# same values (given alive at a_1 when that lies after the time origin).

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
