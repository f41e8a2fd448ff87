# Extreme but valid data: each case either fits with sensible output or stops
# with an error that says why; a chain that cannot be trusted is never a
# silent result.

extreme_data <- function(n, seed = 1) {
  set.seed(seed)
  x <- rnorm(n)
  theta <- exp(0.5 + 0.4 * x)
  t <- rweibull(n, 1.5, 1 / exp(0.3 * x))
  t[runif(n) < exp(-theta)] <- Inf  # cured
  cens <- runif(n, 0, 4)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x)
}

# Fits quietly: no warning, and finite draws with moving chains.
quiet_fit <- function(...) {
  fit <- NULL
  expect_no_warning(fit <- suppressMessages(ptcure(...)))
  expect_s3_class(fit, "ptcure")
  expect_true(all(is.finite(unclass(fit$draws))))
  moved <- if (identical(fit$algorithm, "metropolis")) fit$accept else fit$accept[, "accept_stat"]
  expect_true(all(moved > 0))
  fit
}

test_that("a covariate's scale changes nothing but the units of its coefficient", {
  library(survival)
  dat <- extreme_data(400)
  ref <- quiet_fit(Surv(time, status) ~ x, cure = ~ x, data = dat, iter = 300, chains = 1, seed = 3)
  mref <- colMeans(posterior::as_draws_matrix(ref$draws)[, c("beta[x]", "gamma[x]")])
  for (s in c(1e4, 1e8)) {
    big <- transform(dat, x = x * s)
    fit <- quiet_fit(Surv(time, status) ~ x, cure = ~ x, data = big, iter = 300, chains = 1, seed = 3)
    m <- colMeans(posterior::as_draws_matrix(fit$draws)[, c("beta[x]", "gamma[x]")])
    # the prior (sd 10 on the coefficient) is negligible at these scales
    expect_equal(unname(m * s), unname(mref), tolerance = 0.05, info = sprintf("scale %g", s))
  }
})

test_that("one event among thousands censored, 50 000 observations and a 150-level factor fit", {
  # hours under valgrind's memcheck, and nothing that the other fits do not
  # exercise in the library
  skip_if(nzchar(Sys.getenv("QV_VALGRIND")), "large fits are not run under valgrind")
  library(survival)
  one <- extreme_data(1000)
  one$status <- 0L
  one$status[which.min(one$time)] <- 1L
  # the grid ends just after the one event, and the mode search may stop
  # on the flat ridge that a single event leaves (it says so); the fit says
  # that one event cannot support it, and both samplers keep finite draws
  # (the baseline's penalty term at the start, zero to rounding, no longer
  # gives a negative or unbounded penalty precision)
  for (alg in c("nuts", "metropolis")) {
    seen <- character(0)
    fit <- withCallingHandlers(ptcure(Surv(time, status) ~ x, cure = ~ x, data = one, iter = 200, chains = 1,
                                      seed = 1, progress = FALSE, algorithm = alg),
                               warning = function(w) {
                                 seen <<- c(seen, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
    expect_true(any(grepl("^ptcure: the data hold 1 event, too few to support a fit \\(at least 3\\)", seen)), info = alg)
    expect_true(all(is.finite(unclass(fit$draws))), info = alg)
    expect_true(is.finite(fit$start$tau$tauphi) && fit$start$tau$tauphi > 0, info = alg)
    expect_gt(mean(posterior::as_draws_matrix(fit$draws)[, "cure[ref]"]), 0.95)
  }

  big <- extreme_data(50000)
  fit <- quiet_fit(Surv(time, status) ~ x, cure = ~ x, data = big, iter = 100, warmup = 50,
                   chains = 1, seed = 1)
  expect_equal(fit$nobs, 50000L)
  b <- colMeans(posterior::as_draws_matrix(fit$draws)[, c("beta[(Intercept)]", "beta[x]")])
  expect_equal(unname(b), c(0.5, 0.4), tolerance = 0.15)

  lev <- extreme_data(1500)
  lev$f <- factor(sprintf("L%03d", rep_len(1:150, 1500)))
  fit <- quiet_fit(Surv(time, status) ~ x + f, cure = ~ x, data = lev, iter = 100, chains = 1,
                   seed = 1)
  expect_length(grep("^gamma\\[f", posterior::variables(fit$draws)), 149L)
})

test_that("data the model cannot resolve stop with an error that says why", {
  library(survival)
  dat <- extreme_data(300)
  # times spread over twelve decades: the linear time grid puts nearly every
  # event in its first bin
  span <- transform(dat, time = exp(seq(log(1e-6), log(1e6), length.out = 300))[rank(time)])
  expect_error(ptcure(Surv(time, status) ~ x, data = span, iter = 100, chains = 1),
               "^control: the time grid does not resolve the event times: [0-9]+ of [0-9]+ events fall in the first of [0-9]+ bins.*Raise control nbins")
  # collinear with the constant that the baseline holds (the latency part has
  # no intercept column), and collinear in the cure part
  col <- transform(dat, x2 = 2 * x + 1)
  expect_error(ptcure(Surv(time, status) ~ x + x2, data = col, iter = 100, chains = 1),
               "^formula: the covariate column x2 is collinear with the others and the constant that the baseline hazard holds; drop it")
  expect_error(ptcure(Surv(time, status) ~ x, cure = ~ x + x2, data = col, iter = 100, chains = 1),
               "^cure: the covariate column x2 is collinear with the others; drop it")
})

test_that("a non-finite start is an error and an unusable chain a loud warning", {
  ns <- asNamespace("Quorvane")
  library(survival)
  dat <- extreme_data(60)
  frame <- ns$qv_model_frame(Surv(time, status) ~ x, NULL, dat, NULL, NULL, environment())
  d <- ns$qv_design(frame, ptcure_control(), ptcure_prior())
  st <- suppressWarnings(ns$qv_start(d, ptcure_control()))
  init <- list(par = st$par, tau = st$tau)
  expect_true(is.finite(ns$qv_check_start(d, init, 1L)))
  init$par$beta[1] <- 1e6  # theta = exp(1e6) overflows
  expect_error(ns$qv_check_start(d, init, 2L),
               "^ptcure: the log posterior is not finite \\((NaN|-Inf)\\) at the starting values of chain 2")

  seg <- ns$qv_run_segment(d, st$laplace, ns$qv_state_vector(st$par, st$tau, st$scales), 100L, 0L, 0L, 1L)
  draws <- ns$qv_chain_draws(d, seg)
  expect_silent(ns$qv_check_chain(draws, seg$accept, 100L, 1L))
  bad <- draws
  bad[30, "gamma[x]"] <- NaN
  expect_warning(ns$qv_check_chain(bad, seg$accept, 100L, 3L),
                 "^ptcure: chain 3 is not usable: it holds non-finite values \\(NaN or Inf\\) in gamma\\.")
  expect_warning(ns$qv_check_chain(draws, c(0, seg$accept[2], 0), 50L, 1L),
                 "the latency and regression blocks accepted none of 50 proposals after warmup, so they did not move")
  expect_silent(ns$qv_check_chain(draws, c(0, seg$accept[2], 0), 40L, 1L))  # too few to judge
})
