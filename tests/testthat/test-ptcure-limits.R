# Sizes, counts and settings at and past the limits of a fit: refused with a
# message that names the argument before anything is allocated (and never
# through an NA from an integer conversion), or, where rounding is to blame,
# computed soundly.

# The error and the warnings of evaluating expr.
conditions <- function(expr) {
  warns <- character(0)
  err <- tryCatch(withCallingHandlers({expr; ""}, warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) conditionMessage(e))
  list(error = err, warnings = warns)
}

test_that("sizes that cannot fit in memory or time are refused before anything is allocated", {
  library(survival)
  dat <- small_data()
  set.seed(4)
  for (k in 1:11) dat[[paste0("v", k)]] <- runif(nrow(dat))
  many <- as.formula(paste("Surv(time, status) ~ x1 +", paste0("s(v", 1:11, ")", collapse = " + ")))
  f <- Surv(time, status) ~ x1
  cases <- list(
    list(quote(ptcure_control(nbins = 2147483647)), "^ptcure_control\\(\\): 'nbins' .* from 1 to 100000, e.g. nbins = 1000 \\(got 2147483647\\)$"),
    list(quote(ptcure_control(nbins = 2^31)), "^ptcure_control\\(\\): 'nbins' .*\\(got 2147483648\\)$"),
    list(quote(ptcure_control(nbins = 1e7)), "^ptcure_control\\(\\): 'nbins' .*\\(got 1e\\+07\\)$"),
    list(quote(ptcure_control(nbins = "100")), "^ptcure_control\\(\\): 'nbins' .*\\(got \"100\"\\)$"),
    list(quote(ptcure_control(nseg = 1e5)), "^ptcure_control\\(\\): 'nseg' .* from 1 to 1000, e.g. nseg = 17 \\(got 1e\\+05\\)$"),
    list(quote(ptcure_control(nseg = 2^31)), "^ptcure_control\\(\\): 'nseg' .*\\(got 2147483648\\)$"),
    list(quote(ptcure_control(nbins = 1e6)), "^ptcure_control\\(\\): 'nbins' .*\\(got 1e\\+06\\)$"),
    list(quote(ptcure_control(nseg = 1000, nbins = 1e5)), "^ptcure_control\\(\\): nbins = 100000 bins with nseg = 1000 segments make a baseline basis of 1e\\+08 values \\(0.747 GB\\), more than the 4.19e\\+06 \\(0.0312 GB\\).*lower nbins or nseg$"),
    list(quote(ptcure_control(smooth_nseg = 2^31)), "^ptcure_control\\(\\): 'smooth_nseg' .*\\(got 2147483648\\)$"),
    list(quote(ptcure_control(maxit = 2^31)), "^ptcure_control\\(\\): 'maxit' .* from 1 to 2147483647 \\(got 2147483648\\)$"),
    list(quote(ptcure_control(max_iter = 2^31)), "^ptcure_control\\(\\): 'max_iter'"),
    # the basis of smooth_nseg = 1e8 would take 96 GB
    list(quote(ptcure(f, cure = ~ s(u), data = dat, control = ptcure_control(smooth_nseg = 1e8))),
         "^control: smooth_nseg = 100000000 gives each of the 1 s\\(\\) terms 100000003 coefficients; at most 1000"),
    # the Laplace fit's cost grows with the square of its penalty precisions
    list(quote(ptcure(many, cure = ~ x1, data = dat, algorithm = "laplace")),
         "^algorithm: \"laplace\" integrates over at most 11 penalty precisions .*this model has 12 \\(11 s\\(\\) terms\\): use algorithm = \"nuts\""),
    list(quote(ptcure(Surv(time, status) ~ s(v1) + s(v2), cure = ~ s(v3), data = dat, algorithm = "laplace",
                      control = ptcure_control(smooth_nseg = 400))),
         "^algorithm: \"laplace\" would hold 48 factors of 1225 x 1225 precisions at once \\(0.54 GB, more than the 0.50 GB")
  )
  for (cs in cases) {
    res <- conditions(eval(cs[[1L]]))
    expect_match(res$error, cs[[2L]], info = deparse1(cs[[1L]]))
    expect_false(any(grepl("NAs introduced|coercion", res$warnings)), info = deparse1(cs[[1L]]))
  }
  # the limits themselves are taken
  expect_silent(ptcure_control(nbins = 1e5))
  expect_silent(ptcure_control(nseg = 1000, nbins = 4000))
  expect_silent(ptcure_control(maxit = .Machine$integer.max))
})

test_that("a penalty term that rounding takes below zero gives a finite positive precision", {
  library(survival)
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  fr <- ns$qv_model_frame(Surv(time, status) ~ x1, NULL, dat, NULL, NULL, environment())
  d <- ns$qv_design(fr, ptcure_control(), ptcure_prior())
  tau <- list(tauphi = 1, deltaphi = 1, taucure = double(0), deltacure = double(0), taulat = double(0),
              deltalat = double(0))
  j <- seq_len(d$base$nphi)
  # baselines in the penalty's null space (quadratic in the index), whose
  # penalty term rounds to -8.4e-14, -1.2e-11, -2.1e-10 and -2.4e-8
  for (s in c(1, 10, 100, 1000)) {
    c1 <- if (s == 1000) 1.3 else 0.1
    phi <- 10 + s * c1 * ((j - 20) / 7) + s * ((j - 20) / 7)^2
    q <- sum(phi * drop(d$base$penphi %*% phi))
    expect_lt(q, 0)
    up <- ns$qv_tau_update(d, list(phi = phi, beta = c(0, 0), gamma = 0, acure = double(0), alat = double(0)), tau)
    expect_true(is.finite(up$tauphi) && up$tauphi > 0, info = sprintf("scale %g: tauphi %g", s, up$tauphi))
    expect_true(is.finite(up$deltaphi) && up$deltaphi > 0, info = sprintf("scale %g", s))
  }
  # an ordinary penalty term is taken as it is
  phi <- sin(j)
  up <- ns$qv_tau_update(d, list(phi = phi, beta = c(0, 0), gamma = 0, acure = double(0), alat = double(0)), tau)
  q <- sum(phi * drop(d$base$penphi %*% phi))
  expect_identical(up$tauphi, (d$shape[["phi"]] + 2) / (2 * up$deltaphi + q))
})

