# The model's quantities in the library -- the log posterior's gradient and
# Hessian, the pointwise log likelihood, the per-draw predictions and the
# constants -- against the plain evaluation (logpostout_) and against finite
# differences, all through .C() as a host calls them.

lp_names <- c("nobs", "event", "nphi", "nphipen", "phi", "bobs", "bbin", "nbins", "width",
              "binidx", "penphi", "tauphi", "xcure", "beta", "nbeta", "zlat", "gamma",
              "ngamma", "sdprior", "nacure", "nalat", "kadd", "jcure", "jlat", "acure",
              "alat", "bcure", "blat", "penadd", "taucure", "taulat")
lp_ints <- c("nobs", "event", "nphi", "nphipen", "nbins", "binidx", "nbeta", "ngamma",
             "nacure", "nalat", "kadd", "jcure", "jlat")
lp_args <- function(m) lapply(lp_names, function(a) if (a %in% lp_ints) as.integer(m[[a]]) else as.double(m[[a]]))

lp_coefs <- c("phi", "beta", "gamma", "acure", "alat", "tauphi", "taucure", "taulat")

kFloor <- 1.0000000116860974e-07
kNormal <- 2.2250738585072014e-308

plain_logpost <- function(m) do.call(.C, c(list("logpostout_"), lp_args(m), list(out = -99, NAOK = TRUE, PACKAGE = "Quorvane")))$out

npar <- function(m) m$nphi + m$nbeta + m$ngamma + m$nacure + m$nalat

derivs <- function(m, floor, hess = FALSE) {
  np <- npar(m)
  r <- call_by_name("logpostgrad_", c(fixture_model(m, floor), lapply(m[lp_coefs], as.double),
                                      list(wanthess = as.integer(hess), value = -99, grad = double(np),
                                           hess = double(if (hess) np * np else 1))))
  list(value = r$value, grad = r$grad, hess = if (hess) matrix(r$hess, np, np))
}

# predictdraws_ for covariate rows (xcure, zlat, bcure, blat) on a grid of
# nbins bins of the given width with basis bbin, at draws (phi, beta, gamma,
# acure, alat matrices, ndraws rows).
predict_call <- function(what, draws, rows, grid, nunits, unit, ntimes, timebin, btime, hscale, summarise,
                         level, nout) {
  ns <- asNamespace("Quorvane")
  nd <- nrow(draws$beta)
  model <- ns$qv_model_table(
    sizes = list(nobs = NROW(rows$xcure), nphi = NCOL(draws$phi), nbins = grid$nbins, nbeta = NCOL(rows$xcure),
                 ngamma = NCOL(rows$zlat), nacure = NCOL(rows$bcure), nalat = NCOL(rows$blat)),
    reals = list(width = grid$width), designs = c(rows, list(bbin = grid$bbin)))
  call_by_name("predictdraws_", c(model, list(ndraws = nd), draws, list(
    what = as.integer(what), nunits = as.integer(nunits), unit = as.integer(unit), ntimes = as.integer(ntimes),
    timebin = as.integer(timebin), btime = as.double(btime), hscale = as.double(hscale), mode = 0L, givenbin = 0L,
    summarise = as.integer(summarise), level = as.double(level), out = double(nout), info = -1L)))
}

# The coefficients as one vector (phi | beta | gamma | acure | alat) and back.
coefs <- function(m) c(m$phi, m$beta, m$gamma, m$acure, m$alat)
with_coefs <- function(m, x) {
  k <- cumsum(c(0, m$nphi, m$nbeta, m$ngamma, m$nacure, m$nalat))
  part <- function(i) x[seq_len(k[i + 1] - k[i]) + k[i]]
  m$phi <- part(1); m$beta <- part(2); m$gamma <- part(3); m$acure <- part(4); m$alat <- part(5)
  m
}

