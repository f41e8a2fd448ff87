# The log posterior through its by-reference twin logpostout_, against the
# plain R reference of helper-reference.R and against values worked out by hand.

logpost_args <- c("nobs", "event", "nphi", "nphipen", "phi", "bobs", "bbin", "nbins", "width",
                  "binidx", "penphi", "tauphi", "xcure", "beta", "nbeta", "zlat", "gamma",
                  "ngamma", "sdprior", "nacure", "nalat", "kadd", "jcure", "jlat", "acure",
                  "alat", "bcure", "blat", "penadd", "taucure", "taulat")
int_args <- c("nobs", "event", "nphi", "nphipen", "nbins", "binidx", "nbeta", "ngamma",
              "nacure", "nalat", "kadd", "jcure", "jlat")

logpost <- function(m) {
  args <- lapply(logpost_args, function(a)
    if (a %in% int_args) as.integer(m[[a]]) else as.double(m[[a]]))
  do.call(.C, c(list("logpostout_"), args,
                list(out = -99, NAOK = TRUE, PACKAGE = "Quorvane")))$out
}

# A model with the given sizes; designs are B-spline bases or uniform numbers,
# coefficients normal with standard deviation `scale`.
make_model <- function(nobs = 5, nphi = 4, nphipen = nphi, nbins = 6, nbeta = 2, ngamma = 1,
                       kadd = 3, jcure = 1, jlat = 1, extracure = 0, extralat = 0,
                       scale = 0.5, events = c(0L, 1L)) {
  nacure <- jcure * kadd + extracure
  nalat <- jlat * kadd + extralat
  design <- function(r, cc) {
    if (cc >= 4 && runif(1) < 0.5) {
      b <- .C("cubicbsplines_", runif(r), as.integer(r), 0, 1, as.integer(cc - 3),
              basis = double(r * cc), PACKAGE = "Quorvane")$basis
      matrix(b, r, cc)
    } else matrix(runif(r * cc), r, cc)
  }
  pen <- function(k) {
    p <- .C("penmat_", as.integer(k), 0L, as.integer(min(2, max(k - 1, 0))),
            pen = double(k * k), PACKAGE = "Quorvane")$pen
    matrix(p, k, k)
  }
  xcure <- matrix(rnorm(nobs * nbeta), nobs, nbeta)
  if (nbeta >= 1) xcure[, 1] <- 1  # an intercept
  list(nobs = nobs, event = sample(events, nobs, replace = TRUE), nphi = nphi,
       nphipen = nphipen, phi = rnorm(nphi, sd = scale), bobs = design(nobs, nphi),
       bbin = design(nbins, nphi), nbins = nbins, width = runif(1, 0.05, 1.5),
       binidx = sample.int(nbins, nobs, replace = TRUE), penphi = pen(nphipen),
       tauphi = rexp(1), xcure = xcure,
       beta = rnorm(nbeta, sd = scale), nbeta = nbeta, zlat = matrix(rnorm(nobs * ngamma), nobs),
       gamma = rnorm(ngamma, sd = scale), ngamma = ngamma, sdprior = rexp(1, 0.2),
       nacure = nacure, nalat = nalat, kadd = kadd, jcure = jcure, jlat = jlat,
       acure = rnorm(nacure, sd = scale), alat = rnorm(nalat, sd = scale),
       bcure = design(nobs, nacure), blat = design(nobs, nalat), penadd = pen(kadd),
       taucure = rexp(jcure), taulat = rexp(jlat))
}

test_that("the log posterior matches the reference on random models", {
  set.seed(2024)
  floored <- 0; nonfinite <- 0; finite <- 0
  for (case in 1:300) {
    nphi <- sample(0:9, 1)
    kadd <- sample(0:5, 1)
    m <- make_model(nobs = sample(c(0:12, 40), 1), nphi = nphi, nphipen = sample(0:nphi, 1),
                    nbins = sample(1:12, 1), nbeta = sample(0:3, 1), ngamma = sample(0:3, 1),
                    kadd = kadd, jcure = sample(0:3, 1), jlat = sample(0:3, 1),
                    extracure = sample(0:2, 1), extralat = sample(0:2, 1),
                    scale = sample(c(0.1, 0.5, 2, 6, 400), 1, prob = c(2, 2, 2, 2, 1)),
                    events = if (case %% 4 == 0) c(0L, 1L, 2L, -1L, 5L) else c(0L, 1L))
    ref <- ref_logpost(m)
    got <- logpost(m)
    expect_identical(got, as.vector(ref), info = paste("case", case))
    floored <- floored + attr(ref, "floored")
    if (is.finite(ref)) finite <- finite + 1 else nonfinite <- nonfinite + 1
  }
  # the draws reach the density floor and non-finite results, not only the easy path
  expect_gt(floored, 20)
  expect_gt(nonfinite, 3)
  expect_gt(finite, 200)
})

