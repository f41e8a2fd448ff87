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
