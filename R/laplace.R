# The Laplace quick fit: the penalty precisions at the mode of their
# approximate marginal posterior, the coefficients' Gaussian approximations
# given the precisions there and on a grid around it, and draws from their
# mixture.
#
# With rho = log tau (tauphi and one tau per additive term), the marginal
# posterior of rho is approximated by integrating the coefficients out
# with the Laplace approximation at their conditional mode theta(rho):
#   log p(rho | y) ~ log p(y, theta(rho) | tau) + sum_j r_j/2 rho_j
#                    + log p(rho) - log det(L(rho)),
# where L L' is the negative Hessian in the free coordinates, r_j the count
# in the shape of tau_j's conditional (the penalty's rank; the library's log
# posterior leaves out the normalising tau^(r/2) of the penalty), and p(rho)
# the prior of log tau with delta integrated out (the library's, tauprior_):
#   tau^(nu/2) (nu tau/2 + bdelta)^(-(nu/2 + adelta)).
# That is the standard hierarchy tau ~ Gamma(nu/2, nu delta/2), delta ~
# Gamma(adelta, bdelta), whatever the penalty rule of control.
#
# The mode rho* is found by Newton's method on central differences of this
# approximation (step qv_lap$h); the grid then runs in z, rho = rho* + A z
# with A A' the inverse of its negative Hessian there: out from the mode
# along each axis in steps of 1 until the approximation falls more than
# qv_lap$drop below its maximum, then every point of the box those walks
# span that stays within the same drop (less the box's corners, where a
# Gaussian marginal would lie twice the drop below, and the points where
# the walks' drops added over the axes exceed the drop by qv_lap$margin;
# the box is left out when it has more than qv_lap$maxbox points).  Each
# point weighs by its approximate marginal (the cells are of equal volume).
#
# The conditional fits of the marginal's mode search converge to
# qv_lap$tol (the central differences need the log marginal to 1e-7 or
# so), those of the grid to qv_lap$gridtol (a grid point's weight and
# Gaussian to about 1e-3); each starts from a neighbour's mode with the
# neighbour's precision carried to its own penalty parameters (the penalty
# is the only part of the log posterior that depends on tau), takes chord
# steps with it and one Hessian where they have converged.
#
# At a grid point the coefficients' posterior is skewed (a cure model's
# mode and mean differ by up to a third of a posterior sd on small data
# sets), so each Gaussian is centred at the mode plus the first-order
# correction of the mean (laplacecond_ in the library), not at the mode.
qv_lap <- list(tol = 1e-12, gridtol = 1e-3, h = 0.1, dz = 1, drop = 2.5, margin = 0.5, walk = 6L, maxbox = 5000L, maxit = 50L,
               shifth = 1, far = 30, near = 0.05)

# What bounds the Laplace fit.  Its cost grows with the square of the
# number m of penalty precisions (the baseline's and one per s() term): the
# marginal's Hessian takes 2 m^2 + 1 conditional fits per Newton step, each
# with the n x n factor of its precision (n free coefficients), and the
# batches of fits hold all their factors at once.  At most maxdim
# precisions (10 s() terms) and batches of at most budget values (512 MB):
# a model beyond either is refused before the start, and the box of grid
# points off the axes is left out when its factors would not fit.
qv_lap_limits <- list(maxdim = 11L, budget = 2^26)

# The model's size against those bounds (d: the design), before anything is
# computed; an error that points to the samplers when it is too large.
qv_laplace_check <- function(d) {
  m <- 1L + d$jcure + d$jlat
  n <- d$base$nphifree + d$nbeta + d$ngamma + (d$jcure + d$jlat) * max(d$kadd - 1L, 0L)
  lim <- qv_lap_limits
  if (m > lim$maxdim)
    qv_stop("algorithm", paste0("\"laplace\" integrates over at most %d penalty precisions (the baseline's and ",
                                "one per s() term, %d terms), its cost growing with their square; this model has %d ",
                                "(%d s() terms): use algorithm = \"nuts\" (the default)"),
            lim$maxdim, lim$maxdim - 1L, m, m - 1L)
  cols <- max(2 * m^2 + 1, 2 * m * qv_lap$walk)
  if (as.double(n)^2 * cols > lim$budget)
    qv_stop("algorithm", paste0("\"laplace\" would hold %.0f factors of %d x %d precisions at once (%.2f GB, ",
                                "more than the %.2f GB it may take): the model has %d free coefficients; use ",
                                "algorithm = \"nuts\" (the default), or fewer s() terms or a smaller smooth_nseg"),
            cols, n, n, as.double(n)^2 * cols * 8 / 2^30, lim$budget * 8 / 2^30, n)
  invisible(NULL)
}

