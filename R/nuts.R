# The No-U-Turn sampler on the same posterior: one chain segment per call of
# nutsrun_, in the free coordinates of the mode search (free phi, beta,
# gamma, each additive term in the sum-to-zero basis lay$Q) and, by default
# (ptcure_control(nuts_tau = "joint")), the log of every penalty precision,
# delta integrated out; with nuts_tau = "gibbs", Gibbs draws of the penalty
# parameters between transitions instead.

# The sampler's bases: the free baseline coefficients in the eigenvectors U
# of the leading block of their penalty (lay$U), the additive terms in the
# sum-to-zero basis Q of the mode search rotated to the eigenvectors of
# Q' P Q (lay$W), so that the library can scale each penalised direction by
# its conditional precision; the rotation of the whole free vector from the
# mode search's coordinates to these (lay$rot).  With st (the start), also
# the likelihood's curvature along every basis vector at the mode
# (lay$curv): the negative Hessian's diagonal in the rotated coordinates less
# the penalty's tau d_j.
qv_nuts_layout <- function(d, lay, st = NULL) {
  b <- d$base
  nf <- b$nphifree
  lay$rot <- diag(1, lay$n)
  ev <- double(0)
  if (nf > 0L) {
    e <- eigen(b$penphi[seq_len(nf), seq_len(nf), drop = FALSE], symmetric = TRUE)
    lay$U <- e$vectors
    lay$rot[lay$phi, lay$phi] <- t(e$vectors)
    ev <- e$values
  } else lay$U <- 0
  nt <- d$jcure + d$jlat
  taus <- rep(st$tau$tauphi, nf)
  if (d$kadd >= 2L && nt > 0L) {
    e <- eigen(crossprod(lay$Q, d$penadd %*% lay$Q), symmetric = TRUE)
    lay$W <- lay$Q %*% e$vectors
    kf <- d$kadd - 1L
    first <- length(lay$phi) + length(lay$beta) + length(lay$gamma)
    for (t in seq_len(nt)) {
      i <- first + (t - 1L) * kf + seq_len(kf)
      lay$rot[i, i] <- t(e$vectors)
    }
    ev <- c(ev, rep(e$values, nt))
    taus <- c(taus, rep(c(st$tau$taucure, st$tau$taulat), each = kf))
  } else lay$W <- if (d$kadd >= 2L) lay$Q else 0
  lay$curv <- 0
  if (!is.null(st)) {
    idx <- c(lay$phi, lay$acure, lay$alat)
    h <- -qv_free_derivs(d, st$theta, st$tau, lay, TRUE)$hess
    hw <- diag(lay$rot %*% h %*% t(lay$rot))[idx]
    curv <- hw - taus * ev
    lay$curv <- ifelse(is.finite(curv) & curv > 0, curv, 0)
  }
  lay
}

# The curvatures handed to nutsrun_: one per basis vector of the free
# baseline coefficients and of every term (0 where unknown).
qv_nuts_curv <- function(d, lay) {
  nt <- d$base$nphifree + (d$jcure + d$jlat) * max(d$kadd - 1L, 0L)
  v <- lay$curv
  if (length(v) != nt) v <- double(nt)
  as.double(c(v, if (nt == 0L) 0))
}

# The metric a chain adapts: "auto" is dense up to qv_nuts_dense_max
# coordinates, where it adapts within the default warmup (from the start's
# covariance) and halves the leapfrog steps of the model's correlated
# coefficients (measured on ptcm_n2000 and MASS::Melanoma; with a smooth term
# in each part, 44 to 46 coordinates, 15 steps per transition dense against
# 40 to 45 diagonal), and diagonal above, where a dense estimate needs far
# more warmup and each step costs d^2.
qv_nuts_dense_max <- 100L
qv_nuts_metric <- function(control, ndim) {
  m <- control$metric
  if (is.null(m) || identical(m, "auto")) m <- if (ndim <= qv_nuts_dense_max) "dense" else "diag"
  m
}

qv_nuts_metric_code <- function(metric) if (identical(metric, "dense")) 1L else 0L

# The log tau entries of the free vector: with control$nuts_tau "joint", one
# per penalty precision (baseline, cure terms, latency terms); none with the
# Gibbs steps.
qv_nuts_ntau <- function(d, control)
  if (identical(control$nuts_tau, "joint")) 1L + d$jcure + d$jlat else 0L

# The start and the initial inverse metric of the log tau entries: the log of
# the start's penalty precisions, and the variance of log tau under the
# Gamma((r + nu)/2) shape of its full conditional, trigamma((r + nu)/2).
qv_nuts_tau_start <- function(d, tau) {
  r <- c(d$shape[["phi"]], rep(d$shape[["add"]], d$jcure + d$jlat))
  list(init = log(c(tau$tauphi, tau$taucure, tau$taulat)), var = trigamma((r + d$prior$nu) / 2))
}