bspl <- function(x, nseg, lo = 0, hi = 1) {
  matrix(.C("cubicbsplines_", as.double(x), length(x), lo, hi, as.integer(nseg),
            basis = double(length(x) * (nseg + 3)), PACKAGE = "Quorvane")$basis, length(x))
}
penm <- function(k, ord) matrix(.C("penmat_", as.integer(k), 0L, as.integer(ord), pen = double(k * k),
                                   PACKAGE = "Quorvane")$pen, k)

# A model of n observations with a B-spline baseline on 12 bins of [0, 1],
# an intercept and a covariate in the cure part, two latency covariates and
# one additive term in each part.  `hot` observations get a latency
# covariate so large that their density underflows far below any floor.
model_fixture <- function(n = 60, seed = 1, hot = 0, events = 0.6) {
  set.seed(seed)
  t <- runif(n)
  nbins <- 12L
  k <- 3L
  z <- matrix(rnorm(2 * n, sd = 0.5), n)
  if (hot) z[seq_len(hot), 1] <- 12
  u <- runif(n); v <- runif(n)
  list(nobs = n, event = as.integer(runif(n) < events), nphi = 6L, nphipen = 6L,
       phi = rnorm(6, 0.3, 0.3), bobs = bspl(t, 3), bbin = bspl((seq_len(nbins) - 0.5) / nbins, 3),
       nbins = nbins, width = 1 / nbins, binidx = pmax(1L, as.integer(ceiling(t * nbins))),
       penphi = penm(6, 2), tauphi = 1.5, xcure = cbind(1, rnorm(n)), beta = c(0.2, -0.4),
       nbeta = 2L, zlat = z, gamma = c(0.6, -0.3), ngamma = 2L, sdprior = 3,
       nacure = k + 3L, nalat = k + 3L, kadd = k + 3L, jcure = 1L, jlat = 1L,
       acure = rnorm(k + 3, sd = 0.2), alat = rnorm(k + 3, sd = 0.2), bcure = bspl(u, k),
       blat = bspl(v, k), penadd = penm(k + 3, 2), taucure = 2, taulat = 0.7)
}

central_diff <- function(f, x, i, e = 1e-6 * max(1, abs(x[i]))) {
  (f(replace(x, i, x[i] + e)) - f(replace(x, i, x[i] - e))) / (2 * e)
}

test_that("the model constants come from the library", {
  r <- .C("modelconst_", a = -1, b = -1, c = -1, PACKAGE = "Quorvane")
  expect_identical(c(r$a, r$b, r$c), c(10, kFloor, kNormal))
  ns <- asNamespace("Quorvane")
  expect_identical(ns$qv_model_constants()$phitail, 10)
  expect_identical(ns$qv_densfloor(list()), kNormal)
  expect_identical(ns$qv_densfloor(list(densfloor = kFloor)), kFloor)
})

test_that("the value beside the gradient is the plain log posterior, bit for bit", {
  # the defined floor: logpostout_ exactly; a floor that binds nowhere
  # changes nothing; one that binds raises the log posterior
  for (case in list(list(hot = 0, seed = 1), list(hot = 5, seed = 2), list(hot = 0, seed = 3, n = 700))) {
    m <- model_fixture(n = if (is.null(case$n)) 60 else case$n, seed = case$seed, hot = case$hot)
    info <- paste("seed", case$seed)
    expect_identical(derivs(m, kFloor)$value, plain_logpost(m), info = info)
    expect_identical(derivs(m, kFloor, hess = TRUE)$value, plain_logpost(m), info = info)
    if (case$hot) {
      expect_lt(derivs(m, kNormal)$value, plain_logpost(m))
    } else {
      expect_identical(derivs(m, kNormal)$value, plain_logpost(m), info = info)
    }
  }
  # inconsistent sizes and a floor that is not positive give NaN
  m <- model_fixture()
  bad <- m; bad$binidx[3] <- 99L
  expect_true(is.nan(derivs(bad, kFloor)$value))
  expect_true(is.nan(derivs(m, 0)$value))
})

