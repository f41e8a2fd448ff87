# Whether the chains of a fit agree.

# With two or more chains, warns when the chains of a regression coefficient
# or of the reference cure fraction disagree (rank-normalised R-hat above
# `threshold`), naming the worst variables.  Returns the R-hats, invisibly.
qv_check_mixing <- function(draws, variables, threshold = 1.05) {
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
