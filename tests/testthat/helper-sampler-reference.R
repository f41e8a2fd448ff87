# An independent implementation, in plain R, of one sampler run: the three
# Metropolis-Hastings blocks, the penalty draws and the library's KISS uniform
# generator.  Every floating-point operation is written in the library's order
# (sums from +0.0 in increasing index, no sum(), no %*%), so its chains must be
# identical to the native sampler's under the same R seed and the same uniform
# generator position.  The log posterior itself is read from the library's
# by-reference twin, which its own tests compare with a plain-R definition.

ref_matvec <- function(A, x, rows, cols) {
  y <- rep(0, rows)
  for (n in seq_len(cols)) y <- y + A[(n - 1) * rows + seq_len(rows)] * x[n]
  y
}
ref_quadform <- function(P, v, m) {
  if (m < 1) return(0)
  w <- ref_matvec(P, v, m, m)
  s <- 0
  for (i in seq_len(m)) s <- s + v[i] * w[i]
  s
}
ref_centre <- function(x, nterms, kadd, offset = 0) {
  out <- x[offset + seq_len(nterms * kadd)]
  for (t in seq_len(nterms)) {
    idx <- offset + (t - 1) * kadd + seq_len(kadd)
    m <- 0
    for (j in idx) m <- m + x[j] / kadd
    out[(t - 1) * kadd + seq_len(kadd)] <- x[idx] - m
  }
  out
}

# The KISS pair, in exact double arithmetic on 32-bit words.
ref_kiss_new <- function() {
  env <- new.env()
  env$g <- list(c(123456789, 362436069, 521288629, 316191069),
                c(987654321, 458629013, 582859209, 438195021))
  env
}
ref_xor32 <- function(a, b) {
  bitwXor(a %/% 65536, b %/% 65536) * 65536 + bitwXor(a %% 65536, b %% 65536)
}
ref_kiss_step <- function(w) {
  w[1] <- (69069 * w[1] + 1327217885) %% 4294967296
  x <- w[2]
  x <- ref_xor32(x, (x * 8192) %% 4294967296)
  x <- ref_xor32(x, x %/% 131072)
  x <- ref_xor32(x, (x * 32) %% 4294967296)
  w[2] <- x
  w[3] <- 18000 * (w[3] %% 65536) + w[3] %/% 65536
  w[4] <- 30903 * (w[4] %% 65536) + w[4] %/% 65536
  list(w = w, out = (w[1] + w[2] + (w[3] * 65536) %% 4294967296 + w[4]) %% 4294967296)
}
ref_kiss_draw <- function(env) {
  a <- ref_kiss_step(env$g[[1]]); env$g[[1]] <- a$w
  b <- ref_kiss_step(env$g[[2]]); env$g[[2]] <- b$w
  a$out * 2^-32 + (b$out %/% 2048) * 2^-53
}

ref_mhstep <- function(kiss, par, lpost, parprop, lpostprop, iter, nadapt, gain, scale, target) {
  d <- lpostprop - lpost
  prob <- if (!is.na(d) && d > 0) 1 else if (!is.na(d) && d < -10) 0 else exp(d)
  u <- ref_kiss_draw(kiss)
  accept <- 0L
  if (!is.na(prob) && u <= prob) { par <- parprop; lpost <- lpostprop; accept <- 1L }
  if (iter > 5 && iter < nadapt) {
    s <- ((prob - target) * gain) / sqrt(iter) + scale
    if (is.na(s)) s <- scale
    if (s < 0) s <- 0.9 * scale
    scale <- s
  }
  list(par = par, lpost = lpost, scale = scale, accept = accept)
}

