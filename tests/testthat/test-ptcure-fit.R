# Whole fits: reproducibility from seed, the result and its methods, and
# recovery of known parameters from data simulated from the model.
test_that("the same seed gives the same fit, another seed another, and the session's RNG is untouched", {
  dat <- small_data()
  f <- survival::Surv(time, status) ~ x1 + x2
  set.seed(99)
  before <- .Random.seed
  a <- ptcure(f, data = dat, iter = 60, warmup = 30, chains = 2, seed = 11,
              control = ptcure_control(nseg = 6))
  expect_identical(.Random.seed, before)
  runif(3)  # whatever the session does in between
  b <- ptcure(f, data = dat, iter = 60, warmup = 30, chains = 2, seed = 11,
              control = ptcure_control(nseg = 6))
  c <- ptcure(f, data = dat, iter = 60, warmup = 30, chains = 2, seed = 12,
              control = ptcure_control(nseg = 6))
  expect_identical(a$draws, b$draws)
  expect_identical(a$accept, b$accept)
  expect_false(identical(a$draws, c$draws))
  # the chains of one fit differ from each other
  arr <- unclass(a$draws)
  expect_false(identical(arr[, 1, ], arr[, 2, ]))
  # without a seed, one is drawn and stored, and it reproduces the fit
  d <- ptcure(f, data = dat, iter = 60, warmup = 30, chains = 1, control = ptcure_control(nseg = 6))
  e <- ptcure(f, data = dat, iter = 60, warmup = 30, chains = 1, seed = d$seed,
              control = ptcure_control(nseg = 6))
  expect_identical(d$draws, e$draws)
  f2 <- ptcure(f, data = dat, iter = 60, warmup = 30, chains = 1, control = ptcure_control(nseg = 6))
  expect_false(identical(f2$seed, d$seed))
})

