# Whether the chains of a fit agree.

# With two or more chains, warns when the chains of a regression coefficient
# or of the reference cure fraction disagree (rank-normalised R-hat above
# `threshold`), naming the worst variables.  Returns the R-hats, invisibly.
qv_check_mixing <- function(draws, variables, threshold = 1.01) {
  variables <- intersect(variables, posterior::variables(draws))
  if (posterior::nchains(draws) < 2L || !length(variables)) return(invisible(NULL))
  rh <- vapply(variables, function(v) {
    x <- posterior::extract_variable_matrix(draws, v)
    if (!all(is.finite(x))) return(NA_real_)
    posterior::rhat(x)
  }, 0)
  bad <- rh[!is.na(rh) & rh > threshold]
  if (length(bad)) {
    bad <- sort(bad, decreasing = TRUE)
    shown <- utils::head(bad, 3L)
    warning(sprintf(paste0("ptcure: the chains disagree (R-hat %s); their draws do not yet describe ",
                           "one posterior. Run longer chains (raise iter) and look at plot(fit); a chain ",
                           "far from the others (see fit$accept) points to a start in another mode"),
                    paste(sprintf("%.2f for %s", shown, names(shown)), collapse = ", ")),
            call. = FALSE)
  }
  invisible(rh)
}

# After a fit: a run of fixed length warns when its chains disagree; a run
# that was to go on until the chains agree warns when it stopped at its cap
# first, with what fell short and by how much, and stops with an error of
# class ptcure_stopped (its `fit` the run so far) when its chains were given
# up (qv_stuck).
qv_check_run <- function(fit, variables) {
  ctl <- fit$control
  if (!isTRUE(fit$run$auto)) return(qv_check_mixing(fit$draws, variables, ctl$rhat))
  if (identical(fit$run$status, "converged")) return(invisible(NULL))
  # chains given up as unable to agree: an error, which carries the fit
  if (identical(fit$run$status, "stuck"))
    stop(structure(class = c("ptcure_stopped", "error", "condition"),
                   list(message = fit$run$stuck, call = NULL, fit = fit)))
  dg <- qv_diagnostics(lapply(seq_len(posterior::nchains(fit$draws)), function(c)
    posterior::as_draws_matrix(posterior::subset_draws(fit$draws, chain = c))[, variables, drop = FALSE]),
    variables)
  short <- qv_shortfall(dg, ctl$rhat, ctl$ess)
  cap <- if (identical(fit$run$status, "max_time"))
    sprintf("its time limit (max_time = %g s) after %d iterations", ctl$max_time, fit$iter)
  else sprintf("its limit of %d iterations (max_iter)", ctl$max_iter)
  warning(sprintf(paste0("ptcure: the chains stopped at %s before they agreed: %s. Their draws may not yet ",
                         "describe one posterior; raise control = ptcure_control(max_iter = , max_time = ), ",
                         "and look at plot(fit)"), cap,
                  if (length(short)) paste(short, collapse = ", ") else "the rule was not checked"),
          call. = FALSE)
  invisible(dg)
}
