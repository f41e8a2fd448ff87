# The Laplace quick fit: the penalty precisions at the mode of their
# approximate marginal posterior, the coefficients' mode there, and draws
# from the Gaussian with the inverse negative Hessian as covariance.
#
# With rho = log tau (tauphi and one tau per additive term), the marginal
# posterior of rho is approximated by integrating the coefficients out
# with the Laplace approximation at their conditional mode theta(rho):
#   log p(rho | y) ~ log p(y, theta(rho) | tau) + sum_j r_j/2 rho_j
#                    + log p(rho) - log det(R(rho)),
# where R' R is the negative Hessian in the free coordinates, r_j the count
# in the shape of tau_j's conditional (the penalty's rank; the library's log
# posterior leaves out the normalising tau^(r/2) of the penalty), and p(rho)
# the prior of log tau with delta integrated out:
#   tau^(nu/2) (nu tau/2 + bdelta)^(-(nu/2 + adelta)).
# That is the standard hierarchy tau ~ Gamma(nu/2, nu delta/2), delta ~
# Gamma(adelta, bdelta), whatever the penalty rule of control.

qv_laplace_tau <- function(d, rho, pr) {
  e <- exp(rho)
  delta <- (pr$nu / 2 + pr$adelta) / (pr$nu * e / 2 + pr$bdelta)  # delta's conditional mean
  ic <- 1L + seq_len(d$jcure)
  il <- 1L + d$jcure + seq_len(d$jlat)
  list(tauphi = e[1L], deltaphi = delta[1L], taucure = e[ic], deltacure = delta[ic],
       taulat = e[il], deltalat = delta[il])
}

# The Laplace fit as the rounds of chains would return it: one "chain" of
# ndraws independent draws.
qv_run_laplace <- function(d, st, control, seed, ndraws) {
  t0 <- proc.time()[["elapsed"]]
  lay <- st$lay
  pr <- d$prior
  shape <- c(d$shape[["phi"]], rep(d$shape[["add"]], d$jcure + d$jlat))
  theta <- st$theta
  fit_at <- function(rho) {
    tau <- qv_laplace_tau(d, rho, pr)
    fgh <- function(th, hess) qv_free_derivs(d, th, tau, lay, hess)
    opt <- qv_optimise(theta, fgh, control$maxit)
    at <- fgh(opt$par, TRUE)
    negH <- -(at$hess + t(at$hess)) / 2
    R <- if (all(is.finite(negH))) tryCatch(chol(negH), error = function(e) NULL) else NULL
    list(theta = opt$par, value = at$value, R = R, tau = tau, converged = opt$converged)
  }
  lmarg <- function(rho) {
    f <- fit_at(rho)
    if (is.null(f$R) || !is.finite(f$value)) return(-1e300)
    theta <<- f$theta  # the next search starts from here
    tau <- exp(rho)
    lprior <- sum(pr$nu / 2 * rho - (pr$nu / 2 + pr$adelta) * log(pr$nu * tau / 2 + pr$bdelta))
    f$value + sum(shape / 2 * rho) + lprior - sum(log(diag(f$R)))
  }
  rho0 <- log(c(st$tau$tauphi, st$tau$taucure, st$tau$taulat))
  rho0[!is.finite(rho0)] <- 0
  opt <- if (length(rho0) == 1L) {
    o <- stats::optimize(function(r) -lmarg(r), c(rho0 - 12, rho0 + 12))
    list(par = o$minimum)
  } else {
    stats::optim(rho0, function(r) -lmarg(r), method = "Nelder-Mead",
                 control = list(reltol = 1e-10, maxit = 500L))
  }
  f <- fit_at(opt$par)
  if (is.null(f$R))
    stop(paste0("ptcure: the Laplace approximation failed: the negative Hessian at the mode is not positive ",
                "definite (a coefficient the data do not identify?); use algorithm = \"nuts\" or \"metropolis\""),
         call. = FALSE)
  if (!f$converged)
    warning("ptcure: the mode search of the Laplace approximation stopped without converging", call. = FALSE)
  # the draws, from the fit's own stream
  assign(".Random.seed", qv_chain_streams(seed, 1L)[[1L]], envir = globalenv())
  z <- matrix(stats::rnorm(lay$n * ndraws), lay$n, ndraws)
  X <- f$theta + backsolve(f$R, z)
  full <- lay$J %*% X
  b <- d$base
  off <- cumsum(c(0L, b$nphi, d$nbeta, d$ngamma, d$nacure, d$nalat))
  rows <- function(k) full[off[k] + seq_len(off[k + 1L] - off[k]), , drop = FALSE]
  phi <- rows(1L)
  if (b$nfix > 0L) phi[b$nphifree + seq_len(b$nfix), ] <- b$fixvalue
  tau <- f$tau
  rep_col <- function(v) matrix(as.double(v), length(v), ndraws)
  ch <- list(phi = phi, beta = rows(2L), gamma = rows(3L), acure = rows(4L), alat = rows(5L),
             tauphi = rep(tau$tauphi, ndraws), deltaphi = rep(tau$deltaphi, ndraws),
             taucure = rep_col(tau$taucure), deltacure = rep_col(tau$deltacure),
             taulat = rep_col(tau$taulat), deltalat = rep_col(tau$deltalat))
  draws <- qv_chain_draws(d, qv_untransform_chain(ch, d$transform))
  el <- proc.time()[["elapsed"]] - t0
  list(draws = list(draws), accept = matrix(NA_real_, 1L, 3L), nsampled = ndraws,
       time = matrix(c(0, el), 1L, 2L), iter = as.integer(ndraws), thin = 1L, kept = seq_len(ndraws),
       diagnostics = NULL, status = "laplace",
       laplace = list(theta = f$theta, tau = tau, logtau = opt$par, chol = f$R))
}
