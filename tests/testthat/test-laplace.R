# The Laplace quick fit: the library's conditional approximations
# (laplacecond_) against the plain evaluation of the log posterior and its
# derivatives, and the whole fit against long MCMC runs on MASS::Melanoma.

# The design and start of a fit, as ptcure() builds them.
laplace_setup <- function(formula, cure, data, control = ptcure_control()) {
  ns <- asNamespace("Quorvane")
  fr <- ns$qv_model_frame(formula, cure, data, NULL, NULL, environment())
  d <- ns$qv_transform_centre(ns$qv_design(fr, control, ptcure_prior()), control)
  rs <- ns$qv_transform_start(d, control)
  d <- rs$d
  lay <- rs$st$lay
  c0 <- double(nrow(lay$J))
  c0[d$base$nphifree + seq_len(d$base$nfix)] <- d$base$fixvalue
  list(d = d, st = rs$st, lay = lay, c0 = c0)
}

test_that("laplacecond_: the mode, value, Cholesky factor and mean correction are the plain evaluation's", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  s <- laplace_setup(survival::Surv(time, status) ~ x1 + s(u), ~ x2 + s(age), dat,
                     ptcure_control(nseg = 6, smooth_nseg = 4, nbins = 200))
  d <- s$d; lay <- s$lay
  rho <- cbind(c(0.3, 1.2, -0.5), c(-0.4, 0.2, 0.8))  # tauphi, the cure term's, the latency term's
  # the second setting starts from the first's mode (NA start)
  start <- cbind(s$st$theta, NA)
  pts <- ns$qv_laplace_points(d, lay, s$c0, rho, start, shift = TRUE)
  expect_identical(pts$status, c(0L, 0L))
  n <- lay$n
  for (k in 1:2) {
    tau <- ns$qv_laplace_tau(d, rho[, k], d$prior)
    at <- ns$qv_free_derivs(d, pts$mode[, k], tau, lay, hess = TRUE)
    negH <- -(at$hess + t(at$hess)) / 2
    L <- pts$L[, , k]
    # a mode: the Newton step still to go is below 1e-6 sds
    R <- chol(negH)
    step <- backsolve(R, forwardsolve(t(R), at$grad))
    expect_lt(max(abs(step) / sqrt(diag(chol2inv(R)))), 1e-6)
    expect_equal(L %*% t(L), negH, tolerance = 1e-10, info = paste("setting", k))
    expect_equal(sum(log(diag(L))), sum(log(diag(R))), tolerance = 1e-12)
    # the approximate log marginal from its parts
    shape <- c(d$shape[["phi"]], rep(d$shape[["add"]], 2))
    pr <- d$prior
    lprior <- sum(pr$nu / 2 * rho[, k] - (pr$nu / 2 + pr$adelta) * log(pr$nu * exp(rho[, k]) / 2 + pr$bdelta))
    expect_equal(pts$lm[k], at$value + sum(shape / 2 * rho[, k]) + lprior - sum(log(diag(R))), tolerance = 1e-12)
    # the mean correction 1/2 Sigma v, v_j = tr(Sigma dH/dx_j), here from
    # central differences of the plain Hessian (the library differences the
    # gradient along the Cholesky columns at 1 sd)
    Sigma <- chol2inv(R)
    v <- vapply(seq_len(n), function(j) {
      e <- 1e-4 * sqrt(Sigma[j, j])
      hp <- ns$qv_free_derivs(d, replace(pts$mode[, k], j, pts$mode[j, k] + e), tau, lay, TRUE)$hess
      hm <- ns$qv_free_derivs(d, replace(pts$mode[, k], j, pts$mode[j, k] - e), tau, lay, TRUE)$hess
      sum(Sigma * (hp - hm)) / (2 * e)
    }, 0)
    want <- 0.5 * drop(Sigma %*% v)
    sds <- sqrt(diag(Sigma))
    # in sds: with a small step the same, with the fit's step of 1 sd
    # fourth-derivative terms of a few thousandths of an sd besides
    near <- ns$qv_laplace_points(d, lay, s$c0, rho[, k], pts$mode[, k], shift = TRUE, shifth = 1e-3)
    expect_lt(max(abs(near$shift[, 1] - want) / sds), 1e-5)
    expect_lt(max(abs(pts$shift[, k] - want) / sds), 0.01)
    expect_gt(max(abs(want) / sds), 0.1)  # the fixture's correction is not negligible
  }
  # the start the second search used is the first search's mode
  expect_identical(pts$start[, 2], pts$mode[, 1])
  r2 <- ns$qv_laplace_points(d, lay, s$c0, rho[, 2], pts$mode[, 1])
  expect_equal(r2$mode[, 1], pts$mode[, 2], tolerance = 1e-8)
  expect_equal(r2$lm, pts$lm[2], tolerance = 1e-10)
})

