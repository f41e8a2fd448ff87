# Delayed entry and time-varying covariates: Surv(start, stop, event) and id.

ns <- asNamespace("Quorvane")

# The centred design of ptcure()'s formula on data, as a fit builds it.
counting_design <- function(formula, cure, data, id = NULL, control = ptcure_control()) {
  fr <- ns$qv_model_frame(formula, cure, data, NULL, NULL, environment(), NULL, id)
  ns$qv_transform_centre(ns$qv_design(fr, control, ptcure_prior()), control)
}

# sim_cure() data with late entry: a share of the subjects enter at a time
# U(0, 3) and are kept only when they are alive then.
entry_data <- function(n = 300, seed = 3, share = 0.6) {
  dat <- sim_cure(n, seed = seed)
  set.seed(seed + 1)
  dat$start <- ifelse(runif(n) < share, runif(n, 0, 3), 0)
  dat <- dat[dat$time > dat$start, ]
  dat$id <- seq_len(nrow(dat))
  dat
}

# Every row split at a random time inside it (the same covariates on both
# pieces, the event on the second).
split_rows <- function(dat, seed = 9) {
  set.seed(seed)
  u <- stats::runif(nrow(dat), dat$start, dat$time)
  a <- dat; a$time <- u; a$status <- 0L
  b <- dat; b$start <- u
  out <- rbind(a, b)
  out[order(out$id, out$start), ]
}

test_that("Surv(time, event), Surv(time, event, type = \"right\") and Surv(0, time, event) give one design", {
  dat <- small_data()
  dat$zero <- 0
  d1 <- counting_design(Surv(time, status) ~ x1, ~ x2, dat)
  d2 <- counting_design(Surv(time, status, type = "right") ~ x1, ~ x2, dat)
  d3 <- counting_design(Surv(zero, time, status) ~ x1, ~ x2, dat)
  expect_null(d3$entrybin)
  for (d in list(d2, d3)) {
    expect_identical(ns$qv_model_args(d), ns$qv_model_args(d1))
    expect_identical(d$base$bobs, d1$base$bobs)
  }
  # a fit of rows that all start at 0 is the right-censored fit, draw for draw
  f1 <- suppressWarnings(ptcure(Surv(time, status) ~ x1, cure = ~ x2, data = dat, seed = 3, chains = 1,
                                iter = 60, progress = FALSE))
  f3 <- suppressWarnings(ptcure(Surv(zero, time, status) ~ x1, cure = ~ x2, data = dat, seed = 3, chains = 1,
                                iter = 60, progress = FALSE))
  expect_identical(f3$draws, f1$draws)
  expect_identical(f3$baseline, f1$baseline)
  expect_identical(f3$followup, f1$followup)
  expect_null(f3$entry)
})

test_that("bad counting-process data and subjects are refused with the rows named", {
  dat <- entry_data(80)
  bad_stop <- dat; bad_stop$start[5] <- bad_stop$time[5]
  neg <- dat; neg$start[7] <- -1
  over <- rbind(dat, dat[3, ]); over$start[nrow(over)] <- over$time[3] / 2; over$time[nrow(over)] <- over$time[3] * 2
  ev <- dat[dat$status == 1, ][1, ]
  after <- rbind(dat, transform(ev, start = ev$time, time = ev$time + 1, status = 0L))
  cases <- list(
    list(bad_stop, NULL, sprintf("stop > start.*row %s,", rownames(dat)[5])),
    list(neg, NULL, sprintf("start times must not be negative.*row %s:", rownames(dat)[7])),
    list(over, quote(id), sprintf("subject %d has rows %s .* and %s ", dat$id[3], rownames(dat)[3], rownames(over)[nrow(over)])),
    list(after, quote(id), sprintf("subject %d has an event in row", ev$id)))
  for (cs in cases)
    expect_error(ptcure(Surv(start, time, status) ~ x1, data = cs[[1]], id = eval(cs[[2]]), iter = 20,
                        progress = FALSE), cs[[3]])
  expect_error(ptcure(Surv(start, time, status) ~ x1, data = dat, id = 1:3, iter = 20, progress = FALSE),
               "id")
  # a given grid end before the last entry
  tl <- max(dat$time[dat$status == 1])
  late <- rbind(dat, transform(dat[1, ], start = tl + 0.01, time = tl + 0.02, status = 0L, id = 0L))
  expect_error(ptcure(Surv(start, time, status) ~ x1, data = late, iter = 20, progress = FALSE,
                      control = ptcure_control(tmax = tl)),
               "lies at or before the latest entry time")
  # gaps are allowed: a subject out of view between two rows
  gap <- dat[rep(1, 2), ]; gap$start <- c(0, 2); gap$time <- c(1, 3); gap$status <- 0L
  expect_silent(ns$qv_check_subjects(gap$id, gap$start, gap$time, gap$status, c("a", "b")))
  # other types of response
  expect_error(ptcure(Surv(time, status, type = "left") ~ x1, data = dat, iter = 20, progress = FALSE),
               "counting-process")
})