test_that("a density below the floor is raised to float(1e-7), cdf stays 1", {
  # one event, no baseline coefficients: haz = exp(0) * exp(0) = 1, and
  # cumhaz = 1 * width = 1000, so surv = 0, cdf = 1 and dens = 0 before the floor
  m <- make_model(nobs = 1, nphi = 0, nbins = 1, nbeta = 1, ngamma = 0, kadd = 0,
                  jcure = 0, jlat = 0)
  m$event <- 1L; m$width <- 1000; m$beta <- 0; m$xcure <- matrix(1, 1, 1)
  expect_identical(logpost(m), log(1.0000000116860974e-07) + (0 + -1))
  expect_false(identical(logpost(m), log(1e-7) + (0 + -1)))
  # an event value of 3 triples the log density term
  m$event <- 3L
  expect_identical(logpost(m), log(1.0000000116860974e-07) * 3 + (0 + -1))
  # censored: the log terms vanish, theta * cdf stays
  m$event <- 0L
  expect_identical(logpost(m), -1)
})

test_that("a censored observation with theta underflowing to 0 makes the result NaN", {
  m <- make_model(nobs = 3, nbeta = 1, events = 0L)
  m$beta <- -800  # theta = exp(-800) = 0, log(theta) * 0 = NaN
  expect_true(is.nan(logpost(m)))
  expect_true(is.nan(ref_logpost(m)))
})

test_that("no observations: the result is the prior alone", {
  set.seed(9)
  m <- make_model(nobs = 0, nphi = 4, kadd = 3, jcure = 2, jlat = 1)
  pr <- ref_logpost(m)
  penbase <- (ref_fixed_quadform(m$penphi, m$phi) * m$tauphi) * 0.5
  lp <- 0
  for (j in 1:2) lp <- lp - ((ref_fixed_quadform(m$penadd, m$acure[(j - 1) * 3 + 1:3]) *
                                m$taucure[j]) * 0.5)
  lp <- lp - ((ref_fixed_quadform(m$penadd, m$alat[1:3]) * m$taulat[1]) * 0.5)
  d <- m$sdprior * m$sdprior; d <- d + d
  for (b in c(m$beta, m$gamma)) lp <- lp - (b * b) / d
  expect_identical(logpost(m), lp + ((0 + (0 + 0)) - penbase))
})

test_that("the cumulative hazard counts the observation's own bin in full", {
  # nphi = 0: every bin holds width; bin b gives cumbase = b * width (by additions)
  m <- make_model(nobs = 2, nphi = 0, nbins = 4, nbeta = 0, ngamma = 0, kadd = 0,
                  jcure = 0, jlat = 0)
  m$width <- 0.25; m$event <- c(1L, 1L)
  for (b in list(c(1L, 1L), c(4L, 4L), c(1L, 4L))) {
    m$binidx <- b
    cum <- c(0.25, 0.5, 0.75, 1)[b]
    surv <- exp(-cum)
    dens <- 1 * surv
    # theta = exp(0) = 1 for both, log(theta) = 0
    expect_identical(logpost(m), 0 + (((0 + log(dens[1]) * 1) + log(dens[2]) * 1) +
                                        (0 + ((0 - 1 * (1 - surv[1])) - 1 * (1 - surv[2])))) - 0)
  }
})

test_that("coefficients past the penalised blocks enter the predictors only", {
  set.seed(4)
  m <- make_model(nobs = 6, kadd = 2, jcure = 1, jlat = 1, extracure = 2, extralat = 1)
  base <- logpost(m)
  expect_identical(base, as.vector(ref_logpost(m)))
  # zeroing their design columns removes them from the predictors; then their
  # value no longer matters, which shows that they carry no penalty
  m$bcure[, 3:4] <- 0; m$blat[, 3] <- 0
  v1 <- logpost(m)
  m$acure[3:4] <- c(50, -50); m$alat[3] <- 1e3
  expect_identical(logpost(m), v1)
})

test_that("inputs that would be read out of range give NaN", {
  set.seed(6)
  m <- make_model(nobs = 4, nphi = 3, nbins = 5, kadd = 2, jcure = 1, jlat = 1)
  expect_false(is.nan(logpost(m)))
  big <- .Machine$integer.max
  breaks <- list(
    list(nobs = -1), list(nphi = -1), list(nphipen = -1), list(nbins = 0), list(nbins = -3),
    list(nbeta = -1), list(ngamma = -1), list(nacure = -1), list(nalat = -1), list(kadd = -1),
    list(jcure = -1), list(jlat = -1),
    list(binidx = c(1, 0, 2, 3)), list(binidx = c(1, 6, 2, 3)), list(binidx = c(-big, 1, 1, 1)),
    list(nphipen = 4), list(jcure = 2), list(jlat = 2), list(kadd = 3),
    # in 32 bits these products wrap to 1 and -2, both within nacure = 2
    list(kadd = big, jcure = big), list(jcure = big))
  for (b in breaks) {
    bad <- modifyList(m, b)
    expect_true(is.nan(logpost(bad)), info = deparse(b))
  }
})