# The terms of the log marginal of rho besides the log posterior and the
# log determinant: sum_j r_j/2 rho_j and the prior of log tau with delta
# integrated out.
qv_logtau_terms <- function(d, rho) {
  pr <- d$prior
  shape <- c(d$shape[["phi"]], rep(d$shape[["add"]], d$jcure + d$jlat))
  sum(shape / 2 * rho) + sum(qv_tau_prior(rho, pr)$lprior)
}

qv_laplace_tau <- function(d, rho, pr) {
  e <- exp(rho)
  delta <- qv_tau_prior(e, pr, log = FALSE)$deltamean  # delta's conditional mean
  ic <- 1L + seq_len(d$jcure)
  il <- 1L + d$jcure + seq_len(d$jlat)
  list(tauphi = e[1L], deltaphi = delta[1L], taucure = e[ic], deltacure = delta[ic],
       taulat = e[il], deltalat = delta[il])
}

# The conditional Laplace approximations at the columns of rho (m x K), each
# Newton search started from the column of start (nfree x K, or one vector
# for all; a column of NA: from the mode of the column before, with that
# search's precision), a given start with the precision in from where it
# names one (list(idx: per column 0 or a column of L (n x n x nf) and rho
# (m x nf), the factor of the precision at the start and the log penalty
# parameters it belongs to)), and the
# approximate log marginal of each; -Inf where the search failed or ran off
# more than far conditional sds from its start (into the regions where the
# log posterior grows without bound, see qv_optimise).
qv_laplace_points <- function(d, lay, c0, rho, start, shift = FALSE, shifth = qv_lap$shifth, far = qv_lap$far,
                              tol = qv_lap$tol, reuse = FALSE, from = NULL) {
  rho <- as.matrix(rho)
  K <- ncol(rho)
  n <- lay$n
  start <- matrix(as.double(start), n, K)
  if (is.null(from)) from <- list(idx = integer(K), L = double(0), rho = double(0))
  pr <- d$prior
  r <- qv_call("laplacecond_", c(qv_model_args(d), list(
    nfree = as.integer(n), J = lay$J, c0 = c0, npts = as.integer(K), tau = exp(rho), start = start,
    maxiter = as.integer(qv_lap$maxit), tol = as.double(tol), reuse = as.integer(reuse),
    from = as.integer(from$idx), nfrom = as.integer(if (length(from$rho)) NCOL(from$rho) else 0L),
    fromchol = as.double(from$L), fromtau = exp(as.double(from$rho)), wantshift = as.integer(shift),
    shifth = as.double(shifth), mode = double(n * K), value = double(K), logdet = double(K),
    chol = double(n * n * K), shift = double(n * K), status = integer(K))))
  if (all(r$status == -1L))
    stop("ptcure: the library could not compute the Laplace approximation (out of memory?)", call. = FALSE)
  mode <- matrix(r$mode, n, K)
  start <- matrix(r$start, n, K)  # the starts used
  L <- array(r$chol, c(n, n, K))
  lm <- rep(-Inf, K)
  for (k in seq_len(K)) {
    if (!(r$status[k] %in% c(0L, 10L)) || !is.finite(r$value[k]) || !is.finite(r$logdet[k])) next
    # the move from the start in the conditional sds there
    dist <- sqrt(sum(crossprod(L[, , k], mode[, k] - start[, k])^2))
    if (!is.finite(dist) || dist > far) next
    lm[k] <- r$value[k] + qv_logtau_terms(d, rho[, k]) - r$logdet[k]
  }
  list(rho = rho, lm = lm, mode = mode, start = start, L = L, shift = matrix(r$shift, n, K), status = r$status,
       value = r$value)
}

