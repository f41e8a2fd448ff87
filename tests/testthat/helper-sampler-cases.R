# Sampler fixtures with B-spline designs and the special rows that the
# evaluator handles apart, shared by the evaluator and the segment tests.

bspline_rows <- function(x, nseg) {
  .C("cubicbsplines_", as.double(x), length(x), 0, 1, as.integer(nseg),
     basis = double(length(x) * (nseg + 3)), NAOK = TRUE, PACKAGE = "Quorvane")$basis
}

# The fixture with B-spline designs: mostly exact zeros, which the evaluator
# skips.  nphi and kadd are large enough for the skipping to be used.
spline_fixture <- function(nphi = 12L, nphifree = nphi, kadd = 8L, jcure = 1L, jlat = 1L,
                           nobs = 80L, nbins = 12L, ...) {
  a <- sampler_fixture(nobs = nobs, nphi = nphi, nphifree = nphifree, nphipen = nphi,
                       kadd = kadd, jcure = jcure, jlat = jlat, nbins = nbins, niter = 40L,
                       nadapt = 20L, ...)
  set.seed(3)
  a$bobs <- bspline_rows(runif(nobs), nphi - 3L)
  a$bbin <- bspline_rows((seq_len(nbins) - 0.5) / nbins, nphi - 3L)
  if (a$nacure > 0) a$bcure <- bspline_rows(runif(nobs), a$nacure - 3L)
  if (a$nalat > 0) a$blat <- bspline_rows(runif(nobs), a$nalat - 3L)
  a$phiinit[seq_len(nphifree)] <- a$phiinit[seq_len(nphifree)] - 1
  a
}

evaluator_cases <- function() {
  cases <- list(
    dense_designs   = sampler_fixture(niter = 40L),
    spline_designs  = spline_fixture(),
    tail_fixed      = spline_fixture(nphifree = 8L),
    no_additive     = spline_fixture(jcure = 0L, jlat = 0L),
    two_terms       = spline_fixture(jcure = 2L, jlat = 2L),
    empty_reg_block = spline_fixture(nbeta = 1L, ngamma = 0L),
    empty_lat_block = spline_fixture(nphifree = 0L, jlat = 0L),
    kadd_one        = sampler_fixture(kadd = 1L, jcure = 2L, jlat = 2L, niter = 40L)
  )
  a <- spline_fixture(nphifree = 8L)  # the proposals' 10.0 differs from the current tail
  a$phiinit[9:12] <- -0.5
  cases$tail_not_ten <- a
  a <- spline_fixture()
  a$bobs[5] <- NaN; a$blat[7] <- Inf; a$bcure[a$nobs + 3] <- -Inf
  cases$nonfinite_designs <- a
  a <- spline_fixture()
  a$alatinit[2] <- Inf; a$acureinit[1] <- NaN; a$phiinit[3] <- -Inf
  cases$nonfinite_initial <- a
  a <- spline_fixture()
  a$bobs[a$bobs == 0] <- -0.0; a$blat[a$blat == 0] <- -0.0
  cases$negative_zeros <- a
  scale_rows <- function(m, nrow, rows, by) {
    for (j in seq_len(length(m) / nrow)) m[(j - 1) * nrow + rows] <- m[(j - 1) * nrow + rows] * by
    m
  }
  a <- spline_fixture()
  # events other than 0 and 1; a log baseline hazard of about 400 in a
  # censored row (beyond the censored rows' shortcut, finite still) and -300
  # in an observed one
  a$event[c(2, 9, 30)] <- 2L
  a$event[c(1, 5)] <- c(0L, 1L)
  a$bobs <- scale_rows(a$bobs, a$nobs, c(1, 5), c(-400, 300))
  cases$large_values <- a
  a <- spline_fixture()
  # theta overflowing and underflowing in censored rows: NaN log posteriors
  a$event[3:4] <- 0L
  a$bcure <- scale_rows(a$bcure, a$nobs, 3:4, c(1e4, -1e4))
  cases$overflow <- a
  # several blocks of observations (the staged passes run 256 at a time),
  # with the special rows spread over them: a censored and an observed row
  # beyond the shortcuts, and the last bins' hazard so high that surv
  # underflows to 0 there
  a <- spline_fixture(nobs = 700L)
  a$event[c(255, 256, 257, 600)] <- c(0L, 1L, 0L, 0L)
  a$bobs <- scale_rows(a$bobs, a$nobs, c(257, 600, 256), c(-400, -400, 300))
  last <- a$nbins - 1:0
  a$bbin <- scale_rows(a$bbin, a$nbins, last, -8)
  cases$many_blocks <- a
  cases
}

