# Where a covariate's zero lies and how a binary covariate is coded change
# nothing: the latency designs are relative to the reference subject.  The
# reference subject itself, and the Laplace fit's check against the
# posterior.

shift_data <- function(n = 150, seed = 3) {
  dat <- sim_cure(n, seed = seed)
  set.seed(seed)
  dat$age <- round(runif(n, 40, 80))
  dat$grp <- factor(sample(c("a", "b"), n, replace = TRUE))
  dat
}

test_that("a shift of a covariate's origin or a 1/2 coding of a binary leaves designs, mode and predictions as they are", {
  ns <- asNamespace("Quorvane")
  dat <- shift_data()
  dat$x1 <- 1 - dat$x1  # more ones than zeros: the reference is 0 whatever the share
  expect_gt(mean(dat$x1), 0.5)
  ctl <- ptcure_control(nseg = 6, smooth_nseg = 4)
  models <- list(a = list(survival::Surv(time, status) ~ x1 + age + s(x2), ~ x1 + age),
                 b = list(survival::Surv(time, status) ~ I(x1 + 1) + I(age + 1000) + s(I(x2 - 5)), ~ I(x1 + 1) + I(age - 60)))
  des <- lapply(models, function(m) {
    fr <- ns$qv_model_frame(m[[1]], m[[2]], dat, NULL, NULL, environment())
    ns$qv_transform_centre(ns$qv_design(fr, ctl, ptcure_prior()), ctl)
  })
  # the sampler's designs: the latency ones equal, the cure ones centred alike
  expect_equal(unname(des$a$zlat), unname(des$b$zlat), tolerance = 1e-12)
  expect_equal(des$a$blat, des$b$blat, tolerance = 1e-12)
  expect_equal(unname(des$a$xcure), unname(des$b$xcure), tolerance = 1e-12)
  expect_identical(unname(des$a$zlat[dat$x1 == 0 & dat$age == des$a$reference$zlat[["age"]], "x1"]),
                   rep(0, sum(dat$x1 == 0 & dat$age == des$a$reference$zlat[["age"]])))
  # (the fault this guards against: the raw 1/2 column and age + 1000 moved
  # the latency predictor by 1000 gamma[age] at every row)
  # (the mode search on the linear terms alone: with s(x2) in the latency
  # part it stops before converging on this small data set, either way)
  lin <- lapply(models, function(m) {
    m[[1]] <- stats::update(m[[1]], . ~ . - s(x2) - s(I(x2 - 5)))
    fr <- ns$qv_model_frame(m[[1]], m[[2]], dat, NULL, NULL, environment())
    ns$qv_transform_centre(ns$qv_design(fr, ctl, ptcure_prior()), ctl)
  })
  modes <- lapply(lin, function(d) {
    rs <- ns$qv_transform_start(d, ctl)
    ns$qv_untransform_par(rs$st$par, rs$d$transform)
  })
  expect_equal(unname(modes$a$gamma), unname(modes$b$gamma), tolerance = 1e-6)
  expect_equal(unname(modes$a$beta[-1]), unname(modes$b$beta[-1]), tolerance = 1e-6)
  # the cure intercept takes the cure part's shift
  expect_equal(modes$b$beta[[1]], modes$a$beta[[1]] - modes$a$beta[[2]] + 60 * modes$a$beta[[3]], tolerance = 1e-6)
  # whole Laplace fits: the same cure[ref] and the same predictions for the
  # same subjects written either way
  fits <- lapply(models, function(m) suppressWarnings(ptcure(m[[1]], cure = m[[2]], data = dat, algorithm = "laplace",
                                                             seed = 4, ndraws = 400, control = ctl)))
  mean_of <- function(fit, v) mean(posterior::as_draws_matrix(fit$draws)[, v])
  expect_equal(mean_of(fits$a, "cure[ref]"), mean_of(fits$b, "cure[ref]"), tolerance = 1e-5)
  nd <- dat[c(3, 8, 20), ]
  for (type in c("cure", "survival", "hazard")) {
    pa <- predict(fits$a, nd, type = type)
    pb <- predict(fits$b, nd, type = type)
    expect_equal(pa$mean, pb$mean, tolerance = 1e-5, info = type)
  }
  expect_equal(unname(fitted(fits$a)), unname(fitted(fits$b)), tolerance = 1e-5)
  # the baseline is the reference subject's: a subject at the reference
  # values has the baseline's latency predictor, 0
  ref <- data.frame(x1 = 0, age = fits$a$reference$zlat[["age"]], x2 = fits$a$smooth$lat[[1]]$ref)
  lp <- predict(fits$a, ref, type = "lp", summary = FALSE)
  expect_equal(max(abs(posterior::draws_of(lp)[, 1, "latency"])), 0, tolerance = 1e-12)
})