# The mode of the approximate log marginal, by Newton's method on central
# differences; its Hessian there comes with it.
qv_laplace_mode <- function(d, lay, c0, rho0, theta0, from0 = NULL) {
  m <- length(rho0)
  h <- qv_lap$h
  I <- diag(m)
  # the stencil: the centre, +-h on each axis, (+-h, +-h) on each pair
  offs <- cbind(0, h * I, -h * I)
  pairs <- if (m > 1L) utils::combn(m, 2L) else matrix(0L, 2L, 0L)
  for (p in seq_len(ncol(pairs))) {
    i <- pairs[1L, p]; j <- pairs[2L, p]
    for (s in list(c(1, 1), c(1, -1), c(-1, 1), c(-1, -1))) offs <- cbind(offs, h * (s[1L] * I[, i] + s[2L] * I[, j]))
  }
  # (the centre from theta, every other point from the mode of the one
  # before it, a neighbour within a few h)
  stencil <- function(rho, theta, from) {
    pts <- qv_laplace_points(d, lay, c0, rho + offs, cbind(theta, matrix(NA_real_, length(theta), ncol(offs) - 1L)),
                             from = from, reuse = TRUE)
    f <- pts$lm
    if (!all(is.finite(f))) return(NULL)
    g <- (f[1L + seq_len(m)] - f[1L + m + seq_len(m)]) / (2 * h)
    H <- diag((f[1L + seq_len(m)] - 2 * f[1L] + f[1L + m + seq_len(m)]) / h^2, m)
    for (p in seq_len(ncol(pairs))) {
      q <- f[1L + 2L * m + 4L * (p - 1L) + 1:4]
      H[pairs[1L, p], pairs[2L, p]] <- H[pairs[2L, p], pairs[1L, p]] <- (q[1L] - q[2L] - q[3L] + q[4L]) / (4 * h^2)
    }
    list(f = f[1L], g = g, H = H, theta = pts$mode[, 1L], from = list(idx = 1L, L = pts$L[, , 1L], rho = rho))
  }
  # the start: the penalty parameters of the mode search (conditional means,
  # which can sit far out in a flat tail of the marginal), or those with the
  # additive terms' at the prior's mode (tau = 1), or all there, whichever
  # the approximation rates highest
  cand <- unique(cbind(rho0, c(rho0[1L], rep(0, m - 1L)), rep(0, m)), MARGIN = 2L)
  first <- qv_laplace_points(d, lay, c0, cand, theta0, reuse = TRUE,
                             from = if (!is.null(from0)) c(list(idx = rep(1L, ncol(cand))), from0[c("L", "rho")]))
  if (!any(is.finite(first$lm))) return(NULL)
  best <- which.max(first$lm)
  rho <- cand[, best]
  cur <- stencil(rho, first$mode[, best], list(idx = 1L, L = first$L[, , best], rho = rho))
  if (is.null(cur)) return(NULL)
  done <- FALSE
  for (it in 1:50) {
    negH <- -cur$H
    R <- tryCatch(chol(negH), error = function(e) NULL)
    step <- if (is.null(R)) cur$g / pmax(abs(diag(negH)), 1) else backsolve(R, forwardsolve(t(R), cur$g))
    # converged when the rise the quadratic model still expects is below
    # the differencing's noise
    if (!is.null(R) && sum(cur$g * step) < 1e-6) {
      done <- TRUE
      break
    }
    # near the mode (a decrement g' step below qv_lap$near, the step within
    # about a fifth of an sd): the last Newton step without new differences,
    # the Hessian that of the step's start (the mode then within about 1e-2
    # sds of the converged search's, the Hessian a few per cent off its
    # value there; the conditional fit there, with the mean's correction, is
    # the fit's centre)
    if (!is.null(R) && sum(cur$g * step) < qv_lap$near) {
      fin <- qv_laplace_points(d, lay, c0, rho + step, cur$theta, shift = TRUE, from = cur$from)
      if (is.finite(fin$lm) && fin$lm >= cur$f) {
        rho <- rho + step
        cur$f <- fin$lm
        cur$g <- drop(cur$g + cur$H %*% step)
        cur$theta <- fin$mode[, 1L]
        cur$from <- list(idx = 1L, L = fin$L[, , 1L], rho = rho)
        cur$cen <- fin
        done <- TRUE
        break
      }
    }
    big <- max(abs(step))
    if (big > 2) step <- step * (2 / big)
    # (a step of 1e-3 in log tau is far below its posterior sd: there the
    # central differences' own error, of order h^2, decides the last digits)
    moved <- FALSE
    while (max(abs(step)) >= 1e-4) {
      nxt <- stencil(rho + step, cur$theta, cur$from)
      if (!is.null(nxt) && nxt$f >= cur$f) {
        moved <- TRUE
        break
      }
      step <- step / 2
    }
    done <- !moved || max(abs(step)) < 1e-3
    if (!moved) break
    rho <- rho + step
    cur <- nxt
    if (done) break
  }
  if (!done)
    warning("ptcure: the search for the mode of the penalty parameters' approximate marginal posterior stopped ",
            "without converging; the Laplace fit goes on from its last point", call. = FALSE)
  c(list(rho = rho), cur)
}