test_that("the gradient and Hessian agree with finite differences, the floor binding or not", {
  cases <- list(
    list(name = "no floor binds", m = model_fixture(seed = 4), floor = kFloor),
    list(name = "the floor binds for 6 events", m = model_fixture(seed = 5, hot = 6, events = 1), floor = kFloor),
    list(name = "underflow under the normal floor", m = model_fixture(seed = 6, hot = 4), floor = kNormal),
    list(name = "censored data only", m = model_fixture(seed = 7, events = 0), floor = kNormal))
  for (cs in cases) {
    m <- cs$m
    x <- coefs(m)
    at <- derivs(m, cs$floor, hess = TRUE)
    f <- function(y) derivs(with_coefs(m, y), cs$floor)$value
    num <- vapply(seq_along(x), function(i) central_diff(f, x, i), 0)
    expect_equal(at$grad, num, tolerance = 1e-6, info = cs$name)
    for (j in seq_along(x)) {
      gj <- function(y) derivs(with_coefs(m, y), cs$floor)$grad[j]
      numh <- vapply(seq_along(x), function(i) central_diff(gj, x, i), 0)
      expect_equal(at$hess[j, ], numh, tolerance = 1e-5, info = paste(cs$name, "row", j))
    }
    expect_identical(at$hess, t(at$hess))
  }
  # where the floor binds the floored events' log densities are constants:
  # the coefficient of a covariate that only they carry moves only -theta F,
  # which is flat once their susceptibles have all failed, and the prior
  m <- model_fixture(seed = 5, hot = 6, events = 1)
  m$zlat[, 1] <- c(rep(12, 6), rep(0, m$nobs - 6))
  expect_equal(derivs(m, kFloor)$grad[m$nphi + m$nbeta + 1], -m$gamma[1] / m$sdprior^2, tolerance = 1e-12)
  expect_lt(derivs(m, kNormal)$grad[m$nphi + m$nbeta + 1], -100)
})

# The log likelihood of late entry, a background hazard and weights written
# out in R from the model's definition (the bins' cumulative hazard through
# the whole entry bin, the events' all-cause hazard h* + theta f, every
# row's terms times its weight).
rows_loglik <- function(m, rows, floor) {
  eta <- function(X, b) drop(X %*% b)
  cb <- cumsum(exp(eta(m$bbin, m$phi)) * m$width)
  E <- exp(eta(m$zlat, m$gamma) + eta(m$blat, m$alat))
  theta <- exp(eta(m$xcure, m$beta) + eta(m$bcure, m$acure))
  S <- exp(-E * cb[m$binidx])
  a <- if (is.null(rows$entrybin)) integer(m$nobs) else rows$entrybin
  S0 <- ifelse(a > 0, exp(-E * cb[pmax(a, 1L)]), 1)
  f <- pmax(E * exp(eta(m$bobs, m$phi)) * S, floor)
  ev <- if (is.null(rows$bhaz)) log(theta * f) else log(rows$bhaz + theta * f)
  w <- if (is.null(rows$weight)) 1 else rows$weight
  sum(w * (m$event * ev - theta * (S0 - S)))
}

