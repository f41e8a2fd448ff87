# Frequency weights and the cells of repeated rows: a row of weight w is w
# identical rows, and a fit of cells is the fit of its rows.

# Discrete data with many repeats: a binary and a three-level covariate,
# times in quarters; `counts` the same data as one row per distinct row with
# its count n.
repeats_data <- function(n = 600, seed = 3) {
  dat <- sim_cure(n, seed = seed)
  set.seed(seed)
  dat$grp <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  dat$time <- ceiling(dat$time * 4) / 4
  dat
}
counts_of <- function(dat) {
  key <- do.call(paste, dat[c("time", "status", "x1", "grp")])
  out <- dat[!duplicated(key), c("time", "status", "x1", "grp")]
  out$n <- as.vector(table(factor(key, levels = unique(key))))
  out
}

test_that("weights: the table of counts and its rows give one posterior, reference, follow-up figures and loo", {
  dat <- repeats_data()
  cnt <- counts_of(dat)
  expect_lt(nrow(cnt), nrow(dat) / 2)
  f <- Surv(time, status) ~ x1 + grp
  cu <- ~ x1 + grp
  fw <- ptcure(f, cure = cu, data = cnt, weights = n, algorithm = "laplace", seed = 1, progress = FALSE)
  fr <- ptcure(f, cure = cu, data = dat, algorithm = "laplace", seed = 1, progress = FALSE,
               control = ptcure_control(aggregate = FALSE))
  expect_equal(fw$nevents, fr$nevents)
  expect_identical(fw$weights, as.double(cnt$n))
  for (k in c("n", "nevents", "km", "ncens_after", "after", "fall"))
    expect_equal(fw$followup[[k]], fr$followup[[k]], tolerance = 1e-12, info = k)
  expect_equal(fw$followup$test$p.value, fr$followup$test$p.value, tolerance = 1e-12)
  expect_equal(fw$reference$values, fr$reference$values)
  expect_equal(fw$start$mode, fr$start$mode, tolerance = 1e-6)
  mw <- posterior::summarise_draws(fw$draws, "mean")$mean
  mr <- posterior::summarise_draws(fr$draws, "mean")$mean
  expect_equal(mw, mr, tolerance = 1e-6)
  # loo: each row its one observation's values, the estimates over the
  # observations the counts stand for
  lw <- suppressWarnings(loo(fw))
  lr <- suppressWarnings(loo(fr))
  expect_equal(nrow(lw$pointwise), nrow(cnt))
  expect_equal(lw$estimates, lr$estimates, tolerance = 1e-4)
})

test_that("weighted medians are those of the rows repeated by their weights", {
  ns <- asNamespace("Quorvane")
  expect_equal(ns$qv_weighted_median(c(3, 1, 2, 5), c(1, 2, 2, 1)), stats::median(c(3, 1, 1, 2, 2, 5)))
  expect_equal(ns$qv_weighted_median(c(3, 1, 2, 5), c(1, 2, 1, 1)), stats::median(c(3, 1, 1, 2, 5)))
  x <- c(4, 9, 1, 7)
  w <- c(2, 1, 3, 1)
  expect_equal(ns$qv_reference_value(x, w), ns$qv_reference_value(rep(x, w)))
})

test_that("weights that are not whole numbers >= 1 are refused with the reason; Metropolis takes none", {
  dat <- repeats_data(200)
  f <- Surv(time, status) ~ x1
  for (w in list(rep(1.5, 200), c(0, rep(1, 199)), c(-1, rep(1, 199)), rep("2", 200)))
    expect_error(ptcure(f, data = dat, weights = w, algorithm = "laplace", progress = FALSE),
                 "weights.*(frequency weights|whole number)")
  expect_error(ptcure(f, data = dat, weights = rep(1.5, 200), algorithm = "laplace", progress = FALSE),
               "change the meaning of the posterior")
  expect_error(ptcure(f, data = dat, weights = rep(2, 200), algorithm = "metropolis", progress = FALSE),
               "Metropolis")
})

