# Tables of a fit for other packages: the summary's table as a matrix
# (coef(summary(fit))), the draws as the array that bayesplot's MCMC plots
# read, and tidy() / glance() data frames of the generics package's
# generics (which broom re-exports).

# The summary's table: one row per variable, its columns those of summary().
coef.summary.ptcure <- function(object, ...) {
  tab <- as.data.frame(object$table)
  m <- as.matrix(tab[setdiff(names(tab), "variable")])
  rownames(m) <- tab$variable
  m
}

# iterations x chains x variables, as bayesplot's mcmc_*() functions take
# it: the regression coefficients, cure[ref] and the penalty parameters by
# default (variables as in summary()).
as.array.ptcure <- function(x, variables = NULL, ...) {
  vars <- qv_select_variables(x, variables)
  arr <- unclass(posterior::as_draws_array(posterior::subset_draws(x$draws, variable = vars)))
  dimnames(arr) <- list(iterations = NULL, chains = paste0("chain:", seq_len(dim(arr)[2L])), parameters = vars)
  arr
}

qv_table <- function(df) if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df

# One row per coefficient: its part (cure, latency), the posterior mean and
# standard deviation, with conf.int the equal-tailed interval, and the
# convergence measures.
tidy.ptcure <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  qv_check_dots(list(...), "tidy", c("conf.int", "conf.level"))
  if (!(isTRUE(conf.int) || isFALSE(conf.int))) qv_stop("conf.int", "must be TRUE or FALSE")
  if (!(qv_is_number(conf.level) && conf.level > 0 && conf.level < 1))
    qv_stop("conf.level", "must be one number between 0 and 1, e.g. conf.level = 0.95")
  v <- x$variables
  vars <- c(v$beta, v$gamma, v$cure)
  m <- unclass(posterior::as_draws_matrix(posterior::subset_draws(x$draws, variable = vars)))[, vars, drop = FALSE]
  out <- data.frame(term = c(x$names$beta, x$names$gamma, if (length(v$cure)) "cure[ref]"),
                    component = c(rep("cure", length(v$beta)), rep("latency", length(v$gamma)),
                                  rep("cure", length(v$cure))),
                    estimate = colMeans(m), std.error = apply(m, 2L, stats::sd), stringsAsFactors = FALSE)
  if (conf.int) {
    q <- apply(m, 2L, stats::quantile, probs = c((1 - conf.level) / 2, (1 + conf.level) / 2), names = FALSE)
    out$conf.low <- q[1L, ]
    out$conf.high <- q[2L, ]
  }
  dr <- posterior::subset_draws(x$draws, variable = vars)
  conv <- posterior::summarise_draws(dr, posterior::default_convergence_measures())
  out$rhat <- conv$rhat
  out$ess_bulk <- conv$ess_bulk
  rownames(out) <- NULL
  qv_table(out)
}

# One row for the fit: the algorithm and run, the data, the worst convergence
# measures and, with loo = TRUE, the leave-one-out estimates.
glance.ptcure <- function(x, loo = FALSE, ...) {
  qv_check_dots(list(...), "glance", "loo")
  if (!(isTRUE(loo) || isFALSE(loo))) qv_stop("loo", "must be TRUE (add elpd_loo and looic; takes a while) or FALSE")
  conv <- posterior::summarise_draws(posterior::subset_draws(x$draws, variable = qv_main_variables(x)),
                                     posterior::default_convergence_measures())
  alg <- qv_fit_algorithm(x)
  out <- data.frame(algorithm = alg, chains = x$chains, ndraws = posterior::ndraws(x$draws), nobs = x$nobs,
                    nevents = x$nevents, max_rhat = max(conv$rhat), min_ess_bulk = min(conv$ess_bulk),
                    min_ess_tail = min(conv$ess_tail),
                    divergences = if (alg == "nuts") sum(x$nuts$table[, "divergent"]) else NA_real_,
                    stringsAsFactors = FALSE)
  if (loo) {
    l <- suppressWarnings(loo.ptcure(x))
    out$elpd_loo <- l$estimates["elpd_loo", "Estimate"]
    out$looic <- l$estimates["looic", "Estimate"]
  }
  qv_table(out)
}
