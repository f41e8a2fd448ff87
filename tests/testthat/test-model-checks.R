# Leave-one-out on a log likelihood that is not finite at some draws, and the
# library's own model routines on data outside the model's domain.  The
# calls that once crashed run in a child R (run_fresh), so that a crash fails
# the test rather than the runner.

test_that("psisloo_ gives status 3 and NaN rows for observations whose log likelihood is not finite", {
  skip_on_cran()  # child processes
  res <- run_fresh(c(
    "zn <- qnorm((1:1000 - 3 / 8) / (1000 - 2 * 3 / 8 + 1))",
    "psis <- function(ll, chains, reff = NULL) .C('psisloo_', nrow(ll), ncol(ll), ll, as.integer(chains),",
    "  as.integer(is.null(reff)), reff = if (is.null(reff)) double(ncol(ll)) else reff, zn, 1000L,",
    "  out = double(6 * ncol(ll)), info = -1L, NAOK = TRUE, PACKAGE = 'Quorvane')[c('info', 'out', 'reff')]",
    "set.seed(2)",
    "cases <- list(one_nan_33 = list(S = 33, chains = 1, at = 5, v = NaN),",
    "  all_nan = list(S = 40, chains = 2, at = 1:40, v = NaN), all_minf = list(S = 40, chains = 2, at = 1:40, v = -Inf),",
    "  all_pinf = list(S = 40, chains = 1, at = 1:40, v = Inf), half_nan = list(S = 40, chains = 4, at = seq(1, 40, 2), v = NaN),",
    "  one_minf_2000 = list(S = 2000, chains = 2, at = 700, v = -Inf))",
    "lapply(cases, function(cs) {",
    "  ll <- matrix(rnorm(cs$S * 3, -1, 0.5), cs$S)",
    "  ll[cs$at, 2] <- cs$v",
    "  list(all = psis(ll, cs$chains), given = psis(ll, cs$chains, c(0.8, 0.8, 0.8)),",
    "       alone = lapply(c(1, 3), function(j) psis(ll[, j, drop = FALSE], cs$chains)))",
    "})"))
  for (nm in names(res)) {
    r <- res[[nm]]
    for (w in c("all", "given")) {
      expect_identical(r[[w]]$info, 3L, info = nm)
      out <- matrix(r[[w]]$out, 3)
      expect_true(all(is.nan(out[2, ])), info = nm)
      expect_true(all(is.finite(out[c(1, 3), ])), info = nm)
    }
    expect_true(is.nan(r$all$reff[2]))
    # the other observations as they are alone
    expect_identical(matrix(r$all$out, 3)[c(1, 3), ], rbind(r$alone[[1]]$out, r$alone[[2]]$out), info = nm)
  }
  # given relative efficiencies must be positive and finite
  ll <- matrix(rnorm(80, -1), 40)
  for (bad in c(-1, 0, NaN, Inf)) {
    r <- .C("psisloo_", 40L, 2L, ll, 1L, 0L, reff = c(1, bad), qnorm(ppoints(50)), 50L, out = rep(-9, 12),
            info = -1L, NAOK = TRUE, PACKAGE = "Quorvane")
    expect_identical(r$info, 1L, info = bad)
    expect_identical(r$out, rep(-9, 12), info = bad)
  }
})

