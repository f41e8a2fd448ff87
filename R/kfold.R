# K-fold cross-validation: the fit's call run again on K training sets with
# the same settings (and seed), each fold's held-out observations scored by
# their log predictive density under the fit without them, as loo's kfold
# objects hold it.

kfold.ptcure <- function(x, K = 10, folds = NULL, seed = NULL, ...) {
  qv_check_dots(list(...), "kfold", c("K", "folds", "seed"))
  if (is.null(x$model))
    qv_stop("x", "the fit holds no data (it was fitted with model = FALSE); refit with model = TRUE for kfold()")
  mf <- x$model
  n <- nrow(mf)
  # (a fit with id: folds of whole subjects, each scored by the log
  # predictive density of all its rows together)
  units <- qv_loo_units(x)
  if (is.null(folds)) {
    nu <- if (is.null(units)) n else nlevels(units)
    if (!(qv_is_count(K, 2) && K <= nu))
      qv_stop("K", "must be a whole number from 2 to the %d %s (got %s)", nu,
              if (is.null(units)) "observations" else "subjects", paste(format(K), collapse = " "))
    folds <- qv_with_seed(seed, loo::kfold_split_random(K = K, N = nu))
    if (!is.null(units)) folds <- folds[as.integer(units)]
  } else {
    if (!(is.numeric(folds) && length(folds) == n && !anyNA(folds) && all(folds == round(folds)) &&
          all(folds >= 1)))
      qv_stop("folds", "must be NULL or one fold number (1, 2, ..., K) per fitted observation (%d)", n)
    folds <- as.integer(folds)
    K <- length(unique(folds))
    if (K < 2L || !identical(sort(unique(folds)), seq_len(K)))
      qv_stop("folds", "must number the folds 1, 2, ..., K with K >= 2 and every fold used")
    if (!is.null(units) && any(tapply(folds, units, function(f) length(unique(f))) > 1L))
      qv_stop("folds", "must put all the rows of a subject (id) in one fold")
  }
  call <- x$call
  env <- parent.frame()
  data <- if (is.null(call$data)) NULL else eval(call$data, env)
  if (!is.data.frame(data) || !all(rownames(mf) %in% rownames(data)))
    qv_stop("x", paste0("the fit's data could not be found again (the call's data = %s); kfold() refits on it, ",
                        "so run it where the data are visible"), deparse(call$data)[1L])
  data <- data[rownames(mf), , drop = FALSE]
  y <- qv_surv_parts(model.response(mf))
  call$data <- quote(.qv_train)
  call$subset <- NULL
  call$progress <- FALSE
  call$seed <- x$seed
  elpd <- double(n)
  for (k in seq_len(K)) {
    out <- folds == k
    fenv <- new.env(parent = env)
    fenv$.qv_train <- data[!out, , drop = FALSE]
    # (the fit itself has said what its follow-up shows; the folds' fits
    # would say it again, K times)
    fk <- withCallingHandlers(suppressMessages(eval(call, fenv)), warning = function(w)
      if (startsWith(conditionMessage(w), "ptcure: follow-up may be too short")) invokeRestart("muffleWarning"))
    des <- tryCatch(qv_newdata_designs(fk, data[out, , drop = FALSE]), error = function(e)
      qv_stop("folds", "fold %d: its held-out data do not fit the model fitted without them (%s); choose folds with folds =",
              k, conditionMessage(e)))
    # (on the time axis of the fold's fit, whose origin is its own earliest
    # entry when every row enters late: a held-out row is taken from there)
    o <- qv_origin(fk$baseline)
    if (any(y$time[out] <= o))
      qv_stop("folds", paste0("fold %d: held-out rows end before the time origin %g of the fit without them; ",
                              "choose folds with folds ="), k, o)
    des$time <- y$time[out] - o
    des$start <- pmax(y$start[out] - o, 0)
    des$event <- y$event[out]
    ll <- qv_loglik_unit(fk, list(ll = qv_pointwise(fk, des, qv_draw_parts(fk)), event = des$event,
                                  rows = des$rows))
    elpd[out] <- apply(ll, 2L, function(v) max(v) + log(mean(exp(v - max(v)))))
    if (!is.null(units)) {
      # a subject's rows at each draw summed, their mean likelihood once
      lu <- t(rowsum(t(ll), droplevels(units[out]), reorder = FALSE))
      elpd[out] <- NA_real_
      elpd[match(colnames(lu), as.character(units))] <- apply(lu, 2L, function(v) max(v) + log(mean(exp(v - max(v)))))
    }
  }
  if (!is.null(units)) {
    keep <- !duplicated(units)
    elpd <- elpd[keep]
    n <- length(elpd)
  }
  pw <- cbind(elpd_kfold = elpd, p_kfold = NA_real_, kfoldic = -2 * elpd)
  rownames(pw) <- if (is.null(units)) rownames(mf) else as.character(units[keep])
  est <- cbind(Estimate = colSums(pw), SE = c(sqrt(n * stats::var(elpd)), NA_real_, 2 * sqrt(n * stats::var(elpd))))
  if (!is.null(x$weights)) {
    # (frequency weights: each row counts as that many observations)
    e <- qv_loo_estimates(cbind(elpd_loo = elpd, p_loo = 0, looic = -2 * elpd), x$weights)
    est[, "Estimate"] <- c(e[1L, 1L], NA_real_, e[3L, 1L])
    est[, "SE"] <- c(e[1L, 2L], NA_real_, e[3L, 2L])
  }
  structure(list(estimates = est, pointwise = pw, elpd_kfold = est[1L, 1L], se_elpd_kfold = est[1L, 2L],
                 folds = folds),
            K = K, dims = c(NA_integer_, n), class = c("kfold", "loo"))
}