test_that("logpostgrad_ takes late entry, a background hazard and weights: the likelihood as written out, its derivatives finite differences", {
  m <- model_fixture(n = 80, seed = 9, hot = 3)
  set.seed(10)
  ext <- list(entrybin = ifelse(runif(m$nobs) < 0.5, as.integer(ceiling(runif(m$nobs) * m$binidx)), 0L),
              bhaz = 0.5 * rexp(m$nobs), weight = sample(c(1, 2, 0.5, 3.25), m$nobs, replace = TRUE))
  ext_derivs <- function(m, rows, hess = FALSE) {
    np <- npar(m)
    r <- call_by_name("logpostgrad_", c(fixture_model(m, kFloor, rows), lapply(m[lp_coefs], as.double),
                                        list(wanthess = as.integer(hess), value = -99, grad = double(np),
                                             hess = double(if (hess) np * np else 1))))
    list(value = r$value, grad = r$grad, hess = if (hess) matrix(r$hess, np, np))
  }
  # the prior: the right-censored log posterior less its likelihood
  prior <- derivs(m, kFloor)$value - rows_loglik(m, list(), kFloor)
  for (nm in c("entrybin", "bhaz", "weight", "all")) {
    rows <- if (nm == "all") ext else ext[nm]
    at <- ext_derivs(m, rows, hess = TRUE)
    expect_equal(at$value, prior + rows_loglik(m, rows, kFloor), tolerance = 1e-13, info = nm)
    x <- coefs(m)
    f <- function(y) ext_derivs(with_coefs(m, y), rows)$value
    expect_equal(at$grad, vapply(seq_along(x), function(i) central_diff(f, x, i), 0), tolerance = 1e-6, info = nm)
    for (j in seq_along(x)) {
      gj <- function(y) ext_derivs(with_coefs(m, y), rows)$grad[j]
      numh <- vapply(seq_along(x), function(i) central_diff(gj, x, i), 0)
      expect_equal(at$hess[j, ], numh, tolerance = 1e-5, info = paste(nm, "row", j))
    }
    expect_identical(at$hess, t(at$hess))
  }
  # values outside the model: NaN
  for (bad in list(list(entrybin = replace(ext$entrybin, 2, m$binidx[2] + 1L)), list(entrybin = replace(ext$entrybin, 2, -1L)),
                   list(bhaz = replace(ext$bhaz, 3, -0.1)), list(bhaz = replace(ext$bhaz, 3, Inf)),
                   list(weight = replace(ext$weight, 4, 0)), list(weight = replace(ext$weight, 4, NaN))))
    expect_true(is.nan(ext_derivs(m, bad)$value), info = deparse(bad))
})

test_that("the pointwise log likelihood is each observation's log posterior alone, and sums to the likelihood", {
  m <- model_fixture(n = 50, seed = 8, hot = 3)
  set.seed(9)
  nd <- 7L
  draws <- lapply(c(phi = m$nphi, beta = m$nbeta, gamma = m$ngamma, acure = m$nacure, alat = m$nalat),
                  function(k) matrix(rnorm(nd * k, sd = 0.3), nd, k))
  draws$phi <- draws$phi + 0.3
  pw <- function(m, floor) {
    r <- call_by_name("pointwise_", c(fixture_model(m, floor), list(ndraws = nd), draws,
                                      list(nunits = 0L, unit = integer(0), out = double(nd * m$nobs), info = -1L)))
    expect_identical(r$info, 0L)
    matrix(r$out, nd, m$nobs)
  }
  ll <- pw(m, kFloor)
  row <- function(M, i) M[i, , drop = FALSE]
  for (k in c(1L, nd)) {
    mk <- with_coefs(m, unlist(lapply(draws, function(D) D[k, ])))
    alone <- vapply(seq_len(m$nobs), function(i) {
      one <- mk
      one$nobs <- 1L; one$event <- mk$event[i]; one$binidx <- mk$binidx[i]
      for (nm in c("bobs", "xcure", "zlat", "bcure", "blat")) one[[nm]] <- row(mk[[nm]], i)
      one$tauphi <- 0; one$taucure <- 0; one$taulat <- 0; one$sdprior <- Inf
      plain_logpost(one)
    }, 0)
    expect_identical(ll[k, ], alone, info = paste("draw", k))
    # the sum over the observations plus the prior is the log posterior
    noprior <- mk
    noprior$tauphi <- 0; noprior$taucure <- 0; noprior$taulat <- 0; noprior$sdprior <- Inf
    prior <- plain_logpost(mk) - plain_logpost(noprior)
    expect_equal(sum(ll[k, ]) + prior, plain_logpost(mk), tolerance = 1e-12)
  }
  # the other floor moves exactly the floored observations
  ln <- pw(m, kNormal)
  expect_true(all(ln[, -(1:3)] == ll[, -(1:3)]))
  expect_true(all(ln[, 1:3][m$event[1:3] == 1] < ll[, 1:3][m$event[1:3] == 1]))
  bad <- call_by_name("pointwise_", c(fixture_model(list(nobs = 2L, event = c(1L, 0L), nphi = 1L, bobs = c(1, 1),
                                                       bbin = 1, nbins = 1L, width = 1, binidx = c(1L, 2L)), kFloor),
                                      list(ndraws = 1L, phi = 0, beta = double(0), gamma = double(0),
                                           acure = double(0), alat = double(0), nunits = 0L, unit = integer(0),
                                           out = double(2), info = -1L)))
  expect_identical(bad$info, 1L)
})

