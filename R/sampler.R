# One chain of the sampler: starting values, the call of fptrc_ and the raw
# chains it fills.

# The library's internal uniform generator decides every acceptance.  Each
# chain sets its eight words (two KISS generators: congruential, shift-register
# and two multiply-with-carry words each) from its own R seed before it runs,
# so that its acceptances, like its normal and gamma draws, follow from the
# fit's seed and the chain number alone, whatever ran before in the process.
qv_uniform_words <- function() {
  # whole numbers in 1 .. 2^32 - 1 (the generator refuses zero words)
  floor(stats::runif(8L) * 4294967295) + 1
}

qv_seed_uniform <- function(words) {
  r <- qv_c("unifseed_", as.double(words), ok = 0L)
  if (!identical(r$ok, 1L))
    stop("ptcure: the library refused the uniform generator's words", call. = FALSE)
  invisible(words)
}

# Starting values of one chain: the mode, or a draw from the Laplace
# approximation around it.
qv_chain_init <- function(d, st, control) {
  theta <- st$theta
  if (control$init == "laplace" && st$laplace$pd && length(theta)) {
    R <- chol(st$laplace$V)
    theta <- theta + drop(crossprod(R, stats::rnorm(length(theta))))
  }
  par <- qv_unpack(theta, d, st$lay)
  list(par = par, tau = st$tau)
}

# Runs fptrc_ once.  Every output is allocated here; acceptchain is filled
# with NA first, so that a call that did not run is detected.
qv_run_chain <- function(d, st, init, iter, warmup, routine = qv_c) {
  b <- d$base
  pr <- d$prior
  sc <- st$scales
  tau <- init$tau
  n <- as.integer(iter)
  jc <- d$jcure
  jl <- d$jlat
  r <- routine("fptrc_",
            as.integer(b$nphi), as.integer(b$nphifree), as.integer(b$nphi), as.integer(d$nacure),
            as.integer(d$nalat), as.integer(d$kadd), as.integer(jc), as.integer(jl),
            b$bobs, b$bbin, d$bcure, d$blat, b$penphi, d$penadd,
            st$laplace$covcure, st$laplace$covlat,
            as.integer(d$nobs), as.integer(d$event), as.integer(b$nbins), as.double(b$width),
            b$binidx, d$xcure, d$zlat, as.integer(d$nbeta), as.integer(d$ngamma),
            as.double(pr$nu), as.double(pr$adelta), as.double(pr$bdelta), as.double(pr$sdprior),
            as.double(init$par$phi), as.double(tau$tauphi), as.double(tau$deltaphi),
            as.double(init$par$beta), as.double(init$par$acure), as.double(tau$taucure),
            as.double(tau$deltacure), as.double(init$par$gamma), as.double(init$par$alat),
            as.double(tau$taulat), as.double(tau$deltalat),
            as.double(sc[["cure"]]), as.double(sc[["lat"]]), as.double(sc[["reg"]]),
            n, as.integer(warmup),
            phichain = double(b$nphi * n), tauphichain = double(n + 1L),
            deltaphichain = double(n + 1L), betachain = double(d$nbeta * n),
            acurechain = double(d$nacure * n), taucurechain = double(jc * (n + 1L)),
            deltacurechain = double(jc * (n + 1L)), gammachain = double(d$ngamma * n),
            alatchain = double(d$nalat * n), taulatchain = double(jl * (n + 1L)),
            deltalatchain = double(jl * (n + 1L)),
            acceptchain = rep(NA_integer_, 3L * n))
  if (anyNA(r$acceptchain))
    stop("ptcure: the sampler did not run (its acceptance flags were not written); ",
         "the installed library may be incomplete -- reinstall the package", call. = FALSE)
  list(phi = matrix(r$phichain, b$nphi, n), beta = matrix(r$betachain, d$nbeta, n),
       gamma = matrix(r$gammachain, d$ngamma, n), acure = matrix(r$acurechain, d$nacure, n),
       alat = matrix(r$alatchain, d$nalat, n),
       tauphi = r$tauphichain, deltaphi = r$deltaphichain,
       taucure = matrix(r$taucurechain, jc, n + 1L), deltacure = matrix(r$deltacurechain, jc, n + 1L),
       taulat = matrix(r$taulatchain, jl, n + 1L), deltalat = matrix(r$deltalatchain, jl, n + 1L),
       accept = matrix(r$acceptchain, 3L, n))
}

