# The pointwise log likelihood, leave-one-out and the predictions for the
# extended data -- late entry, a background hazard at the exit, frequency
# weights, units of several rows -- and the predictions' population hazard,
# conditions on a time survived and covariate paths, through .C() as a host
# calls them, against the model's definitions written here.

ext_bspl <- function(x, nseg) {
  matrix(.C("cubicbsplines_", as.double(x), length(x), 0, 1, as.integer(nseg),
            basis = double(length(x) * (nseg + 3)), PACKAGE = "Quorvane")$basis, length(x))
}

# n rows on 10 bins of [0, 1]: a B-spline baseline, an intercept and a
# covariate in the cure part, one latency covariate and one smooth term in
# the cure part; entries in bins 0..binidx, background hazards, weights;
# nd draws of the coefficients.
ext_fixture <- function(n = 40, nd = 8L, seed = 3) {
  set.seed(seed)
  nbins <- 10L
  t <- runif(n, 0.05, 1)
  bin <- pmax(1L, as.integer(ceiling(t * nbins)))
  entry <- vapply(bin, function(b) if (runif(1) < 0.4) 0L else sample(0:b, 1L), 0L)
  m <- list(nobs = n, nphi = 7L, nbins = nbins, width = 1 / nbins, nbeta = 2L, ngamma = 1L, nacure = 6L,
            nalat = 0L, event = as.integer(runif(n) < 0.6), binidx = bin, entrybin = entry,
            bhaz = rexp(n, 2), weight = sample(1:3, n, replace = TRUE),
            bobs = ext_bspl(t, 4), bbin = ext_bspl((seq_len(nbins) - 0.5) / nbins, 4),
            xcure = cbind(1, rnorm(n)), zlat = matrix(rnorm(n, sd = 0.5)), bcure = ext_bspl(runif(n), 3),
            blat = matrix(0, n, 0))
  m$draws <- list(phi = matrix(rnorm(nd * 7, 0.3, 0.3), nd), beta = matrix(rnorm(nd * 2, 0, 0.4), nd),
                  gamma = matrix(rnorm(nd, 0.3, 0.3), nd), acure = matrix(rnorm(nd * 6, sd = 0.2), nd),
                  alat = matrix(0, nd, 0))
  m
}

# The rows idx of the fixture (repeated rows included).
ext_rows <- function(m, idx) {
  for (k in c("event", "binidx", "entrybin", "bhaz", "weight")) m[[k]] <- m[[k]][idx]
  for (k in c("bobs", "xcure", "zlat", "bcure", "blat")) m[[k]] <- m[[k]][idx, , drop = FALSE]
  m$nobs <- length(idx)
  m
}

# The model table with the extensions named in `use`.
ext_model <- function(m, use = c("entrybin", "bhaz", "weight")) {
  asNamespace("Quorvane")$qv_model_table(
    sizes = m[c("nobs", "nphi", "nbins", "nbeta", "ngamma", "nacure", "nalat")],
    reals = list(width = m$width, densfloor = 2.2250738585072014e-308),
    obs = list(event = m$event, binidx = m$binidx),
    designs = m[c("bobs", "bbin", "xcure", "zlat", "bcure", "blat")],
    rows = m[intersect(use, c("entrybin", "bhaz", "weight"))])
}

ext_pointwise <- function(m, use = c("entrybin", "bhaz", "weight"), unit = NULL) {
  nd <- nrow(m$draws$beta)
  nu <- if (is.null(unit)) m$nobs else max(unit)
  r <- call_by_name("pointwise_", c(ext_model(m, use), list(ndraws = nd), m$draws, list(
    nunits = if (is.null(unit)) 0L else nu, unit = as.integer(unit), out = double(nd * nu), info = -1L)))
  expect_identical(r$info, 0L)
  matrix(r$out, nd, nu)
}