# The walks out from the mode along the columns of dir (m x (nw * walks), nw
# steps a walk, each step started from the mode of the one before): two
# steps of every walk in one batch, then more of those walks that are still
# within qv_lap$drop of the maximum, until each has fallen below it, taken
# its nw steps or is expected to fall below it by more than qv_lap$margin
# at its next step (the drop extrapolated with its last second difference,
# exact for a Gaussian marginal); a round takes as many steps as the walks
# still open expect within that.  The points of a walk past its first one
# below the drop are left out (lm -Inf, as if they had failed): the grid
# keeps none of them.
qv_laplace_walk <- function(d, lay, c0, top, dir, nw, nfirst = 2L) {
  n <- lay$n
  K <- ncol(dir)
  nwalk <- K %/% nw
  res <- list(rho = top$rho + dir, lm = rep(-Inf, K), mode = matrix(NA_real_, n, K),
              L = array(0, c(n, n, K)))
  # each walk's start for its next steps, with the precision there
  from <- matrix(top$theta, n, nwalk)
  fromL <- array(top$from$L, c(n, n, nwalk))
  fromrho <- matrix(top$from$rho, length(top$rho), nwalk)
  open <- seq_len(nwalk)
  done <- 0L
  chunk <- min(nfirst, nw)
  lim <- qv_lap$drop + qv_lap$margin
  while (length(open) && done < nw) {
    s <- done + seq_len(min(chunk, nw - done))
    idx <- as.vector(outer(s, (open - 1L) * nw, `+`))  # walk after walk
    st <- matrix(NA_real_, n, length(idx))
    first <- (seq_along(open) - 1L) * length(s) + 1L
    st[, first] <- from[, open]
    fi <- integer(length(idx))
    fi[first] <- seq_along(open)
    p <- qv_laplace_points(d, lay, c0, res$rho[, idx, drop = FALSE], st, tol = qv_lap$gridtol, reuse = TRUE,
                           from = list(idx = fi, L = fromL[, , open, drop = FALSE], rho = fromrho[, open, drop = FALSE]))
    res$lm[idx] <- p$lm
    res$mode[, idx] <- p$mode
    res$L[, , idx] <- p$L
    ok <- matrix(is.finite(p$lm) & top$f - p$lm <= qv_lap$drop, length(s))
    last <- (seq_along(open) - 1L) * length(s) + length(s)
    from[, open] <- p$mode[, last]
    fromL[, , open] <- p$L[, , last]
    fromrho[, open] <- res$rho[, idx[last], drop = FALSE]
    open <- open[colSums(!ok) == 0L]
    done <- max(s)
    if (!length(open) || done >= nw) break
    # each open walk's drops so far (0 at the mode) and the steps it expects
    # within the limit
    ahead <- vapply(open, function(w) {
      D <- c(0, top$f - res$lm[(w - 1L) * nw + seq_len(done)])
      k <- length(D)
      d1 <- D[k] - D[k - 1L]
      d2 <- if (k > 2L) d1 - (D[k - 1L] - D[k - 2L]) else 0
      nxt <- D[k]
      for (j in seq_len(nw - done)) {
        d1 <- d1 + d2
        nxt <- nxt + d1
        if (nxt > lim) return(j - 1L)
      }
      nw - done
    }, 0L)
    open <- open[ahead > 0L]
    chunk <- if (length(open)) max(ahead[ahead > 0L]) else 0L
  }
  res
}