# A chain must start where the log posterior is finite: every proposal is
# compared with the current value, and against NaN or -Inf none is judged.
qv_check_start <- function(d, init, chain) {
  lp <- qv_logpost(d, init$par, init$tau)
  if (!is.finite(lp))
    stop(sprintf(paste0("ptcure: the log posterior is not finite (%s) at the starting values of chain %d, ",
                        "so the sampler cannot run; the data give an infinite or undefined density there. ",
                        "Check for extreme covariate values or survival times, or try control = ",
                        "ptcure_control(init = \"mode\")"), format(lp), chain), call. = FALSE)
  invisible(lp)
}

# Non-finite values in a chain, or a block that accepted none of its proposals
# after warmup, make the chain's draws unusable: say so loudly.
qv_check_chain <- function(ch, chain, warmup, iter) {
  parts <- c("phi", "beta", "gamma", "acure", "alat", "tauphi", "deltaphi", "taucure",
             "deltacure", "taulat", "deltalat")
  bad <- parts[vapply(parts, function(p) !all(is.finite(ch[[p]])), TRUE)]
  problems <- character(0)
  if (length(bad))
    problems <- sprintf("it holds non-finite values (NaN or Inf) in %s", paste(bad, collapse = ", "))
  # (a healthy block that accepts a fifth of its proposals rejects 50 in a row
  # once in 70 000 chains; shorter runs are not judged)
  post <- seq.int(warmup + 1L, iter)
  blocks <- c("latency", "cure", "regression")
  stuck <- if (length(post) >= 50L) blocks[rowSums(ch$accept[, post, drop = FALSE]) == 0] else character(0)
  if (length(stuck))
    problems <- c(problems, sprintf(paste0("the %s block%s accepted none of %d proposals after warmup, so ",
                                           "%s did not move"), paste(stuck, collapse = " and "),
                                    if (length(stuck) > 1L) "s" else "", length(post),
                                    if (length(stuck) > 1L) "they" else "it"))
  if (length(problems))
    warning(sprintf(paste0("ptcure: chain %d is not usable: %s. Its draws do not describe the posterior; ",
                           "check the data for extreme values, rescale covariates, or run longer"),
                    chain, paste(problems, collapse = "; ")), call. = FALSE, immediate. = TRUE)
  invisible(length(problems) == 0L)
}

# Variable names of the draws.
qv_variable_names <- function(d) {
  br <- function(prefix, x) if (length(x)) sprintf("%s[%s]", prefix, x) else character(0)
  coefs <- function(prefix, smooths) {
    unlist(lapply(names(smooths), function(l) sprintf("%s[%s,%d]", prefix, l, seq_len(d$kadd))))
  }
  list(beta = br("beta", colnames(d$xcure)), gamma = br("gamma", colnames(d$zlat)),
       cure = "cure[ref]", tauphi = "tauphi", deltaphi = "deltaphi",
       taucure = br("taucure", names(d$scure)), deltacure = br("deltacure", names(d$scure)),
       taulat = br("taulat", names(d$slat)), deltalat = br("deltalat", names(d$slat)),
       phi = br("phi", seq_len(d$base$nphifree)),
       acure = if (d$jcure) coefs("acure", d$scure) else character(0),
       alat = if (d$jlat) coefs("alat", d$slat) else character(0))
}

# The additive design row of the reference subject (each s() variable at its
# median, qv_reference).
qv_reference_row <- function(smooths, nseg) {
  unlist(lapply(smooths, function(s) qv_bspline(s$ref, s$lower, s$upper, s$nseg)))
}

# Post-warmup, thinned draws of one chain as an iterations x variables matrix.
qv_chain_draws <- function(d, ch, keep) {
  pen <- keep + 1L  # penalty chains: column 1 holds the initial values
  t2 <- function(x) t(x[, keep, drop = FALSE])
  beta <- t2(ch$beta)
  cureeta <- drop(beta %*% d$reference$xcure)
  if (d$jcure) cureeta <- cureeta + drop(t2(ch$acure) %*% qv_reference_row(d$scure))
  out <- cbind(beta, t2(ch$gamma), exp(-exp(cureeta)), ch$tauphi[pen], ch$deltaphi[pen],
               t(ch$taucure[, pen, drop = FALSE]), t(ch$deltacure[, pen, drop = FALSE]),
               t(ch$taulat[, pen, drop = FALSE]), t(ch$deltalat[, pen, drop = FALSE]),
               t(ch$phi[seq_len(d$base$nphifree), keep, drop = FALSE]),
               t2(ch$acure), t2(ch$alat))
  colnames(out) <- unlist(qv_variable_names(d), use.names = FALSE)
  out
}
