# Methods of a fit: printing, summaries, coefficients and the draws in the
# formats of the posterior and coda packages.

qv_main_variables <- function(object) {
  v <- object$variables
  c(v$beta, v$gamma, v$cure, v$tauphi, v$taucure, v$taulat)
}

qv_select_variables <- function(object, variables) {
  all <- posterior::variables(object$draws)
  if (is.null(variables)) return(qv_main_variables(object))
  if (identical(variables, "all")) return(all)
  bad <- setdiff(variables, all)
  if (length(bad))
    qv_stop("variables", "unknown variable%s %s; the fit holds %s", if (length(bad) > 1L) "s" else "",
            paste(bad, collapse = ", "), paste(utils::head(all, 12L), collapse = ", "))
  variables
}

# How to read the coefficients and cure[ref], in two lines.
qv_reading_lines <- function(x) {
  ref <- if (!is.null(x$reference$text)) x$reference$text else
    "cure[ref] is the cured fraction of the subject whose cure covariates are all 0 (and factors at their first level)"
  o <- qv_origin(x$baseline)
  c("beta > 0: a smaller cured fraction (beta acts on log theta, the cured fraction being exp(-theta)); gamma > 0: a higher hazard of the susceptibles",
    ref,
    if (o > 0) sprintf(paste0("every row enters late: the time axis starts at the latest entry before the first ",
                              "event, %s, and the cured fractions and survival are those of subjects alive then"),
                       format(signif(o, 6))))
}

# The number of subjects of a fit with id (NULL without).
qv_nsubjects <- function(fit) {
  u <- qv_loo_units(fit)
  if (is.null(u)) NULL else nlevels(u)
}

qv_nobs_text <- function(nobs, nsubjects = NULL) {
  if (is.null(nsubjects)) sprintf("%d observations", nobs) else sprintf("%d rows of %d subjects", nobs, nsubjects)
}

summary.ptcure <- function(object, variables = NULL, probs = c(0.025, 0.5, 0.975), ...) {
  vars <- qv_select_variables(object, variables)
  dr <- posterior::subset_draws(object$draws, variable = vars)
  # (independent draws have no R-hat)
  conv <- if (qv_fit_algorithm(object) == "laplace") c("ess_bulk", "ess_tail") else posterior::default_convergence_measures()
  tab <- posterior::summarise_draws(dr, mean = mean, sd = stats::sd,
                                    ~stats::quantile(.x, probs = probs, names = TRUE), conv)
  out <- structure(list(table = tab, call = object$call, nobs = object$nobs, nevents = object$nevents,
                        chains = object$chains, iter = object$iter, warmup = object$warmup,
                        thin = object$thin, ndraws = posterior::ndraws(object$draws),
                        accept = object$accept, seed = object$seed, reading = qv_reading_lines(object),
                        followup = object$followup, algorithm = qv_fit_algorithm(object),
                        check = qv_laplace_check_line(object)),
                   class = "summary.ptcure")
  # (a fit with id: its subjects, for the first line)
  out$nsubjects <- qv_nsubjects(object)
  out
}

# A summary table as text: 3 significant digits, ESS as whole numbers.
qv_format_table <- function(tab, digits) {
  df <- as.data.frame(tab)
  rn <- df$variable
  df$variable <- NULL
  out <- lapply(names(df), function(nm) {
    v <- df[[nm]]
    if (nm %in% c("ess_bulk", "ess_tail")) formatC(round(v), format = "d", big.mark = "")
    else if (nm == "rhat") formatC(v, format = "f", digits = 3L)
    else formatC(signif(v, digits), format = "g", digits = digits, flag = "#")
  })
  m <- do.call(cbind, out)
  m <- sub("\\.$", "", m)
  dimnames(m) <- list(rn, names(df))
  m
}

print.summary.ptcure <- function(x, digits = 3, ...) {
  cat("Promotion-time cure model (Bayesian, penalised B-splines)\n")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 80L), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%s, %d events; %d chain%s of %d iterations (warmup %d, thin %d): %d draws; seed %d\n\n",
              qv_nobs_text(x$nobs, x$nsubjects), x$nevents, x$chains, if (x$chains == 1L) "" else "s", x$iter,
              x$warmup, x$thin, x$ndraws, x$seed))
  if (!is.null(x$followup)) cat(format(x$followup), "", sep = "\n")
  print(qv_format_table(x$table, digits), quote = FALSE, right = TRUE)
  if (!is.null(x$reading)) cat(x$reading, sep = "\n")
  alg <- if (is.null(x$algorithm)) "metropolis" else x$algorithm
  show <- qv_algorithms()[[alg]]$print_summary
  if (!is.null(show)) show(x) else {
    cat("\n", qv_algorithm_line(alg), "\n", sep = "")
    if (!is.null(x$check)) cat(x$check, "\n", sep = "")
  }
  invisible(x)
}