# The reference run.  `a` is the list of the sampler's 45 input arguments by
# name (as given to fptrc_); `lpfun(phi, tauphi, beta, gamma, acure, alat,
# taucure, taulat)` evaluates the log posterior.
ref_fptrc <- function(a, lpfun, chol_cure, chol_lat, kiss = ref_kiss_new(), rate = "fptrc",
                      shapephi = a$nphipen, shapeadd = a$kadd) {
  penrate <- function(nu, delta, q) if (rate == "fptrc") ((nu + delta) + q) * 0.5 else (nu * delta + q) * 0.5
  with(a, {
    target <- 0.23000000417232513
    nl <- nphifree + nalat; nc <- nacure + 1L; nr <- nbeta - 1L + ngamma
    phi <- phiinit; beta <- betainit; gamma <- gammainit; acure <- acureinit; alat <- alatinit
    niterp <- max(niter, 0L)
    out <- list(phichain = rep(NA_real_, nphi * niterp), tauphichain = rep(NA_real_, niterp + 1),
                deltaphichain = rep(NA_real_, niterp + 1), betachain = rep(NA_real_, nbeta * niterp),
                acurechain = rep(NA_real_, nacure * niterp),
                taucurechain = rep(NA_real_, jcure * (niterp + 1)),
                deltacurechain = rep(NA_real_, jcure * (niterp + 1)),
                gammachain = rep(NA_real_, ngamma * niterp), alatchain = rep(NA_real_, nalat * niterp),
                taulatchain = rep(NA_real_, jlat * (niterp + 1)),
                deltalatchain = rep(NA_real_, jlat * (niterp + 1)),
                acceptchain = rep(NA_integer_, 3 * niterp))
    out$tauphichain[1] <- tauphiinit; out$deltaphichain[1] <- deltaphiinit
    out$taucurechain[seq_len(jcure)] <- taucureinit; out$deltacurechain[seq_len(jcure)] <- deltacureinit
    out$taulatchain[seq_len(jlat)] <- taulatinit; out$deltalatchain[seq_len(jlat)] <- deltalatinit
    slat <- scalelat; scure <- scalecure; sreg <- scalereg
    col_of <- function(v, j, k) v[(k - 1) * j + seq_len(j)]
    lpost <- lpfun(phi, tauphiinit, beta, gamma, acure, alat, taucureinit, taulatinit)
    if (niter <= 0) return(out)
    for (iter in seq_len(niter)) {
      tauphi <- out$tauphichain[iter]
      taucure <- col_of(out$taucurechain, jcure, iter); taulat <- col_of(out$taulatchain, jlat, iter)
      latcur <- c(phi[seq_len(nphifree)], alat)
      curecur <- c(acure, beta[1])
      regcur <- c(beta[-1], gamma)
      # latency
      z <- rnorm(nl)
      y <- ref_matvec(chol_lat, z, nl, nl) * slat + latcur
      phiprop <- c(y[seq_len(nphifree)], rep(10, nphi - nphifree))
      alatprop <- ref_centre(y, jlat, kadd, nphifree)
      lpp <- lpfun(phiprop, tauphi, beta, gamma, acure, alatprop, taucure, taulat)
      m <- ref_mhstep(kiss, latcur, lpost, y, lpp, iter, nadapt, scalelat, slat, target)
      latcur <- m$par; lpost <- m$lpost; slat <- m$scale
      out$acceptchain[3 * (iter - 1) + 1] <- m$accept
      phi[seq_len(nphifree)] <- latcur[seq_len(nphifree)]
      alat <- ref_centre(latcur, jlat, kadd, nphifree)
      out$alatchain[(iter - 1) * nalat + seq_len(nalat)] <- alat
      out$phichain[(iter - 1) * nphi + seq_len(nphi)] <- phi
      # cure
      z <- rnorm(nc)
      y <- ref_matvec(chol_cure, z, nc, nc) * scure + curecur
      acureprop <- ref_centre(y, jcure, kadd, 0)
      betaprop <- c(y[nc], beta[-1])
      lpp <- lpfun(phi, tauphi, betaprop, gamma, acureprop, alat, taucure, taulat)
      m <- ref_mhstep(kiss, curecur, lpost, y, lpp, iter, nadapt, scalecure, scure, target)
      curecur <- m$par; lpost <- m$lpost; scure <- m$scale
      out$acceptchain[3 * (iter - 1) + 2] <- m$accept
      acure <- ref_centre(curecur, jcure, kadd, 0)
      beta[1] <- curecur[nc]
      out$acurechain[(iter - 1) * nacure + seq_len(nacure)] <- acure
      # regression
      z <- rnorm(nr)
      y <- z * sreg + regcur
      betaprop <- c(beta[1], y[seq_len(nbeta - 1)])
      gammaprop <- y[nbeta - 1 + seq_len(ngamma)]
      lpp <- lpfun(phi, tauphi, betaprop, gammaprop, acure, alat, taucure, taulat)
      m <- ref_mhstep(kiss, regcur, lpost, y, lpp, iter, nadapt, scalereg, sreg, target)
      regcur <- m$par; lpost <- m$lpost; sreg <- m$scale
      out$acceptchain[3 * (iter - 1) + 3] <- m$accept
      beta[-1] <- regcur[seq_len(nbeta - 1)]
      gamma <- regcur[nbeta - 1 + seq_len(ngamma)]
      out$betachain[(iter - 1) * nbeta + seq_len(nbeta)] <- beta
      out$gammachain[(iter - 1) * ngamma + seq_len(ngamma)] <- gamma
      # penalties
      q <- ref_quadform(penphi, phi[seq_len(nphipen)], nphipen)
      out$tauphichain[iter + 1] <- rgamma(1, (shapephi + nu) * 0.5,
                                          rate = penrate(nu, out$deltaphichain[iter], q))
      out$deltaphichain[iter + 1] <- rgamma(1, nu * 0.5 + adelta,
                                            rate = (nu * out$tauphichain[iter + 1]) * 0.5 + bdelta)
      # one (tau, delta) pair per additive term; returns the two chains
      draw_terms <- function(nterms, coef, tauchain, deltachain) {
        for (k in seq_len(nterms)) {
          q <- ref_quadform(penadd, coef[(k - 1) * kadd + seq_len(kadd)], kadd)
          t <- rgamma(1, (shapeadd + nu) * 0.5,
                      rate = penrate(nu, deltachain[(iter - 1) * nterms + k], q))
          tauchain[iter * nterms + k] <- t
          deltachain[iter * nterms + k] <- rgamma(1, nu * 0.5 + adelta, rate = (nu * t) * 0.5 + bdelta)
        }
        list(tau = tauchain, delta = deltachain)
      }
      r <- draw_terms(jlat, alat, out$taulatchain, out$deltalatchain)
      out$taulatchain <- r$tau; out$deltalatchain <- r$delta
      r <- draw_terms(jcure, acure, out$taucurechain, out$deltacurechain)
      out$taucurechain <- r$tau; out$deltacurechain <- r$delta
      lpost <- lpfun(phi, out$tauphichain[iter + 1], beta, gamma, acure, alat,
                     col_of(out$taucurechain, jcure, iter + 1), col_of(out$taulatchain, jlat, iter + 1))
    }
    out
  })
}
