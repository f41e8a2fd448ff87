# The posterior mode (the chains' starting point) and the Laplace
# approximation at it, from which the proposal covariances of the latency and
# cure blocks and the regression block's scale are taken.
#
# The optimisation runs in free coordinates: the free baseline coefficients,
# beta, gamma, and every additive term in an orthonormal basis of the
# sum-to-zero coefficients (the sampler centres each term, so the constant
# direction of a term is not a parameter of the model).

# Orthonormal basis (k x (k - 1)) of {a : sum(a) = 0}.
qv_sum0_basis <- function(k) {
  q <- qr.Q(qr(cbind(rep(1, k), diag(k)[, -k, drop = FALSE])))
  q[, -1L, drop = FALSE]
}

# Positions of the parameter groups in the free vector.
qv_layout <- function(d) {
  kf <- d$kadd - 1L
  sizes <- c(phi = d$base$nphifree, beta = d$nbeta, gamma = d$ngamma,
             acure = d$jcure * kf, alat = d$jlat * kf)
  ends <- cumsum(sizes)
  idx <- lapply(seq_along(sizes), function(i) seq_len(sizes[i]) + (ends[i] - sizes[i]))
  names(idx) <- names(sizes)
  idx$n <- sum(sizes)
  idx$Q <- qv_sum0_basis(d$kadd)
  idx
}

# The free vector mapped to the library's parameters.
qv_unpack <- function(theta, d, lay) {
  b <- d$base
  term_coefs <- function(v, j) {
    if (j == 0L) return(double(0))
    as.double(lay$Q %*% matrix(v, d$kadd - 1L, j))
  }
  list(phi = c(theta[lay$phi], rep(b$fixvalue, b$nfix)), beta = theta[lay$beta],
       gamma = theta[lay$gamma], acure = term_coefs(theta[lay$acure], d$jcure),
       alat = term_coefs(theta[lay$alat], d$jlat))
}

# The log posterior through the library, with the fit's density floor
# (logpostfloor_ writes it into its last argument); tau holds tauphi,
# taucure, taulat.
qv_logpost <- function(d, par, tau) {
  b <- d$base
  r <- qv_c("logpostfloor_", as.integer(d$nobs), as.integer(d$event), as.integer(b$nphi),
            as.integer(b$nphi), as.double(par$phi), b$bobs, b$bbin, as.integer(b$nbins),
            as.double(b$width), b$binidx, b$penphi, as.double(tau$tauphi), d$xcure,
            as.double(par$beta), as.integer(d$nbeta), d$zlat, as.double(par$gamma),
            as.integer(d$ngamma), as.double(d$prior$sdprior), as.integer(d$nacure),
            as.integer(d$nalat), as.integer(d$kadd), as.integer(d$jcure), as.integer(d$jlat),
            as.double(par$acure), as.double(par$alat), d$bcure, d$blat, d$penadd,
            as.double(tau$taucure), as.double(tau$taulat), as.double(d$densfloor),
            out = double(1))
  r$out
}


# Gradient of the same log posterior with respect to the free vector.
qv_logpost_grad <- function(d, par, tau, lay) {
  b <- d$base
  lb <- drop(b$bobs %*% par$phi)
  hb <- exp(drop(b$bbin %*% par$phi)) * b$width
  cb <- cumsum(hb)
  el <- drop(d$zlat %*% par$gamma) + if (d$nalat) drop(d$blat %*% par$alat) else 0
  ec <- drop(d$xcure %*% par$beta) + if (d$nacure) drop(d$bcure %*% par$acure) else 0
  th <- exp(ec)
  eel <- exp(el)
  H <- eel * cb[b$binidx]
  S <- exp(-H)
  Fc <- 1 - S
  dens <- eel * exp(lb) * S
  live <- d$event * (dens >= d$densfloor)
  gc <- d$event - th * Fc
  gl <- live * (1 - H) - th * S * H
  cobs <- (live + th * S) * eel
  tail <- rev(cumsum(rev(qv_bin_sum(b$binidx, cobs, b$nbins))))
  sd2 <- d$prior$sdprior^2
  gphi <- drop(crossprod(b$bobs, live)) - drop(crossprod(b$bbin, hb * tail)) -
    tau$tauphi * drop(b$penphi %*% par$phi)
  term_grad <- function(B, g, a, taus, j) {
    if (j == 0L) return(double(0))
    full <- drop(crossprod(B, g))
    A <- matrix(a, d$kadd, j)
    pen <- d$penadd %*% A
    G <- matrix(full, d$kadd, j) - sweep(pen, 2L, taus, "*")
    as.double(crossprod(lay$Q, G))
  }
  unname(c(gphi[seq_len(b$nphifree)],
    drop(crossprod(d$xcure, gc)) - par$beta / sd2,
    drop(crossprod(d$zlat, gl)) - par$gamma / sd2,
    term_grad(d$bcure, gc, par$acure, tau$taucure, d$jcure),
    term_grad(d$blat, gl, par$alat, tau$taulat, d$jlat)))
}