# The Laplace fit as the rounds of chains would return it: one "chain" of
# ndraws independent draws.
qv_laplace_fit <- function(d, st, control, seed, ndraws) {
  t0 <- proc.time()[["elapsed"]]
  lay <- st$lay
  pr <- d$prior
  b <- d$base
  # the coefficients' constant part: the held-fixed baseline tail
  c0 <- double(nrow(lay$J))
  if (b$nfix > 0L) c0[b$nphifree + seq_len(b$nfix)] <- b$fixvalue
  rho0 <- log(c(st$tau$tauphi, st$tau$taucure, st$tau$taulat))
  rho0[!is.finite(rho0)] <- 0
  m <- length(rho0)
  fail <- function(what)
    stop(paste0("ptcure: the Laplace approximation failed: ", what, " (a coefficient the data do not identify?); ",
                "use algorithm = \"nuts\" or \"metropolis\""), call. = FALSE)
  top <- qv_laplace_mode(d, lay, c0, rho0, st$theta, st$cond)
  if (is.null(top)) fail("the negative Hessian at the mode is not positive definite")
  # the grid's axes
  ev <- eigen(-top$H, symmetric = TRUE)
  if (!all(is.finite(ev$values)) || min(ev$values) <= 0) {
    warning("ptcure: the approximate marginal posterior of the penalty parameters is not concave at its mode; ",
            "the Laplace fit keeps them at the mode", call. = FALSE)
    A <- NULL
  } else A <- ev$vectors %*% diag(1 / sqrt(ev$values), m)
  # the mode's Gaussian, with the correction of its mean; the grid points'
  # Gaussians take the same correction (it varies little with tau)
  cen <- if (is.null(top$cen)) qv_laplace_points(d, lay, c0, top$rho, top$theta, shift = TRUE, from = top$from) else top$cen
  top$from <- list(idx = 1L, L = cen$L[, , 1L], rho = top$rho)  # the precision at the mode
  if (!is.finite(cen$lm)) fail("the negative Hessian at the mode is not positive definite")
  if (cen$status == 10L)
    warning("ptcure: the skewness correction of the Laplace approximation left the support; ",
            "the Gaussians are centred at the modes", call. = FALSE)
  grid <- list(rho = cen$rho, lm = cen$lm, mode = cen$mode, L = cen$L)
  take <- function(grid, p, k) {
    K <- ncol(grid$rho) + length(k)
    list(rho = cbind(grid$rho, p$rho[, k, drop = FALSE]), lm = c(grid$lm, p$lm[k]),
         mode = cbind(grid$mode, p$mode[, k, drop = FALSE]),
         L = array(c(grid$L, p$L[, , k]), c(lay$n, lay$n, K)))
  }
  if (!is.null(A)) {
    # the walks along every axis, both ways, in one batch, each point
    # started from the mode of the one before
    nw <- qv_lap$walk
    steps <- qv_lap$dz * seq_len(nw)
    walk <- do.call(cbind, lapply(seq_len(m), function(i) {
      cbind(outer(diag(m)[, i], steps), outer(diag(m)[, i], -steps))
    }))
    wp <- qv_laplace_walk(d, lay, c0, top, A %*% walk, nw)
    keep <- rep(FALSE, ncol(walk))
    ext <- matrix(0L, m, 2L)
    for (i in seq_len(m)) for (s in 1:2) {
      idx <- (i - 1L) * 2L * nw + (s - 1L) * nw + seq_len(nw)
      ok <- is.finite(wp$lm[idx]) & top$f - wp$lm[idx] <= qv_lap$drop
      run <- if (all(ok)) nw else which(!ok)[1L] - 1L
      keep[idx[seq_len(run)]] <- TRUE
      ext[i, s] <- run
    }
    grid <- take(grid, wp, which(keep))
    # the box the walks span, off the axes, row after row (a row's points
    # started one from the other)
    # (less the corners where a Gaussian marginal would have fallen by
    # twice the drop)
    if (m > 1L && prod(rowSums(ext) + 1L) <= min(qv_lap$maxbox, qv_lap_limits$budget / lay$n^2 - ncol(grid$rho))) {
      box <- t(as.matrix(expand.grid(lapply(seq_len(m), function(i) seq(-ext[i, 2L], ext[i, 1L])))))
      # (and the points where the walks' drops, added over the axes, fall
      # below the drop by more than qv_lap$margin: the approximate marginal
      # is nearly separable along the axes of its Hessian at the mode)
      dropat <- function(i, z) {
        if (z == 0) return(0)
        top$f - wp$lm[(i - 1L) * 2L * nw + (if (z > 0) 0L else nw) + abs(z)]
      }
      add <- apply(box, 2L, function(z) sum(vapply(seq_len(m), function(i) dropat(i, z[i]), 0)))
      box <- box[, colSums(box != 0) > 1L & colSums((box * qv_lap$dz)^2) / 2 <= 2 * qv_lap$drop &
                   add <= qv_lap$drop + qv_lap$margin, drop = FALSE]
      if (ncol(box)) {
        bstart <- matrix(NA_real_, lay$n, ncol(box))
        newrow <- c(TRUE, box[1L, -1L] <= box[1L, -ncol(box)] | colSums(box[-1L, -1L, drop = FALSE] != box[-1L, -ncol(box), drop = FALSE]) > 0)
        bstart[, newrow] <- top$theta
        bp <- qv_laplace_points(d, lay, c0, top$rho + A %*% (box * qv_lap$dz), bstart, tol = qv_lap$gridtol, reuse = TRUE,
                                from = c(list(idx = as.integer(newrow)), top$from[c("L", "rho")]))
        grid <- take(grid, bp, which(is.finite(bp$lm) & top$f - bp$lm <= qv_lap$drop))
      }
    }
  }
  w <- exp(grid$lm - max(grid$lm))
  w <- w / sum(w)
  K <- length(w)
  means <- grid$mode + cen$shift[, 1L]
  Ls <- grid$L
  rhok <- grid$rho
  # the draws, from the fit's own stream: the grid points, then the normals
  assign(".Random.seed", qv_chain_streams(seed, 1L)[[1L]], envir = globalenv())
  comp <- if (K > 1L) sample.int(K, ndraws, replace = TRUE, prob = w) else rep(1L, ndraws)
  # (the library: each draw's normals one after the other, then its
  # triangular solve; one draw a row)
  r <- qv_c("laplacedraws_", as.integer(lay$n), as.integer(ndraws), as.integer(K), as.integer(comp), means, Ls,
            out = double(ndraws * lay$n), status = integer(1L))
  if (r$status != 0L) stop("ptcure: the library could not draw from the Laplace approximation", call. = FALSE)
  X <- r$out
  dim(X) <- c(ndraws, lay$n)
  # every draw's penalty parameters those of its grid point, delta at its
  # conditional mean given them
  E <- exp(t(rhok)[comp, , drop = FALSE])
  dl <- qv_tau_prior(E, pr, log = FALSE)$deltamean
  draws <- qv_laplace_draws(d, lay, X, E, dl)
  check <- qv_laplace_importance(d, lay, X, comp, means, Ls, w, rhok, E)
  if (check$resampled) draws <- draws[check$index, , drop = FALSE]
  check$index <- NULL
  el <- proc.time()[["elapsed"]] - t0
  list(draws = list(draws), accept = matrix(NA_real_, 1L, 3L), nsampled = ndraws,
       time = matrix(c(0, el), 1L, 2L), iter = as.integer(ndraws), thin = 1L, kept = seq_len(ndraws),
       diagnostics = NULL, status = "laplace",
       laplace = list(theta = top$theta, tau = qv_laplace_tau(d, top$rho, pr), logtau = top$rho,
                      chol = t(cen$L[, , 1L]), shift = cen$shift[, 1L],
                      grid = list(logtau = rhok, weight = w, logmarg = grid$lm), check = check))
}

