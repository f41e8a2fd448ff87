# The No-U-Turn sampler on the same posterior: one chain segment per call of
# nutsrun_, in the free coordinates of the mode search (free phi, beta,
# gamma, each additive term in the sum-to-zero basis lay$Q), with Gibbs draws
# of the penalty parameters between transitions.

# The names of nutsrun_'s arguments, in the order of the library's table.
qv_nuts_args <- function() {
  if (is.null(qv_env$nutsargs)) {
    r <- .C("samplerargs_", 3L, count = 0L, names = character(0), PACKAGE = "Quorvane")
    r <- .C("samplerargs_", 3L, count = r$count, names = rep(strrep(" ", 15L), r$count),
            PACKAGE = "Quorvane")
    qv_env$nutsargs <- r$names
  }
  qv_env$nutsargs
}

qv_nuts_metric_code <- function(metric) if (identical(metric, "dense")) 1L else 0L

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
  pr <- d$prior
  thin <- as.integer(thin)
  offset <- as.integer(offset)
  niter <- as.integer(niter)
  nkeep <- if (thin > 0L) (offset + niter) %/% thin - offset %/% thin else 0L
  jc <- d$jcure
  jl <- d$jlat
  ndim <- lay$n
  st <- if (is.null(start)) list(init = double(ndim), minv = rep(1, ndim), warmup = 0L, maxdepth = 10L,
                                 metric = "diag", adapt_delta = 0.8, stepsize = 1) else start
  qb <- if (d$kadd >= 2L) lay$Q else 0
  args <- list(
    nphi = as.integer(b$nphi), nphifree = as.integer(b$nphifree), nphipen = as.integer(b$nphi),
    nacure = as.integer(d$nacure), nalat = as.integer(d$nalat), kadd = as.integer(d$kadd),
    jcure = as.integer(jc), jlat = as.integer(jl), bobs = b$bobs, bbin = b$bbin, bcure = d$bcure,
    blat = d$blat, penphi = b$penphi, penadd = d$penadd,
    nobs = as.integer(d$nobs), event = as.integer(d$event), nbins = as.integer(b$nbins),
    width = as.double(b$width), binidx = b$binidx, xcure = d$xcure, zlat = d$zlat,
    nbeta = as.integer(d$nbeta), ngamma = as.integer(d$ngamma), nu = as.double(pr$nu),
    adelta = as.double(pr$adelta), bdelta = as.double(pr$bdelta), sdprior = as.double(pr$sdprior),
    qbasis = as.double(qb), init = as.double(st$init), minvinit = as.double(st$minv),
    statein = as.double(state), niter = niter,
    opts = c(thin, offset, as.integer(d$penrule), as.integer(d$shape[["phi"]]), as.integer(d$shape[["add"]]),
             if (is.null(start)) 0L else 1L, as.integer(st$warmup), as.integer(st$maxdepth),
             qv_nuts_metric_code(st$metric)),
    nutsset = as.double(c(st$adapt_delta, st$stepsize)),
    densfloor = as.double(d$densfloor),
    phichain = double(b$nphi * nkeep), tauphichain = double(nkeep), deltaphichain = double(nkeep),
    betachain = double(d$nbeta * nkeep), acurechain = double(d$nacure * nkeep),
    taucurechain = double(jc * nkeep), deltacurechain = double(jc * nkeep),
    gammachain = double(d$ngamma * nkeep), alatchain = double(d$nalat * nkeep),
    taulatchain = double(jl * nkeep), deltalatchain = double(jl * nkeep),
    lpchain = double(nkeep), stepchain = double(nkeep), depthchain = integer(nkeep),
    leapchain = integer(nkeep), divchain = integer(nkeep), energychain = double(nkeep),
    acceptchain = double(nkeep), counts = integer(3L), info = c(NA_integer_, 0L),
    stateout = rep(NA_real_, length(state)))
  r <- do.call(routine, c(list("nutsrun_"), args[qv_nuts_args()]))
  if (is.na(r$info[1L]))
    stop("ptcure: the NUTS sampler did not run; the installed library may be incomplete -- reinstall the package",
         call. = FALSE)
  list(phi = matrix(r$phichain, b$nphi, nkeep), beta = matrix(r$betachain, d$nbeta, nkeep),
       gamma = matrix(r$gammachain, d$ngamma, nkeep), acure = matrix(r$acurechain, d$nacure, nkeep),
       alat = matrix(r$alatchain, d$nalat, nkeep), tauphi = r$tauphichain, deltaphi = r$deltaphichain,
       taucure = matrix(r$taucurechain, jc, nkeep), deltacure = matrix(r$deltacurechain, jc, nkeep),
       taulat = matrix(r$taulatchain, jl, nkeep), deltalat = matrix(r$deltalatchain, jl, nkeep),
       sampler = cbind(accept_stat__ = r$acceptchain, stepsize__ = r$stepchain, treedepth__ = r$depthchain,
                       n_leapfrog__ = r$leapchain, divergent__ = r$divchain, energy__ = r$energychain),
       lp = r$lpchain, counts = r$counts, status = r$info[1L], done = r$info[2L],
       state = r$stateout, nkeep = nkeep)
}