test_that("laplacecond_ reports a setting whose search cannot start and bad arguments", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  s <- laplace_setup(survival::Surv(time, status) ~ x1, ~ x2, dat, ptcure_control(nseg = 6, nbins = 100))
  # a first column of NA has no setting before it; a start with an infinite
  # coefficient leaves the support
  bad <- s$st$theta
  bad[1] <- Inf
  pts <- ns$qv_laplace_points(s$d, s$lay, s$c0, matrix(0, 1, 3), cbind(NA, bad, s$st$theta))
  expect_identical(pts$status[1:2], c(-1L, 1L))
  expect_identical(pts$lm[1:2], c(-Inf, -Inf))
  expect_true(is.finite(pts$lm[3]))
})

test_that("laplacecond_'s grid searches (loose tolerance, chord steps, kept factor, given precisions) land where the exact ones do", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  s <- laplace_setup(survival::Surv(time, status) ~ x1 + s(u), ~ x2 + s(age), dat,
                     ptcure_control(nseg = 6, smooth_nseg = 4, nbins = 200))
  d <- s$d; lay <- s$lay
  rho <- cbind(c(0.3, 1.2, -0.5), c(0.8, 0.2, -1.1), c(-0.4, 0.2, 0.8))
  start <- cbind(s$st$theta, NA, NA)
  exact <- ns$qv_laplace_points(d, lay, s$c0, rho, start)
  expect_identical(exact$status, c(0L, 0L, 0L))
  sds <- function(k) sqrt(diag(chol2inv(t(exact$L[, , k]))))
  # NA starts that carry the precision of the search before; the first
  # setting's exact precision given for searches from its mode
  cases <- list(loose = list(start = start, from = NULL),
                given = list(start = cbind(exact$mode[, 1L], NA, exact$mode[, 1L]),
                             from = list(idx = c(1L, 0L, 1L), L = exact$L[, , 1L], rho = rho[, 1L])))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    g <- ns$qv_laplace_points(d, lay, s$c0, rho, cs$start, tol = 1e-3, reuse = TRUE, from = cs$from)
    expect_identical(g$status, c(0L, 0L, 0L), info = nm)
    for (k in 1:3) {
      # within the tolerance's Newton step (sqrt(2e-3) sds before the last
      # step, far less after it) and its share of the log marginal (the kept
      # factor's log determinant, from up to sqrt(2e-3) sds off the mode:
      # 0.0125 at the third setting of the loose searches)
      expect_lt(max(abs(g$mode[, k] - exact$mode[, k]) / sds(k)), 0.01)
      expect_lt(abs(g$lm[k] - exact$lm[k]), 0.02)
      expect_equal(g$L[, , k] %*% t(g$L[, , k]), exact$L[, , k] %*% t(exact$L[, , k]), tolerance = 0.02,
                   info = paste(nm, k))
    }
  }
  # a precision given at the setting itself: its mode is reached without a
  # step (the start is the mode)
  at <- ns$qv_laplace_points(d, lay, s$c0, rho[, 2L], exact$mode[, 2L], from = list(idx = 1L, L = exact$L[, , 2L],
                                                                                      rho = rho[, 2L]))
  expect_equal(at$mode[, 1L], exact$mode[, 2L], tolerance = 1e-8)
  expect_equal(at$lm, exact$lm[2L], tolerance = 1e-10)
})

