# New data through the fit's own terms, factor levels and smooth-term bases:
# the designs of both predictors and their posterior draws.

# Linear design of one part ("cure" or "lat") for newdata.
qv_new_linear <- function(fit, part, newdata) {
  tt <- fit$terms[[part]]
  mf <- model.frame(tt, newdata, xlev = fit$xlevels[[part]], na.action = na.pass)
  X <- model.matrix(tt, mf, contrasts.arg = fit$contrasts[[part]])
  if (part == "lat") X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  X <- X[, fit$names[[if (part == "cure") "beta" else "gamma"]], drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# Additive design of one part for newdata; values outside the fitted range
# are refused rather than extrapolated.
qv_new_smooth <- function(fit, part, newdata) {
  smooths <- fit$smooth[[part]]
  n <- nrow(newdata)
  B <- matrix(0, n, 0L)
  for (s in smooths) {
    x <- eval(s$expr, newdata, environment(fit$formula))
    if (!is.numeric(x) || length(x) != n)
      qv_stop("newdata", "%s: the variable must be numeric with one value per row", s$label)
    out <- !is.na(x) & (x < s$lower | x > s$upper)
    if (any(out))
      qv_stop("newdata", "%s: %d value%s outside the fitted range [%g, %g]; the smooth term is not extrapolated",
              s$label, sum(out), if (sum(out) == 1L) " lies" else "s lie", s$lower, s$upper)
    B <- cbind(B, qv_bspline(x, s$lower, s$upper, s$nseg))
  }
  B
}

# Draws (draws x rows) of the linear predictor of one part for newdata.
qv_linpred_draws <- function(fit, part, newdata) {
  v <- fit$variables
  dm <- posterior::as_draws_matrix(fit$draws)
  coefs <- if (part == "cure") v$beta else v$gamma
  eta <- unclass(dm[, coefs, drop = FALSE]) %*% t(qv_new_linear(fit, part, newdata))
  acoef <- if (part == "cure") v$acure else v$alat
  if (length(acoef))
    eta <- eta + unclass(dm[, acoef, drop = FALSE]) %*% t(qv_new_smooth(fit, part, newdata))
  eta
}

# Draws of the cured fraction exp(-theta) of each row of newdata, or of their
# average over the rows.
qv_cure_fraction <- function(fit, newdata, average = FALSE) {
  p <- exp(-exp(qv_linpred_draws(fit, "cure", newdata)))
  if (average) rowMeans(p) else p
}