test_that("Metropolis refuses late entries and names the algorithms that take them", {
  dat <- entry_data(80)
  expect_error(ptcure(Surv(start, time, status) ~ x1, data = dat, algorithm = "metropolis", iter = 20,
                      progress = FALSE),
               "\"metropolis\" does not fit rows that enter after the time origin.*algorithm = \"nuts\"")
})

test_that("entry bins follow the exits' rule, and splitting rows leaves the log posterior as it is", {
  dat <- entry_data()
  ctl <- ptcure_control(tmax = 10)
  d1 <- counting_design(Surv(start, time, status) ~ x1 + x2, ~ x1 + x2, dat, control = ctl)
  sp <- split_rows(dat)
  d2 <- counting_design(Surv(start, time, status) ~ x1 + x2, ~ x1 + x2, sp, id = quote(id), control = ctl)
  # id as a vector rather than a column
  d3 <- counting_design(Surv(start, time, status) ~ x1 + x2, ~ x1 + x2, sp, id = quote(sp$id), control = ctl)
  expect_identical(d3$id, d2$id)
  expect_identical(ns$qv_model_args(d3), ns$qv_model_args(d2))
  b <- d1$base
  expect_identical(d1$entrybin, ifelse(dat$start == 0, 0L, ns$qv_binidx(dat$start * b$tscale, b$width, b$nbins)))
  expect_true(all(d1$entrybin <= b$binidx))
  set.seed(4)
  for (k in 1:3) {
    par <- list(phi = c(rnorm(b$nphifree, -1, 0.5), rep(b$fixvalue, b$nfix)), beta = rnorm(3, 0, 0.5),
                gamma = rnorm(2, 0, 0.5), acure = double(0), alat = double(0))
    tau <- list(tauphi = 3, taucure = double(0), taulat = double(0))
    l1 <- ns$qv_logpost(d1, par, tau)
    l2 <- ns$qv_logpost(d2, par, tau)
    expect_true(is.finite(l1))
    expect_equal(l2, l1, tolerance = 1e-12)
  }
})

test_that("when every row enters late the time axis starts at the latest entry before the first event", {
  data(channing, package = "KMsurv", envir = environment())
  ch <- subset(channing, age > ageentry)
  first <- min(ch$age[ch$death == 1])
  o <- max(ch$ageentry[ch$ageentry < first])
  d <- counting_design(Surv(ageentry, age, death) ~ 1, ~ gender, ch)
  expect_equal(d$base$origin, o)
  expect_equal(d$base$tobs, max(ch$age) - o)
  # the rows that entered before it are at risk from it, the others enter late
  expect_identical(d$entrybin == 0L, ch$ageentry <= o)
  # a censored row that ends before the origin is dropped, with a message
  early <- rbind(ch, transform(ch[1, ], ageentry = min(ch$ageentry), age = o - 1, death = 0L))
  expect_message(fr <- ns$qv_model_frame(Surv(ageentry, age, death) ~ 1, ~ gender, early, NULL, NULL, environment(),
                                         NULL, NULL),
                 sprintf("1 row ends before the time origin %g .* dropped, %d left", o, nrow(ch)))
  expect_equal(nrow(fr$mf), nrow(ch))
  # one row at risk from 0 keeps the data's origin
  ch0 <- rbind(ch, transform(ch[1, ], ageentry = 0))
  expect_equal(counting_design(Surv(ageentry, age, death) ~ 1, ~ gender, ch0)$base$origin, 0)
  # times before the origin are refused by the methods
  f <- suppressWarnings(ptcure(Surv(ageentry, age, death) ~ 1, cure = ~ gender, data = ch, seed = 1, chains = 1,
                               iter = 100, progress = FALSE))
  expect_error(predict(f, data.frame(gender = 1), type = "survival", times = o - 1), "time origin")
  expect_equal(predict(f, data.frame(gender = 1), type = "survival", times = o)$mean, 1)
  expect_output(print(f), sprintf("starts at the latest entry before the first event, %g", o))
})