ext_loo <- function(m, use = c("entrybin", "bhaz", "weight"), unit = NULL, blocksize = 5L, nthreads = 1L) {
  nd <- nrow(m$draws$beta)
  nu <- if (is.null(unit)) m$nobs else max(unit)
  zn <- stats::qnorm((seq_len(1000L) - 3 / 8) / (1000 - 2 * 3 / 8 + 1))
  r <- call_by_name("loomodel_", c(ext_model(m, use), list(ndraws = nd), m$draws, list(
    lshift = 0, nchains = 2L, wantreff = 1L, reff = double(nu), zn = zn, nz = length(zn),
    blocksize = as.integer(blocksize), nthreads = as.integer(nthreads),
    nunits = if (is.null(unit)) 0L else nu, unit = as.integer(unit), out = double(6 * nu), est = double(6),
    info = -1L)))
  list(info = r$info, out = matrix(r$out, nu), est = matrix(r$est, 3), reff = r$reff)
}

ext_psisloo <- function(ll) {
  zn <- stats::qnorm((seq_len(1000L) - 3 / 8) / (1000 - 2 * 3 / 8 + 1))
  r <- .C("psisloo_", nrow(ll), ncol(ll), ll, 2L, 1L, reff = double(ncol(ll)), zn, length(zn),
          out = double(6 * ncol(ll)), info = -1L, PACKAGE = "Quorvane")
  list(info = r$info, out = matrix(r$out, ncol(ll)), reff = r$reff)
}

# Row i's log likelihood at draw k from the definitions: w [e log(h + theta
# f) - theta (S(t0) - S(t))] for one row (w = 1), log(h + theta f) =
# log(theta f) without a background hazard.
ext_reference <- function(m, use, i, k) {
  dr <- lapply(m$draws, function(D) D[k, ])
  cb <- cumsum(exp(drop(m$bbin %*% dr$phi)) * m$width)
  elp <- exp(sum(m$zlat[i, ] * dr$gamma))
  theta <- exp(sum(m$xcure[i, ] * dr$beta) + sum(m$bcure[i, ] * dr$acure))
  S <- exp(-elp * cb[m$binidx[i]])
  a <- if ("entrybin" %in% use) m$entrybin[i] else 0L
  S0 <- if (a > 0) exp(-elp * cb[a]) else 1
  f <- elp * exp(sum(m$bobs[i, ] * dr$phi)) * S
  h <- if ("bhaz" %in% use) m$bhaz[i] else 0
  m$event[i] * log(h + theta * f) - theta * (S0 - S)
}

test_that("each row's log likelihood with late entry and a background hazard is the model's, weights not applied", {
  m <- ext_fixture()
  nd <- nrow(m$draws$beta)
  for (use in list("entrybin", "bhaz", c("entrybin", "bhaz"), c("entrybin", "bhaz", "weight"))) {
    ll <- ext_pointwise(m, use)
    ref <- outer(seq_len(nd), seq_len(m$nobs), Vectorize(function(k, i) ext_reference(m, use, i, k)))
    expect_equal(ll, ref, tolerance = 1e-12, info = paste(use, collapse = "+"))
  }
  # rows without the columns: every bit as before (an entry column of zeros
  # and weights change nothing)
  plain <- ext_pointwise(m, character(0))
  m0 <- m
  m0$entrybin[] <- 0L
  expect_identical(ext_pointwise(m0, "entrybin"), plain)
  expect_identical(ext_pointwise(m0, c("entrybin", "weight")), plain)
  expect_identical(ext_pointwise(m, "weight"), plain)
  # a row split at a bin edge into (0, s] and (s, t] with the same covariates
  # (the first censored at s) has the same log likelihood, to rounding
  i <- which(m$binidx >= 4 & m$entrybin == 0)[1]
  two <- ext_rows(m, c(i, i))
  two$binidx[1] <- 2L
  two$event[1] <- 0L
  two$entrybin <- c(0L, 2L)
  two$bobs[1, ] <- ext_bspl(0.2, 4)
  expect_equal(rowSums(ext_pointwise(two, c("entrybin", "bhaz"))),
               ext_pointwise(ext_rows(m, i), c("entrybin", "bhaz"))[, 1], tolerance = 1e-12)
})