# Length of nutsrun_'s state vector.
qv_nuts_state_length <- function(ndim, metric, jcure, jlat) {
  r <- qv_c("nutsstate_", as.integer(ndim), qv_nuts_metric_code(metric), as.integer(jcure),
            as.integer(jlat), nstate = 0L)
  if (r$nstate < 0L) stop("ptcure: the NUTS state cannot be sized for ", ndim, " coordinates", call. = FALSE)
  r$nstate
}

# The state a chain starts from: its penalty parameters, and room for the
# sampler's packed state (written by the first call).
qv_nuts_start_state <- function(tau, nstate) {
  v <- as.double(c(tau$tauphi, tau$deltaphi, tau$taucure, tau$deltacure, tau$taulat, tau$deltalat))
  c(v, double(nstate - length(v)))
}

qv_nuts_status <- c("bad settings", "the log posterior or its gradient is not finite",
                    "the inverse metric is not positive definite", "the step-size search failed",
                    "a state that does not fit", "inconsistent sizes or options", "no memory for the work storage")

# One segment of a NUTS chain: niter iterations that continue the run after
# its iteration `offset`, from `state`; the multiples of thin are kept (thin
# 0: none).  With `start` (a list: init, minv, warmup, maxdepth, metric,
# adapt_delta, stepsize) the segment starts the chain there.
qv_run_nuts_segment <- function(d, lay, state, niter, offset, thin, start = NULL, routine = qv_c) {
  b <- d$base
  thin <- as.integer(thin)
  offset <- as.integer(offset)
  niter <- as.integer(niter)
  nkeep <- qv_nkeep(offset, niter, thin)
  ntau <- if (is.null(lay$ntau)) 0L else lay$ntau
  ndim <- lay$n + ntau
  st <- if (is.null(start)) list(init = double(ndim), minv = rep(1, ndim), warmup = 0L, maxdepth = 10L,
                                 metric = "diag", adapt_delta = 0.8, stepsize = 1) else start
  qb <- if (is.null(lay$W)) (if (d$kadd >= 2L) lay$Q else 0) else lay$W
  args <- c(qv_model_args(d), qv_chain_outputs(d, nkeep), list(
    qbasis = as.double(qb), phibasis = as.double(if (is.null(lay$U)) diag(1, max(b$nphifree, 1L)) else lay$U),
    curv = qv_nuts_curv(d, lay), init = as.double(st$init), minvinit = as.double(st$minv),
    statein = as.double(state), niter = niter,
    opts = qv_pack("nutsrun_opts", list(thin = thin, offset = offset, penrule = d$penrule, shapephi = d$shape[["phi"]],
                                    shapeadd = d$shape[["add"]], start = if (is.null(start)) 0L else 1L,
                                    warmup = st$warmup, maxdepth = st$maxdepth,
                                    metric = qv_nuts_metric_code(st$metric), logtau = if (ntau > 0L) 1L else 0L)),
    nutsset = qv_pack("nutsrun_nutsset", list(adaptdelta = st$adapt_delta, stepsize = st$stepsize), "double"),
    lpchain = double(nkeep), stepchain = double(nkeep), depthchain = integer(nkeep),
    leapchain = integer(nkeep), divchain = integer(nkeep), energychain = double(nkeep),
    acceptchain = double(nkeep), counts = integer(3L), info = c(-1L, 0L),
    stateout = double(length(state))))
  r <- qv_call("nutsrun_", args, routine)
  if (r$info[1L] < 0L)
    stop("ptcure: the NUTS sampler did not run; the installed library may be incomplete -- reinstall the package",
         call. = FALSE)
  c(qv_chain_matrices(d, r, nkeep),
    list(sampler = cbind(accept_stat__ = r$acceptchain, stepsize__ = r$stepchain, treedepth__ = r$depthchain,
                         n_leapfrog__ = r$leapchain, divergent__ = r$divchain, energy__ = r$energychain),
         lp = r$lpchain, counts = r$counts, status = r$info[1L], done = r$info[2L],
         state = r$stateout, nkeep = nkeep))
}

# The first inverse metric from the start's covariance V: V itself (dense)
# or its diagonal.  Where the mode search left no usable covariance (a flat
# ridge, e.g. a single event), the variances that are positive and finite
# are kept and the others set to 1, with no correlations: the windows of
# the warmup then estimate the metric from the chain.
qv_nuts_minv <- function(V, metric) {
  V <- (V + t(V)) / 2
  ok <- all(is.finite(V)) && !inherits(tryCatch(chol(V), error = function(e) e), "error")
  if (ok) return(if (identical(metric, "dense")) V else diag(V))
  v <- diag(V)
  v[!(is.finite(v) & v > 0)] <- 1
  if (identical(metric, "dense")) diag(v, length(v)) else v
}

