# What the chains of every algorithm share: the internal uniform generator's
# words, a chain's start, the names of the library's tables, the kept draws'
# count and outputs, the checks of a chain, the variables' names and the
# draws matrix.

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
# approximation around it; the coefficients (par) unpacked from the free
# vector (theta) by the layout lay.
qv_chain_init <- function(d, st, control, lay = st$lay) {
  theta <- st$theta
  if (control$init == "laplace" && st$laplace$pd && length(theta)) {
    R <- chol(st$laplace$V)
    theta <- theta + drop(crossprod(R, stats::rnorm(length(theta))))
  }
  par <- qv_unpack(theta, d, lay)
  list(par = par, tau = st$tau, theta = theta)
}

# The names of the entries of one of the library's tables, in order
# (samplerargs_: a routine's arguments by its name, the model's packs, the
# option packs), read once: the calls and packs are built by name.
qv_table_args <- function(table) {
  key <- paste0("args:", table)
  if (is.null(qv_env[[key]])) {
    r <- .C("samplerargs_", as.character(table), count = 0L, names = character(0), PACKAGE = "Quorvane")
    r <- .C("samplerargs_", as.character(table), count = r$count, names = rep(strrep(" ", 15L), r$count),
            PACKAGE = "Quorvane")
    qv_env[[key]] <- r$names
  }
  qv_env[[key]]
}

# The kept iterations of a call that continues a run after its iteration
# offset: the multiples of thin (thin 0: none).
qv_nkeep <- function(offset, niter, thin) {
  if (thin > 0L) (offset + niter) %/% thin - offset %/% thin else 0L
}

# The output chains of nkeep kept iterations.
qv_chain_outputs <- function(d, nkeep) {
  b <- d$base
  jc <- d$jcure
  jl <- d$jlat
  list(phichain = double(b$nphi * nkeep), tauphichain = double(nkeep), deltaphichain = double(nkeep),
       betachain = double(d$nbeta * nkeep), acurechain = double(d$nacure * nkeep),
       taucurechain = double(jc * nkeep), deltacurechain = double(jc * nkeep),
       gammachain = double(d$ngamma * nkeep), alatchain = double(d$nalat * nkeep),
       taulatchain = double(jl * nkeep), deltalatchain = double(jl * nkeep))
}

# The chains a routine wrote, as (entries x kept iterations) matrices.
qv_chain_matrices <- function(d, r, nkeep) {
  b <- d$base
  jc <- d$jcure
  jl <- d$jlat
  list(phi = matrix(r$phichain, b$nphi, nkeep), beta = matrix(r$betachain, d$nbeta, nkeep),
       gamma = matrix(r$gammachain, d$ngamma, nkeep), acure = matrix(r$acurechain, d$nacure, nkeep),
       alat = matrix(r$alatchain, d$nalat, nkeep), tauphi = r$tauphichain, deltaphi = r$deltaphichain,
       taucure = matrix(r$taucurechain, jc, nkeep), deltacure = matrix(r$deltacurechain, jc, nkeep),
       taulat = matrix(r$taulatchain, jl, nkeep), deltalat = matrix(r$deltalatchain, jl, nkeep))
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

# Non-finite values in a chain's draws, or a block that accepted none of its
# proposals after warmup, make the chain's draws unusable: say so loudly.
# `accept` holds the accepted proposals of the three blocks over `nsampled`
# iterations after warmup.
qv_check_chain <- function(draws, accept, nsampled, chain) {
  problems <- character(0)
  # (a sum of finite values is finite but for an overflow: the columns are
  # looked at only when it is not)
  bad <- if (is.finite(sum(draws))) character(0) else colnames(draws)[colSums(!is.finite(draws)) > 0]
  if (length(bad)) {
    groups <- unique(sub("\\[.*$", "", bad))
    problems <- sprintf("it holds non-finite values (NaN or Inf) in %s", paste(groups, collapse = ", "))
  }
  # (a healthy block that accepts a fifth of its proposals rejects 50 in a row
  # once in 70 000 chains; shorter runs are not judged)
  blocks <- c("latency", "cure", "regression")
  stuck <- if (nsampled >= 50L) blocks[accept == 0] else character(0)
  if (length(stuck))
    problems <- c(problems, sprintf(paste0("the %s block%s accepted none of %d proposals after warmup, so ",
                                           "%s did not move"), paste(stuck, collapse = " and "),
                                    if (length(stuck) > 1L) "s" else "", as.integer(nsampled),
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

# The kept draws of one segment as an iterations x variables matrix.
qv_chain_draws <- function(d, ch) {
  tr <- function(x) t(x)
  qv_draws_matrix(d, tr(ch$beta), tr(ch$gamma), ch$tauphi, ch$deltaphi, tr(ch$taucure), tr(ch$deltacure),
                  tr(ch$taulat), tr(ch$deltalat), tr(ch$phi[seq_len(d$base$nphifree), , drop = FALSE]),
                  tr(ch$acure), tr(ch$alat))
}

# The draws matrix (draws x variables, in the order of qv_variable_names(d))
# from each block's draws, one draw a row, with the reference subject's
# cured fraction from beta and the cure terms acure.
qv_draws_matrix <- function(d, beta, gamma, tauphi, deltaphi, taucure, deltacure, taulat, deltalat, phi,
                            acure, alat) {
  cureeta <- drop(beta %*% d$reference$xcure)
  if (d$jcure) cureeta <- cureeta + drop(acure %*% qv_reference_row(d$scure))
  out <- cbind(beta, gamma, exp(-exp(cureeta)), tauphi, deltaphi, taucure, deltacure, taulat, deltalat, phi,
               acure, alat)
  colnames(out) <- unlist(qv_variable_names(d), use.names = FALSE)
  out
}