test_that("one or two events: the fit says it cannot be supported, and every start stays finite", {
  library(survival)
  dat <- small_data()
  ev <- which(dat$status == 1L)
  for (ne in 1:2) {
    few <- dat
    few$status[ev[-seq_len(ne)]] <- 0L
    for (alg in c("metropolis", "laplace")) {
      res <- NULL
      cnd <- conditions(res <- ptcure(Surv(time, status) ~ x1, data = few, chains = 1, iter = 40, warmup = 20,
                                      seed = 1, progress = FALSE, algorithm = alg, ndraws = 50))
      info <- sprintf("%d event(s), %s", ne, alg)
      expect_true(any(grepl(sprintf("^ptcure: the data hold %d events?, too few to support a fit \\(at least 3\\)", ne),
                            cnd$warnings)), info = info)
      expect_identical(cnd$error, "", info = info)
      expect_true(is.finite(res$start$tau$tauphi) && res$start$tau$tauphi > 0, info = info)
      expect_true(all(is.finite(unclass(res$draws))), info = info)
    }
  }
  # three events: no such warning
  few <- dat
  few$status[ev[-(1:3)]] <- 0L
  cnd <- conditions(ptcure(Surv(time, status) ~ x1, data = few, chains = 1, iter = 40, warmup = 20, seed = 1,
                           progress = FALSE, algorithm = "metropolis"))
  expect_false(any(grepl("too few to support a fit", cnd$warnings)))
})

test_that("bad arguments of the fit and its methods are errors that name the argument", {
  library(survival)
  dat <- small_data()
  f <- Surv(time, status) ~ x1
  fit <- ptcure(f, cure = ~ x1 + x2, data = dat, chains = 2, iter = 40, warmup = 20, seed = 1,
                progress = FALSE, algorithm = "metropolis")
  inf <- dat[1:3, ]
  inf$x2[2L] <- Inf
  n <- nrow(dat)
  cases <- list(
    list(quote(ptcure(f, data = dat, iter = "100")), "^iter: must be NULL \\(run until the chains agree\\) or a whole number from 2 to 2147483647 \\(got 100\\)$"),
    list(quote(ptcure(f, data = dat, iter = "100", algorithm = "metropolis")), "^iter: must be NULL"),
    list(quote(ptcure(f, data = dat, iter = c(100, 200))), "^iter: must be NULL"),
    list(quote(loo(fit, r_eff = -1)), "^r_eff: must hold one relative efficiency per observation \\(120\\)"),
    list(quote(loo(fit, r_eff = rep(-1, n))), "^r_eff: must be positive finite relative efficiencies \\(got -1 for observation 1\\)"),
    list(quote(loo(fit, r_eff = replace(rep(1, n), 7, NA))), "^r_eff: must be positive finite .*\\(got NA for observation 7\\)"),
    list(quote(loo(fit, r_eff = replace(rep(1, n), 9, Inf))), "^r_eff: .*\\(got Inf for observation 9\\)"),
    list(quote(loo(fit, r_eff = as.character(rep(1, n)))), "^r_eff: must be positive finite"),
    list(quote(predict(fit, newdata = inf)), "^newdata: the covariate column x2 holds infinite values \\(first: row 2\\); correct them$"),
    list(quote(predict(fit, newdata = transform(inf, x2 = -Inf), type = "survival", times = 1)), "^newdata: the covariate column x2 holds infinite values \\(first: row 1\\)"),
    list(quote(ptcure_prior(nu = 1e200)), "^ptcure_prior\\(\\): 'nu' = 1e\\+200 is too extreme: the prior density of the penalty precisions overflows.*e.g. nu = 2$"),
    list(quote(ptcure_prior(nu = 1e-300)), "^ptcure_prior\\(\\): 'nu' = 1e-300 is too extreme"),
    list(quote(ptcure_prior(adelta = 1e300)), "^ptcure_prior\\(\\): 'adelta' = 1e\\+300 is too extreme"),
    list(quote(ptcure_prior(bdelta = 1e-300)), "^ptcure_prior\\(\\): 'bdelta' = 1e-300 is too extreme")
  )
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse1(cs[[1L]]))
  # the fit refuses the same values the same way
  expect_error(ptcure(f, cure = ~ x2, data = transform(dat, x2 = replace(x2, 2, Inf))),
               "^cure: the covariate column x2 holds infinite values; correct them")
  # the extremes of the hyper-parameters' range are fitted
  for (pr in list(ptcure_prior(nu = 1e100), ptcure_prior(adelta = 1e100, bdelta = 1e-100)))
    expect_true(all(is.finite(unclass(ptcure(f, data = dat, chains = 1, iter = 40, warmup = 20, seed = 1,
                                             prior = pr, progress = FALSE, algorithm = "metropolis")$draws))))
})
