# Formula handling and designs: what ptcure() hands to the sampler.
frame_and_design <- function(formula, cure = NULL, data, subset = NULL, na.action = NULL,
                             control = ptcure_control()) {
  ns <- asNamespace("Quorvane")
  fr <- ns$qv_model_frame(formula, cure, data, subset, na.action, environment())
  ns$qv_design(fr, control, ptcure_prior())
}

test_that("the baseline grid, bases and penalty follow the follow-up time, rescaled to [0, tend]", {
  dat <- small_data()
  dat$time <- dat$time * 36.5                  # say, days: follow-up ends at 365
  tmax <- max(dat$time)
  dat$time[1:3] <- c(tmax, tmax / 100 * 7, 1e-4)  # the end, a bin edge, near 0
  d <- frame_and_design(survival::Surv(time, status) ~ x1, data = dat,
                        control = ptcure_control(nseg = 5, nbins = 100, nfix = 2, order = 3))
  b <- d$base
  st <- dat$time * (10 / tmax)
  expect_identical(c(b$tmax, b$tend, b$tscale), c(tmax, 10, 10 / tmax))
  expect_identical(b$stime, st)
  expect_identical(b$width, 10 / 100)
  expect_identical(b$binidx[1:3], c(100L, 7L, 1L))
  expect_true(all(b$binidx >= 1L & b$binidx <= 100L))
  expect_true(all(st > (b$binidx - 1) * b$width * (1 - 1e-12) & st <= b$binidx * b$width * (1 + 1e-12)))
  expect_identical(c(b$nphi, b$nphifree), c(8L, 6L))
  expect_identical(b$bobs, matrix(.C("cubicbsplines_", st, nrow(dat), 0, 10, 5L,
                                     basis = double(nrow(dat) * 8), PACKAGE = "Quorvane")$basis, ncol = 8))
  mids <- (seq_len(100) - 0.5) * 0.1
  expect_identical(b$bbin, matrix(.C("cubicbsplines_", mids, 100L, 0, 10, 5L,
                                     basis = double(800), PACKAGE = "Quorvane")$basis, ncol = 8))
  # the penalty covers all 8 coefficients; without pentail, the 6 free ones
  expect_identical(b$nphipen, 8L)
  expect_identical(b$penphi, matrix(.C("penmat_", 8L, 0L, 3L, pen = double(64), PACKAGE = "Quorvane")$pen, 8))
  b6 <- frame_and_design(survival::Surv(time, status) ~ x1, data = dat,
                         control = ptcure_control(nseg = 5, nbins = 100, nfix = 2, order = 3, pentail = FALSE))$base
  expect_identical(b6$nphipen, 6L)
  expect_identical(b6$penphi, matrix(.C("penmat_", 6L, 0L, 3L, pen = double(36), PACKAGE = "Quorvane")$pen, 6))
  # the rows that involve the held-fixed tail by another order or weight
  b7 <- frame_and_design(survival::Surv(time, status) ~ x1, data = dat,
                         control = ptcure_control(nseg = 5, nbins = 100, nfix = 2, order = 3,
                                                  tailorder = 2, pentail = 0.25))$base
  expect_identical(b7$nphipen, 8L)
  Df <- cbind(diff(diag(6), differences = 3), matrix(0, 3, 2))  # third differences of phi[1:6]
  Dt <- diff(diag(8), differences = 2)[5:6, ]                    # second differences reaching phi[7:8]
  expect_equal(b7$penphi, crossprod(Df) + 0.25 * crossprod(Dt), tolerance = 0)
    # The fixed tail coefficients enter the starting values at 10.
  st <- asNamespace("Quorvane")$qv_start(d, ptcure_control())
  expect_identical(st$par$phi[7:8], c(10, 10))
})

test_that("the posterior mode does not depend on the unit of time", {
  ns <- asNamespace("Quorvane")
  mel <- MASS::Melanoma
  mel$death <- as.integer(mel$status == 1)
  modes <- lapply(c(1, 1 / 365.25, 1 / 3652.5), function(u) {
    mel$t <- mel$time * u
    fr <- ns$qv_model_frame(survival::Surv(t, death) ~ ulcer + thickness, NULL, mel, NULL, NULL, environment())
    d <- ns$qv_design(fr, ptcure_control(), ptcure_prior())
    ns$qv_start(d, ptcure_control())$par
  })
  for (m in modes[-1]) {
    # (to the mode search's tolerance: the grid's rounding differs by unit)
    expect_equal(m$beta, modes[[1]]$beta, tolerance = 1e-3)
    expect_equal(m$gamma, modes[[1]]$gamma, tolerance = 1e-3)
  }
  # and is the sensible one: a cure fraction of the reference subject inside (0.5, 0.99)
  expect_true(exp(-exp(modes[[1]]$beta[1])) > 0.5 && exp(-exp(modes[[1]]$beta[1])) < 0.99)
})

