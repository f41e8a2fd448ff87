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
  qv_check_fit(object)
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
  # (a fit with id: blocks of whole subjects, one column per subject, the
  # sum of its rows' log likelihoods)
  units <- qv_loo_units(fit)
  blocks <- if (is.null(units)) qv_loglik_blocks(fit) else {
    per <- max(1L, floor(length(qv_loglik_blocks(fit)[[1L]]) * nlevels(units) / fit$nobs))
    lapply(split(seq_len(nlevels(units)), ceiling(seq_len(nlevels(units)) / per)),
           function(us) which(as.integer(units) %in% us))
  }
  lapply(blocks, function(rows) {
    ll <- if (is.null(units)) qv_loglik_unit(fit, qv_loglik_model(fit, rows, des, p)) else {
      u <- as.character(units[rows])
      ll <- qv_pointwise(fit, des, p, rows, unit = u)
      ll + rep(as.vector(rowsum(des$event[rows], u, reorder = FALSE)) * log(fit$baseline$tscale), each = nrow(ll))
    }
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
  # the blocks' importance sampling objects cover a block each: none is kept
  for (nm in grep("_object$", names(out), value = TRUE)) out[nm] <- list(NULL)
  old <- setdiff(names(out), c("estimates", "pointwise", "diagnostics", grep("_object$", names(out), value = TRUE)))
  out[old] <- as.list(est)
  attr(out, "dims") <- c(attr(parts[[1L]], "dims")[1L], nrow(pw))
  out
}

# Chain of every draw, in the order of the draws matrix.
qv_chain_ids <- function(fit) {
  rep(seq_len(posterior::nchains(fit$draws)), each = posterior::niterations(fit$draws))
}

# The error for observations whose log likelihood (columns of ll, draws x
# observations, labelled by labels) is not finite at some draws: which
# observations, at which draws, and why no importance sampling estimate
# exists for them.
qv_stop_nonfinite <- function(ll, labels) {
  obs <- which(colSums(!is.finite(ll)) > 0L)
  ll <- ll[, obs, drop = FALSE]
  draws <- which(rowSums(!is.finite(ll)) > 0L)
  some <- function(x) paste0(paste(utils::head(x, 5L), collapse = ", "), if (length(x) > 5L) ", ..." else "")
  kinds <- c("-Inf" = sum(colSums(ll == -Inf, na.rm = TRUE) > 0L), "+Inf" = sum(colSums(ll == Inf, na.rm = TRUE) > 0L),
             "NaN" = sum(colSums(is.na(ll)) > 0L))
  kinds <- kinds[kinds > 0L]
  stop(sprintf(paste0("ptcure: leave-one-out cannot be estimated: the log likelihood of %d observation%s (%s) is",
                      " not finite at %d draw%s (%s): %s.%s Check those draws of the fit",
                      " (posterior::as_draws_matrix(fit$draws)[c(%s), ]) or refit."),
               length(obs), if (length(obs) == 1L) "" else "s", some(labels[obs]), length(draws),
               if (length(draws) == 1L) "" else "s", some(draws),
               paste(sprintf("%s for %d of them", names(kinds), kinds), collapse = ", "),
               if ("-Inf" %in% names(kinds))
                 paste0(" A log likelihood of -Inf is a density of zero at a draw: the observation's importance",
                        " ratio 1/p is infinite there, and no importance sampling estimate exists.") else "",
               paste(utils::head(draws, 5L), collapse = ", ")), call. = FALSE)
}

# The library's Pareto-smoothed importance sampling of one block of the
# pointwise log likelihood (draws x observations): the loo package's
# pointwise table and diagnostics, observation by observation.
qv_psis_block <- function(ll, nchains, r_eff = NULL) {
  n <- ncol(ll)
  zn <- stats::qnorm((seq_len(1000L) - 3 / 8) / (1000 - 2 * 3 / 8 + 1))
  r <- qv_c("psisloo_", nrow(ll), n, unname(ll), as.integer(nchains), as.integer(is.null(r_eff)),
            reff = if (is.null(r_eff)) double(n) else as.double(r_eff), zn, length(zn),
            out = double(6L * n), info = -1L)
  if (r$info == 3L) qv_stop_nonfinite(ll, if (is.null(colnames(ll))) seq_len(n) else colnames(ll))
  if (r$info != 0L)
    stop("ptcure: the library could not compute the importance sampling (",
         if (r$info == 2L) "out of memory" else if (is.null(r_eff)) "inconsistent draws" else
           "inconsistent draws, or relative efficiencies that are not all positive and finite", ")", call. = FALSE)
  out <- matrix(r$out, n, 6L)
  pw <- out[, 1:5, drop = FALSE]
  colnames(pw) <- c("elpd_loo", "mcse_elpd_loo", "p_loo", "looic", "influence_pareto_k")
  list(pointwise = pw, pareto_k = out[, 5L], n_eff = out[, 6L], r_eff = r$reff)
}

# The library's leave-one-out of the whole fit (loomodel_): the pointwise log
# likelihood per unit of the data's time and its importance sampling, block
# by block inside the library, so that R holds only the designs, the draws
# and the n x 6 table.  The same values as qv_psis_block() of the blocks of
# qv_by_blocks().  unit (one label per observation, e.g. the subject of
# counting-process rows): each unit left out as a whole, its log likelihood
# the sum of its rows' (the table one row per unit, in the order of their
# first rows); a weighted observation (des$weight; a unit: its rows' common
# weight) counts as that many identical ones in the estimates (estimates:
# the 3 x 2 table of elpd_loo, p_loo, looic as on the expanded data).
# A fit of cells: each unit of identical observations (qv_loo_units) once,
# counted as often as it occurs in the estimates, then every row given its
# unit's values.
qv_psis_model <- function(fit, r_eff = NULL, cores = 1L, size = NULL, unit = NULL) {
  cells <- if (is.null(unit)) qv_loo_units(fit)
  if (!is.null(cells)) {
    r <- qv_psis_model(qv_fit_rows(fit, cells$first), if (!is.null(r_eff)) r_eff[cells$first], cores, size)
    w <- if (is.null(fit$weights)) rep(1, length(cells$unit)) else fit$weights
    m <- as.vector(rowsum(w, cells$unit, reorder = TRUE))
    return(list(pointwise = r$pointwise[cells$unit, , drop = FALSE], pareto_k = r$pareto_k[cells$unit],
                n_eff = r$n_eff[cells$unit], r_eff = r$r_eff[cells$unit], weight = fit$weights,
                estimates = qv_loo_estimates(r$pointwise, m), labels = rownames(fit$model)))
  }
  des <- qv_fitted_designs(fit, "object", "refit with model = TRUE")
  # (frequency weights of the fit's rows: each counts that many times)
  if (is.null(des$weight)) des$weight <- fit$weights
  p <- qv_draw_parts(fit)
  b <- fit$baseline
  n <- des$n
  st <- des$time * b$tscale
  zn <- stats::qnorm((seq_len(1000L) - 3 / 8) / (1000 - 2 * 3 / 8 + 1))
  if (is.null(size)) size <- max(1L, floor(4e6 / p$ndraws))
  size <- as.integer(min(size, .Machine$integer.max))
  bin <- qv_binidx(st, b$width, b$nbins)
  bobs <- qv_bspline(st, 0, b$tend, b$nseg)
  bbin <- qv_bspline(b$mids, 0, b$tend, b$nseg)
  u <- qv_unit_codes(unit, n)
  nu <- if (is.null(u)) n else length(u$labels)
  out <- matrix(NA_real_, nu, 6L)
  reff <- if (is.null(r_eff)) double(nu) else as.double(r_eff)
  # the observations in the order of their bins, ten blocks per call, so that
  # an interrupt is seen between calls (each call accumulates the baseline
  # from the first bin again); units: whole units per call, in their order
  calls <- if (is.null(u)) {
    ord <- order(bin, seq_len(n))
    lapply(split(ord, ceiling(seq_along(ord) / (10 * size))), function(idx) list(idx = idx, units = idx))
  } else {
    per <- max(1L, floor(10 * size * nu / max(n, 1L)))
    lapply(split(seq_len(nu), ceiling(seq_len(nu) / per)), function(us) {
      idx <- which(u$code %in% us)
      list(idx = idx, units = us, code = match(u$code[idx], us))
    })
  }
  nonfinite <- FALSE
  for (cl in calls) {
    idx <- cl$idx
    nk <- length(cl$units)
    r <- qv_call("loomodel_", c(qv_fit_model(fit, des, idx, bin[idx], unname(bobs[idx, , drop = FALSE]), bbin),
                                qv_draws_args(p), list(
      lshift = log(b$tscale), nchains = as.integer(posterior::nchains(fit$draws)),
      wantreff = as.integer(is.null(r_eff)), reff = reff[cl$units], zn = zn, nz = length(zn), blocksize = size,
      nthreads = as.integer(cores), nunits = if (is.null(u)) 0L else nk,
      unit = if (is.null(u)) integer(0) else cl$code, out = double(6L * nk), est = double(6L), info = -1L)))
    if (r$info != 0L && r$info != 3L)
      stop("ptcure: the library could not compute the importance sampling (",
           if (r$info == 2L) "out of memory" else if (is.null(r_eff)) "inconsistent designs or draws" else
             "inconsistent designs or draws, or relative efficiencies that are not all positive and finite",
           ")", call. = FALSE)
    nonfinite <- nonfinite || r$info == 3L
    out[cl$units, ] <- r$out
    reff[cl$units] <- r$reff
  }
  labels <- if (is.null(u)) des$rows else as.character(u$labels)
  if (nonfinite) {
    # the observations (units) the library left undefined, with their log
    # likelihood per unit of the data's time
    bad <- which(rowSums(is.nan(out)) == 6L)
    if (is.null(u)) {
      qv_stop_nonfinite(qv_loglik_unit(fit, qv_loglik_model(fit, bad, des, p)), des$rows[bad])
    } else {
      rows <- which(u$code %in% bad)
      ll <- qv_pointwise(fit, des, p, rows, unit = u$code[rows])
      ll <- ll + rep(as.vector(rowsum(des$event[rows], u$code[rows])) * log(b$tscale), each = nrow(ll))
      qv_stop_nonfinite(ll, labels[sort(unique(u$code[rows]))])
    }
  }
  w <- des$weight
  if (!is.null(w) && !is.null(u)) w <- w[match(seq_len(nu), u$code)]
  pw <- out[, 1:5, drop = FALSE]
  colnames(pw) <- c("elpd_loo", "mcse_elpd_loo", "p_loo", "looic", "influence_pareto_k")
  list(pointwise = pw, pareto_k = out[, 5L], n_eff = out[, 6L], r_eff = reff, weight = w,
       estimates = qv_loo_estimates(pw, w), labels = labels)
}

# The estimates of a pointwise loo table pw (columns elpd_loo, p_loo, looic):
# their sums and standard errors as the loo package forms them, sqrt(n) times
# the sd; with weights (one per row) those of the expanded data, where a row
# of weight w is w identical rows (the library's loosummary_).
qv_loo_estimates <- function(pw, weight = NULL) {
  nm <- c("elpd_loo", "p_loo", "looic")
  if (is.null(weight)) {
    x <- pw[, nm, drop = FALSE]
    est <- cbind(Estimate = colSums(x), SE = sqrt(nrow(x) * apply(x, 2L, stats::var)))
  } else {
    tab <- cbind(pw[, "elpd_loo"], 0, pw[, "p_loo"], pw[, "looic"], 0, 0)
    r <- qv_c("loosummary_", nrow(pw), as.double(tab), 1L, as.double(weight), est = double(6L), info = -1L)
    if (r$info != 0L) stop("ptcure: internal error: weights that are not positive and finite", call. = FALSE)
    est <- matrix(r$est, 3L, 2L, dimnames = list(NULL, c("Estimate", "SE")))
  }
  rownames(est) <- nm
  est
}

qv_cores <- function(cores) {
  if (!is.numeric(cores) || length(cores) != 1L || is.na(cores) || cores < 1 || cores != round(cores))
    qv_stop("cores", "must be one whole number of threads, 1 or more (got %s)", deparse(cores)[1L])
  as.integer(min(cores, 1024))
}

# The units of leave-one-out of a fit with several rows per subject (id =):
# every subject's rows, whose log likelihoods add up to the subject's (the
# rows of one subject are not independent observations: leaving one row out
# leaves the others of the subject in); NULL for a fit without id, whose
# rows are each a unit.
qv_loo_units <- function(fit) {
  if (!isTRUE(fit$subjects) || is.null(fit$model) || is.null(fit$model[["(qv.id)"]])) return(NULL)
  id <- as.character(fit$model[["(qv.id)"]])
  factor(id, levels = unique(id))
}

print.ptcure_loo <- function(x, ...) {
  cat(attr(x, "units"), "\n", sep = "")
  NextMethod()
}

loo.ptcure <- function(x, ..., r_eff = NULL, cores = getOption("mc.cores", 1)) {
  qv_check_fit(x, "x")
  units <- qv_loo_units(x)
  nunit <- if (is.null(units)) x$nobs else nlevels(units)
  if (!is.null(r_eff) && length(r_eff) != nunit)
    qv_stop("r_eff", "must hold one relative efficiency per %s (%d), or be NULL",
            if (is.null(units)) "observation" else "subject (id)", nunit)
  if (!is.null(r_eff) && !(is.numeric(r_eff) && all(is.finite(r_eff) & r_eff > 0))) {
    bad <- if (is.numeric(r_eff)) which(!(is.finite(r_eff) & r_eff > 0))[1L] else 1L
    qv_stop("r_eff", "must be positive finite relative efficiencies (got %s for observation %d), or NULL",
            format(r_eff[bad]), bad)
  }
  first <- 0L
  take_reff <- function(ll) {
    idx <- first + seq_len(ncol(ll))
    first <<- first + ncol(ll)
    if (is.null(r_eff)) NULL else r_eff[idx]
  }
  if (...length() == 0L) {
    # the library's importance sampling of the whole fit
    if (!inherits(x, "ptcure"))
      qv_stop("x", "must be a fit from ptcure() (got an object of class '%s')", class(x)[1L])
    # (a fit with id: each subject left out as a whole, its rows' log
    # likelihoods summed)
    parts <- list(qv_psis_model(x, r_eff, qv_cores(cores), unit = if (!is.null(units)) as.character(units)))
    pw <- do.call(rbind, lapply(parts, `[[`, "pointwise"))
    if (!is.null(units)) rownames(pw) <- parts[[1L]]$labels
    k <- unlist(lapply(parts, `[[`, "pareto_k"), use.names = FALSE)
    tail_len <- ceiling(pmin(0.2 * posterior::ndraws(x$draws),
                             3 * sqrt(posterior::ndraws(x$draws) / unlist(lapply(parts, `[[`, "r_eff")))))
    if (any(tail_len < 5))
      warning("Not enough tail samples to fit the generalized Pareto distribution in some or all observations",
              call. = FALSE)
    if (any(k > 0.7)) {
      warning("Some Pareto k diagnostic values are too high. See help('pareto-k-diagnostic') for details.\n",
              call. = FALSE)
    } else if (any(k > 0.5)) {
      warning("Some Pareto k diagnostic values are slightly high. See help('pareto-k-diagnostic') for details.\n",
              call. = FALSE)
    }
    est <- parts[[1L]]$estimates
    out <- list(estimates = est, pointwise = pw,
                diagnostics = list(pareto_k = k, n_eff = unlist(lapply(parts, `[[`, "n_eff"), use.names = FALSE)),
                psis_object = NULL)
    out <- c(out, stats::setNames(as.list(est), c("elpd_loo", "p_loo", "looic", "se_elpd_loo", "se_p_loo",
                                                   "se_looic")))
    return(structure(out, dims = c(posterior::ndraws(x$draws), nrow(pw)),
                     units = if (is.null(units))
                       sprintf("Leave-one-out units: each of the %d rows is its own unit", nrow(pw))
                     else sprintf("Leave-one-out units: the %d subjects of id, each subject's rows summed (%d rows)",
                                  nrow(pw), x$nobs),
                     class = c("ptcure_loo", "psis_loo", "importance_sampling_loo", "loo")))
  }
  # further arguments for the loo package: its own computation, block by block
  chains <- qv_chain_ids(x)
  parts <- qv_by_blocks(x, function(ll) {
    r <- take_reff(ll)
    if (is.null(r)) {
      # relative efficiencies of the likelihood draws; each column is scaled
      # by its largest value first (the efficiency does not change, underflow
      # does)
      lik <- exp(ll - rep(apply(ll, 2L, max), each = nrow(ll)))
      r <- loo::relative_eff(lik, chain_id = chains, cores = cores)
    }
    loo::loo(ll, r_eff = r, cores = cores, ...)
  })
  qv_combine_loo(parts)
}

waic.ptcure <- function(x, ...) {
  qv_check_fit(x, "x")
  out <- qv_combine_loo(qv_by_blocks(x, function(ll) loo::waic(ll, ...), drop = "p_waic estimates greater than"))
  big <- sum(out$pointwise[, "p_waic"] > 0.4)
  if (big > 0L)
    warning(sprintf("\n%d (%.1f%%) p_waic estimates greater than 0.4. We recommend trying loo instead.",
                    big, 100 * big / nrow(out$pointwise)), call. = FALSE)
  out
}