# The per-draw predictions against the model's definitions, written here from
# the plain pieces (the basis, the binned cumulative hazard).
test_that("per-draw predictions follow the definitions, after the grid end included", {
  set.seed(11)
  nd <- 9L; nrows <- 4L; nphi <- 7L; nbins <- 10L; width <- 0.1
  bbin <- bspl((seq_len(nbins) - 0.5) * width, 4)
  phi <- matrix(rnorm(nd * nphi, 0, 0.4), nd)
  beta <- matrix(rnorm(nd * 2), nd); gamma <- matrix(rnorm(nd), nd)
  acure <- matrix(rnorm(nd * 3, sd = 0.2), nd); alat <- matrix(0, nd, 0)
  xcure <- cbind(1, rnorm(nrows)); zlat <- matrix(rnorm(nrows), nrows)
  bcure <- matrix(runif(nrows * 3), nrows); blat <- matrix(0, nrows, 0)
  times <- c(0, 0.05, 0.34, 1, 1.3)       # time 0, inside bins, the grid end, after it
  timebin <- c(0L, 1L, 4L, 10L, 11L)
  btime <- bspl(pmin(times, 1), 4)
  hscale <- 2.5
  grid <- list(nbins = nbins, width = width, bbin = bbin)
  run <- function(what, unit = seq_len(nrows), nunits = nrows, summarise = 0L, level = 0.9) {
    ncell <- switch(what, 1L, length(times), length(times), length(times), length(times), 2L)
    r <- predict_call(what, list(phi = phi, beta = beta, gamma = gamma, acure = acure, alat = alat),
                      list(xcure = xcure, zlat = zlat, bcure = bcure, blat = blat), grid, nunits, unit,
                      length(times), timebin, btime, hscale, summarise, level,
                      if (summarise) nunits * ncell * 4 else nd * nunits * ncell)
    expect_identical(r$info, 0L)
    r$out
  }
  ec <- beta %*% t(xcure) + acure %*% t(bcure)      # draws x rows
  el <- gamma %*% t(zlat)
  cb <- t(apply(exp(phi %*% t(bbin)) * width, 1, cumsum))
  C <- cbind(0, cb[, 1], cb[, 4], cb[, 10], cb[, 10])   # per draw at the five times
  h0 <- exp(phi %*% t(btime)) * hscale
  h0[, 5] <- 0
  want <- list()
  for (i in seq_len(nrows)) {
    H <- exp(el[, i]) * C
    want[[i]] <- list(cure = exp(-exp(ec[, i])), survival = exp(-exp(ec[, i]) * (1 - exp(-H))),
                      susceptible = exp(-H), hazard = exp(el[, i]) * h0, cumhaz = H,
                      lp = cbind(ec[, i], el[, i]))
  }
  types <- c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp")
  for (w in seq_along(types)) {
    got <- matrix(run(w), nd)
    ref <- do.call(cbind, lapply(want, function(q) q[[types[w]]]))
    expect_equal(got, unname(ref), tolerance = 1e-14, info = types[w])
  }
  # after the grid end the susceptibles' survival stays at its value there
  s <- matrix(run(3L), nd)
  expect_identical(s[, 5], s[, 4])
  # units average their rows at every draw; summaries are R's mean and type-7 quantiles
  avg <- matrix(run(2L, unit = c(1L, 2L, 2L, 1L), nunits = 2L), nd)
  expect_equal(avg[, 1:5], (want[[1]]$survival + want[[4]]$survival) / 2, tolerance = 1e-15)
  expect_equal(avg[, 6:10], (want[[2]]$survival + want[[3]]$survival) / 2, tolerance = 1e-15)
  sm <- matrix(run(2L, unit = c(1L, 2L, 2L, 1L), nunits = 2L, summarise = 1L), ncol = 4)
  ref <- t(apply(avg, 2, function(v) c(mean(v), quantile(v, c(0.5, 0.05, 0.95), names = FALSE))))
  expect_equal(sm, ref, tolerance = 1e-15)
  # a unit number outside 1..nunits is refused
  r <- predict_call(1L, list(phi = phi, beta = beta, gamma = gamma, acure = acure, alat = alat),
                    list(xcure = xcure, zlat = zlat, bcure = bcure, blat = blat), grid, 1L, c(1L, 1L, 2L, 1L),
                    0L, integer(0), double(0), 1, 1L, 0.9, 4)
  expect_identical(r$info, 1L)
})

