# New data through the fit's own terms, factor levels and smooth-term bases:
# the designs of both predictors and their posterior draws.

qv_rows_text <- function(rows, idx) {
  sprintf("%d missing value%s (first: row %s); complete or drop %s", length(idx),
          if (length(idx) == 1L) "" else "s", rows[idx[1L]], if (length(idx) == 1L) "that row" else "those rows")
}

qv_class_text <- function(x) {
  if (is.logical(x)) "logical" else if (is.factor(x)) "a factor" else if (is.character(x)) "strings"
  else class(x)[1L]
}

# Every variable of the linear terms of one part, evaluated on newdata as the
# fit evaluated it, against the class it had in the fitted data: present,
# of that class (numbers for numbers; factors or strings of the fitted
# levels for factors; TRUE/FALSE for logicals) and without missing values.
# Errors name the variable and what it must be.
qv_check_new_linear <- function(fit, part, newdata) {
  tt <- fit$terms[[part]]
  vars <- as.list(attr(tt, "variables"))[-1L]
  pv <- as.list(attr(tt, "predvars"))[-1L]
  if (length(pv) != length(vars)) pv <- vars
  cls <- attr(tt, "dataClasses")
  xlev <- fit$xlevels[[part]]
  env <- environment(tt)
  rows <- rownames(newdata)
  for (k in seq_along(vars)) {
    v <- vars[[k]]
    lab <- deparse(v, width.cutoff = 500L)
    absent <- setdiff(all.vars(v), names(newdata))
    absent <- absent[!vapply(absent, exists, TRUE, envir = if (is.null(env)) globalenv() else env)]
    if (length(absent))
      stop(sprintf("lacks the column%s %s, which the model uses", if (length(absent) > 1L) "s" else "",
                   paste(absent, collapse = ", ")), call. = FALSE)
    x <- tryCatch(eval(pv[[k]], newdata, env), error = function(e)
      stop(sprintf("%s could not be evaluated (%s); give its variables the types they had in the fitted data",
                   lab, conditionMessage(e)), call. = FALSE))
    allna <- length(x) > 0L && all(is.na(x))
    expect <- if (!is.null(xlev[[lab]])) "factor" else if (!is.null(cls) && lab %in% names(cls)) cls[[lab]]
              else "numeric"
    if (!allna) {
      if (expect %in% c("factor", "ordered", "character")) {
        lev <- xlev[[lab]]
        if (!(is.factor(x) || is.character(x)))
          stop(sprintf("%s must be a factor or strings with the fitted levels %s (got %s)", lab,
                       paste(utils::head(lev, 10L), collapse = ", "), qv_class_text(x)), call. = FALSE)
        new <- setdiff(unique(as.character(x[!is.na(x)])), lev)
        if (length(new))
          stop(sprintf("%s has the new level%s %s; the fitted levels are %s", lab,
                       if (length(new) > 1L) "s" else "", paste(utils::head(new, 5L), collapse = ", "),
                       paste(utils::head(lev, 10L), collapse = ", ")), call. = FALSE)
      } else if (expect == "logical") {
        if (!is.logical(x)) stop(sprintf("%s must be logical, TRUE or FALSE (got %s)", lab, qv_class_text(x)),
                                 call. = FALSE)
      } else if (!is.numeric(x) || is.factor(x)) {
        stop(sprintf("%s must be numeric, as in the fitted data (got %s)", lab, qv_class_text(x)), call. = FALSE)
      }
    }
    miss <- if (is.matrix(x)) which(rowSums(is.na(x)) > 0) else which(is.na(x))
    if (length(miss)) stop(sprintf("%s has %s", lab, qv_rows_text(rows, miss)), call. = FALSE)
  }
  invisible(NULL)
}

# Linear design of one part ("cure" or "lat") for newdata.
qv_new_linear <- function(fit, part, newdata) {
  qv_check_new_linear(fit, part, newdata)
  tt <- fit$terms[[part]]
  mf <- model.frame(tt, newdata, xlev = fit$xlevels[[part]], na.action = na.pass)
  X <- model.matrix(tt, mf, contrasts.arg = fit$contrasts[[part]])
  if (part == "lat") X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  X <- X[, fit$names[[if (part == "cure") "beta" else "gamma"]], drop = FALSE]
  # (refused as the fit refuses them)
  inf <- which(is.infinite(X), arr.ind = TRUE)
  if (length(inf))
    stop(sprintf("the covariate column %s holds infinite values (first: row %s); correct them",
                 colnames(X)[inf[1L, 2L]], rownames(newdata)[inf[1L, 1L]]), call. = FALSE)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# Additive design of one part for newdata; values outside the fitted range
# are refused rather than extrapolated, and so are missing values (the basis
# of a missing point is a row of zeros, which would pass for a value).
qv_new_smooth <- function(fit, part, newdata) {
  smooths <- fit$smooth[[part]]
  n <- nrow(newdata)
  B <- matrix(0, n, 0L)
  for (s in smooths) {
    vn <- deparse(s$expr, width.cutoff = 500L)
    absent <- setdiff(all.vars(s$expr), names(newdata))
    if (length(absent))
      qv_stop("newdata", "%s: lacks the column%s %s, which the model uses", s$label,
              if (length(absent) > 1L) "s" else "", paste(absent, collapse = ", "))
    x <- eval(s$expr, newdata, environment(fit$formula))
    if (is.logical(x) && all(is.na(x))) x <- as.double(x)
    if (!is.numeric(x) || is.factor(x) || length(x) != n)
      qv_stop("newdata", "%s: the variable %s must be numeric with one value per row (got %s)", s$label, vn,
              qv_class_text(x))
    miss <- which(is.na(x))
    if (length(miss)) qv_stop("newdata", "%s: the variable %s has %s", s$label, vn,
                              qv_rows_text(rownames(newdata), miss))
    out <- x < s$lower | x > s$upper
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