test_that("a weighted row is its identical rows: pointwise values, loo's rows and its estimates", {
  m <- ext_fixture(n = 30, nd = 40L, seed = 5)
  w <- m$weight
  expanded <- ext_rows(m, rep(seq_len(m$nobs), w))
  expanded$weight[] <- 1
  ll <- ext_pointwise(m)
  expect_identical(ext_pointwise(expanded), ll[, rep(seq_len(m$nobs), w)])
  lw <- ext_loo(m)
  le <- ext_loo(expanded)
  expect_identical(lw$info, 0L)
  expect_identical(le$out, lw$out[rep(seq_len(m$nobs), w), ])
  expect_equal(lw$est, le$est, tolerance = 1e-12)
  # the expanded data's estimates are the loo package's sums and sqrt(n) sd
  x <- le$out[, c(1, 3, 4)]
  expect_equal(le$est, cbind(colSums(x), sqrt(nrow(x) * apply(x, 2, var))), tolerance = 1e-12)
  # loosummary_ of the weighted table is loomodel_'s
  s <- .C("loosummary_", as.integer(m$nobs), lw$out, 1L, as.double(w), est = double(6), info = -1L, PACKAGE = "Quorvane")
  expect_identical(s$info, 0L)
  expect_identical(matrix(s$est, 3), lw$est)
  expect_identical(.C("loosummary_", 2L, double(12), 1L, c(1, 0), est = double(6), info = -1L,
                      PACKAGE = "Quorvane")$info, 1L)
})

test_that("units sum their rows at every draw, in the pointwise values and in loo", {
  m <- ext_fixture(n = 36, nd = 40L, seed = 7)
  unit <- rep(1:12, each = 3)[sample(36)]   # the rows of a unit scattered
  m$weight <- c(2, 1, 3)[(unit - 1) %% 3 + 1]
  ll <- ext_pointwise(m)
  lu <- ext_pointwise(m, unit = unit)
  sums <- vapply(1:12, function(u) { r <- which(unit == u); ll[, r[1]] + ll[, r[2]] + ll[, r[3]] }, numeric(40))
  expect_identical(lu, sums)
  # loo of the units is psisloo_ of their sums, for any block size and threads
  ref <- ext_psisloo(lu)
  for (cfg in list(c(1, 1), c(4, 1), c(100, 1), c(7, 3))) {
    r <- ext_loo(m, unit = unit, blocksize = cfg[1], nthreads = cfg[2])
    expect_identical(r$info, 0L)
    expect_identical(r$out, ref$out, info = paste(cfg, collapse = "/"))
    expect_identical(r$reff, ref$reff)
  }
  # every row its own unit: as without units
  expect_identical(ext_loo(m, unit = seq_len(m$nobs))$out, ext_loo(m)$out)
  # a unit stands for weight identical units: its weight is its rows'
  r <- ext_loo(m, unit = unit)
  wu <- c(2, 1, 3)[(1:12 - 1) %% 3 + 1]
  s <- .C("loosummary_", 12L, r$out, 1L, as.double(wu), est = double(6), info = -1L, PACKAGE = "Quorvane")
  expect_identical(r$est, matrix(s$est, 3))
  bad <- m
  bad$weight[which(unit == 1)[1]] <- 5
  expect_identical(ext_loo(bad, unit = unit)$info, 1L)
  expect_identical(ext_loo(m, unit = replace(unit, 1, 0L))$info, 1L)
})