# The library makes a cell's values four draws at a time, makes a run of
# equal draws once (of every coefficient, or of those a row's values depend
# on), and sums in four interleaved lanes.  Whatever the path, a draw's
# values depend on that draw alone, and the summaries are the mean of the
# lane sums and R's type-7 quantiles of the draws, to the bit: for numbers of
# draws that are not a multiple of four, with draws whose values are NaN, and
# with draws that repeat the one before.
test_that("draws and summaries are the same bits by every path, repeated and NaN draws included", {
  set.seed(13)
  nrows <- 3L; nphi <- 7L; nbins <- 10L; width <- 0.1; level <- 0.9
  bbin <- bspl((seq_len(nbins) - 0.5) * width, 4)
  times <- c(0, 0.05, 0.34, 1, 1.3)
  timebin <- c(0L, 1L, 4L, 10L, 11L)
  btime <- bspl(pmin(times, 1), 4)
  xcure <- cbind(1, rnorm(nrows)); zlat <- matrix(rnorm(nrows), nrows)
  bcure <- matrix(runif(nrows * 3), nrows)
  bcure[1, 3] <- 0      # row 1 does not see the third cure coefficient
  draws <- function(m) {
    d <- list(phi = matrix(rnorm(m * nphi, 0, 0.4), m), beta = matrix(rnorm(m * 2), m),
              gamma = matrix(rnorm(m), m), acure = matrix(rnorm(m * 3, sd = 0.2), m))
    d$gamma[c(2, m - 1), 1] <- 800      # exp(800) = Inf: NaN at time 0 and after
    d$beta[c(5, m), 1] <- 750           # an infinite theta
    d
  }
  pick <- function(d, k) lapply(d, function(x) x[k, , drop = FALSE])
  run <- function(d, what, unit, summarise) {
    nd <- nrow(d$beta); nunits <- max(unit)
    ncell <- switch(what, 1L, length(times), length(times), length(times), length(times), 2L)
    r <- predict_call(what, c(d, list(alat = matrix(0, nd, 0))),
                      list(xcure = xcure, zlat = zlat, bcure = bcure, blat = matrix(0, nrows, 0)),
                      list(nbins = nbins, width = width, bbin = bbin), nunits, unit, length(times), timebin,
                      btime, 2.5, summarise, level, if (summarise) nunits * ncell * 4 else nd * nunits * ncell)
    expect_identical(r$info, 0L)
    if (summarise) matrix(r$out, ncol = 4) else matrix(r$out, nd)
  }
  # mean and quantiles as the library forms them, from one column of draws
  summarise <- function(v) {
    n <- length(v); n4 <- n - n %% 4; s <- c(0, 0, 0, 0)
    for (d in seq_len(n4)) s[(d - 1) %% 4 + 1] <- s[(d - 1) %% 4 + 1] + v[d]
    for (d in seq_len(n - n4) + n4) s[1] <- s[1] + v[d]
    q <- if (anyNA(v)) rep(NaN, 3) else
      quantile(v, c(0.5, (1 - level) / 2, (1 + level) / 2), names = FALSE, type = 7)
    c(((s[1] + s[2]) + (s[3] + s[4])) / n, q)
  }
  distinct <- draws(1001L)
  times_of <- sample(1:4, 1001L, replace = TRUE)     # runs of up to four equal draws
  of <- rep(seq_len(1001L), times_of)
  # fewer than a quarter of the draws repeat the one before in every
  # coefficient, more repeat it in the baseline alone or in all but the third
  # cure coefficient (a repeat for row 1 only)
  part <- draws(2003L)
  k <- sample(2:2003, 1200L)
  for (j in sort(k[1:400])) part <- Map(function(x) { x[j, ] <- x[j - 1L, ]; x }, part)
  for (j in sort(k[401:800])) part$phi[j, ] <- part$phi[j - 1L, ]
  for (j in sort(k[801:1200])) {
    keep <- part$acure[j, 3]
    part <- Map(function(x) { x[j, ] <- x[j - 1L, ]; x }, part)
    part$acure[j, 3] <- keep
  }
  perm <- sample(2003L)                               # no draw next to the one before
  cases <- list(plain = list(d = draws(4003L), of = NULL),
                runs = list(d = pick(distinct, of), of = of),
                rowruns = list(d = part, of = NULL, perm = perm))
  for (nm in names(cases)) for (what in 1:6) for (unit in list(1:3, c(1L, 2L, 1L))) {
    cs <- cases[[nm]]
    info <- sprintf("%s, type %d, %d units", nm, what, max(unit))
    dr <- run(cs$d, what, unit, FALSE)
    if (!is.null(cs$of)) expect_identical(dr, run(distinct, what, unit, FALSE)[cs$of, , drop = FALSE], info = info)
    if (!is.null(cs$perm))
      expect_identical(dr, run(pick(cs$d, cs$perm), what, unit, FALSE)[order(cs$perm), , drop = FALSE], info = info)
    sm <- run(cs$d, what, unit, TRUE)
    expect_identical(sm, t(apply(dr, 2, summarise)), info = info)
    if (what == 2L) expect_true(anyNA(sm[, 2]) && !all(is.na(sm[, 2])), info = info)
  }
})