print.ptcure <- function(x, digits = 3, ...) {
  cat("Promotion-time cure model (Bayesian, penalised B-splines)\n")
  cat(qv_algorithm_line(qv_fit_algorithm(x), x$control), "\n", sep = "")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 80L), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%s, %d events; %d chain%s, %d draws after warmup\n", qv_nobs_text(x$nobs, qv_nsubjects(x)), x$nevents,
              x$chains, if (x$chains == 1L) "" else "s", posterior::ndraws(x$draws)))
  if (!is.null(x$followup)) cat(format(x$followup), sep = "\n")
  vars <- c(x$variables$beta, x$variables$gamma, x$variables$cure)
  dr <- posterior::subset_draws(x$draws, variable = vars)
  tab <- if (qv_fit_algorithm(x) == "laplace")
    posterior::summarise_draws(dr, mean = mean, ~stats::quantile(.x, probs = c(0.025, 0.975)))
  else posterior::summarise_draws(dr, mean = mean, ~stats::quantile(.x, probs = c(0.025, 0.975)),
                                  rhat = posterior::rhat)
  print(qv_format_table(tab, digits), quote = FALSE, right = TRUE)
  cat(qv_reading_lines(x), sep = "\n")
  check <- qv_laplace_check_line(x)
  if (!is.null(check)) cat(check, "\n", sep = "")
  cat("(summary() for ESS and the penalty parameters)\n")
  invisible(x)
}

coef.ptcure <- function(object, ...) {
  vars <- c(object$variables$beta, object$variables$gamma)
  m <- colMeans(posterior::as_draws_matrix(posterior::subset_draws(object$draws, variable = vars)))
  m[vars]
}

nobs.ptcure <- function(object, ...) object$nobs

as_draws.ptcure <- function(x, ...) x$draws
as_draws_array.ptcure <- function(x, ...) posterior::as_draws_array(x$draws, ...)
as_draws_df.ptcure <- function(x, ...) posterior::as_draws_df(x$draws, ...)
as_draws_matrix.ptcure <- function(x, ...) posterior::as_draws_matrix(x$draws, ...)

as.mcmc.list.ptcure <- function(x, ...) {
  arr <- unclass(posterior::as_draws_array(x$draws))
  start <- x$warmup + x$thin
  coda::mcmc.list(lapply(seq_len(dim(arr)[2L]), function(c) {
    m <- arr[, c, , drop = TRUE]
    if (is.null(dim(m))) m <- matrix(m, ncol = dim(arr)[3L], dimnames = list(NULL, dimnames(arr)[[3L]]))
    coda::mcmc(m, start = start, thin = x$thin)
  }))
}

qv_fit_algorithm <- function(x) if (is.null(x$algorithm)) "metropolis" else x$algorithm

# The line on the Laplace fit's check against the posterior (NULL for the
# other algorithms and for fits without the check).
qv_laplace_check_line <- function(x) {
  ck <- x$laplace$check
  if (qv_fit_algorithm(x) != "laplace" || is.null(ck)) return(NULL)
  if (is.na(ck$pareto_k)) return("Check against the posterior: not made (fewer than 25 draws)")
  if (!ck$resampled)
    return(sprintf(paste0("Check against the posterior: Pareto k = %.2f, above 0.7: the approximation cannot be ",
                          "trusted here; fit with algorithm = \"nuts\""), ck$pareto_k))
  sprintf(paste0("Check against the posterior: Pareto k = %.2f (at most 0.7: usable); the draws are resampled ",
                 "with their Pareto-smoothed importance weights (effective sample size %.0f)"), ck$pareto_k, ck$ess)
}

# One line naming the algorithm of a fit (qv_algorithms(); none for a name
# that is not there).
qv_algorithm_line <- function(alg, control = NULL) {
  a <- qv_algorithms()[[alg]]
  if (!is.null(a)) a$line(control)
}
