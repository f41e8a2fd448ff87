# The Metropolis algorithm: the sampler's state, one resumable segment of
# a chain (fptrcseg_), and the algorithm's object for the round loop.

# The sampler's state (fptrcseg_'s statein and stateout): coefficients,
# penalty parameters, proposal scales and the gains of their adaptation
# (the initial scales).
qv_state_vector <- function(par, tau, scales) {
  sc <- as.double(scales[c("cure", "lat", "reg")])
  as.double(c(par$phi, par$beta, par$acure, par$gamma, par$alat, tau$tauphi, tau$deltaphi,
              tau$taucure, tau$deltacure, tau$taulat, tau$deltalat, sc, sc))
}


# One segment of a chain: niter iterations that continue the run after its
# iteration `offset`, from `state`.  Scales adapt while the run's iteration
# is below nadapt; the iterations that are multiples of thin are kept (thin
# 0: none).  Every output is allocated here, the acceptance counts as NA, so
# that a call that did not run is detected.
qv_run_segment <- function(d, lap, state, niter, offset, nadapt, thin, routine = qv_c) {
  thin <- as.integer(thin)
  offset <- as.integer(offset)
  niter <- as.integer(niter)
  nkeep <- qv_nkeep(offset, niter, thin)
  args <- c(qv_model_args(d), qv_chain_outputs(d, nkeep), list(
    covcure = lap$covcure, covlat = lap$covlat,
    statein = as.double(state), niter = niter, nadapt = as.integer(nadapt),
    opts = qv_pack("fptrcseg_opts", list(thin = thin, offset = offset, penrule = d$penrule, report = 0L, plain = 0L,
                                   shapephi = d$shape[["phi"]], shapeadd = d$shape[["add"]])),
    acceptcount = rep(NA_integer_, 3L), stateout = rep(NA_real_, length(state))))
  r <- qv_call("fptrcseg_", args, routine)
  # counts of -1: a model with late entry, a background hazard or weights
  if (identical(r$acceptcount, rep(-1L, 3L)))
    stop("ptcure: the Metropolis algorithm takes right-censored data without a background hazard or weights; ",
         "use algorithm = \"nuts\" or \"laplace\"", call. = FALSE)
  if (anyNA(r$acceptcount))
    stop("ptcure: the sampler did not run (its acceptance counts were not written); ",
         "the installed library may be incomplete -- reinstall the package", call. = FALSE)
  c(qv_chain_matrices(d, r, nkeep), list(accept = r$acceptcount, state = r$stateout, nkeep = nkeep))
}


# The adaptive random-walk Metropolis blocks with Gibbs draws of the penalty
# parameters, as the round loop drives them (qv_algorithms()): a chain
# starts from qv_chain_init, its state the coefficients, the penalty
# parameters and the proposal scales; its segments are calls of fptrcseg_
# (the scales adapt below the run's iteration `adapt`); a round returns the
# blocks' acceptance counts.
qv_metropolis_algorithm <- function() qv_mcmc_algorithm(
  "metropolis",
  min_sampled = 1000,
  partial_tail_penalty = TRUE,
  weights = FALSE,
  # (its blocks evaluate the model of right-censored rows only)
  check = function(d) {
    if (!is.null(d$entrybin))
      qv_stop("algorithm", paste0("\"metropolis\" does not fit rows that enter after the time origin ",
                                  "(Surv(start, stop, event) with start > 0: delayed entry or covariates that ",
                                  "change); use algorithm = \"nuts\" (the default) or \"laplace\""))
  },
  prepare = function(d, st, control) st$laplace,
  start = function(d, st, control, lap, warmup, c) {
    init <- qv_chain_init(d, st, control)
    qv_check_start(d, init, c)
    list(state = qv_state_vector(init$par, init$tau, st$scales))
  },
  segment = function(d, lap, state, n, offset, adapt, thin, start, c, from)
    qv_run_segment(d, lap, state, n, offset, adapt, thin),
  values = function(seg) list(accept = if (is.null(seg)) c(0, 0, 0) else seg$accept),
  # the blocks' acceptance counts over the iterations after warmup, which
  # qv_check_chain judges
  chain_accept = function(runs, c) runs$accept[c, ] * runs$nsampled,
  summary = function(runs, control, chains) {
    accept <- runs$accept
    dimnames(accept) <- list(paste("chain", seq_len(chains)), c("latency", "cure", "regression"))
    list(accept = accept, nuts = NULL)
  },
  line = function(control) "Algorithm: adaptive random-walk Metropolis blocks with Gibbs draws of the penalty parameters",
  print_summary = function(x) {
    cat("\nAcceptance rates after warmup:\n")
    print(round(x$accept, 3))
  })

