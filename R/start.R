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
  # The free vector's map to the library's coefficients phi | beta | gamma |
  # acure | alat (the held-fixed baseline coefficients do not move).
  b <- d$base
  full <- c(b$nphi, d$nbeta, d$ngamma, d$nacure, d$nalat)
  off <- cumsum(c(0L, full))
  J <- matrix(0, sum(full), idx$n)
  put <- function(J, rows, cols, M) {
    if (length(rows) && length(cols)) J[rows, cols] <- M
    J
  }
  J <- put(J, seq_len(b$nphifree), idx$phi, diag(1, b$nphifree))
  J <- put(J, off[2L] + seq_len(d$nbeta), idx$beta, diag(1, d$nbeta))
  J <- put(J, off[3L] + seq_len(d$ngamma), idx$gamma, diag(1, d$ngamma))
  for (t in seq_len(d$jcure))
    J <- put(J, off[4L] + (t - 1L) * d$kadd + seq_len(d$kadd), idx$acure[(t - 1L) * kf + seq_len(kf)], idx$Q)
  for (t in seq_len(d$jlat))
    J <- put(J, off[5L] + (t - 1L) * d$kadd + seq_len(d$kadd), idx$alat[(t - 1L) * kf + seq_len(kf)], idx$Q)
  idx$J <- J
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

# The log posterior at the free vector th, with its gradient and (with
# hess) its Hessian in the free coordinates, from the library's derivatives
# with respect to the coefficients.
qv_free_derivs <- function(d, th, tau, lay, hess = FALSE) {
  r <- qv_logpost_derivs(d, qv_unpack(th, d, lay), tau, hess)
  qv_start_tick(r$value)
  J <- lay$J
  list(value = r$value, grad = drop(crossprod(J, r$grad)),
       hess = if (hess) crossprod(J, r$hess %*% J) else NULL)
}

# Progress of the mode search on a large data set, where each evaluation of
# the Hessian takes a noticeable time: while ptcure() has set
# qv_env$start_tick (progress = TRUE), a line every 5 s with the time so far
# and the log posterior reached.  Ctrl-C acts between two evaluations.
qv_start_tick <- function(value) {
  tk <- qv_env$start_tick
  if (is.null(tk)) return(invisible())
  now <- proc.time()[["elapsed"]]
  if (is.finite(value)) tk$best <- max(tk$best, value)
  if (now - tk$last >= 5) {
    message(sprintf("ptcure: searching for the posterior mode (the chains' start): %.0f s so far, log posterior %s",
                    now - tk$t0, format(tk$best, digits = 8)))
    tk$last <- now
  }
  qv_env$start_tick <- tk
  invisible()
}

# The conditional posterior means of every penalty parameter and its
# hyper-parameter given the coefficients, iterated to agreement.
qv_tau_update <- function(d, par, tau) {
  pr <- d$prior
  # a penalty a'Pa is never negative, but where a lies (nearly) in the null
  # space of P rounding can take it below zero (-3.4e-9 from the baseline
  # of one event), which would make the rate nu delta + q and tau negative.
  # Below its rounding error, length(a) eps |a|'|P||a|, the sum is that
  # error's size: tau stays finite and positive.
  quad <- function(a, P) {
    a <- as.double(a)
    max(sum(a * drop(P %*% a)), length(a) * .Machine$double.eps * sum(abs(a) * drop(abs(P) %*% abs(a))))
  }
  terms <- function(a, j) vapply(seq_len(j), function(k) quad(a[(k - 1L) * d$kadd + seq_len(d$kadd)], d$penadd), 0)
  # tauphi, the cure terms' and the latency terms' taus side by side (each
  # entry's arithmetic that of its own update)
  q <- c(quad(par$phi[seq_len(d$base$nphipen)], d$base$penphi), terms(par$acure, d$jcure), terms(par$alat, d$jlat))
  k <- c(d$shape[["phi"]], rep(d$shape[["add"]], d$jcure + d$jlat))
  delta <- c(tau$deltaphi, tau$deltacure[seq_len(d$jcure)], tau$deltalat[seq_len(d$jlat)])
  old <- identical(d$penrule, 0L)
  for (r in 1:20) {
    t <- (k + pr$nu) / (if (old) pr$nu + delta + q else pr$nu * delta + q)
    delta <- qv_tau_prior(t, pr, log = FALSE)$deltamean
  }
  ic <- 1L + seq_len(d$jcure)
  il <- 1L + d$jcure + seq_len(d$jlat)
  tau$tauphi <- t[1L]; tau$deltaphi <- delta[1L]
  if (d$jcure) { tau$taucure[seq_len(d$jcure)] <- t[ic]; tau$deltacure[seq_len(d$jcure)] <- delta[ic] }
  if (d$jlat) { tau$taulat[seq_len(d$jlat)] <- t[il]; tau$deltalat[seq_len(d$jlat)] <- delta[il] }
  tau
}