test_that("the follow-up figures take late entrants, and subjects followed from 0 keep the test", {
  dat <- entry_data(400)
  fr <- ns$qv_model_frame(Surv(start, time, status) ~ x1, NULL, dat, NULL, NULL, environment(), NULL, NULL)
  fu <- ns$qv_followup_frame(fr)
  km <- survival::survfit(survival::Surv(start, time, status) ~ 1, data = dat)
  expect_equal(fu$km, utils::tail(km$surv[km$n.event > 0], 1L), tolerance = 1e-12)
  expect_false(fu$test$applies)
  expect_match(format(fu)[2L], "does not apply to delayed entry")
  # split follow-ups from 0 of one subject each: the figures of the whole follow-ups
  whole <- sim_cure(300, seed = 5)
  whole$start <- 0; whole$id <- seq_len(nrow(whole))
  sp <- split_rows(whole)
  fs <- ns$qv_followup_frame(ns$qv_model_frame(Surv(start, time, status) ~ x1, NULL, sp, NULL, NULL, environment(),
                                               NULL, quote(id)))
  fw <- ns$qv_followup(whole$time, whole$status)
  expect_identical(unclass(fs), unclass(fw))
})

test_that("coxph on the same rows agrees with the cure slopes (heart, transplant time-varying)", {
  cx <- survival::coxph(survival::Surv(start, stop, event) ~ transplant + surgery, data = survival::heart)
  f <- suppressWarnings(ptcure(Surv(start, stop, event) ~ 1, cure = ~ transplant + surgery,
                               data = survival::heart, id = id, seed = 2, chains = 2, iter = 1000,
                               progress = FALSE))
  dm <- posterior::as_draws_matrix(f$draws)
  se <- sqrt(diag(cx$var))
  m <- colMeans(dm[, c("beta[transplant1]", "beta[surgery]")])
  s <- apply(dm[, c("beta[transplant1]", "beta[surgery]")], 2, stats::sd)
  expect_true(all(abs(m - coef(cx)) / se < 0.35))
  expect_true(all(abs(s / se - 1) < 0.25))
  expect_true(f$subjects)
  expect_output(print(f), "172 rows of 103 subjects, 75 events")
  # loo: one unit per subject, and the print says so
  l <- suppressWarnings(loo(f))
  expect_equal(nrow(l$pointwise), length(unique(survival::heart$id)))
  # the loo package's own computation and waic on the same units
  l2 <- suppressWarnings(loo(f, save_psis = FALSE))
  expect_equal(unname(l2$pointwise[, "elpd_loo"]), unname(l$pointwise[, "elpd_loo"]), tolerance = 1e-6)
  expect_equal(nrow(suppressWarnings(waic(f))$pointwise), length(unique(survival::heart$id)))
  expect_output(print(l), "the 103 subjects of id, each subject's rows summed \\(172 rows\\)")
  # kfold: folds of whole subjects, one value per subject
  heart <- survival::heart
  kf <- suppressWarnings(kfold(f, K = 2, seed = 1))
  expect_equal(rownames(kf$pointwise), as.character(unique(heart$id)))
  expect_true(all(is.finite(kf$pointwise[, "elpd_kfold"])))
  expect_error(kfold(f, folds = rep(1:2, length.out = nrow(heart))), "all the rows of a subject")
})