# NUTS as the round loop drives it (qv_algorithms()).  Every round lays out
# the sampler's bases (qv_nuts_layout); the first draws the start (the mode,
# or a draw from the Laplace approximation) from the chain's stream and
# starts the sampler there, with the Laplace approximation's variances (or
# covariance, for the dense metric) as its first inverse metric.  The first
# `warmup` transitions adapt the step size and the metric; of those after
# it, warmup + 1, warmup + 1 + thin, ... are kept, with the sampler's values
# per draw and its counts of divergent transitions, transitions at the
# maximum tree depth and leapfrog steps.
qv_nuts_algorithm <- function() qv_mcmc_algorithm(
  "nuts",
  # NUTS's draws are far less autocorrelated: a quarter of the Metropolis
  # minimum before the rule is first checked
  min_sampled = 250,
  # NUTS adapts in fewer transitions than the random-walk blocks: from the
  # Laplace approximation's covariance, 500 (the library's windows 75 | 150,
  # 225 | 50) give the step sizes and tree depths of 1000 on the bench and
  # real data sets, without divergences (bench/default-choice.R)
  warmup = function(iter) if (is.null(iter)) 500 else min(500, floor(iter / 2)),
  prepare = function(d, st, control) {
    lay <- qv_nuts_layout(d, st$lay, st)
    lay$ntau <- qv_nuts_ntau(d, control)
    lay
  },
  start = function(d, st, control, lay, warmup, c) {
    ndim <- lay$n + lay$ntau
    init <- qv_chain_init(d, st, control, lay)
    qv_check_start(d, init, c)
    theta <- init$theta
    V <- lay$rot %*% st$laplace$V %*% t(lay$rot)
    init <- drop(lay$rot %*% theta)
    if (lay$ntau > 0L) {
      ts <- qv_nuts_tau_start(d, st$tau)
      init <- c(init, ts$init)
      V <- rbind(cbind(V, matrix(0, lay$n, lay$ntau)), cbind(matrix(0, lay$ntau, lay$n), diag(ts$var, lay$ntau)))
    }
    metric <- qv_nuts_metric(control, ndim)
    minv <- qv_nuts_minv(V, metric)
    list(start = list(init = init, minv = minv, warmup = warmup, maxdepth = control$max_treedepth,
                      metric = metric, adapt_delta = control$adapt_delta, stepsize = 1),
         state = qv_nuts_start_state(st$tau, qv_nuts_state_length(ndim, metric, d$jcure, d$jlat)))
  },
  segment = function(d, lay, state, n, offset, adapt, thin, start, c, from) {
    seg <- qv_run_nuts_segment(d, lay, state, n, offset, thin, start)
    if (seg$status != 0L)
      stop(sprintf(paste0("ptcure: NUTS chain %d stopped at iteration %d: %s. Check the data for extreme values, ",
                          "or try algorithm = \"metropolis\""), c, from + seg$done,
                   qv_nuts_status[seg$status]), call. = FALSE)
    seg
  },
  values = function(seg) {
    counts <- c(divergent = 0, max_treedepth = 0, leapfrog = 0)
    if (!is.null(seg)) counts[] <- seg$counts
    list(accept = c(0, 0, 0), sampler = if (!is.null(seg)) cbind(lp__ = seg$lp, seg$sampler), counts = counts)
  },
  # chains held where they cannot move: nearly every transition at the
  # maximum tree depth, or a step size adapted towards 0
  stuck = function(counts, sampler, ns, chains, control) {
    why <- character(0)
    if (!is.null(counts) && "max_treedepth" %in% colnames(counts) && ns > 0) {
      deep <- sum(counts[, "max_treedepth"]) / (ns * chains)
      if (deep >= 0.9)
        why <- c(why, sprintf("%.0f%% of the transitions after warmup reached the maximum tree depth (%d)",
                              100 * deep, control$max_treedepth))
      step <- stats::median(vapply(sampler, function(m)
        if (is.null(m) || !nrow(m)) NA_real_ else m[nrow(m), "stepsize__"], 0), na.rm = TRUE)
      if (is.finite(step) && step < 1e-3)
        why <- c(why, sprintf("the adapted step size fell to %.2g (about 0.1 to 1 on a well-scaled posterior)", step))
    }
    why
  },
  summary = function(runs, control, chains) {
    nuts <- list(sampler = runs$sampler, table = qv_nuts_summary(runs, control, chains))
    list(accept = nuts$table, nuts = nuts)
  },
  line = function(control) {
    if (identical(control$nuts_tau, "joint"))
      "Algorithm: NUTS over every coefficient and the log of every penalty precision (delta integrated out)"
    else "Algorithm: NUTS over every coefficient, with Gibbs draws of the penalty parameters"
  },
  print_summary = function(x) {
    cat("\nNUTS after warmup (mean acceptance statistic, step size, divergent transitions, transitions at the\n",
        "maximum tree depth, leapfrog steps per transition, E-BFMI):\n", sep = "")
    print(round(x$accept, 3))
  })