# predictdraws_ on a grid of 10 bins for covariate rows r of the fixture,
# with the pieces' bins where given (path mode).
ext_predict <- function(m, what, rows, unit, timebin, btime, mode = 0L, givenbin = 0L, start = NULL,
                        stop = NULL, summarise = 0L) {
  nd <- nrow(m$draws$beta)
  nunits <- max(unit)
  ncell <- if (what == 1L) 1L else length(timebin)
  path <- !is.null(stop)
  model <- asNamespace("Quorvane")$qv_model_table(
    sizes = list(nobs = length(rows), nphi = m$nphi, nbins = m$nbins, nbeta = m$nbeta, ngamma = m$ngamma,
                 nacure = m$nacure, nalat = m$nalat),
    reals = list(width = m$width),
    obs = if (path) list(event = integer(length(rows)), binidx = as.integer(stop)) else list(),
    designs = list(bbin = m$bbin, xcure = m$xcure[rows, , drop = FALSE], zlat = m$zlat[rows, , drop = FALSE],
                   bcure = m$bcure[rows, , drop = FALSE], blat = m$blat[rows, , drop = FALSE]),
    rows = if (path && !is.null(start)) list(entrybin = as.integer(start)) else list())
  r <- call_by_name("predictdraws_", c(model, list(ndraws = nd), m$draws, list(
    what = as.integer(what), nunits = as.integer(nunits), unit = as.integer(unit), ntimes = length(timebin),
    timebin = as.integer(timebin), btime = as.double(btime), hscale = 1.5, mode = as.integer(mode),
    givenbin = as.integer(givenbin), summarise = as.integer(summarise), level = 0.9,
    out = double(if (summarise) nunits * ncell * 4 else nd * nunits * ncell), info = -1L)))
  if (r$info != 0L) return(r$info)
  if (summarise) matrix(r$out, ncol = 4) else matrix(r$out, nd)
}

