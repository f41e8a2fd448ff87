# Model comparison of fits: loo_compare() on fits themselves, through the
# leave-one-out (or WAIC) estimates of each.

loo_compare.ptcure <- function(x, ..., criterion = c("loo", "waic")) {
  criterion <- match.arg(criterion)
  # (loo_compare(full = fit, null = fit0) leaves x missing)
  fits <- if (missing(x)) list(...) else c(list(x), list(...))
  exprs <- if (missing(x)) as.list(substitute(list(...)))[-1L] else as.list(substitute(list(x, ...)))[-1L]
  labels <- vapply(exprs, function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), "")
  if (length(fits) < 2L)
    qv_stop("x", "loo_compare() needs two fits or more, e.g. loo_compare(fit, fit0)")
  given <- names(fits)
  if (!is.null(given)) labels[given != ""] <- given[given != ""]
  for (k in seq_along(fits)) {
    if (!inherits(fits[[k]], c("ptcure", "psis_loo", "waic", "loo")))
      qv_stop(labels[k], paste0("must be a fit from ptcure() or a result of loo() (got an object of class '%s'); ",
                                "call loo_compare(fit1, fit2, ...) with fits, or loo_compare(loo(fit1), loo(fit2))"),
              class(fits[[k]])[1L])
  }
  est <- lapply(fits, function(f) {
    if (!inherits(f, "ptcure")) f else if (criterion == "loo") loo(f) else waic(f)
  })
  n <- vapply(est, function(e) nrow(e$pointwise), 0L)
  if (length(unique(n)) > 1L)
    qv_stop("...", paste0("the fits hold different numbers of observations (%s); models compare only on the ",
                          "same observations: fit them to the same rows (the same data, subset and na.action)"),
            paste(sprintf("%s: %d", labels, n), collapse = ", "))
  names(est) <- labels
  loo::loo_compare(est)
}