# The survival's two exponentials skip the kernel's range check when the
# bounds of their arguments put every lane on its table path: draws whose
# eel C or w lie just inside and outside that range (2^-54 <= |x| < 512)
# give the values of exp(), as each draw alone (no vector lanes) has them.
test_that("per-draw values at the borders of the exponential's table path are exp()'s", {
  nphi <- 7L; nbins <- 10L; width <- 0.1
  bbin <- bspl((seq_len(nbins) - 0.5) * width, 4)
  times <- c(0, 0.05, 0.34, 0.6, 1)
  timebin <- c(0L, 1L, 4L, 6L, 10L)
  btime <- bspl(times, 4)
  run <- function(beta0, gamma, what) {
    nd <- length(beta0)
    phi <- matrix(rep(c(-0.3, 0.1, 0.2, 0, 0.4, -0.2, 0.1), each = nd), nd)
    ncell <- if (what == 1L) 1L else length(times)
    predict_call(what, list(phi = phi, beta = matrix(beta0), gamma = matrix(gamma), acure = matrix(0, nd, 0),
                            alat = matrix(0, nd, 0)),
                 list(xcure = matrix(1), zlat = matrix(1), bcure = matrix(0, 1, 0), blat = matrix(0, 1, 0)),
                 list(nbins = nbins, width = width, bbin = bbin), 1L, 1L, length(times), timebin, btime, 1, 0L,
                 0.9, nd * ncell)$out
  }
  set.seed(21)
  cases <- list(
    inside = list(beta0 = rnorm(12, 0, 0.5), gamma = rnorm(12, 0, 0.5)),
    # eel C and w around 512, past 708 (a subnormal exponential) and below
    # 2^-54
    borders = list(beta0 = c(0, 0, 0, 6.3, -38, 6.2, 0.2, -0.1, 6.25, -37.5, 0, 0.1, 6.6, 0, 6.65, 0),
                   gamma = c(0, 6.25, -36, 0, 0, 6.2, 6.4, -35.5, 0.3, 0, 6.24, -0.2, 0.5, 6.6, 1, 6.7)))
  for (nm in names(cases)) for (what in 1:5) {
    cs <- cases[[nm]]
    all <- matrix(run(cs$beta0, cs$gamma, what), length(cs$beta0))
    alone <- matrix(unlist(lapply(seq_along(cs$beta0), function(d) run(cs$beta0[d], cs$gamma[d], what))),
                    ncol = ncol(all), byrow = TRUE)
    expect_identical(all, alone, info = paste(nm, what))
  }
})