test_that("predictions given survival to a time, and along covariate paths", {
  dat <- entry_data(300)
  f <- suppressWarnings(ptcure(Surv(start, time, status) ~ x1, cure = ~ x1 + x2, data = dat, id = id, seed = 1,
                               chains = 1, iter = 200, progress = FALSE))
  nd <- data.frame(x1 = c(0, 1), x2 = c(0, 0.5))
  times <- c(2, 3, 4)
  s <- predict(f, nd, type = "survival", times = c(1.5, times), summary = FALSE)
  g <- predict(f, nd, type = "survival", times = times, given = 1.5, summary = FALSE)
  sd <- posterior::draws_of(s); gd <- posterior::draws_of(g)
  for (i in 1:2) expect_equal(gd[, i, ], sd[, i, -1] / sd[, i, 1], tolerance = 1e-12, ignore_attr = TRUE)
  # the cured fraction among those alive at 1.5
  cg <- posterior::draws_of(predict(f, nd, type = "cure", given = 1.5, summary = FALSE))
  cu <- posterior::draws_of(predict(f, nd, type = "cure", summary = FALSE))
  expect_equal(cg, cu / sd[, , 1], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(predict(f, nd, type = "survival", times = times, given = 0)[, 3:6],
               predict(f, nd, type = "survival", times = times)[, 3:6])
  expect_error(predict(f, nd, type = "survival", times = times, given = 3.5), "must not lie before given")
  expect_error(predict(f, nd, type = "hazard", times = times, given = 1), "given")
  # a path of one row from 0 is that row's prediction; a path split anywhere is the same path
  one <- data.frame(start = 0, time = 6, status = 0, x1 = 1, x2 = 0.5)
  expect_equal(predict(f, one, type = "survival", times = times)[, 3:6],
               predict(f, one[, c("x1", "x2")], type = "survival", times = times)[, 3:6], tolerance = 1e-12)
  path <- data.frame(start = c(0, 2), time = c(2, 6), status = 0, x1 = c(0, 1), x2 = 0.5)
  path3 <- data.frame(start = c(0, 0.7, 2), time = c(0.7, 2, 6), status = 0, x1 = c(0, 0, 1), x2 = 0.5)
  expect_equal(predict(f, path3, type = "survival", times = times)[, 3:6],
               predict(f, path, type = "survival", times = times)[, 3:6], tolerance = 1e-12)
  # the survival along the path is exp(-sum_k theta_k (F_k(min(t, b_k)) - F_k(a_k))), draw by draw
  ps <- posterior::draws_of(predict(f, path, type = "survival", times = 4, summary = FALSE))
  cure <- posterior::draws_of(predict(f, path[, c("x1", "x2")], type = "cure", summary = FALSE))
  su <- posterior::draws_of(predict(f, path[, c("x1", "x2")], type = "susceptible", times = c(2, 4),
                                    summary = FALSE))
  theta <- -log(cure)
  expect_equal(as.vector(ps), unname(exp(-(theta[, 1] * (1 - su[, 1, 1]) + theta[, 2] * (su[, 2, 1] - su[, 2, 2])))),
               tolerance = 1e-10)
  expect_error(predict(f, path, type = "susceptible", times = times), "offered for type = \"survival\"")
  # before the switch the path is the first row's covariates alone
  expect_equal(predict(f, path, type = "survival", times = 1)[, 3:6],
               predict(f, path[1, c("x1", "x2")], type = "survival", times = 1)[, 3:6], tolerance = 1e-12)
  two <- rbind(transform(path, id = 1), transform(path3, id = 2))
  pp <- predict(f, two, type = "survival", times = times)
  expect_identical(unique(pp$subject), c("1", "2"))
  expect_equal(pp[pp$subject == "1", 3:6], pp[pp$subject == "2", 3:6], tolerance = 1e-12, ignore_attr = TRUE)
  gapped <- path; gapped$start[2] <- 3
  expect_error(predict(f, gapped, type = "survival", times = times), "without gaps")
  expect_error(predict(f, path, type = "survival", times = 7), "within the path")
})

test_that("residuals take each row's survival since its entry, each subject's over its rows", {
  dat <- entry_data(200)
  f <- suppressWarnings(ptcure(Surv(start, time, status) ~ x1, cure = ~ x2, data = dat, seed = 1, chains = 1,
                               iter = 100, progress = FALSE))
  r <- posterior::draws_of(residuals(f, type = "coxsnell", summary = FALSE))
  for (i in c(which(dat$start > 0)[1:2], which(dat$start == 0)[1])) {
    s <- posterior::draws_of(predict(f, dat[i, c("x1", "x2")], type = "survival",
                                     times = c(dat$start[i], dat$time[i]), summary = FALSE))
    expect_equal(r[, i], -log(s[, 1, 2] / s[, 1, 1]), tolerance = 1e-10, ignore_attr = TRUE)
  }
  # with id: one residual per subject, the sum of its rows'
  sp <- split_rows(dat)
  g <- f
  g$model <- model.frame(survival::Surv(start, time, status) ~ x1 + x2 + id, sp)
  names(g$model)[names(g$model) == "id"] <- "(qv.id)"
  g$nobs <- nrow(sp); g$subjects <- TRUE
  rg <- posterior::draws_of(residuals(g, type = "coxsnell", summary = FALSE))
  expect_equal(dim(rg)[2], nrow(dat))
  expect_equal(rg, r, tolerance = 1e-10, ignore_attr = TRUE)
  expect_error(posterior_predict(f), "not replicated: check it with residuals")
})