test_that("the fit holds named draws after warmup and thinning, and its methods work", {
  dat <- small_data()
  fit <- ptcure(algorithm = "metropolis", survival::Surv(time, status) ~ x1 + s(u), cure = ~ grp + s(x2), data = dat,
                iter = 80, warmup = 40, thin = 3, chains = 2, seed = 5,
                control = ptcure_control(nseg = 6, smooth_nseg = 4))
  expect_s3_class(fit, "ptcure")
  keep <- length(seq(41, 80, by = 3))
  dr <- as_draws(fit)
  expect_s3_class(dr, "draws_array")
  expect_identical(c(posterior::niterations(dr), posterior::nchains(dr)), c(keep, 2L))
  v <- posterior::variables(dr)
  expect_identical(v[1:8], c("beta[(Intercept)]", "beta[grpb]", "beta[grpc]", "gamma[x1]", "cure[ref]",
                             "tauphi", "deltaphi", "taucure[s(x2)]"))
  expect_true(all(c("deltacure[s(x2)]", "taulat[s(u)]", "deltalat[s(u)]", "phi[7]", "acure[s(x2),7]",
                    "alat[s(u),1]") %in% v))
  expect_false("phi[8]" %in% v)                     # the fixed tail is not a draw
  m <- posterior::as_draws_matrix(dr)
  # each additive term's coefficients are centred
  expect_equal(unname(rowSums(m[, sprintf("alat[s(u),%d]", 1:7)])), rep(0, nrow(m)), tolerance = 1e-12)
  # the reference subject: first factor level, s(x2) at the (lower) median of x2
  x2ref <- sort(dat$x2)[nrow(dat) / 2]
  bref <- .C("cubicbsplines_", x2ref, 1L, min(dat$x2), max(dat$x2), 4L,
             basis = double(7), PACKAGE = "Quorvane")$basis
  eta <- m[, "beta[(Intercept)]"] + drop(m[, sprintf("acure[s(x2),%d]", 1:7)] %*% bref)
  expect_equal(unname(m[, "cure[ref]"]), unname(exp(-exp(eta))))
  expect_identical(fit$reference$values, c(grp = "a", x2 = format(signif(x2ref, 4))))
  expect_output(print(fit$reference$text), "grp = a, x2 = ")
  expect_true(all(m[, "tauphi"] > 0))
  expect_true(all(fit$accept >= 0 & fit$accept <= 1))
  expect_identical(dim(fit$accept), c(2L, 3L))

  expect_identical(nobs(fit), 120L)
  cf <- coef(fit)
  expect_identical(names(cf), c("beta[(Intercept)]", "beta[grpb]", "beta[grpc]", "gamma[x1]"))
  expect_equal(unname(cf[2]), mean(m[, "beta[grpb]"]))
  # (short chains: posterior warns that it caps the ESS estimates)
  s <- suppressWarnings(summary(fit))
  expect_true(all(c("mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk", "ess_tail") %in% names(s$table)))
  expect_identical(s$table$variable, c("beta[(Intercept)]", "beta[grpb]", "beta[grpc]", "gamma[x1]",
                                       "cure[ref]", "tauphi", "taucure[s(x2)]", "taulat[s(u)]"))
  expect_identical(nrow(suppressWarnings(summary(fit, variables = "all"))$table), length(v))
  expect_error(summary(fit, variables = "nope"), "^variables: unknown variable nope")
  expect_output(print(s), "Acceptance rates after warmup")
  expect_output(suppressWarnings(print(fit)), "beta\\[grpb\\]")
  ml <- as.mcmc.list(fit)
  expect_s3_class(ml, "mcmc.list")
  expect_identical(coda::nchain(ml), 2L)
  expect_identical(coda::niter(ml), keep)
  expect_identical(coda::thin(ml), 3)
  expect_identical(as.numeric(ml[[2]][, "gamma[x1]"]), as.numeric(unclass(dr)[, 2, "gamma[x1]"]))
  expect_identical(nrow(as_draws_df(fit)), keep * 2L)
  # what prediction needs later
  expect_identical(fit$smooth$cure[["s(x2)"]][c("lower", "upper")], list(lower = min(dat$x2), upper = max(dat$x2)))
  expect_identical(fit$xlevels$cure$grp, c("a", "b", "c"))
  expect_identical(fit$baseline$tmax, max(dat$time))
  nd <- dat[1:4, ]
  expect_identical(dim(asNamespace("Quorvane")$qv_cure_fraction(fit, nd)), c(keep * 2L, 4L))
  # new data get the fitted design: factor levels, and poly()'s own coefficients
  pf <- ptcure(algorithm = "metropolis", survival::Surv(time, status) ~ poly(age, 2), cure = ~ grp + poly(x2, 2), data = dat,
               iter = 20, warmup = 10, chains = 1, seed = 1, control = ptcure_control(nseg = 4))
  X <- model.matrix(~ grp + poly(x2, 2), dat)
  Z <- model.matrix(~ poly(age, 2), dat)[, -1]
  expect_equal(asNamespace("Quorvane")$qv_new_linear(pf, "cure", dat[c(5, 2, 9), ]), X[c(5, 2, 9), ],
               ignore_attr = TRUE)
  expect_equal(asNamespace("Quorvane")$qv_new_linear(pf, "lat", dat[c(5, 2, 9), ]), Z[c(5, 2, 9), ],
               ignore_attr = TRUE)
  nd$x2[1] <- max(dat$x2) + 1
  expect_error(asNamespace("Quorvane")$qv_cure_fraction(fit, nd), "outside the fitted range")
})

test_that("a fit to data simulated from the model covers the true coefficients and cure fraction", {
  dat <- sim_cure(600, seed = 21)
  tr <- attr(dat, "truth")
  fit <- ptcure(survival::Surv(time, status) ~ x1 + x2, data = dat, iter = 3000, warmup = 1000,
                chains = 2, seed = 3)
  s <- summary(fit)$table
  # cure[ref]: the 0/1 covariate x1 at its first value, x2 at its median
  ref <- c(1, 0, sort(dat$x2)[300])
  expect_identical(unname(fit$reference$xcure), ref)
  truth <- c(tr$beta, tr$gamma, exp(-exp(sum(tr$beta * ref))))
  names(truth) <- c("beta[(Intercept)]", "beta[x1]", "beta[x2]", "gamma[x1]", "gamma[x2]", "cure[ref]")
  s <- s[match(names(truth), s$variable), ]
  inside <- s$`2.5%` < truth & truth < s$`97.5%`
  expect_true(all(inside), info = paste(capture.output(print(cbind(s[, c("variable", "2.5%", "97.5%")], truth))),
                                        collapse = "\n"))
})