test_that("the population hazard, survival given a time survived and covariate paths follow their definitions", {
  m <- ext_fixture(n = 6, nd = 9L, seed = 11)
  nd <- 9L
  times <- c(0, 0.05, 0.34, 0.5, 0.77, 1, 1.2)
  timebin <- c(0L, 1L, 4L, 5L, 8L, 10L, 11L)
  btime <- ext_bspl(pmin(times, 1), 4)
  rows <- 1:3
  nt <- length(times)
  # the definitions, per draw and row
  cb <- t(apply(exp(m$draws$phi %*% t(m$bbin)) * m$width, 1, cumsum))
  C <- cbind(0, cb)[, pmin(timebin, 10L) + 1L]
  theta <- exp(m$draws$beta %*% t(m$xcure[rows, ]) + m$draws$acure %*% t(m$bcure[rows, ]))
  elp <- exp(m$draws$gamma %*% t(m$zlat[rows, , drop = FALSE]))
  h0 <- exp(m$draws$phi %*% t(btime)) * 1.5
  h0[, timebin > 10] <- 0
  Ss <- function(r) exp(-elp[, r] * C)
  pop <- function(r) exp(-theta[, r] * (1 - Ss(r)))
  # the population hazard theta f(t) = theta elp h0 S_s
  ph <- ext_predict(m, 7L, rows, rows, timebin, btime)
  ref <- do.call(cbind, lapply(rows, function(r) theta[, r] * elp[, r] * h0 * Ss(r)))
  expect_equal(ph, ref, tolerance = 1e-14)
  # given survival to t0 (bin 4): the ratio of each unit's survival, 1 up to t0
  for (what in 2:3) {
    S <- ext_predict(m, what, rows, rows, timebin, btime)
    G <- ext_predict(m, what, rows, rows, timebin, btime, givenbin = 4L)
    for (r in rows) {
      cols <- (r - 1) * nt + seq_len(nt)
      want <- S[, cols] / S[, (r - 1) * nt + 3]
      want[, timebin <= 4] <- 1
      expect_equal(G[, cols], want, tolerance = 1e-14, info = paste(what, r))
    }
  }
  # of an average: the ratio of the averages; the cured fraction of the
  # survivors at t0: the average exp(-theta) over the average survival there
  avg <- ext_predict(m, 2L, rows, c(1, 1, 1), timebin, btime, givenbin = 5L)
  Sa <- (pop(1) + pop(2) + pop(3)) / 3
  expect_equal(avg[, timebin > 5], Sa[, timebin > 5] / Sa[, 4], tolerance = 1e-14)
  cg <- ext_predict(m, 1L, rows, c(1, 1, 1), integer(0), double(0), givenbin = 5L)
  expect_equal(cg[, 1], rowMeans(exp(-theta)) / Sa[, 4], tolerance = 1e-14)
  # a path of one row open to the end is the ordinary prediction, bit for bit
  for (what in c(2L, 7L)) {
    ord <- ext_predict(m, what, rows, rows, timebin, btime)
    expect_identical(ext_predict(m, what, rows, rows, timebin, btime, mode = 1L, stop = c(11L, 11L, 11L)), ord)
    expect_identical(ext_predict(m, what, rows, rows, timebin, btime, mode = 1L, start = c(0L, 0L, 0L),
                                 stop = c(11L, 11L, 11L), summarise = 1L),
                     ext_predict(m, what, rows, rows, timebin, btime, summarise = 1L))
  }
  # split in two pieces with the same covariates: the unsplit path
  one <- ext_predict(m, 2L, 2L, 1L, timebin, btime, mode = 1L, stop = 11L)
  two <- ext_predict(m, 2L, c(2L, 2L), c(1L, 1L), timebin, btime, mode = 1L, start = c(0L, 4L), stop = c(4L, 11L))
  expect_equal(two, one, tolerance = 1e-14)
  expect_equal(ext_predict(m, 2L, c(2L, 2L), c(1L, 1L), timebin, btime, mode = 1L, start = c(0L, 4L),
                           stop = c(4L, 11L), givenbin = 4L),
               ext_predict(m, 2L, 2L, 1L, timebin, btime, mode = 1L, stop = 11L, givenbin = 4L), tolerance = 1e-14)
  # two pieces with covariates of rows 1 then 3, switching after bin 4:
  # exp(-(theta1 (1 - S1(min(t, 4))) + theta3 (S3(4) - S3(t)) [t > 4]))
  sw <- ext_predict(m, 2L, c(1L, 3L), c(1L, 1L), timebin, btime, mode = 1L, start = c(0L, 4L), stop = c(4L, 11L))
  S1 <- exp(-elp[, 1] * cbind(0, cb)[, pmin(timebin, 4L) + 1L])
  S3 <- exp(-elp[, 3] * C)
  lam <- theta[, 1] * (1 - S1) + theta[, 3] * (exp(-elp[, 3] * cb[, 4]) - S3) * rep(timebin > 4, each = nd)
  expect_equal(sw, exp(-lam), tolerance = 1e-14)
  # the path's population hazard: the piece whose bins hold the time
  hz <- ext_predict(m, 7L, c(1L, 3L), c(1L, 1L), timebin, btime, mode = 1L, start = c(0L, 4L), stop = c(4L, 11L))
  pick <- ifelse(timebin <= 4, 1L, 3L)
  ref <- vapply(seq_len(nt), function(j) theta[, pick[j]] * elp[, pick[j]] * h0[, j] *
                                           exp(-elp[, pick[j]] * C[, j]), numeric(nd))
  expect_equal(hz, ref, tolerance = 1e-14)
  # what the routine refuses: a condition on the hazards, a path of the
  # cured fraction, pieces whose bins are out of order, a bin past the grid's
  expect_identical(ext_predict(m, 4L, rows, rows, timebin, btime, givenbin = 3L), 1L)
  expect_identical(ext_predict(m, 1L, rows, rows, integer(0), double(0), mode = 1L, stop = c(11L, 11L, 11L)), 1L)
  expect_identical(ext_predict(m, 2L, rows, rows, timebin, btime, mode = 1L, start = c(5L, 0L, 0L),
                               stop = c(4L, 11L, 11L)), 1L)
  expect_identical(ext_predict(m, 2L, rows, rows, timebin, btime, givenbin = 12L), 1L)
})