qv_bin_sum <- function(idx, x, n) {
  out <- double(n)
  s <- rowsum(x, idx, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# The conditional posterior means of every penalty parameter and its
# hyper-parameter given the coefficients, iterated to agreement.
qv_tau_update <- function(d, par, tau) {
  pr <- d$prior
  upd <- function(q, k, delta) {
    for (r in 1:20) {
      t <- (k + pr$nu) / (if (identical(d$penrule, 0L)) pr$nu + delta + q else pr$nu * delta + q)
      delta <- (pr$nu / 2 + pr$adelta) / (pr$nu * t / 2 + pr$bdelta)
    }
    c(t, delta)
  }
  quad <- function(a, P) sum(a * drop(P %*% a))
  v <- upd(quad(par$phi, d$base$penphi), d$shape[["phi"]], tau$deltaphi)
  tau$tauphi <- v[1L]; tau$deltaphi <- v[2L]
  for (part in c("cure", "lat")) {
    j <- d[[paste0("j", part)]]
    a <- par[[paste0("a", part)]]
    for (k in seq_len(j)) {
      ak <- a[(k - 1L) * d$kadd + seq_len(d$kadd)]
      v <- upd(quad(ak, d$penadd), d$shape[["add"]], tau[[paste0("delta", part)]][k])
      tau[[paste0("tau", part)]][k] <- v[1L]
      tau[[paste0("delta", part)]][k] <- v[2L]
    }
  }
  tau
}

# A first guess: a constant log hazard at the crude event rate, the cure
# intercept from the Kaplan-Meier plateau, every other coefficient 0.
qv_first_guess <- function(d, lay) {
  theta <- double(lay$n)
  theta[lay$phi] <- log(sum(d$event) / sum(d$base$stime))
  km <- survival::survfit(survival::Surv(d$time, d$event) ~ 1)
  plateau <- min(max(utils::tail(km$surv, 1L), 0.05), 0.95)
  theta[lay$beta[1L]] <- log(-log(plateau))
  theta
}

# Proposal covariances from the inverse of the negative Hessian in free
# coordinates, restricted to each block and mapped to the library's
# coordinates.  A negative Hessian that is not positive definite gives
# diagonal covariances and a warning.
qv_laplace <- function(negH, d, lay) {
  p <- nrow(negH)
  ok <- FALSE
  if (p > 0L && all(is.finite(negH))) {
    R <- tryCatch(chol((negH + t(negH)) / 2), error = function(e) NULL)
    if (!is.null(R)) {
      V <- chol2inv(R)
      ok <- all(is.finite(V))
    }
  }
  if (!ok) {
    warning(paste0("ptcure: the negative Hessian at the posterior mode is not positive definite; ",
                   "the proposals use diagonal covariances instead (check the model for ",
                   "covariates that are not identified, or raise control maxit)"), call. = FALSE)
    dg <- if (p > 0L) diag(negH) else double(0)
    dg <- ifelse(is.finite(dg) & dg > 0, 1 / dg, 1)
    V <- diag(dg, p)
  }
  Q <- lay$Q
  k <- d$kadd
  # Block of the free vector for the positions idx of each additive term,
  # mapped to full coefficients; the constant direction of each term (which
  # the sampler centres away) gets the terms' average variance so that the
  # covariance stays positive definite.
  expand <- function(Vs, nlead, j, lead_first) {
    kf <- k - 1L
    J <- matrix(0, nlead + j * k, nlead + j * kf)
    if (lead_first) {
      if (nlead) J[seq_len(nlead), seq_len(nlead)] <- diag(nlead)
      off_full <- nlead; off_free <- nlead
    } else {
      off_full <- 0L; off_free <- 0L
      if (nlead) J[j * k + seq_len(nlead), j * kf + seq_len(nlead)] <- diag(nlead)
    }
    for (t in seq_len(j))
      J[off_full + (t - 1L) * k + seq_len(k), off_free + (t - 1L) * kf + seq_len(kf)] <- Q
    C <- J %*% Vs %*% t(J)
    for (t in seq_len(j)) {
      pos <- off_full + (t - 1L) * k + seq_len(k)
      C[pos, pos] <- C[pos, pos] + mean(diag(C[pos, pos])) * matrix(1 / k, k, k)
    }
    (C + t(C)) / 2
  }
  latidx <- c(lay$phi, lay$alat)
  covlat <- expand(V[latidx, latidx, drop = FALSE], length(lay$phi), d$jlat, TRUE)
  cureidx <- c(lay$acure, lay$beta[1L])
  covcure <- expand(V[cureidx, cureidx, drop = FALSE], 1L, d$jcure, FALSE)
  regidx <- c(lay$beta[-1L], lay$gamma)
  regsd <- sqrt(diag(V)[regidx])
  list(V = V, covlat = covlat, covcure = covcure, regsd = regsd, pd = ok)
}

# Random-walk scales of the usual size, 2.38 / sqrt(dimension); the
# regression block, whose proposal covariance is the identity, is scaled
# by the geometric mean of its coefficients' approximate posterior sds.
qv_scales <- function(d, lap) {
  dlat <- d$base$nphifree + d$jlat * (d$kadd - 1L)
  dcure <- 1L + d$jcure * (d$kadd - 1L)
  dreg <- d$nbeta - 1L + d$ngamma
  sreg <- if (dreg > 0L) 2.38 / sqrt(dreg) * exp(mean(log(lap$regsd))) else 1
  c(lat = 2.38 / sqrt(dlat), cure = 2.38 / sqrt(dcure), reg = sreg)
}

# The log posterior has, besides its mode, regions far away where it grows
# without bound: where exp(etacure) is huge and exp(etalat) tiny, 1 - surv
# rounds to 0 and the density floor stops log(dens) from falling, so the
# event terms log(theta) win.  A quasi-Newton search that starts with a long
# step can land there.  So the search moves in boxes of a few approximate
# posterior sds (L-BFGS-B within the box, scaled by the curvature at the box
# centre), recentring the box until the optimum lies inside it: it climbs to
# the mode of the basin it starts in.
qv_optimise <- function(theta, fn, gr, maxit, box = 3, rounds = 60L, ps = rep(1, length(theta))) {
  value <- fn(theta)
  for (r in seq_len(rounds)) {
    h <- diag(stats::optimHess(theta, fn, gr, control = list(ndeps = 1e-3 * ps)))
    sc <- rep(1, length(h))
    pos <- is.finite(h) & h > 0
    sc[pos] <- 1 / sqrt(h[pos])  # (ifelse would take sqrt of the negative ones too)
    lo <- theta - box * sc
    hi <- theta + box * sc
    opt <- stats::optim(theta, fn, gr, method = "L-BFGS-B", lower = lo, upper = hi,
                        control = list(maxit = maxit, parscale = sc, factr = 1e5))
    at_bound <- any(opt$par - lo < 1e-6 * sc | hi - opt$par < 1e-6 * sc)
    moved <- max(abs(opt$par - theta) / sc)
    theta <- opt$par
    value <- opt$value
    if (!at_bound && moved < box) return(list(par = theta, value = value, converged = opt$convergence == 0L))
  }
  list(par = theta, value = value, converged = FALSE)
}

# Typical sizes of the free parameters: 1 / sd of the column for the slope of
# a covariate whose column's sd lies outside [0.1, 10], 1 for everything else
# (intercept, baseline, additive terms, slopes of ordinary covariates, whose
# numerics thus stay those of unit steps).
qv_parscale <- function(d, lay) {
  ps <- rep(1, lay$n)
  colscale <- function(X) {
    s <- apply(X, 2L, stats::sd)
    ifelse(is.finite(s) & s > 0 & (s < 0.1 | s > 10), 1 / s, 1)
  }
  if (d$nbeta > 1L) ps[lay$beta[-1L]] <- colscale(d$xcure[, -1L, drop = FALSE])
  if (d$ngamma > 0L) ps[lay$gamma] <- colscale(d$zlat)
  ps
}

# Mode search with the penalty parameters at their conditional means,
# alternated a few times, then the Laplace approximation.
qv_start <- function(d, control) {
  lay <- qv_layout(d)
  tau <- list(tauphi = 1, deltaphi = 1, taucure = rep(1, d$jcure), deltacure = rep(1, d$jcure),
              taulat = rep(1, d$jlat), deltalat = rep(1, d$jlat))
  theta <- qv_first_guess(d, lay)
  big <- 1e100
  fn <- function(th) {
    v <- qv_logpost(d, qv_unpack(th, d, lay), tau)
    if (is.finite(v)) -v else big
  }
  gr <- function(th) {
    g <- -qv_logpost_grad(d, qv_unpack(th, d, lay), tau, lay)
    g[!is.finite(g)] <- 0
    g
  }
  # optimHess differences in steps of 1e-3 of each parameter's own units, so
  # a covariate's slope is differenced on the scale of 1 / sd of its column
  ps <- qv_parscale(d, lay)
  for (round in 1:4) {
    theta <- qv_optimise(theta, fn, gr, control$maxit, ps = ps)$par
    tau <- qv_tau_update(d, qv_unpack(theta, d, lay), tau)
  }
  opt <- qv_optimise(theta, fn, gr, control$maxit, ps = ps)
  theta <- opt$par
  if (!opt$converged)
    warning("ptcure: the search for the posterior mode stopped without converging; the chains start from its last point",
            call. = FALSE)
  par <- qv_unpack(theta, d, lay)
  negH <- stats::optimHess(theta, fn, gr, control = list(ndeps = 1e-3 * ps))
  lap <- qv_laplace(negH, d, lay)
  list(theta = theta, par = par, tau = tau, lpost = -opt$value, lay = lay,
       laplace = lap, scales = qv_scales(d, lap))
}