# Late entry, a background hazard and weights ($ext of rows_cases) against
# the same posterior as split rows and copies ($same): the same modes, log
# determinants and mean corrections; the mode a zero of logpostgrad_'s
# gradient on the model with the columns.
test_that("laplacecond_ fits late entry, a background hazard and weights", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  s <- laplace_setup(survival::Surv(time, status) ~ x1 + s(u), ~ x2 + s(age), dat,
                     ptcure_control(nseg = 6, smooth_nseg = 4, nbins = 200))
  rc <- rows_cases(s$d, 8)
  rho <- cbind(c(0.3, 1.2, -0.5), c(-0.4, 0.2, 0.8))
  start <- cbind(s$st$theta, NA)
  ext <- ns$qv_laplace_points(rc$ext, s$lay, s$c0, rho, start, shift = TRUE)
  same <- ns$qv_laplace_points(rc$same, s$lay, s$c0, rho, start, shift = TRUE)
  plain <- ns$qv_laplace_points(s$d, s$lay, s$c0, rho, start)
  expect_identical(c(ext$status, same$status), c(0L, 0L, 0L, 0L))
  expect_equal(ext$mode, same$mode, tolerance = 1e-8)
  expect_equal(ext$lm, same$lm, tolerance = 1e-10)
  expect_equal(ext$shift, same$shift, tolerance = 1e-6)
  expect_gt(max(abs(ext$mode - plain$mode)), 0.05)
  for (k in 1:2) {
    at <- ns$qv_free_derivs(rc$ext, ext$mode[, k], ns$qv_laplace_tau(s$d, rho[, k], s$d$prior), s$lay, hess = TRUE)
    R <- chol(-(at$hess + t(at$hess)) / 2)
    expect_lt(max(abs(backsolve(R, forwardsolve(t(R), at$grad))) / sqrt(diag(chol2inv(R)))), 1e-6)
  }
})

# The Laplace fit's check of its draws against the posterior takes the
# rows' extensions: on late entry, a background hazard and weights it is
# the check of the same posterior as split rows and copies (the weights
# multiplying the weighted rows' pointwise values), and its log posterior
# the library's.
test_that("the Laplace fit's importance check takes late entry, a background hazard and weights", {
  ns <- asNamespace("Quorvane")
  # (the fit's streams set the generator's kind, which ptcure() puts back)
  old <- RNGkind()
  on.exit(RNGkind(old[1L], old[2L], old[3L]), add = TRUE)
  control <- ptcure_control(nseg = 6, nbins = 100)
  s <- laplace_setup(survival::Surv(time, status) ~ x1, ~ x2, small_data(), control)
  rc <- rows_cases(s$d, 8)
  fit <- function(d) suppressWarnings(ns$qv_laplace_fit(d, s$st, control, 3, 400))
  ext <- fit(rc$ext)
  same <- fit(rc$same)
  expect_equal(ext$draws[[1L]], same$draws[[1L]], tolerance = 1e-8)
  expect_equal(ext$laplace$check, same$laplace$check, tolerance = 1e-6)
  # the check's log likelihood: the weighted pointwise values
  d <- rc$ext
  b <- d$base
  par <- s$st$par
  p <- list(phi = matrix(par$phi, 1L), beta = matrix(par$beta, 1L), gamma = matrix(par$gamma, 1L),
            acure = matrix(par$acure, 1L), alat = matrix(par$alat, 1L), ndraws = 1L)
  des <- list(time = pmin(d$time, b$tmax), event = d$event, xcure = d$xcure, zlat = d$zlat, bcure = d$bcure,
              blat = d$blat, n = d$nobs, entrybin = d$entrybin, bhaz = d$bhaz, weight = d$weight)
  ll <- ns$qv_pointwise(list(baseline = b, densfloor = d$densfloor), des, p)
  expect_equal(drop(ll %*% d$weight) + ns$qv_logprior(d, par, s$st$tau), ns$qv_logpost(d, par, s$st$tau),
               tolerance = 1e-12)
})