# E-BFMI of one chain's energies: the mean squared change from draw to draw
# over the variance.
qv_ebfmi <- function(energy) {
  if (length(energy) < 3L) return(NA_real_)
  sum(diff(energy)^2) / sum((energy - mean(energy))^2)
}

# The sampler's values per chain, and the warnings Stan gives after a run:
# divergent transitions after warmup, transitions that reached the maximum
# tree depth, and an E-BFMI below 0.3.
qv_nuts_summary <- function(runs, control, chains) {
  counts <- runs$counts
  if (is.null(counts)) counts <- matrix(0, chains, 3L, dimnames = list(NULL, c("divergent", "max_treedepth", "leapfrog")))
  ebfmi <- vapply(runs$sampler, function(m) if (is.null(m)) NA_real_ else qv_ebfmi(m[, "energy__"]), 0)
  acc <- vapply(runs$sampler, function(m) if (is.null(m)) NA_real_ else mean(m[, "accept_stat__"]), 0)
  step <- vapply(runs$sampler, function(m) if (is.null(m)) NA_real_ else m[nrow(m), "stepsize__"], 0)
  tab <- cbind(accept_stat = acc, stepsize = step, divergent = counts[, "divergent"],
               max_treedepth = counts[, "max_treedepth"],
               leapfrog = counts[, "leapfrog"] / max(runs$nsampled, 1), ebfmi = ebfmi)
  dimnames(tab) <- list(paste("chain", seq_len(chains)), colnames(tab))
  ns <- runs$nsampled * chains
  ndiv <- sum(counts[, "divergent"])
  if (ndiv > 0)
    warning(sprintf(paste0("ptcure: %d of %d transitions after warmup diverged. The draws may be biased where the ",
                           "posterior is curved sharply; raise control = ptcure_control(adapt_delta = ) towards 1 ",
                           "(now %g), and look at bayesplot::mcmc_parcoord(as_draws(fit), np = nuts_params(fit))"),
                    as.integer(ndiv), as.integer(ns), control$adapt_delta), call. = FALSE)
  ndep <- sum(counts[, "max_treedepth"])
  if (ndep > 0)
    warning(sprintf(paste0("ptcure: %d of %d transitions after warmup reached the maximum tree depth (%d): an ",
                           "efficiency concern, not a bias; raise control = ptcure_control(max_treedepth = )"),
                    as.integer(ndep), as.integer(ns), control$max_treedepth), call. = FALSE)
  low <- which(!is.na(ebfmi) & ebfmi < 0.3)
  if (length(low))
    warning(sprintf(paste0("ptcure: E-BFMI below 0.3 in chain%s %s (%s): the momenta explore the energy poorly, ",
                           "as where the penalty precisions and the coefficients they shrink are strongly tied"),
                    if (length(low) > 1L) "s" else "", paste(low, collapse = ", "),
                    paste(sprintf("%.2f", ebfmi[low]), collapse = ", ")), call. = FALSE)
  tab
}

# The sampler's values of a NUTS fit in the long form bayesplot reads:
# Iteration, Parameter, Value, Chain.
nuts_params.ptcure <- function(object, pars = NULL, ...) {
  if (!identical(object$algorithm, "nuts"))
    stop(sprintf("nuts_params(): the fit was made with algorithm = \"%s\"; only NUTS fits have sampler values",
                 object$algorithm), call. = FALSE)
  sp <- object$nuts$sampler
  names <- c("accept_stat__", "stepsize__", "treedepth__", "n_leapfrog__", "divergent__", "energy__")
  if (!is.null(pars)) names <- intersect(names, pars)
  out <- do.call(rbind, lapply(seq_along(sp), function(c) {
    m <- sp[[c]]
    do.call(rbind, lapply(names, function(p)
      data.frame(Chain = c, Iteration = seq_len(nrow(m)), Parameter = p, Value = as.double(m[, p]))))
  }))
  out$Parameter <- factor(out$Parameter, levels = names)
  out[, c("Chain", "Iteration", "Parameter", "Value")]
}

# The log posterior per draw, for bayesplot's NUTS plots (mcmc_nuts_energy
# and friends take lp = log_posterior(fit)).
log_posterior.ptcure <- function(object, ...) {
  if (!identical(object$algorithm, "nuts"))
    stop("log_posterior(): only NUTS fits keep the log posterior per draw", call. = FALSE)
  sp <- object$nuts$sampler
  do.call(rbind, lapply(seq_along(sp), function(c)
    data.frame(Chain = c, Iteration = seq_len(nrow(sp[[c]])), Value = sp[[c]][, "lp__"])))
}