test_that("factors, interactions, intercepts and names follow model.matrix", {
  dat <- small_data()
  d <- frame_and_design(survival::Surv(time, status) ~ grp + x2:age, cure = ~ grp * x1, data = dat)
  expect_identical(colnames(d$zlat), c("grpb", "grpc", "x2:age"))       # no latency intercept
  expect_identical(colnames(d$xcure), c("(Intercept)", "grpb", "grpc", "x1", "grpb:x1", "grpc:x1"))
  # (the latency columns relative to the reference subject: x2 and age at
  # their lower medians)
  mid <- function(x) sort(x)[length(x) / 2]
  expect_identical(unname(d$zlat[, "x2:age"]), dat$x2 * dat$age - mid(dat$x2) * mid(dat$age))
  # cure missing: the right-hand side of formula, with its own intercept
  d2 <- frame_and_design(survival::Surv(time, status) ~ x1 + factor(grp), data = dat)
  expect_identical(colnames(d2$xcure), c("(Intercept)", "x1", "factor(grp)b", "factor(grp)c"))
  expect_identical(colnames(d2$zlat), c("x1", "factor(grp)b", "factor(grp)c"))
  # the cure intercept stays even when removed in the formula; an empty latency part is allowed
  d3 <- frame_and_design(survival::Surv(time, status) ~ 1, cure = ~ x1 - 1, data = dat)
  expect_identical(colnames(d3$xcure), c("(Intercept)", "x1"))
  expect_identical(d3$ngamma, 0L)
  # "." stands for every column but the response's, in both parts
  d6 <- frame_and_design(survival::Surv(time, status) ~ ., cure = ~ . - x2, data = dat[, c("time", "status", "x1", "x2")])
  expect_identical(colnames(d6$zlat), c("x1", "x2"))
  expect_identical(colnames(d6$xcure), c("(Intercept)", "x1"))
  # a logical event and a precomputed Surv response work alike
  dat$dead <- dat$status == 1
  dat$y <- survival::Surv(dat$time, dat$status)
  d4 <- frame_and_design(survival::Surv(time, dead) ~ x1, data = dat)
  d5 <- frame_and_design(y ~ x1, data = dat)
  expect_identical(d4$event, dat$status)
  expect_identical(d5$event, dat$status)
})

test_that("subset and na.action behave as in other modelling functions", {
  dat <- small_data()
  d <- frame_and_design(survival::Surv(time, status) ~ x1, data = dat, subset = quote(x2 > 0))
  expect_identical(d$nobs, sum(dat$x2 > 0))
  dat$x2[c(3, 9)] <- NA
  dat$u[5] <- NA
  expect_message(d <- frame_and_design(survival::Surv(time, status) ~ x1, cure = ~ x2 + s(u), data = dat),
                 "3 observations with missing values dropped \\(na.action\\); 117 left")
  expect_identical(d$nobs, 117L)
  expect_error(frame_and_design(survival::Surv(time, status) ~ x2, data = dat, na.action = na.fail),
               "^na.action: .*na.omit")
  # variables of the formula found in its environment when data is absent
  tt <- dat$time; ss <- dat$status; zz <- dat$x1
  d <- frame_and_design(survival::Surv(tt, ss) ~ zz, data = NULL)
  expect_identical(colnames(d$zlat), "zz")
})

test_that("s() terms get one B-spline block each over the variable's range, with a shared penalty", {
  dat <- small_data()
  d <- frame_and_design(survival::Surv(time, status) ~ x1 + s(age), cure = ~ s(u) + s(x2),
                        data = dat, control = ptcure_control(smooth_nseg = 4, smooth_order = 2))
  expect_identical(c(d$jcure, d$jlat, d$kadd, d$nacure, d$nalat), c(2L, 1L, 7L, 14L, 7L))
  expect_identical(colnames(d$zlat), "x1")
  expect_identical(names(d$scure), c("s(u)", "s(x2)"))
  ref <- .C("cubicbsplines_", dat$x2, nrow(dat), min(dat$x2), max(dat$x2), 4L,
            basis = double(nrow(dat) * 7), PACKAGE = "Quorvane")$basis
  expect_identical(d$bcure[, 8:14], matrix(ref, ncol = 7))
  expect_identical(d$penadd, matrix(.C("penmat_", 7L, 0L, 2L, pen = double(49), PACKAGE = "Quorvane")$pen, 7))
  nm <- asNamespace("Quorvane")$qv_variable_names(d)
  expect_identical(nm$acure[c(1, 8)], c("acure[s(u),1]", "acure[s(x2),1]"))
  expect_identical(nm$taulat, "taulat[s(age)]")
})