test_that("laplacedraws_ draws the mixture from R's normals, draw after draw, and leaves R's state where rnorm does", {
  set.seed(3)
  n <- 4L; K <- 3L; nd <- 25L
  L <- array(0, c(n, n, K))
  for (k in seq_len(K)) L[, , k] <- t(chol(crossprod(matrix(rnorm(n * n), n)) + diag(n)))
  mean <- matrix(rnorm(n * K), n, K)
  comp <- sample.int(K, nd, replace = TRUE)
  set.seed(11)
  lib <- qv_c("laplacedraws_", n, nd, K, comp, mean, L, out = double(nd * n), status = 0L)
  after <- .Random.seed
  set.seed(11)
  z <- matrix(rnorm(n * nd), n, nd)
  expect_identical(.Random.seed, after)
  want <- vapply(seq_len(nd), function(j) mean[, comp[j]] + backsolve(t(L[, , comp[j]]), z[, j]), double(n))
  expect_identical(lib$status, 0L)
  expect_equal(matrix(lib$out, nd, n), t(want), tolerance = 1e-13)
  # a component out of range: nothing drawn, the state untouched
  set.seed(11)
  bad <- qv_c("laplacedraws_", n, 2L, K, c(1L, 4L), mean, L, out = double(2L * n), status = 0L)
  expect_identical(bad$status, -1L)
  expect_identical(bad$out, double(2L * n))
  expect_identical(.Random.seed, { set.seed(11); .Random.seed })
})

# The fit on MASS::Melanoma (the demo model) against long MCMC runs of the
# same posterior: NUTS 3 chains x 7000 and Metropolis 3 x 595000 (thinned
# by 20), seed 11, whose means agree within 0.03 posterior sd (the means and
# sds below are those of the two runs averaged).  A Gaussian
# at the mode with the penalty parameters at their marginal mode put
# gamma[thickness] 0.26-0.32 sd above these means.
test_that("the Laplace fit on Melanoma agrees with long MCMC runs", {
  skip_if_not_installed("MASS")
  fit <- melanoma_fit(algorithm = "laplace")$fit
  vars <- c("beta[(Intercept)]", "beta[ulcer]", "gamma[ulcer]", "gamma[thickness]")
  mcmc <- data.frame(mean = c(-1.282, 0.9999, 0.0708, 0.0936), sd = c(0.452, 0.380, 0.471, 0.0512))
  sl <- summary(fit, variables = vars)$table
  dz <- (as.numeric(sl$mean) - mcmc$mean) / mcmc$sd
  ratio <- as.numeric(sl$sd) / mcmc$sd
  expect_true(all(abs(dz) < 0.12), info = paste(vars, signif(dz, 3), collapse = "; "))
  expect_true(all(ratio > 0.85 & ratio < 1.15), info = paste(vars, signif(ratio, 3), collapse = "; "))
  # the penalty parameters: a grid of log tau around the marginal's mode,
  # every draw at one of its points with the point's weight
  g <- fit$laplace$grid
  expect_gt(length(g$weight), 5L)
  expect_equal(sum(g$weight), 1)
  expect_equal(g$logtau[, which.max(g$weight)], fit$laplace$logtau)
  dm <- posterior::as_draws_matrix(fit$draws)
  lt <- log(cbind(dm[, "tauphi"], dm[, "taucure[s(thickness)]"]))
  key <- function(m) apply(signif(m, 10), 1L, paste, collapse = ",")
  expect_true(all(key(lt) %in% key(t(g$logtau))))
  freq <- table(factor(key(lt), levels = key(t(g$logtau)))) / nrow(lt)
  expect_lt(max(abs(as.numeric(freq) - g$weight)), 0.03)
  expect_output(print(fit), "an approximation")
})
