# The sampling coordinates: centred cure covariates and rescaled regression
# coefficients, and the way back to the covariates' own scale.
qv <- asNamespace("Quorvane")

transformed_design <- function(dat, centre = TRUE, rescale = "laplace") {
  ctl <- ptcure_control(nseg = 6, centre = centre, rescale = rescale)
  fr <- qv$qv_model_frame(survival::Surv(time, status) ~ x1 + age, ~ grp + x2 + age, dat, NULL, NULL,
                          globalenv())
  d0 <- qv$qv_design(fr, ctl, ptcure_prior())
  d <- qv$qv_transform_centre(d0, ctl)
  st <- qv$qv_start(d, ctl)
  rs <- qv$qv_transform_rescale(d, st, ctl)
  list(d0 = d0, d = rs$d, st = rs$st, st_centred = st)
}

test_that("coefficients mapped back give the same linear predictors as the sampled ones", {
  dat <- small_data()
  td <- transformed_design(dat)
  d0 <- td$d0; d <- td$d; tr <- d$transform
  # the cure slopes are centred and scaled, the intercept column is untouched
  expect_identical(d$xcure[, 1], d0$xcure[, 1])
  expect_equal(unname(colMeans(d$xcure[, -1])), rep(0, d$nbeta - 1L), tolerance = 1e-12)
  expect_equal(unname(tr$shift), unname(colMeans(d0$xcure[, -1])))
  # latency columns: scaled, never shifted
  expect_equal(d$zlat, sweep(d0$zlat, 2, tr$scale[d$nbeta - 1L + seq_len(d$ngamma)], "*"))
  expect_equal(exp(mean(log(tr$scale))), 1)
  set.seed(1)
  k <- 5
  bs <- matrix(rnorm(d$nbeta * k), d$nbeta, k)
  gs <- matrix(rnorm(d$ngamma * k), d$ngamma, k)
  back <- qv$qv_untransform(bs, gs, tr)
  expect_equal(d0$xcure %*% back$beta, d$xcure %*% bs, tolerance = 1e-12)
  expect_equal(d0$zlat %*% back$gamma, d$zlat %*% gs, tolerance = 1e-12)
  # one draw as vectors, as for the mode
  p <- qv$qv_untransform_par(list(beta = bs[, 1], gamma = gs[, 1]), tr)
  expect_identical(p$beta, back$beta[, 1])
  expect_identical(p$gamma, back$gamma[, 1])
})

test_that("rescaling gives every regression coefficient the same approximate posterior sd and keeps the other blocks", {
  td <- transformed_design(small_data())
  st <- td$st; st0 <- td$st_centred
  lay <- st$lay
  reg <- c(lay$beta[-1], lay$gamma)
  sdn <- sqrt(diag(st$laplace$V)[reg])
  expect_equal(sdn, rep(exp(mean(log(st0$laplace$regsd))), length(reg)))
  expect_equal(st$laplace$regsd, sdn)
  expect_identical(st$laplace$covlat, st0$laplace$covlat)
  expect_identical(st$laplace$covcure, st0$laplace$covcure)
  # without rescaling (or with an empty regression block) nothing changes
  ctl <- ptcure_control(nseg = 6, rescale = "none")
  expect_identical(qv$qv_transform_rescale(td$d, st0, ctl)$st, st0)
})

test_that("the default standardises the regression block's covariates and maps the start with them", {
  dat <- small_data()
  td <- transformed_design(dat, rescale = "sd")
  d0 <- td$d0; d <- td$d; st <- td$st; st0 <- td$st_centred
  sds <- c(apply(d0$xcure[, -1, drop = FALSE], 2, sd), apply(d0$zlat, 2, sd))
  expect_equal(unname(d$transform$scale), unname(1 / sds))
  expect_equal(unname(apply(cbind(d$xcure[, -1, drop = FALSE], d$zlat), 2, sd)), rep(1, length(sds)))
  # the same point and the same likelihood in the new coordinates: the log
  # posteriors differ by the prior terms alone
  lay <- st$lay
  reg <- c(lay$beta[-1], lay$gamma)
  expect_equal(st$theta[reg], unname(st0$theta[reg] * sds))
  expect_equal(st$theta[-reg], st0$theta[-reg])
  sd2 <- 2 * ptcure_prior()$sdprior^2
  expect_equal(st$lpost + sum(st$theta[reg]^2) / sd2, st0$lpost + sum(st0$theta[reg]^2) / sd2,
               tolerance = 1e-10)
  expect_equal(unname(st$laplace$regsd), unname(st0$laplace$regsd * sds))
  expect_identical(st$laplace$covlat, st0$laplace$covlat)
  # ptcure_control() takes the first versions' TRUE and FALSE as well
  expect_identical(ptcure_control()$rescale, "sd")
  expect_identical(ptcure_control(rescale = TRUE)$rescale, "laplace")
  expect_identical(ptcure_control(rescale = FALSE)$rescale, "none")
  expect_output(print(ptcure_control()), "standardised")
})