test_that("summaries of many draws are R's, ties and a constant cell included", {
  set.seed(12)
  nd <- 5001L
  beta <- matrix(c(rnorm(nd - 1000), rep(0.25, 1000)), nd)  # a heavy tie
  one <- function(level, xcure) {
    predict_call(6L, list(phi = matrix(0, nd, 0), beta = beta, gamma = matrix(0, nd, 0), acure = matrix(0, nd, 0),
                          alat = matrix(0, nd, 0)),
                 list(xcure = xcure, zlat = matrix(0, 2, 0), bcure = matrix(0, 2, 0), blat = matrix(0, 2, 0)),
                 list(nbins = 1L, width = 1, bbin = double(0)), 2L, 1:2, 0L, integer(0), double(0), 1, 1L,
                 level, 16)$out
  }
  for (level in c(0.5, 0.9, 0.95)) {
    s <- matrix(one(level, c(1, 0)), 4)
    v <- beta[, 1]
    expect_equal(s[1, ], c(mean(v), quantile(v, c(0.5, (1 - level) / 2, (1 + level) / 2), names = FALSE)),
                 tolerance = 1e-15, info = level)
    # the latency predictor, and both of the second row, are 0 at every draw
    expect_identical(s[2, ], c(0, 0, 0, 0))
    expect_identical(s[3:4, ], matrix(0, 2, 4))
  }
})

# The prior of the penalty precisions with delta integrated out, against the
# hierarchy tau | delta ~ Gamma(nu/2, rate nu delta/2), delta ~ Gamma(adelta,
# bdelta) integrated numerically: the log density of log tau up to one
# constant, and delta's conditional mean, for tau given and for log tau.
test_that("tauprior_ is the hierarchy's prior of log tau and delta's mean given tau", {
  for (pr in list(list(nu = 1, adelta = 0.5, bdelta = 0.3), list(nu = 3, adelta = 1.5, bdelta = 0.7))) {
    u <- c(-4, -0.5, 0, 1.2, 6)
    # over s = log delta
    joint <- function(tau, f) {
      stats::integrate(function(s) f(exp(s)) * dgamma(tau, pr$nu / 2, rate = pr$nu * exp(s) / 2) *
                         dgamma(exp(s), pr$adelta, rate = pr$bdelta) * exp(s), -60, 30, rel.tol = 1e-11,
                       subdivisions = 1000L)$value
    }
    marg <- vapply(exp(u), function(t) joint(t, function(d) 1), 0)
    dmean <- vapply(exp(u), function(t) joint(t, identity), 0) / marg
    for (islog in c(TRUE, FALSE)) {
      x <- if (islog) u else exp(u)
      r <- .C("tauprior_", length(x), x, as.integer(islog), pr$nu, pr$adelta, pr$bdelta,
              lprior = double(length(x)), deltamean = double(length(x)), PACKAGE = "Quorvane")
      lp <- log(marg) + u     # the density of u = log tau
      expect_equal(r$lprior - r$lprior[3], lp - lp[3], tolerance = 1e-7)
      expect_equal(r$deltamean, dmean, tolerance = 1e-7)
    }
  }
})