test_that("the reference subject: the smaller of two values, the medians, or the values control sets, and printed", {
  dat <- shift_data()
  dat$x1 <- 1 - dat$x1
  ctl <- ptcure_control(nseg = 6, smooth_nseg = 4)
  f <- survival::Surv(time, status) ~ x1 + age
  fit <- suppressWarnings(ptcure(f, cure = ~ grp + x1 + s(x2), data = dat, algorithm = "laplace", seed = 1,
                                 ndraws = 100, control = ctl))
  mid <- function(x) sort(x)[ceiling(length(x) / 2)]
  expect_identical(fit$reference$values, c(grp = "a", x1 = "0", x2 = format(signif(mid(dat$x2), 4))))
  expect_identical(fit$reference$latvalues, c(x1 = "0", age = format(mid(dat$age))))
  expect_identical(fit$reference$zlat, c(x1 = 0, age = mid(dat$age)))
  out <- capture.output(print(fit))
  expect_true(any(grepl(paste0("^cure\\[ref\\] is the cured fraction of a reference subject with grp = a, x1 = 0, ",
                               "x2 = .* \\(first levels of factors, the smaller value of covariates with two ",
                               "values, medians of numeric variables\\)$"), out)))
  expect_true(any(grepl(sprintf("^the baseline hazard is that of the subject with x1 = 0, age = %d ", mid(dat$age)), out)))
  # set by control: the cure design row, the latency rows relative to it
  ctl2 <- ptcure_control(nseg = 6, smooth_nseg = 4, reference = list(age = 60, grp = "b", x2 = 0.5, x1 = 1))
  expect_output(print(ctl2), "reference subject: age = 60, grp = b, x2 = 0.5, x1 = 1")
  fit2 <- suppressWarnings(ptcure(f, cure = ~ grp + x1 + age + s(x2), data = dat, algorithm = "laplace", seed = 1,
                                  ndraws = 100, control = ctl2))
  expect_identical(fit2$reference$xcure, c(`(Intercept)` = 1, grpb = 1, x1 = 1, age = 60))
  expect_identical(fit2$reference$zlat, c(x1 = 1, age = 60))
  expect_identical(fit2$smooth$cure[["s(x2)"]]$ref, 0.5)
  expect_match(fit2$reference$text, "grp = b, x1 = 1, age = 60, x2 = 0.5 (values set in ptcure_control(reference))",
               fixed = TRUE)
  m <- unclass(posterior::as_draws_matrix(fit2$draws))
  bx <- .C("cubicbsplines_", 0.5, 1L, min(dat$x2), max(dat$x2), 4L, basis = double(7), PACKAGE = "Quorvane")$basis
  eta <- m[, fit2$variables$beta] %*% c(1, 1, 1, 60) + m[, fit2$variables$acure] %*% bx
  expect_equal(unname(m[, "cure[ref]"]), unname(drop(exp(-exp(eta)))))
  expect_equal(unname(model.matrix(fit2, "latency")[, "age"]), dat$age - 60)
  # what control's reference must be
  bad <- list(list(list(agee = 60), "^control: reference names agee, which is not a variable of the model; its variables are"),
              list(list(grp = "z"), "^control: reference: grp must be one of its levels a, b"),
              list(list(age = "old"), "^control: reference: age must be one finite number"),
              list(list(x2 = 99), "^control: reference: x2 must be one number within the range of x2"))
  for (b in bad)
    expect_error(ptcure(f, cure = ~ grp + s(x2), data = dat, algorithm = "laplace", ndraws = 50,
                        control = ptcure_control(nseg = 6, smooth_nseg = 4, reference = b[[1]])), b[[2]])
  expect_error(ptcure_control(reference = list(60)), "'reference' \\(the reference subject\\) must be NULL or a list")
  expect_error(ptcure_control(reference = list(age = 1:2)), "'reference'")
})