test_that("fits in every coordinate system find the same mode and the same posterior", {
  dat <- sim_cure(400, seed = 5)
  f <- survival::Surv(time, status) ~ x1 + x2
  opts <- list(list(FALSE, "none"), list(TRUE, "none"), list(TRUE, "laplace"), list(TRUE, "sd"))
  fits <- lapply(opts, function(o)
    ptcure(f, data = dat, iter = 6000, warmup = 1000, chains = 1, seed = 2,
           control = ptcure_control(centre = o[[1]], rescale = o[[2]])))
  # the mode, reported on the covariates' scale: the same point up to the
  # slightly different priors and the search's tolerance
  m0 <- unlist(fits[[1]]$start$mode[c("beta", "gamma")])
  for (ft in fits[-1]) expect_equal(unlist(ft$start$mode[c("beta", "gamma")]), m0, tolerance = 2e-3)
  # posterior means agree within a few Monte Carlo standard errors
  vars <- c("beta[(Intercept)]", "beta[x1]", "beta[x2]", "gamma[x1]", "gamma[x2]", "cure[ref]")
  s <- lapply(fits, function(ft) posterior::summarise_draws(posterior::subset_draws(ft$draws, variable = vars),
                                                           "mean", "mcse_mean"))
  for (i in 2:4) {
    z <- abs(s[[i]]$mean - s[[1]]$mean) / sqrt(s[[i]]$mcse_mean^2 + s[[1]]$mcse_mean^2)
    expect_true(all(z < 4.5), info = paste(vars, signif(z, 3), collapse = "; "))
  }
  # the transform and the timing are part of the fit
  ft <- fits[[3]]
  expect_identical(names(ft$transform$shift), c("x1", "x2"))
  expect_equal(unname(ft$transform$shift), unname(colMeans(dat[, c("x1", "x2")])))
  expect_identical(names(ft$transform$scale), c("x1", "x2", "x1", "x2"))
  expect_identical(unname(fits[[1]]$transform$scale), rep(1, 4))
  expect_identical(dimnames(ft$time$chains), list("chain 1", c("warmup", "sampling")))
  expect_true(all(ft$time$chains > 0))
  expect_true(ft$time$start >= 0)
})

test_that("ptcure_control() checks centre and rescale", {
  expect_error(ptcure_control(centre = NA), "'centre'")
  expect_error(ptcure_control(rescale = "yes"), "'rescale'")
  expect_error(ptcure_control(rescale = NA), "'rescale'")
  expect_output(print(ptcure_control(centre = FALSE, rescale = "none")), "sampling coordinates: as given")
})

test_that("a covariate's unit changes nothing: a column times 1e-10 gives the same fit, mapped back", {
  dat <- sim_cure(400, seed = 8)
  tiny <- dat
  tiny$x2 <- dat$x2 * 1e-10
  f <- survival::Surv(time, status) ~ x1 + x2
  fits <- lapply(list(dat, tiny), function(d)
    ptcure(algorithm = "metropolis", f, cure = ~ x1 + x2, data = d, iter = 4000, warmup = 1000, chains = 1, seed = 3))
  unit <- c(1, 1e-10)
  # the start: the same mode on the covariates' own scale
  for (part in c("beta", "gamma")) {
    m <- lapply(1:2, function(k) fits[[k]]$start$mode[[part]] * ifelse(fits[[k]]$names[[part]] == "x2", unit[k], 1))
    expect_equal(m[[2]], m[[1]], tolerance = 1e-6, info = part)
  }
  # the chains move alike and the posterior is the same
  expect_equal(fits[[2]]$accept, fits[[1]]$accept, tolerance = 0.02)
  expect_lt(max(fits[[2]]$accept), 0.5)
  s <- lapply(fits, function(ft) posterior::summarise_draws(ft$draws, "mean", "sd"))
  for (v in c("beta[x2]", "gamma[x2]")) {
    a <- s[[1]][s[[1]]$variable == v, ]
    b <- s[[2]][s[[2]]$variable == v, ]
    expect_equal(b$mean * 1e-10, a$mean, tolerance = 0.05, info = v)
    expect_equal(b$sd * 1e-10, a$sd, tolerance = 0.05, info = v)
  }
})

test_that("the mode search runs in the sampling coordinates", {
  dat <- small_data()
  ctl <- ptcure_control(nseg = 6)
  fr <- qv$qv_model_frame(survival::Surv(time, status) ~ x1 + age, ~ grp + x2 + age, dat, NULL, NULL,
                          globalenv())
  d <- qv$qv_transform_centre(qv$qv_design(fr, ctl, ptcure_prior()), ctl)
  rs <- qv$qv_transform_start(d, ctl)
  # standardised columns, and the start is the mode of the log posterior there
  expect_equal(unname(apply(cbind(rs$d$xcure[, -1], rs$d$zlat), 2, sd)), rep(1, 6))
  at <- qv$qv_free_derivs(rs$d, rs$st$theta, rs$st$tau, rs$st$lay, hess = TRUE)
  newton <- solve(-at$hess, at$grad)            # the step still to go, in sds
  expect_lt(max(abs(newton) / sqrt(diag(rs$st$laplace$V))), 1e-5)
  expect_identical(rs$st$lpost, at$value)
  # with "laplace" the regression block's Laplace sds come out equal
  ctl2 <- ptcure_control(nseg = 6, rescale = "laplace")
  rl <- qv$qv_transform_start(d, ctl2)
  sdn <- sqrt(diag(rl$st$laplace$V)[c(rl$st$lay$beta[-1], rl$st$lay$gamma)])
  expect_equal(sdn, rep(sdn[1], length(sdn)), tolerance = 1e-10)
  expect_identical(qv$qv_transform_start(d, ptcure_control(nseg = 6, rescale = "none"))$d, d)
})