# The approximation checked against the posterior.  The draws are
# importance draws of the coefficients theta (free coordinates) and the
# grid's penalty parameters rho_k: on the grid, whose cells have equal
# volumes, the posterior is
#   log p(theta, rho_k | y) = log p(y, theta | tau_k) + sum_j r_j/2 rho_kj + log p(rho_k) + const
# (the terms of the approximate log marginal before the Laplace step, see
# qv_laplace_points), and the approximation
#   log q(theta, rho_k) = log w_k + log det L_k - |L_k'(theta - m_k)|^2 / 2 + const,
# the grid point's weight and its Gaussian, as the draws were made.  The log
# posterior is the library's (the pointwise log likelihood of the sampler's
# designs, a block of observations at a time, and the log prior).  The
# Pareto k of the log ratios (the library's Pareto-smoothed importance
# sampling, the draws independent: relative efficiency 1) says whether q is
# close enough: above 0.7 the weights' variance is so large that neither the
# draws nor any reweighting of them can be trusted (a warning that points to
# NUTS); at or below it, the draws are resampled with the Pareto-smoothed
# weights (stratified resampling, in the draws' order, so that the repeats
# of a draw lie side by side and the effective sample size sees them), which
# leaves the Monte Carlo error of the weights in place of the approximation's
# error.  Fewer than 25 draws leave too short a tail for the Pareto fit: not
# checked.  Returns k, the effective sample size of the smoothed weights,
# whether the draws were resampled and (when they were) the rows kept.
qv_laplace_importance <- function(d, lay, X, comp, means, Ls, w, rho, E) {
  S <- nrow(X)
  out <- list(pareto_k = NA_real_, ess = NA_real_, resampled = FALSE, index = NULL)
  if (S < 25L) return(out)
  b <- d$base
  c0 <- double(nrow(lay$J))
  if (b$nfix > 0L) c0[b$nphifree + seq_len(b$nfix)] <- b$fixvalue
  full <- X %*% t(lay$J) + rep(c0, each = S)
  off <- cumsum(c(0L, b$nphi, d$nbeta, d$ngamma, d$nacure, d$nalat))
  cols <- function(i) {
    m <- full[, off[i] + seq_len(off[i + 1L] - off[i]), drop = FALSE]
    dimnames(m) <- NULL
    m
  }
  p <- list(phi = cols(1L), beta = cols(2L), gamma = cols(3L), acure = cols(4L), alat = cols(5L), ndraws = S)
  # the log likelihood of every draw, the observations a block at a time
  # (late entry, a background hazard and weights as the design has them; a
  # weighted row's pointwise value is that of one of the rows it stands for)
  des <- list(time = pmin(d$time, b$tmax), event = d$event, xcure = d$xcure, zlat = d$zlat, bcure = d$bcure,
              blat = d$blat, n = d$nobs, offcure = d$offcure, offlat = d$offlat, entrybin = d$entrybin,
              bhaz = d$bhaz, weight = d$weight)
  model <- list(baseline = b, densfloor = d$densfloor)
  size <- max(1L, floor(4e6 / S))
  lp <- double(S)
  for (rows in split(seq_len(d$nobs), ceiling(seq_len(d$nobs) / size))) {
    ll <- qv_pointwise(model, des, p, rows)
    lp <- lp + if (is.null(d$weight)) rowSums(ll) else drop(ll %*% d$weight[rows])
  }
  ic <- 1L + seq_len(d$jcure)
  il <- 1L + d$jcure + seq_len(d$jlat)
  margs <- qv_prior_model(d)
  for (s in seq_len(S)) {
    par <- list(phi = p$phi[s, ], beta = p$beta[s, ], gamma = p$gamma[s, ], acure = p$acure[s, ], alat = p$alat[s, ])
    tau <- list(tauphi = E[s, 1L], taucure = E[s, ic], taulat = E[s, il])
    lp[s] <- lp[s] + qv_logprior(d, par, tau, margs)
  }
  lr <- lp
  for (k in unique(comp)) {
    idx <- which(comp == k)
    L <- Ls[, , k]
    Z <- (X[idx, , drop = FALSE] - rep(means[, k], each = length(idx))) %*% L
    lq <- log(w[k]) + sum(log(diag(L))) - rowSums(Z^2) / 2
    lr[idx] <- lr[idx] + qv_logtau_terms(d, rho[, k]) - lq
  }
  # a draw where the log posterior is not finite has weight 0
  fin <- is.finite(lr)
  if (!any(fin)) {
    out$pareto_k <- Inf
  } else {
    lr[!fin] <- min(lr[fin]) - 800
    ps <- qv_psis_block(matrix(-lr, S, 1L), 1L, r_eff = 1)
    out$pareto_k <- ps$pareto_k
    out$ess <- ps$n_eff
  }
  if (!is.finite(out$pareto_k) || out$pareto_k > 0.7) {
    warning(sprintf(paste0("ptcure: the Laplace approximation cannot be trusted for this model: the importance ",
                           "weights of its draws against the posterior have Pareto k = %.2f (above 0.7), so its ",
                           "draws may lie far from the posterior; fit with algorithm = \"nuts\""), out$pareto_k),
            call. = FALSE)
    return(out)
  }
  # (loo's smoothing is the library's; its k, equal to rounding, is not used)
  wt <- as.double(stats::weights(suppressWarnings(loo::psis(lr, r_eff = 1)), log = FALSE, normalize = TRUE))
  u <- (seq_len(S) - 1 + stats::runif(1L)) / S
  out$index <- pmin(findInterval(u, cumsum(wt)) + 1L, S)
  out$resampled <- TRUE
  out
}