# A first guess: a constant log hazard at the crude event rate, the cure
# intercept from the Kaplan-Meier plateau (both net of the offsets), every
# other coefficient 0; an excess-hazard fit takes the log hazard and plateau
# of a simple excess-hazard model instead (d$relsurv_start, qv_relsurv_start).
# (quick: the Kaplan-Meier estimate at the last event as qv_followup forms
# it, without survfit's object)
qv_first_guess <- function(d, lay, quick = FALSE) {
  theta <- double(lay$n)
  # (weighted: cells or frequency weights, each row w rows)
  w <- d$weight
  wmean <- function(x) if (is.null(w)) mean(x) else sum(w * x) / sum(w)
  wsum <- function(x) if (is.null(w)) sum(x) else sum(w * x)
  rs <- d$relsurv_start
  if (!is.null(rs)) {
    # an excess-hazard fit: a simple excess model's log hazard and plateau
    theta[lay$phi] <- rs$loghazard
    km <- rs$plateau
  } else if (is.null(d$entrybin)) {
    theta[lay$phi] <- log(wsum(d$event) / wsum(d$base$stime))
    km <- if (quick) qv_followup(d$time, d$event, weight = w)$km else if (is.null(w))
      utils::tail(survival::survfit(survival::Surv(d$time, d$event) ~ 1)$surv, 1L) else
      utils::tail(survival::survfit(survival::Surv(d$time, d$event) ~ 1, weights = w)$surv, 1L)
  } else {
    # delayed entry: the time at risk from each row's entry, the
    # Kaplan-Meier estimate with late entrants
    theta[lay$phi] <- log(wsum(d$event) / wsum(d$base$stime - d$base$sentry))
    km <- qv_followup_entry(d$start, d$time, d$event, 0)$km
  }
  plateau <- min(max(km, 0.05), 0.95)
  theta[lay$beta[1L]] <- log(-log(plateau))
  # with a cure offset: the intercept that gives the plateau's theta on
  # average, and a latency offset moves the log hazard by its mean
  if (!is.null(d$offcure)) theta[lay$beta[1L]] <- theta[lay$beta[1L]] - log(wmean(exp(d$offcure)))
  if (!is.null(d$offlat)) theta[lay$phi] <- theta[lay$phi] - wmean(d$offlat)
  theta
}