test_that("the Laplace fit is checked against the posterior: resampled where Pareto k is small, a warning where it is not", {
  ns <- asNamespace("Quorvane")
  # the check's log posterior, from the pointwise log likelihood and the log
  # prior, is the library's log posterior
  dat <- shift_data()
  ctl <- ptcure_control(nseg = 6, smooth_nseg = 4)
  fr <- ns$qv_model_frame(survival::Surv(time, status) ~ x1 + s(age), ~ x2 + s(age), dat, NULL, NULL, environment())
  d <- ns$qv_design(fr, ctl, ptcure_prior())
  st <- ns$qv_start(d, ctl)
  par <- st$par
  tau <- list(tauphi = 2, taucure = 0.5, taulat = 3)
  des <- list(time = dat$time, event = d$event, xcure = d$xcure, zlat = d$zlat, bcure = d$bcure, blat = d$blat,
              n = d$nobs)
  p <- list(phi = rbind(par$phi), beta = rbind(par$beta), gamma = rbind(par$gamma), acure = rbind(par$acure),
            alat = rbind(par$alat), ndraws = 1L)
  ll <- sum(ns$qv_pointwise(list(baseline = d$base, densfloor = d$densfloor), des, p))
  expect_equal(ll + ns$qv_logprior(d, par, tau), ns$qv_logpost(d, par, tau), tolerance = 1e-12)
  # a posterior close to Gaussian: a small k, the draws resampled
  big <- sim_cure(800, seed = 5)
  good <- ptcure(survival::Surv(time, status) ~ x1 + x2, data = big, algorithm = "laplace", seed = 2)
  ck <- good$laplace$check
  expect_lt(ck$pareto_k, 0.5)
  expect_true(ck$resampled)
  expect_gt(ck$ess, 1000)
  out <- capture.output(print(good))
  expect_true(any(grepl("^Check against the posterior: Pareto k = 0\\.[0-9]+ \\(at most 0\\.7: usable\\); the draws are resampled", out)))
  # independent draws: no R-hat column
  expect_false(any(grepl("rhat", out)))
  s <- summary(good)
  expect_false("rhat" %in% names(s$table))
  expect_true(all(c("ess_bulk", "ess_tail") %in% names(s$table)))
  expect_output(print(s), "Check against the posterior: Pareto k")
  # KMsurv::larynx (stage 4: 13 patients, 12 deaths): far from Gaussian
  skip_if_not_installed("KMsurv")
  data(larynx, package = "KMsurv", envir = environment())
  expect_warning(bad <- ptcure(survival::Surv(time, delta) ~ factor(stage) + age, data = larynx,
                               algorithm = "laplace", seed = 1),
                 "the Laplace approximation cannot be trusted for this model: .* Pareto k = [0-9.]+ \\(above 0\\.7\\).*algorithm = \"nuts\"")
  expect_gt(bad$laplace$check$pareto_k, 0.7)
  expect_false(bad$laplace$check$resampled)
  expect_output(print(bad), "above 0\\.7: the approximation cannot be trusted here; fit with algorithm = \"nuts\"")
  # (the same data before the latency designs were taken relative to the
  # reference subject: beta[stage4] 7787, every cured fraction 0)
  expect_lt(max(abs(coef(bad))), 20)
})
