# The fitting function.

ptcure <- function(formula, cure, data, subset, na.action, iter = NULL,
                   warmup = if (is.null(iter)) 2000 else min(2000, floor(iter / 2)),
                   thin = if (is.null(iter)) 1 else max(1, floor((iter - warmup) / 2000)),
                   chains = 4, seed = NULL, prior = ptcure_prior(),
                   control = ptcure_control(), model = TRUE, progress = TRUE,
                   algorithm = c("nuts", "metropolis", "laplace"), ndraws = 4000, contrasts = NULL,
                   weights = NULL, id, bhazard = NULL, ratetable = NULL, rmap = NULL) {
  call <- match.call()
  caller <- parent.frame()
  alg <- qv_algorithm(algorithm)
  algorithm <- alg$name
  # (before the defaults of warmup and thin, which are computed from it)
  if (!is.null(iter) && !(qv_is_count(iter, 2) && iter <= .Machine$integer.max))
    qv_stop("iter", "must be NULL (run until the chains agree) or a whole number from 2 to %d (got %s)",
            .Machine$integer.max, paste(format(iter), collapse = " "))
  # (an algorithm may have a warmup default of its own)
  if (missing(warmup) && !is.null(alg$warmup)) warmup <- alg$warmup(iter)
  if (!qv_is_count(warmup, 0) || warmup >= .Machine$integer.max)
    qv_stop("warmup", "must be a whole number >= 0 (got %s)", paste(format(warmup), collapse = " "))
  if (!is.null(iter) && warmup >= iter)
    qv_stop("warmup", "must be smaller than iter (got warmup = %d, iter = %d); lower warmup or raise iter",
            as.integer(warmup), as.integer(iter))
  if (is.null(iter) && warmup >= control$max_iter)
    qv_stop("warmup", "must be smaller than control max_iter = %d (got %d)", control$max_iter, as.integer(warmup))
  if (!qv_is_count(thin, 1) || (!is.null(iter) && thin > iter - warmup) || thin > .Machine$integer.max)
    qv_stop("thin", "must be a whole number from 1 to iter - warmup%s (got %s)",
            if (is.null(iter)) "" else sprintf(" = %d", as.integer(iter - warmup)),
            paste(format(thin), collapse = " "))
  if (!(isTRUE(progress) || isFALSE(progress)))
    qv_stop("progress", "must be TRUE or FALSE")
  if (!qv_is_count(ndraws, 2) || ndraws > .Machine$integer.max)
    qv_stop("ndraws", "must be a whole number >= 2 (the draws of algorithm = \"laplace\"; got %s)",
            paste(format(ndraws), collapse = " "))
  if (!alg$partial_tail_penalty && inherits(control, "ptcure_control") && isFALSE(control$pentail))
    qv_stop("control", paste0("pentail = FALSE (a baseline penalty over the free coefficients only) is offered ",
                              "for algorithm = \"metropolis\"; use pentail = TRUE with algorithm = \"%s\""), algorithm)
  if (!qv_is_count(chains, 1))
    qv_stop("chains", "must be a whole number >= 1 (got %s); use chains = 4 for convergence diagnostics",
            paste(format(chains), collapse = " "))
  if (!is.null(seed) && !(qv_is_count(seed, -.Machine$integer.max) && abs(seed) <= .Machine$integer.max))
    qv_stop("seed", "must be NULL or one whole number, e.g. seed = 1")
  if (!inherits(prior, "ptcure_prior"))
    qv_stop("prior", "must come from ptcure_prior(), e.g. prior = ptcure_prior(sdprior = 5)")
  if (!inherits(control, "ptcure_control"))
    qv_stop("control", "must come from ptcure_control(), e.g. control = ptcure_control(nbins = 50)")
  if (!is.null(iter)) iter <- as.integer(iter)
  warmup <- as.integer(warmup); thin <- as.integer(thin)
  chains <- as.integer(chains)

  frame <- qv_model_frame(formula, if (missing(cure)) NULL else cure, if (missing(data)) NULL else data,
                          if (missing(subset)) NULL else substitute(subset),
                          if (missing(na.action)) NULL else na.action, caller, contrasts,
                          if (missing(id)) NULL else substitute(id),
                          weights = if (missing(weights)) NULL else substitute(weights))
  if (!is.null(frame$weight) && !alg$weights)
    qv_stop("weights", "are fitted by algorithm = \"nuts\" or \"laplace\"; the Metropolis sampler takes rows of weight 1")
  bg <- qv_relsurv_input(if (missing(bhazard)) NULL else substitute(bhazard), ratetable,
                         if (missing(rmap)) NULL else substitute(rmap), if (missing(data)) NULL else data,
                         frame, caller, control)
  if (!is.null(bg) && algorithm == "metropolis")
    qv_stop("algorithm", paste0("the Metropolis sampler does not take a background hazard (bhazard or ratetable); ",
                                "use algorithm = \"nuts\" (the default) or \"laplace\""))
  dcontrol <- if (is.null(bg)) control else
    qv_relsurv_control(control, frame$time, frame$start,
                       if (is.null(frame$id)) length(frame$time) else length(unique(frame$id)))
  # (repeated rows: the designs built once per distinct row, then pooled
  # into cells; the fit keeps the data's rows.  Rows with a background
  # hazard or a subject id are not collapsed: their frame does not say
  # everything about them)
  rows <- frame
  collapsed <- qv_collapse_frame(frame, control, alg$weights, rowsonly = is.null(bg) && is.null(frame$id))
  if (!is.null(collapsed)) frame <- collapsed$frame
  followup <- qv_followup_frame(frame)
  if (is.null(bg)) qv_warn_followup(followup) else {
    followup <- qv_relsurv_followup(frame$time, frame$event, bg$popmort, dcontrol$tmax, frame$start)
    qv_warn_netfollowup(followup)
  }
  d <- qv_design(frame, dcontrol, prior)
  d$weight <- frame$weight
  # the background hazard per unit of the rescaled time axis, and the start
  # of the mode search inside the region of excess mortality
  if (!is.null(bg)) {
    d$bhaz <- bg$bhazard / d$base$tscale
    st0 <- qv_relsurv_start(frame$time, frame$event, bg$bhazard, frame$start)
    d$relsurv_start <- list(plateau = st0$plateau, loghazard = st0$loghazard - log(d$base$tscale))
  }
  d <- qv_transform_centre(qv_aggregate(d, control, alg$weights, frame$mf, collapsed), control)
  frame <- rows
  rm(rows, collapsed)
  if (!is.null(alg$check)) alg$check(d)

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

  # Ctrl-C during the start or the chains stops the fit with a message
  interrupted <- function(e) {
    message("ptcure: interrupted; the fit was stopped and nothing was returned")
    invokeRestart("abort")
  }
  t0 <- proc.time()[["elapsed"]]
  if (progress) {
    qv_env$start_tick <- list(t0 = t0, last = t0, best = -Inf)
    on.exit(qv_env$start_tick <- NULL, add = TRUE)
  }
  rs <- tryCatch(qv_transform_start(d, control, quick = alg$quick_start), interrupt = interrupted)
  qv_env$start_tick <- NULL
  d <- rs$d
  st <- rs$st
  t_start <- proc.time()[["elapsed"]] - t0
  check <- c(qv_variable_names(d)$beta, qv_variable_names(d)$gamma, qv_variable_names(d)$cure)
  runs <- tryCatch(alg$run(alg, d, st, control, iter, warmup, thin, seed, chains, check, progress, ndraws),
                   interrupt = interrupted)
  # (the run's own chains and warmup: the Laplace fit's one "chain" of
  # independent draws has none)
  chains <- runs$chains
  warmup <- runs$warmup
  for (c in seq_len(chains))
    qv_check_chain(runs$draws[[c]], if (is.null(alg$chain_accept)) c(1, 1, 1) else alg$chain_accept(runs, c),
                   runs$nsampled, c)
  sm <- alg$summary(runs, control, chains)
  accept <- sm$accept
  nuts <- sm$nuts
  time <- list(start = t_start, chains = runs$time)
  dimnames(time$chains) <- list(paste("chain", seq_len(chains)), c("warmup", "sampling"))
  draws <- runs$draws
  if (chains == 1L) {
    # (iterations x 1 x variables: the one chain's matrix as it lies in memory)
    arr <- draws[[1L]]
    dim(arr) <- c(nrow(arr), 1L, ncol(arr))
  } else {
    arr <- array(unlist(draws), dim = c(nrow(draws[[1L]]), ncol(draws[[1L]]), chains))
    arr <- aperm(arr, c(1L, 3L, 2L))
  }
  dimnames(arr) <- list(NULL, NULL, colnames(draws[[1L]]))
  fit <- list(
    draws = posterior::as_draws_array(arr),
    algorithm = algorithm,
    accept = accept, nuts = nuts,
    call = call, formula = frame$formula, cureformula = frame$cureformula,
    terms = list(cure = d$cureterms, lat = d$latterms), offsets = d$offsets,
    xlevels = d$xlevels, contrasts = d$contrasts,
    smooth = list(cure = d$scure, lat = d$slat, kadd = d$kadd, nseg = control$smooth_nseg,
                  order = d$smooth_order),
    baseline = d$base[c("tmax", "tend", "tscale", "tobs", "tlast", "nafter", "nbins", "width", "mids",
                        "nseg", "nphi", "nphifree", "nfix", "order", "fixvalue", "lastevent")],
    densfloor = d$densfloor, penrule = d$penrule,
    reference = d$reference,
    names = list(beta = colnames(d$xcure), gamma = colnames(d$zlat)),
    variables = qv_variable_names(d),
    nobs = length(frame$time), nevents = if (is.null(d$weight)) sum(d$event) else as.integer(sum(d$weight * d$event)),
    weights = frame$weight, cells = d$cells,
    prior = prior, control = control,
    iter = runs$iter, warmup = warmup, thin = runs$thin, chains = chains, seed = seed,
    laplace = runs$laplace,
    run = list(auto = is.null(iter) && alg$mcmc, status = runs$status, diagnostics = runs$diagnostics,
               stuck = runs$stuck$message),
    transform = d$transform, time = time,
    start = list(mode = qv_untransform_par(st$par, d$transform), tau = st$tau, lpost = st$lpost, covlat = st$laplace$covlat,
                 covcure = st$laplace$covcure, scales = st$scales, laplace_pd = st$laplace$pd),
    na.action = frame$na.action,
    model = if (isTRUE(model)) frame$mf else NULL)
  class(fit) <- "ptcure"
  fit$followup <- followup
  if (!is.null(bg)) {
    fit$relsurv <- bg[c("kind", "popmort", "ratetable", "rmap", "days")]
    fit$relsurv$bhazard <- bg$bhazard
    if (!is.null(fit$model))
      fit$followup$fitted <- as.list(predict(fit, type = "cure", average = TRUE)[1L, c("mean", "lower", "upper")])
  }
  # (counting-process data: where the time axis starts when every row enters
  # late, whether some row enters after it, whether id named subjects; a
  # right-censored fit holds none of them)
  if (d$base$origin > 0) fit$baseline$origin <- d$base$origin
  if (!is.null(d$entrybin)) fit$entry <- TRUE
  if (!is.null(d$id)) fit$subjects <- TRUE
  # (the option silences the mixing check of fixed-length runs, for short
  # test runs; a run that stopped at a cap always says so)
  if (alg$mcmc && (is.null(iter) || isTRUE(getOption("Quorvane.check_mixing", TRUE))))
    qv_check_run(fit, check)
  fit
}