test_that("the mode search's gradient and Hessian in free coordinates are the library's, mapped", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  d <- frame_and_design(survival::Surv(time, status) ~ x1 + s(u), cure = ~ x2 + s(age), data = dat,
                        control = ptcure_control(nseg = 6, smooth_nseg = 4))
  lay <- ns$qv_layout(d)
  set.seed(3)
  th <- ns$qv_first_guess(d, lay) + rnorm(lay$n, 0, 0.1)
  tau <- list(tauphi = 2, deltaphi = 1, taucure = 3, deltacure = 1, taulat = 0.5, deltalat = 1)
  f <- function(t) ns$qv_logpost(d, ns$qv_unpack(t, d, lay), tau)
  at <- ns$qv_free_derivs(d, th, tau, lay, hess = TRUE)
  expect_identical(at$value, f(th))
  fd <- function(fun, i) {
    e <- 1e-5 * max(1, abs(th[i])); h <- replace(th, i, th[i] + e); l <- replace(th, i, th[i] - e)
    (fun(h) - fun(l)) / (2 * e)
  }
  expect_equal(at$grad, vapply(seq_along(th), function(i) fd(f, i), 0), tolerance = 1e-5)
  gi <- function(j) function(t) ns$qv_free_derivs(d, t, tau, lay)$grad[j]
  for (j in c(1L, lay$beta[2L], lay$gamma[1L], lay$acure[2L], lay$alat[3L]))
    expect_equal(at$hess[j, ], vapply(seq_along(th), function(i) fd(gi(j), i), 0),
                 tolerance = 1e-5, info = paste("row", j))
  expect_equal(at$hess, t(at$hess))
})

test_that("a negative Hessian that is not positive definite gives diagonal proposals and a warning", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  d <- frame_and_design(survival::Surv(time, status) ~ x1, cure = ~ x2, data = dat,
                        control = ptcure_control(nseg = 3, nfix = 2))
  lay <- ns$qv_layout(d)
  expect_identical(lay$n, 7L)   # 4 free baseline coefficients, beta (2), gamma (1)
  dg <- c(4, 1, 2, 5, 0.25, 4, 9)
  negH <- diag(dg)
  negH[1, 2] <- negH[2, 1] <- 3    # indefinite
  expect_warning(lap <- ns$qv_proposal_covariances(negH, d, lay), "not positive definite.*diagonal")
  expect_false(lap$pd)
  expect_identical(lap$covlat, diag(1 / dg[1:4]))
  expect_identical(lap$covcure, matrix(4, 1, 1))
  expect_identical(lap$regsd, c(0.5, 1 / 3))
  expect_silent(lap2 <- ns$qv_proposal_covariances(diag(dg), d, lay))
  expect_true(lap2$pd)
})

test_that("the baseline penalty's tail rows: order and weight set the matrix, its rank the tau shape", {
  ns <- asNamespace("Quorvane")
  # nseg = 3: six coefficients, the last two held fixed
  pen <- function(...) ns$qv_baseline_penalty(ptcure_control(nseg = 3, nfix = 2, ...))
  rank <- function(...) ns$qv_baseline_rank(ptcure_control(nseg = 3, nfix = 2, ...))
  # defaults and pentail = FALSE: the library's difference penalty as it stands
  expect_identical(pen(order = 2), .C("penmat_", 6L, 0L, 2L, pen = double(36), PACKAGE = "Quorvane")$pen |>
                     matrix(6))
  expect_identical(pen(order = 2, pentail = 1, tailorder = 2), pen(order = 2))
  expect_identical(pen(order = 2, pentail = FALSE),
                   .C("penmat_", 4L, 0L, 2L, pen = double(16), PACKAGE = "Quorvane")$pen |> matrix(4))
  # second differences of phi[1:4], then the first differences phi[4] - phi[5]
  # and phi[5] - phi[6] weighted 1/2, written out
  want <- rbind(c(1, -2, 1, 0, 0, 0), c(-2, 5, -4, 1, 0, 0), c(1, -4, 5, -2, 0, 0),
                c(0, 1, -2, 1.5, -0.5, 0), c(0, 0, 0, -0.5, 1, -0.5), c(0, 0, 0, 0, -0.5, 0.5))
  expect_identical(pen(order = 2, tailorder = 1, pentail = 0.5), want)
  cases <- list(list(order = 2), list(order = 2, pentail = FALSE), list(order = 2, tailorder = 1, pentail = 0.5),
                list(order = 3, tailorder = 1), list(order = 2, tailorder = 5), list(order = 5, tailorder = 2))
  for (cs in cases) {
    r <- do.call(rank, cs)
    expect_identical(r, qr(do.call(pen, cs))$rank, info = deparse(cs))
    ctl <- do.call(ptcure_control, c(list(nseg = 3, nfix = 2), cs))
    expect_identical(ns$qv_penalty_shape(ctl, 6L, 0L)[["phi"]], r, info = deparse(cs))
  }
  expect_identical(rank(order = 2), 4L)
  expect_identical(rank(order = 2, pentail = FALSE), 2L)
})