# Proposal covariances from the inverse of the negative Hessian in free
# coordinates, restricted to each block and mapped to the library's
# coordinates.  A negative Hessian that is not positive definite gives
# diagonal covariances and a warning.
qv_proposal_covariances <- function(negH, d, lay) {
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
# event terms log(theta) win.  A search that starts with a long step can land
# there.  So the search is Newton's method with the library's gradient and
# Hessian, each step held within a box of a few approximate posterior sds
# (from the curvature at the current point; the box widens while long steps
# rise as the quadratic model expects) and damped towards the gradient
# (Levenberg-Marquardt) where the negative Hessian is not positive definite;
# a step is taken only when it raises the log posterior.  It climbs to the
# mode of the basin it starts in.
qv_optimise <- function(theta, fgh, maxit, box = 3) {
  cur <- fgh(theta, TRUE)
  if (!is.finite(cur$value)) return(list(par = theta, value = cur$value, converged = FALSE))
  lambda <- 0
  radius <- box
  for (it in seq_len(maxit)) {
    g <- cur$grad
    g[!is.finite(g)] <- 0
    negH <- -(cur$hess + t(cur$hess)) / 2
    negH[!is.finite(negH)] <- 0
    dg <- diag(negH)
    sc <- ifelse(is.finite(dg) & dg > 0, 1 / sqrt(pmax(dg, 1e-300)), 1)
    # Newton step, damped until the system is positive definite
    step <- NULL
    for (k in 1:60) {
      R <- tryCatch(chol(negH + diag(lambda / sc^2, length(g))), error = function(e) NULL)
      if (!is.null(R)) {
        step <- backsolve(R, forwardsolve(t(R), g))
        if (all(is.finite(step))) break
      }
      step <- NULL
      lambda <- if (lambda == 0) 1e-6 else lambda * 10
    }
    if (is.null(step)) step <- g * sc^2
    # the decrement g' step (twice the rise the quadratic model expects) and
    # the gradient in units of the approximate sds: below the rounding of the
    # log posterior's sums the search has arrived
    dec <- sum(g * step)
    if (is.finite(dec) && dec < 1e-12 * max(1, length(g)) && sum((g * sc)^2) < 1e-10 * max(1, length(g)))
      return(list(par = theta, value = cur$value, converged = TRUE))
    big <- max(abs(step) / sc)
    if (big > radius) step <- step * (radius / big)
    expect <- sum(g * step) - 0.5 * sum(step * drop(negH %*% step))
    t <- 1
    moved <- FALSE
    for (k in 1:40) {
      nxt <- fgh(theta + t * step, FALSE)
      if (is.finite(nxt$value) && nxt$value >= cur$value) {
        moved <- TRUE
        break
      }
      t <- t / 4
    }
    if (!moved) return(list(par = theta, value = cur$value, converged = dec < 1e-6))
    # the trust region: wider after a long step that rose as the quadratic
    # model expected, back to its start after one that had to be shortened
    if (t == 1 && big > radius && nxt$value - cur$value > 0.75 * expect) {
      radius <- radius * 4
    } else if (t < 1) {
      radius <- box
    }
    theta <- theta + t * step
    cur <- fgh(theta, TRUE)
    lambda <- if (t == 1) lambda / 10 else max(lambda, 1e-6) * 10
    if (lambda < 1e-12) lambda <- 0
  }
  list(par = theta, value = cur$value, converged = FALSE)
}

# Mode search with the penalty parameters at their conditional means,
# alternated a few times, then the Laplace approximation from the Hessian at
# the mode.  It runs in the sampling coordinates of d (centred and rescaled
# covariates), where the coefficients have comparable posterior spread.
qv_start <- function(d, control, quick = FALSE) {
  if (quick) {
    st <- qv_start_quick(d, control)
    if (!is.null(st)) return(st)
  }
  lay <- qv_layout(d)
  tau <- list(tauphi = 1, deltaphi = 1, taucure = rep(1, d$jcure), deltacure = rep(1, d$jcure),
              taulat = rep(1, d$jlat), deltalat = rep(1, d$jlat))
  theta <- qv_first_guess(d, lay)
  fgh <- function(th, hess) qv_free_derivs(d, th, tau, lay, hess)
  for (round in 1:4) {
    theta <- qv_optimise(theta, fgh, control$maxit)$par
    tau <- qv_tau_update(d, qv_unpack(theta, d, lay), tau)
  }
  opt <- qv_optimise(theta, fgh, control$maxit)
  theta <- opt$par
  if (!opt$converged)
    warning("ptcure: the search for the posterior mode stopped without converging; the chains start from its last point",
            call. = FALSE)
  par <- qv_unpack(theta, d, lay)
  at <- fgh(theta, TRUE)
  lap <- qv_proposal_covariances(-at$hess, d, lay)
  list(theta = theta, par = par, tau = tau, lpost = at$value, lay = lay,
       laplace = lap, scales = qv_scales(d, lap))
}

# The same alternation with every conditional mode from the library's Newton
# search (laplacecond_, one call a round, started from the mode before; the
# Laplace fit goes on with that search).  The first round, from the first
# guess, may end many conditional sds away and is taken when the search
# converges (no mode lies in the regions where the log posterior grows
# without bound), otherwise it is the guarded search of qv_start; NULL where
# a later round fails or runs off far from its start (qv_start then starts
# over).
qv_start_quick <- function(d, control) {
  lay <- qv_layout(d)
  tau <- list(tauphi = 1, deltaphi = 1, taucure = rep(1, d$jcure), deltacure = rep(1, d$jcure),
              taulat = rep(1, d$jlat), deltalat = rep(1, d$jlat))
  theta <- qv_first_guess(d, lay, quick = TRUE)
  b <- d$base
  c0 <- double(nrow(lay$J))
  if (b$nfix > 0L) c0[b$nphifree + seq_len(b$nfix)] <- b$fixvalue
  from <- NULL  # the precision at theta, from the round before
  for (round in 1:5) {
    qv_start_tick(-Inf)
    rho <- log(c(tau$tauphi, tau$taucure, tau$taulat))
    pts <- qv_laplace_points(d, lay, c0, rho, theta, far = if (round == 1L) Inf else qv_lap$far,
                             tol = if (round < 5L) qv_lap$gridtol else qv_lap$tol, reuse = round < 5L, from = from)
    ok <- pts$status == 0L && is.finite(pts$lm)
    if (!ok && round > 1L) return(NULL)
    if (ok) {
      theta <- pts$mode[, 1L]
      from <- list(idx = 1L, L = pts$L[, , 1L], rho = rho)
    } else {
      fgh <- function(th, hess) qv_free_derivs(d, th, tau, lay, hess)
      theta <- qv_optimise(theta, fgh, control$maxit)$par
    }
    if (round < 5L) tau <- qv_tau_update(d, qv_unpack(theta, d, lay), tau)
  }
  par <- qv_unpack(theta, d, lay)
  # (the last round's search ends at theta with the factor of the negative
  # Hessian there)
  lap <- qv_proposal_covariances(tcrossprod(from$L), d, lay)
  list(theta = theta, par = par, tau = tau, lpost = pts$value, lay = lay,
       laplace = lap, scales = qv_scales(d, lap), cond = from)
}
