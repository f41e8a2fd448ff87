# The generic functions of fitted models: what they mean for a posterior
# sample of the cure model, or an error that says what to use instead.

qv_part <- function(part) {
  tryCatch(match.arg(part, c("both", "latency", "cure")), error = function(e)
    qv_stop("part", "must be \"both\", \"latency\" or \"cure\" (got \"%s\")", paste(part, collapse = " ")))
}

qv_fit_data <- function(object, what) {
  if (is.null(object$model))
    qv_stop("object", "the fit holds no data (it was fitted with model = FALSE); refit with model = TRUE for %s", what)
  qv_fitted_designs(object, "object", "refit with model = TRUE")
}

# Posterior mean population survival exp(-theta_i F_i(t_i)) of every
# observation at its own time; padded with NA for rows left out by
# na.action = na.exclude.
fitted.ptcure <- function(object, ...) {
  qv_check_fit(object)
  des <- qv_fit_data(object, "fitted()")
  out <- qv_own_time_survival(object, des, qv_draw_parts(object), TRUE)
  stats::napredict(object$na.action, stats::setNames(out, des$rows))
}

deviance.ptcure <- function(object, ...) {
  stop(paste0("deviance(): a posterior sample has no single deviance; use loo(fit), whose looic is -2 elpd_loo ",
              "on the deviance scale, or waic(fit); compare models with loo_compare(fit1, fit2)"), call. = FALSE)
}

logLik.ptcure <- function(object, ...) {
  stop(paste0("logLik(): a posterior sample has no maximised log likelihood (and so no AIC or BIC); compare ",
              "models with loo(fit) and loo_compare(fit1, fit2); ptcure_loglik(fit) gives the log likelihood ",
              "of every observation at every draw"), call. = FALSE)
}

# Posterior covariance of the regression coefficients (those of coef()).
vcov.ptcure <- function(object, ...) {
  vars <- c(object$variables$beta, object$variables$gamma)
  stats::cov(unclass(posterior::as_draws_matrix(posterior::subset_draws(object$draws, variable = vars)))[, vars,
                                                                                                   drop = FALSE])
}

# Equal-tailed posterior intervals of the coefficients (or of any variable).
confint.ptcure <- function(object, parm, level = 0.95, ...) {
  if (!(qv_is_number(level) && level > 0 && level < 1))
    qv_stop("level", "must be one number between 0 and 1, e.g. level = 0.95")
  cf <- c(object$variables$beta, object$variables$gamma)
  if (missing(parm)) parm <- cf
  else if (is.numeric(parm)) {
    if (any(is.na(parm) | parm < 1 | parm > length(cf)))
      qv_stop("parm", "indices must lie in 1 .. %d, the coefficients of coef(fit)", length(cf))
    parm <- cf[parm]
  } else {
    parm <- qv_select_variables(object, as.character(parm))
  }
  m <- unclass(posterior::as_draws_matrix(posterior::subset_draws(object$draws, variable = parm)))[, parm, drop = FALSE]
  a <- c((1 - level) / 2, (1 + level) / 2)
  out <- t(apply(m, 2L, stats::quantile, probs = a, names = FALSE))
  if (length(parm) == 1L && nrow(out) != 1L) out <- matrix(out, 1L)
  dimnames(out) <- list(parm, paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3L), "%"))
  out
}

# The formula of one part from its term labels.
qv_part_formula <- function(lhs, labels, intercept, env) {
  rhs <- qv_sum_terms(labels)
  if (!intercept) rhs <- if (length(labels)) call("-", rhs, 1) else 0
  f <- if (is.null(lhs)) eval(call("~", rhs)) else eval(call("~", lhs, rhs))
  environment(f) <- env
  f
}

formula.ptcure <- function(x, part = "both", ...) {
  part <- qv_part(part)
  both <- list(formula = x$formula, cure = x$cureformula)
  switch(part, both = both, latency = both$formula, cure = both$cure)
}

# Terms of both predictors with their s() terms: the latency predictor has no
# intercept (the baseline hazard holds it), the cure predictor has one.
terms.ptcure <- function(x, part = "both", ...) {
  part <- qv_part(part)
  env <- environment(x$formula)
  one <- function(p) {
    tt <- x$terms[[if (p == "latency") "lat" else "cure"]]
    labels <- c(attr(tt, "term.labels"), names(x$smooth[[if (p == "latency") "lat" else "cure"]]))
    f <- qv_part_formula(if (p == "latency") x$formula[[2L]] else NULL, labels, p == "cure", env)
    terms(f, specials = "s")
  }
  switch(part, both = list(latency = one("latency"), cure = one("cure")), latency = one("latency"),
         cure = one("cure"))
}

# The designs of the fitted data: the columns that gamma and alat (latency)
# or beta and acure (cure) multiply, the B-spline columns of s(v) named
# s(v).1, s(v).2, ...
model.matrix.ptcure <- function(object, part = "both", ...) {
  qv_check_fit(object)
  part <- qv_part(part)
  des <- qv_fit_data(object, "model.matrix()")
  one <- function(p) {
    short <- if (p == "latency") "lat" else "cure"
    X <- if (p == "latency") des$zlat else des$xcure
    B <- if (p == "latency") des$blat else des$bcure
    labs <- unlist(lapply(names(object$smooth[[short]]), function(l) sprintf("%s.%d", l, seq_len(object$smooth$kadd))))
    colnames(B) <- labs
    M <- cbind(X, B)
    rownames(M) <- des$rows
    M
  }
  switch(part, both = list(latency = one("latency"), cure = one("cure")), latency = one("latency"),
         cure = one("cure"))
}

# bayesplot's convergence summaries: R-hat and the ratio of the bulk
# effective sample size to the number of draws.
qv_bayesplot_vars <- function(object, pars) qv_select_variables(object, pars)

rhat.ptcure <- function(object, pars = NULL, ...) {
  vars <- qv_bayesplot_vars(object, pars)
  dr <- posterior::subset_draws(object$draws, variable = vars)
  stats::setNames(vapply(vars, function(v) posterior::rhat(posterior::extract_variable_matrix(dr, v)), 0), vars)
}

neff_ratio.ptcure <- function(object, pars = NULL, ...) {
  vars <- qv_bayesplot_vars(object, pars)
  dr <- posterior::subset_draws(object$draws, variable = vars)
  n <- posterior::ndraws(dr)
  stats::setNames(vapply(vars, function(v) posterior::ess_bulk(posterior::extract_variable_matrix(dr, v)), 0) / n,
                  vars)
}