test_that("loo(fit) with a draw that makes the log likelihood not finite names the observations and draws", {
  skip_on_cran()  # child processes
  dat <- small_data(60, seed = 4)
  fit <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1, data = dat, iter = 60, warmup = 30,
                                 chains = 2, seed = 2))
  res <- run_fresh(c(
    "tamper <- function(fit, value) {",
    "  a <- posterior::as_draws_array(fit$draws)",
    "  a[7, 2, 'beta[(Intercept)]'] <- value",  # chain 2, iteration 7: draw 37 of 60
    "  fit$draws <- posterior::as_draws(a)",
    "  fit",
    "}",
    "msg <- function(f) tryCatch({ suppressWarnings(loo(f)); 'no error' }, error = conditionMessage)",
    "list(minf = msg(tamper(fit, -1e300)), nan = msg(tamper(fit, NaN)),",
    "     ok = suppressWarnings(loo(fit))$estimates)"), objects = list(fit = fit))
  ev <- sum(dat$status)
  # theta = exp(-1e300) = 0: log theta = -Inf for every event, NaN (-Inf * 0)
  # for the censored
  expect_match(res$minf, "^ptcure: leave-one-out cannot be estimated: the log likelihood of 60 observations \\(1, 2, 3, 4, 5, ...\\) is not finite at 1 draw \\(37\\)")
  expect_match(res$minf, sprintf("-Inf for %d of them, NaN for %d of them", ev, 60 - ev), fixed = TRUE)
  expect_match(res$minf, "importance ratio 1/p is infinite", fixed = TRUE)
  expect_match(res$minf, "as_draws_matrix(fit$draws)[c(37), ]", fixed = TRUE)
  # a draw that is not a number is refused by the check of the fit itself
  expect_match(res$nan, "the fit is inconsistent: the draws of beta[(Intercept)] are not all finite numbers",
               fixed = TRUE)
  expect_true(all(is.finite(res$ok)))
  # relative efficiencies given: positive and finite
  expect_error(loo(fit, r_eff = rep(-1, 60)), "r_eff: must be positive finite relative efficiencies (got -1 for observation 1)",
               fixed = TRUE)
})

# A small model of the sampler's fixture, for the pointwise log likelihood.
pointwise_call <- function(a, ndraws = 3L, phi = matrix(a$phiinit, ndraws, a$nphi, byrow = TRUE)) {
  d <- function(x, k) matrix(as.double(rep(x, each = ndraws)), ndraws, k)
  call_by_name("pointwise_", c(fixture_model(a, 1.0000000116860974e-07), list(
    ndraws = ndraws, phi = as.double(phi), beta = d(a$betainit, a$nbeta), gamma = d(a$gammainit, a$ngamma),
    acure = d(a$acureinit, a$nacure), alat = d(a$alatinit, a$nalat), nunits = 0L, unit = integer(0),
    out = rep(-9, ndraws * a$nobs), info = -1L)))
}

test_that("pointwise_ refuses event codes other than 0/1 and widths that are not positive; logpost_ keeps its value", {
  a <- sampler_fixture()
  expect_identical(pointwise_call(a)$info, 0L)
  at <- function(b) fixture_logpost(b)(b$phiinit, b$tauphiinit, b$betainit, b$gammainit, b$acureinit, b$alatinit,
                       b$taucureinit, b$taulatinit)
  for (bad in list(list(event = 2L), list(event = -1L), list(width = 0), list(width = -0.25),
                   list(width = NaN), list(width = Inf))) {
    b <- a
    if (!is.null(bad$event)) b$event[3] <- bad$event else b$width <- bad$width
    r <- pointwise_call(b)
    expect_identical(r$info, 1L, info = deparse(bad))
    expect_identical(r$out, rep(-9, length(r$out)), info = deparse(bad))
    # the defined log posterior: an event code multiplies both log terms
    if (!is.null(bad$event)) {
      ref <- b
      ref$event[3] <- 1L
      expect_false(identical(at(b), at(ref)), info = deparse(bad))
      expect_true(is.finite(at(b)))
    }
  }
})

test_that("the state lengths are -1 where their sums pass the integer range", {
  st <- function(...) .C("samplerstate_", ..., n = 0L, PACKAGE = "Quorvane")$n
  big <- .Machine$integer.max
  expect_identical(st(6L, 2L, 3L, 2L, 3L, 1L, 1L), 6L + 2L + 3L + 2L + 3L + 2L + 2L + 8L)
  expect_identical(st(big, 0L, 0L, 0L, 0L, 0L, 0L), -1L)
  expect_identical(st(0L, 0L, 0L, 0L, 0L, big, big), -1L)
  expect_identical(st(-1L, 0L, 0L, 0L, 0L, 0L, 0L), -1L)
  ns <- function(...) .C("nutsstate_", ..., n = 0L, PACKAGE = "Quorvane")$n
  expect_identical(ns(5L, 0L, big, 0L), -1L)
  expect_identical(ns(5L, 1L, 0L, big), -1L)
  expect_identical(ns(5L, 0L, 2L, 1L) - ns(5L, 0L, 1L, 1L), 2L)
})
