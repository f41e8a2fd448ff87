# The fitting function.

ptcure <- function(formula, cure, data, subset, na.action, iter = 10000,
                   warmup = min(2000, floor(iter / 2)), thin = max(1, floor((iter - warmup) / 2000)),
                   chains = 4, seed = NULL, prior = ptcure_prior(),
                   control = ptcure_control(), model = TRUE) {
  call <- match.call()
  caller <- parent.frame()
  if (!qv_is_count(iter, 2))
    qv_stop("iter", "must be a whole number >= 2 (got %s)", paste(format(iter), collapse = " "))
  if (!qv_is_count(warmup, 0))
    qv_stop("warmup", "must be a whole number >= 0 (got %s)", paste(format(warmup), collapse = " "))
  if (warmup >= iter)
    qv_stop("warmup", "must be smaller than iter (got warmup = %d, iter = %d); lower warmup or raise iter",
            as.integer(warmup), as.integer(iter))
  if (iter > .Machine$integer.max / 3)
    qv_stop("iter", "is too large for one run; use thin and fewer iterations")
  if (!qv_is_count(thin, 1) || thin > iter - warmup)
    qv_stop("thin", "must be a whole number from 1 to iter - warmup = %d (got %s)",
            as.integer(iter - warmup), paste(format(thin), collapse = " "))
  if (!qv_is_count(chains, 1))
    qv_stop("chains", "must be a whole number >= 1 (got %s); use chains = 4 for convergence diagnostics",
            paste(format(chains), collapse = " "))
  if (!is.null(seed) && !(qv_is_count(seed, -.Machine$integer.max) && abs(seed) <= .Machine$integer.max))
    qv_stop("seed", "must be NULL or one whole number, e.g. seed = 1")
  if (!inherits(prior, "ptcure_prior"))
    qv_stop("prior", "must come from ptcure_prior(), e.g. prior = ptcure_prior(sdprior = 5)")
  if (!inherits(control, "ptcure_control"))
    qv_stop("control", "must come from ptcure_control(), e.g. control = ptcure_control(nbins = 50)")
  iter <- as.integer(iter); warmup <- as.integer(warmup); thin <- as.integer(thin)
  chains <- as.integer(chains)

  frame <- qv_model_frame(formula, if (missing(cure)) NULL else cure, if (missing(data)) NULL else data,
                          if (missing(subset)) NULL else substitute(subset),
                          if (missing(na.action)) NULL else na.action, caller)
  d <- qv_transform_centre(qv_design(frame, control, prior), control)

  # Every random number of the fit follows from seed.  Without one, a seed is
  # drawn from the session's generator (which moves on by that draw, so that
  # the next call draws another); otherwise the session's state and
  # generator kinds are put back.
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else {
      RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    }
  }, add = TRUE)

  t0 <- proc.time()[["elapsed"]]
  rs <- qv_transform_start(d, control)
  d <- rs$d
  st <- rs$st
  t_start <- proc.time()[["elapsed"]] - t0
  keep <- seq.int(warmup + 1L, iter, by = thin)
  runs <- qv_run_chains(d, st, control, iter, warmup, keep, seed, chains)
  draws <- lapply(runs, `[[`, "draws")
  accept <- matrix(NA_real_, chains, 3L, dimnames = list(paste("chain", seq_len(chains)),
                                                         c("latency", "cure", "regression")))
  for (c in seq_len(chains)) accept[c, ] <- runs[[c]]$accept
  time <- list(start = t_start,
               chains = do.call(rbind, lapply(runs, `[[`, "time")))
  dimnames(time$chains) <- list(paste("chain", seq_len(chains)), c("warmup", "sampling"))
  arr <- array(unlist(draws), dim = c(length(keep), ncol(draws[[1L]]), chains))
  arr <- aperm(arr, c(1L, 3L, 2L))
  dimnames(arr) <- list(NULL, NULL, colnames(draws[[1L]]))
  fit <- list(
    draws = posterior::as_draws_array(arr),
    accept = accept,
    call = call, formula = frame$formula, cureformula = frame$cureformula,
    terms = list(cure = d$cureterms, lat = d$latterms),
    xlevels = d$xlevels, contrasts = d$contrasts,
    smooth = list(cure = d$scure, lat = d$slat, kadd = d$kadd, nseg = control$smooth_nseg,
                  order = d$smooth_order),
    baseline = d$base[c("tmax", "tend", "tscale", "nbins", "width", "mids", "nseg", "nphi",
                        "nphifree", "nfix", "order", "fixvalue", "tobs")],
    densfloor = qv_densfloor(d),
    names = list(beta = colnames(d$xcure), gamma = colnames(d$zlat)),
    variables = qv_variable_names(d),
    nobs = d$nobs, nevents = sum(d$event),
    prior = prior, control = control,
    iter = iter, warmup = warmup, thin = thin, chains = chains, seed = seed,
    transform = d$transform, time = time,
    start = list(mode = qv_untransform_par(st$par, d$transform), tau = st$tau, lpost = st$lpost, covlat = st$laplace$covlat,
                 covcure = st$laplace$covcure, scales = st$scales, laplace_pd = st$laplace$pd),
    na.action = frame$na.action,
    model = if (isTRUE(model)) frame$mf else NULL)
  class(fit) <- "ptcure"
  if (isTRUE(getOption("Quorvane.check_mixing", TRUE)))
    qv_check_mixing(fit$draws, grep("^(beta|gamma|cure)\\[", colnames(draws[[1L]]), value = TRUE))
  fit
}
