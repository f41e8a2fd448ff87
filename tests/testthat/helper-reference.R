# Plain R implementations of the library's deterministic routines, written
# operation by operation in the order the library fixes.  R's arithmetic on
# doubles is IEEE arithmetic with one rounding per operation, so these give the
# library's results to the last bit.  Sums are explicit loops from +0.0: sum(),
# cumsum() and %*% accumulate differently.

# Cubic B-spline basis on nseg equal intervals of [lower, upper].
ref_bsplines <- function(pts, lower, upper, nseg) {
  ncol <- nseg + 3
  h <- (upper - lower) / as.double(nseg)
  knots <- double(nseg + 7)
  knots[1] <- lower - 3 * h
  for (k in seq_len(nseg + 6)) knots[k + 1] <- knots[k] + h
  divisor <- ((6 * h) * h) * h
  coefs <- c(1, -4, 6, -4, 1)
  basis <- matrix(0, length(pts), ncol)
  for (i in seq_along(pts)) {
    x <- pts[i]
    for (cc in seq_len(ncol)) {
      s <- 0
      for (k in 0:4) {
        d <- x - knots[cc + k]
        if (is.na(d) || !(d > 0)) break
        term <- ((coefs[k + 1] * d) * d) * d
        s <- if (k == 0) term else s + term
      }
      v <- s / divisor
      basis[i, cc] <- if (!is.na(v) && abs(v) < 1.000000013351432e-10) 0 else v
    }
  }
  basis
}

# Difference penalty D'D for K coefficients and difference order ord >= 0.
ref_penmat <- function(K, ord) {
  M <- K - ord
  pen <- matrix(0, K, K)
  if (M <= 0) return(pen)
  cf <- choose(ord, 0:ord) * (-1)^(0:ord)
  D <- matrix(0, M, K)
  for (i in seq_len(M)) D[i, i + 0:ord] <- cf
  for (x in seq_len(K)) for (y in seq_len(K)) {
    s <- 0
    for (i in seq_len(M)) s <- s + D[i, x] * D[i, y]
    pen[x, y] <- s
  }
  pen
}

# Fixed-order matrix-vector product of a rows x cols matrix (any cols >= 0).
ref_fixed_matvec <- function(A, x) {
  rows <- nrow(A)
  y <- double(rows)
  for (i in seq_len(rows)) {
    s <- 0
    for (n in seq_len(ncol(A))) s <- s + A[i, n] * x[n]
    y[i] <- s
  }
  y
}
ref_fixed_dot <- function(a, b) {
  s <- 0
  for (i in seq_along(a)) s <- s + a[i] * b[i]
  s
}
ref_fixed_quadform <- function(P, v) if (length(v) < 1) 0 else ref_fixed_dot(v, ref_fixed_matvec(P, v))

# The log posterior of the cure model, step by step.  m is a list holding the
# 31 arguments of logpost_ under their names; matrices carry their dimensions.
# The result carries the number of floored densities as attribute "floored".
ref_logpost <- function(m) {
  nobs <- m$nobs
  lbase <- ref_fixed_matvec(m$bobs, m$phi[seq_len(m$nphi)])
  etalat <- ref_fixed_matvec(m$zlat, m$gamma) + ref_fixed_matvec(m$blat, m$alat)
  haz <- exp(etalat) * exp(lbase)
  hbin <- exp(ref_fixed_matvec(m$bbin, m$phi[seq_len(m$nphi)])) * m$width
  cumbase <- hbin
  for (k in seq_len(m$nbins)[-1]) cumbase[k] <- cumbase[k - 1] + hbin[k]
  cumhaz <- exp(etalat) * cumbase[m$binidx]
  surv <- exp(-cumhaz)
  cdf <- 1.0 - surv
  dens <- haz * surv
  low <- !is.na(dens) & dens < 1.0000000116860974e-07
  dens[low] <- 1.0000000116860974e-07
  theta <- exp(ref_fixed_matvec(m$xcure, m$beta) + ref_fixed_matvec(m$bcure, m$acure))
  sumthetacdf <- 0; sumlogtheta <- 0; sumlogdens <- 0
  for (i in seq_len(nobs)) {
    ev <- as.double(m$event[i])
    sumthetacdf <- sumthetacdf - theta[i] * cdf[i]
    sumlogtheta <- sumlogtheta + log(theta[i]) * ev
    sumlogdens <- sumlogdens + log(dens[i]) * ev
  }
  penbase <- (ref_fixed_quadform(m$penphi, m$phi[seq_len(m$nphipen)]) * m$tauphi) * 0.5
  logprior <- 0
  blk <- function(j) (j - 1) * m$kadd + seq_len(m$kadd)
  for (j in seq_len(m$jcure))
    logprior <- logprior - ((ref_fixed_quadform(m$penadd, m$acure[blk(j)]) * m$taucure[j]) * 0.5)
  for (j in seq_len(m$jlat))
    logprior <- logprior - ((ref_fixed_quadform(m$penadd, m$alat[blk(j)]) * m$taulat[j]) * 0.5)
  d <- m$sdprior * m$sdprior
  d <- d + d
  for (i in seq_len(m$nbeta)) logprior <- logprior - (m$beta[i] * m$beta[i]) / d
  for (i in seq_len(m$ngamma)) logprior <- logprior - (m$gamma[i] * m$gamma[i]) / d
  res <- logprior + ((sumlogdens + (sumlogtheta + sumthetacdf)) - penbase)
  structure(res, floored = sum(low))
}