# The draws matrix of the fit (draws x variables, as qv_chain_draws builds
# it from a chain) from the free coordinates' draws X (one a row) and the
# penalty parameters E and delta's dl (draws x penalty parameters): the
# library's coefficients block by block (J is the identity on the baseline,
# beta and gamma, the sum-to-zero basis Q on each term), the regression
# coefficients back in the covariates' own scales, and the reference
# subject's cured fraction.
qv_laplace_draws <- function(d, lay, X, E, dl) {
  kf <- d$kadd - 1L
  terms <- function(idx, j) {
    if (j == 0L) return(NULL)
    do.call(cbind, lapply(seq_len(j), function(t) X[, idx[(t - 1L) * kf + seq_len(kf)], drop = FALSE] %*% t(lay$Q)))
  }
  acure <- terms(lay$acure, d$jcure)
  alat <- terms(lay$alat, d$jlat)
  b <- qv_untransform(t(X[, lay$beta, drop = FALSE]), t(X[, lay$gamma, drop = FALSE]), d$transform)
  ic <- 1L + seq_len(d$jcure)
  il <- 1L + d$jcure + seq_len(d$jlat)
  qv_draws_matrix(d, t(b$beta), t(b$gamma), E[, 1L], dl[, 1L], E[, ic, drop = FALSE], dl[, ic, drop = FALSE],
                  E[, il, drop = FALSE], dl[, il, drop = FALSE], X[, lay$phi, drop = FALSE], acure, alat)
}

# The Laplace approximation: no chains, one "chain" of ndraws independent
# draws (qv_laplace_fit).
qv_laplace_algorithm <- function() {
  list(name = "laplace", mcmc = FALSE, warmup = NULL, partial_tail_penalty = FALSE,
       check = qv_laplace_check, quick_start = TRUE, chain_accept = NULL, print_summary = NULL,
       run = function(alg, d, st, control, iter, warmup, thin, seed, chains, check, progress, ndraws)
         c(qv_laplace_fit(d, st, control, seed, ndraws), list(chains = 1L, warmup = 0L)),
       summary = function(runs, control, chains) list(accept = NULL, nuts = NULL),
       line = function(control)
         paste0("Algorithm: Laplace approximation (an approximation, not MCMC: penalty parameters on a ",
                "grid around the mode of their approximate marginal posterior, at each a Gaussian around ",
                "the coefficients' mode, its mean corrected for skewness)"))
}

