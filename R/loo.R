# Model comparison: the pointwise log likelihood of the fitted data at every
# draw, and leave-one-out cross-validation and WAIC from it through the loo
# package.

# The model's log likelihood of every observation at every draw (draws x
# observations), on the fit's rescaled time axis and in the log posterior's
# order of arithmetic, observation i alone:
#   log(dens_i) * event_i + (log(theta_i) * event_i + (0 - theta_i * cdf_i))
# with dens_i raised to the density floor when below it.  Summed over the
# observations (in the log posterior's order) it is the log likelihood part
# of the log posterior.  Observations are taken in blocks so that no work
# matrix grows beyond a few million entries.
qv_loglik_model <- function(fit) {
  des <- qv_fitted_designs(fit, "object", "refit with model = TRUE")
  p <- qv_draw_parts(fit)
  b <- fit$baseline
  nd <- p$ndraws
  cb <- qv_cumbase_draws(fit, p$phi)
  st <- pmin(des$time * b$tscale, b$tend)
  bin <- qv_binidx(st, b$width, b$nbins)
  bobs <- qv_bspline(st, 0, b$tend, b$nseg)
  ll <- matrix(0, nd, des$n)
  block <- max(1L, floor(2e6 / nd))
  for (first in seq.int(1L, des$n, by = block)) {
    idx <- seq.int(first, min(des$n, first + block - 1L))
    rows <- function(M) M[idx, , drop = FALSE]
    ec <- qv_draw_prod(p$beta, rows(des$xcure)) + qv_draw_prod(p$acure, rows(des$bcure))
    el <- qv_draw_prod(p$gamma, rows(des$zlat)) + qv_draw_prod(p$alat, rows(des$blat))
    eel <- exp(el)
    haz <- eel * exp(qv_draw_prod(p$phi, rows(bobs)))
    surv <- exp(-(eel * cb[, bin[idx], drop = FALSE]))
    cdf <- 1 - surv
    dens <- haz * surv
    low <- !is.na(dens) & dens < fit$densfloor
    dens[low] <- fit$densfloor
    theta <- exp(ec)
    ev <- rep(as.double(des$event[idx]), each = nd)
    ll[, idx] <- (0 + log(dens) * ev) + ((0 + log(theta) * ev) + (0 - theta * cdf))
  }
  list(ll = ll, event = des$event, rows = des$rows)
}

ptcure_loglik <- function(object) {
  if (!inherits(object, "ptcure"))
    qv_stop("object", "must be a fit from ptcure() (got an object of class '%s')", class(object)[1L])
  m <- qv_loglik_model(object)
  # densities per unit of the data's time: the rescaled axis' density times
  # tscale, so that fits with different time grids compare
  ll <- m$ll + rep(m$event * log(object$baseline$tscale), each = nrow(m$ll))
  dimnames(ll) <- list(NULL, m$rows)
  ll
}

# Chain of every draw, in the order of the draws matrix.
qv_chain_ids <- function(fit) {
  rep(seq_len(posterior::nchains(fit$draws)), each = posterior::niterations(fit$draws))
}

loo.ptcure <- function(x, ..., r_eff = NULL, cores = getOption("mc.cores", 1)) {
  ll <- ptcure_loglik(x)
  if (is.null(r_eff)) {
    # relative efficiencies of the likelihood draws; each column is scaled by
    # its largest value first (the efficiency does not change, underflow does)
    lik <- exp(ll - rep(apply(ll, 2L, max), each = nrow(ll)))
    r_eff <- loo::relative_eff(lik, chain_id = qv_chain_ids(x), cores = cores)
  }
  loo::loo(ll, r_eff = r_eff, cores = cores, ...)
}

waic.ptcure <- function(x, ...) loo::waic(ptcure_loglik(x), ...)
