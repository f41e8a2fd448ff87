# Residuals of a fit: Cox-Snell residuals, to be judged against the unit
# exponential, and randomized quantile residuals, to be judged against the
# standard normal; both from the population survival exp(-theta_i F_i(t_i))
# of each observation at its own time.

# The population survival of every observation of des at its own time: the
# posterior mean (summarise = TRUE, a vector) or every draw of p (a draws x
# observations matrix).  The binned survival is the same at every time of a
# bin: one library call per bin that holds observations, each observation a
# unit of its own.
# Rows that enter late (des$start > 0) give their survival from the entry,
# S(t) / S(t0), the survival that their likelihood term conditions on; with
# units (one code per row) each unit's rows' values multiply into the
# unit's, a subject's survival over its follow-up.
qv_own_time_survival <- function(object, des, p, summarise, units = NULL) {
  if (!is.null(des$start) && any(des$start > 0) || !is.null(units)) {
    whole <- des
    whole$start <- NULL
    S <- qv_own_time_survival(object, whole, p, FALSE)
    late <- which(des$start > 0)
    if (length(late)) {
      at0 <- qv_design_rows(whole, late)
      at0$time <- des$start[late]
      S[, late] <- S[, late] / qv_own_time_survival(object, at0, p, FALSE)
    }
    if (!is.null(units)) S <- exp(t(rowsum(t(log(S)), units, reorder = FALSE)))
    return(if (summarise) colMeans(S) else S)
  }
  bins <- qv_time_bins(des$time, object$baseline)
  out <- if (summarise) double(des$n) else matrix(0, p$ndraws, des$n)
  for (k in unique(bins)) {
    idx <- which(bins == k)
    # (the bin's rows, their offsets included)
    sub <- qv_design_rows(des, idx)
    r <- qv_predict_native(object, sub, p, "survival", des$time[idx[1L]], seq_along(idx), length(idx),
                           summarise, 0.95)
    if (summarise) out[idx] <- r[, "mean"] else out[, idx] <- r
  }
  out
}

# Runs expr with the session's generator set by seed (NULL: the session's
# own, which moves on), the session's state put back afterwards.
qv_with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  if (!(qv_is_count(seed, -.Machine$integer.max) && abs(seed) <= .Machine$integer.max))
    qv_stop("seed", "must be NULL or one whole number, e.g. seed = 1")
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  expr
}

residuals.ptcure <- function(object, type, summary = TRUE, ndraws = NULL, seed = NULL, ...) {
  if (missing(type))
    stop(paste0("residuals(): say which residuals, type = \"coxsnell\" (-log of each observation's population ",
                "survival at its own time; against the unit exponential) or type = \"quantile\" (randomized ",
                "quantile residuals; against the standard normal). Other checks of the fit: the population ",
                "survival next to the Kaplan-Meier curve, plot(predict(fit, type = \"survival\", average = TRUE), ",
                "km = TRUE), or replicated Kaplan-Meier curves, pp_check(fit); each observation's fit in ",
                "loo(fit) (pointwise elpd and Pareto k)"), call. = FALSE)
  qv_check_dots(list(...), "residuals", c("type", "summary", "ndraws", "seed"))
  type <- tryCatch(match.arg(type, c("coxsnell", "quantile")), error = function(e)
    qv_stop("type", "must be \"coxsnell\" or \"quantile\" (got %s)", paste(format(type), collapse = " ")))
  if (!(isTRUE(summary) || isFALSE(summary)))
    qv_stop("summary", "must be TRUE (from the posterior mean survival) or FALSE (at every draw, a posterior::rvar)")
  qv_check_fit(object)
  des <- qv_fit_data(object, "residuals()")
  p <- qv_subset_parts(qv_draw_parts(object), ndraws)
  # (a fit with id: one residual per subject, from its survival over its
  # rows, its event that of its last row)
  units <- qv_loo_units(object)
  S <- qv_own_time_survival(object, des, p, summary, units)
  if (!is.null(units)) {
    des$event <- vapply(split(seq_len(des$n), units), function(i) des$event[i][which.max(des$time[i])], 0L)
  }
  if (summary) S <- matrix(S, 1L)
  r <- if (type == "coxsnell") -log(S) else {
    # u = 1 - S(t) for an event; for an observation censored at t, uniform on
    # (1 - S(t), 1), where its failure time's probability integral transform
    # lies (the cured fraction's mass included)
    ev <- rep(des$event == 1L, each = nrow(S))
    v <- qv_with_seed(seed, stats::runif(length(S)))
    stats::qnorm(1 - S * ifelse(ev, 1, v))
  }
  if (!is.null(units)) {
    if (summary) return(stats::setNames(as.vector(r), levels(units)))
    dimnames(r) <- list(NULL, levels(units))
    return(posterior::rvar(r, nchains = if (is.null(p$subset)) posterior::nchains(object$draws) else 1L))
  }
  if (summary) return(stats::napredict(object$na.action, stats::setNames(as.vector(r), des$rows)))
  dimnames(r) <- list(NULL, des$rows)
  posterior::rvar(r, nchains = if (is.null(p$subset)) posterior::nchains(object$draws) else 1L)
}
