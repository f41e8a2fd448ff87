# Model comparison: the pointwise log likelihood of the fitted data at every
# draw, and leave-one-out cross-validation and WAIC from it through the loo
# package, a block of observations at a time so that memory stays bounded.

# The model's log likelihood of every observation at every draw (draws x
# observations) on the fit's rescaled time axis, from the library
# (pointwise_): observation i's term of the log likelihood, the log posterior
# of that observation alone with the priors switched off.
qv_loglik_model <- function(fit, rows = NULL, des = qv_fitted_designs(fit, "object", "refit with model = TRUE"),
                            p = qv_draw_parts(fit)) {
  if (is.null(rows)) rows <- seq_len(des$n)
  list(ll = qv_pointwise(fit, des, p, rows), event = des$event[rows], rows = des$rows[rows])
}

ptcure_loglik <- function(object) {
  if (!inherits(object, "ptcure"))
    qv_stop("object", "must be a fit from ptcure() (got an object of class '%s')", class(object)[1L])
  m <- qv_loglik_model(object)
  qv_loglik_unit(object, m)
}

# Densities per unit of the data's time: the rescaled axis' density times
# tscale, so that fits with different time grids compare.
qv_loglik_unit <- function(fit, m) {
  ll <- m$ll + rep(m$event * log(fit$baseline$tscale), each = nrow(m$ll))
  dimnames(ll) <- list(NULL, m$rows)
  ll
}

# Observations per block of the pointwise log likelihood: about 4 million
# values (32 MB) at a time, whatever the number of draws.
qv_loglik_blocks <- function(fit) {
  n <- fit$nobs
  size <- max(1L, floor(4e6 / posterior::ndraws(fit$draws)))
  split(seq_len(n), ceiling(seq_len(n) / size))
}

# fun(ll) for every block of observations, with the warnings that name no
# count given once (the others are left to the caller).
qv_by_blocks <- function(fit, fun, drop = character(0)) {
  if (!inherits(fit, "ptcure"))
    qv_stop("x", "must be a fit from ptcure() (got an object of class '%s')", class(fit)[1L])
  seen <- character(0)
  des <- qv_fitted_designs(fit, "object", "refit with model = TRUE")
  p <- qv_draw_parts(fit)
  lapply(qv_loglik_blocks(fit), function(rows) {
    ll <- qv_loglik_unit(fit, qv_loglik_model(fit, rows, des, p))
    withCallingHandlers(fun(ll), warning = function(w) {
      msg <- conditionMessage(w)
      if (!any(vapply(drop, grepl, TRUE, x = msg)) && !msg %in% seen) {
        seen <<- c(seen, msg)
        warning(w)
      }
      invokeRestart("muffleWarning")
    })
  })
}

# One loo or waic object from the objects of the blocks: pointwise values
# stacked, estimates and their standard errors from all of them (as the loo
# package forms them), diagnostics joined.
qv_combine_loo <- function(parts) {
  out <- parts[[1L]]
  if (length(parts) == 1L) return(out)
  pw <- do.call(rbind, lapply(parts, `[[`, "pointwise"))
  x <- pw[, !colnames(pw) %in% c("mcse_elpd_loo", "influence_pareto_k"), drop = FALSE]
  est <- cbind(Estimate = colSums(x), SE = sqrt(nrow(x) * apply(x, 2L, stats::var)))
  rownames(est) <- colnames(x)
  out$estimates <- est
  out$pointwise <- pw
  if (!is.null(out$diagnostics))
    for (nm in names(out$diagnostics))
      out$diagnostics[[nm]] <- unlist(lapply(parts, function(p) p$diagnostics[[nm]]), use.names = FALSE)
  old <- setdiff(names(out), c("estimates", "pointwise", "diagnostics", grep("_object$", names(out), value = TRUE)))
  out[old] <- as.list(est)
  attr(out, "dims") <- c(attr(parts[[1L]], "dims")[1L], nrow(pw))
  out
}

# Chain of every draw, in the order of the draws matrix.
qv_chain_ids <- function(fit) {
  rep(seq_len(posterior::nchains(fit$draws)), each = posterior::niterations(fit$draws))
}

loo.ptcure <- function(x, ..., r_eff = NULL, cores = getOption("mc.cores", 1)) {
  chains <- qv_chain_ids(x)
  if (!is.null(r_eff) && length(r_eff) != x$nobs)
    qv_stop("r_eff", "must hold one relative efficiency per observation (%d), or be NULL", x$nobs)
  first <- 0L
  parts <- qv_by_blocks(x, function(ll) {
    idx <- first + seq_len(ncol(ll))
    first <<- first + ncol(ll)
    r <- if (is.null(r_eff)) {
      # relative efficiencies of the likelihood draws; each column is scaled
      # by its largest value first (the efficiency does not change, underflow
      # does)
      lik <- exp(ll - rep(apply(ll, 2L, max), each = nrow(ll)))
      loo::relative_eff(lik, chain_id = chains, cores = cores)
    } else r_eff[idx]
    loo::loo(ll, r_eff = r, cores = cores, ...)
  })
  qv_combine_loo(parts)
}

waic.ptcure <- function(x, ...) {
  out <- qv_combine_loo(qv_by_blocks(x, function(ll) loo::waic(ll, ...), drop = "p_waic estimates greater than"))
  big <- sum(out$pointwise[, "p_waic"] > 0.4)
  if (big > 0L)
    warning(sprintf("\n%d (%.1f%%) p_waic estimates greater than 0.4. We recommend trying loo instead.",
                    big, 100 * big / nrow(out$pointwise)), call. = FALSE)
  out
}