test_that("cells: the log posterior and gradient of the cells equal the rows' at random points", {
  dat <- repeats_data(2000)
  ns <- asNamespace("Quorvane")
  ctl <- ptcure_control(aggregate = TRUE)
  frame <- ns$qv_model_frame(Surv(time, status) ~ x1 + grp, ~ x1 + s(x2) + grp, dat, NULL, NULL, environment())
  d <- ns$qv_design(frame, ctl, ptcure_prior())
  dc <- ns$qv_aggregate(d, ctl, TRUE, frame$mf)
  # (s(x2) of a continuous x2 leaves few repeats: the cells of x1, grp alone)
  frame2 <- ns$qv_model_frame(Surv(time, status) ~ x1 + grp, ~ x1 + grp, dat, NULL, NULL, environment())
  d2 <- ns$qv_design(frame2, ctl, ptcure_prior())
  dc2 <- ns$qv_aggregate(d2, ctl, TRUE, frame2$mf)
  expect_lt(dc2$nobs, d2$nobs / 3)
  expect_equal(sum(dc2$weight), d2$nobs)
  expect_identical(dc2$cells$row[dc2$cells$first], seq_len(dc2$nobs))
  # automatic: the continuous covariate keeps the rows
  expect_null(ns$qv_aggregate(d, ptcure_control(), TRUE, frame$mf)$cells)
  for (pair in list(list(d, dc), list(d2, dc2))) {
    a <- ns$qv_transform_centre(pair[[1]], ctl)
    b <- ns$qv_transform_centre(pair[[2]], ctl)
    expect_equal(b$transform, a$transform, tolerance = 1e-12)
    st <- ns$qv_start(a, ctl, quick = TRUE)
    set.seed(4)
    for (k in 1:20) {
      par <- ns$qv_unpack(st$theta + rnorm(length(st$theta), 0, 0.2), a, st$lay)
      ga <- ns$qv_logpost_derivs(a, par, st$tau)
      gb <- ns$qv_logpost_derivs(b, par, st$tau)
      expect_equal(gb$value, ga$value, tolerance = 1e-12)
      expect_equal(gb$grad, ga$grad, tolerance = 1e-9)
    }
  }
})

test_that("a fit of cells: loo equals the rows' on the same draws, cohort averages the library's average of the rows", {
  dat <- repeats_data(1500)
  fit <- suppressWarnings(ptcure(Surv(time, status) ~ x1 + grp, cure = ~ x1 + grp, data = dat, algorithm = "laplace",
                                 ndraws = 400, seed = 2, progress = FALSE, control = ptcure_control(aggregate = TRUE)))
  expect_false(is.null(fit$cells))
  rows <- fit
  rows$cells <- NULL
  lc <- suppressWarnings(loo(fit))
  lr <- suppressWarnings(loo(rows))
  expect_identical(lc$pointwise, lr$pointwise)
  expect_equal(lc$estimates, lr$estimates, tolerance = 1e-12)
  ns <- asNamespace("Quorvane")
  des <- ns$qv_fitted_designs(fit)
  p <- ns$qv_draw_parts(fit)
  times <- c(0, 0.5, 2, 5)
  for (type in c("survival", "cure")) {
    tt <- if (type == "cure") double(0) else times
    lib <- ns$qv_predict_native(fit, des, p, type, tt, rep(1L, des$n), 1L, TRUE, 0.9, pieces = FALSE)
    avg <- ns$qv_predict_native(fit, des, p, type, tt, rep(1L, des$n), 1L, TRUE, 0.9)
    expect_equal(avg, lib, tolerance = 1e-12, info = type)
    grp <- as.integer(dat$grp)
    libd <- ns$qv_predict_native(fit, des, p, type, tt, grp, 3L, FALSE, 0.9, pieces = FALSE)
    avgd <- ns$qv_predict_native(fit, des, p, type, tt, grp, 3L, FALSE, 0.9)
    expect_equal(avgd, libd, tolerance = 1e-12, info = type)
  }
  expect_equal(fitted(fit), fitted(rows))
})