# The R side's internal callers on a fit: loo of units, and predictions
# given a time survived and along paths, whole or in pieces.
test_that("a fit's loo of units and its predictions given a time survived and along a path", {
  ns <- asNamespace("Quorvane")
  dat <- sim_cure(120, seed = 4)
  fit <- suppressWarnings(suppressMessages(ptcure(survival::Surv(time, status) ~ x1, cure = ~ x2, data = dat,
                                                  algorithm = "laplace", seed = 1)))
  des <- ns$qv_fitted_designs(fit)
  p <- ns$qv_draw_parts(fit)
  tscale <- fit$baseline$tscale
  # units: each the sum of its rows (two rows of the data as one unit); every
  # row its own unit: the table without units
  unit <- rep(seq_len(60), each = 2)
  lu <- ns$qv_psis_model(fit, size = 7, unit = paste0("s", unit))
  ll <- ns$qv_pointwise(fit, des, p, unit = unit)
  ll <- ll + rep(as.vector(rowsum(des$event, unit)) * log(tscale), each = nrow(ll))
  ref <- ns$qv_psis_block(unname(ll), posterior::nchains(fit$draws))
  expect_equal(unname(lu$pointwise), unname(ref$pointwise), tolerance = 1e-10)
  expect_identical(lu$labels, paste0("s", seq_len(60)))
  expect_identical(ns$qv_psis_model(fit, size = 7, unit = seq_len(120))$pointwise,
                   ns$qv_psis_model(fit, size = 7)$pointwise)
  expect_identical(ns$qv_psis_model(fit)$estimates, suppressWarnings(loo::loo(fit))$estimates)
  # every subject's row split at half its time into two counting-process rows
  # (the first censored, the second entering in the first's bin): the
  # subject's log likelihood, its rows summed, is the unsplit row's
  b <- fit$baseline
  split <- ns$qv_design_rows(des, rep(seq_len(des$n), each = 2))
  split$time <- as.vector(rbind(des$time / 2, des$time))
  split$event <- as.vector(rbind(0L, des$event))
  split$entrybin <- as.vector(rbind(0L, ns$qv_binidx(des$time / 2 * b$tscale, b$width, b$nbins)))
  expect_equal(ns$qv_pointwise(fit, split, p, unit = rep(seq_len(des$n), each = 2)),
               ns$qv_pointwise(fit, des, p), tolerance = 1e-12, ignore_attr = TRUE)
  # given survival to t0: the ratio of survivals, 1 before t0
  tmax <- fit$baseline$tmax
  times <- c(0, 0.2, 0.5, 0.8) * tmax
  t0 <- 0.3 * tmax
  rows <- ns$qv_design_rows(des, 1:3)
  S <- ns$qv_predict_native(fit, rows, p, "survival", c(times, t0), 1:3, 3L, FALSE, 0.9)
  G <- ns$qv_predict_native(fit, rows, p, "survival", times, 1:3, 3L, FALSE, 0.9, given = t0)
  for (r in 1:3) {
    want <- S[, (r - 1) * 5 + 1:4] / S[, (r - 1) * 5 + 5]
    want[, 1:2] <- 1
    expect_equal(G[, (r - 1) * 4 + 1:4], want, tolerance = 1e-13)
  }
  # a path of one row open to the end is the ordinary prediction; in pieces
  # the same bits as in one call
  expect_identical(ns$qv_predict_native(fit, rows, p, "survival", times, 1:3, 3L, FALSE, 0.9, mode = "path"),
                   S[, -c(5, 10, 15)])
  path <- function() ns$qv_predict_native(fit, ns$qv_design_rows(des, c(1, 2, 2, 3)), p, "pophazard", times,
                                          c(1L, 1L, 2L, 2L), 2L, FALSE, 0.9, mode = "path",
                                          entry = c(0, t0, 0, t0), exit = c(t0, Inf, t0, Inf))
  one <- path()
  old <- ns$qv_piece_values
  unlockBinding("qv_piece_values", ns)
  assign("qv_piece_values", 20, envir = ns)
  cut <- path()
  given <- ns$qv_predict_native(fit, rows, p, "survival", times, 1:3, 3L, FALSE, 0.9, given = t0)
  assign("qv_piece_values", old, envir = ns)
  lockBinding("qv_piece_values", ns)
  expect_identical(cut, one)
  expect_identical(given, G)
  # the population hazard of the path's second unit after t0 is that of row 3
  ph <- ns$qv_predict_native(fit, rows, p, "pophazard", times, 1:3, 3L, FALSE, 0.9)
  expect_identical(one[, 4 + 3:4], ph[, 8 + 3:4])
})
