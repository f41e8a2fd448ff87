# The methods an R user reaches for after a fit: terms that are refused,
# update(), predict()'s arguments, contrasts, tables for other packages,
# residuals, posterior predictive checks and K-fold cross-validation.

mt_data <- small_data()
mt_fit <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1 + grp, cure = ~ x1 + x2, data = mt_data,
                                  iter = 80, warmup = 40, chains = 2, seed = 5,
                                  control = ptcure_control(nseg = 6)))

test_that("the Cox model's special terms are refused in both formulas with what to use", {
  dat <- mt_data
  f <- survival::Surv(time, status) ~ x1
  cases <- list(
    list(quote(ptcure(survival::Surv(time, status) ~ x1 + cluster(grp), data = dat)),
         "^formula: cluster\\(grp\\): robust variances .*not part of this model.*drop cluster\\(grp\\)"),
    list(quote(ptcure(f, cure = ~ x1 + survival::cluster(grp), data = dat)), "^cure: survival::cluster\\(grp\\): robust"),
    list(quote(ptcure(survival::Surv(time, status) ~ frailty(grp), data = dat)),
         "^formula: frailty\\(grp\\): random effects \\(frailties\\) are not part of this model"),
    list(quote(ptcure(f, cure = ~ frailty.gaussian(grp), data = dat)), "^cure: frailty.gaussian\\(grp\\): random effects"),
    list(quote(ptcure(survival::Surv(time, status) ~ pspline(x2), data = dat)),
         "^formula: pspline\\(x2\\): use s\\(\\) for a smooth term, e.g. s\\(x2\\).*smooth_nseg"),
    list(quote(ptcure(f, cure = ~ survival::pspline(x2, df = 4), data = dat)), "^cure: survival::pspline\\(x2, df = 4\\): use s\\(\\)"),
    list(quote(ptcure(survival::Surv(time, status) ~ tt(x2), data = dat)), "^formula: tt\\(x2\\): time-transformed covariates"),
    list(quote(ptcure(f, cure = ~ ridge(x1, x2), data = dat)), "^cure: ridge\\(x1, x2\\): ridge-penalised .*x1, x2 as linear terms.*sdprior"))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
  # the terms of model.frame() itself are honoured: I(), poly(), interactions
  fr <- asNamespace("Quorvane")$qv_model_frame(survival::Surv(time, status) ~ I(x2^2) + poly(age, 2), ~ x1:grp,
                                               dat, NULL, NULL, environment())
  expect_identical(fr$lat$linear, c("I(x2^2)", "poly(age, 2)"))
})

test_that("offset() terms of either part are read, summed per part and kept for predictions; bad offsets are refused", {
  dat <- transform(mt_data, off = rnorm(nrow(mt_data), 0, 0.3))
  ns <- asNamespace("Quorvane")
  fr <- ns$qv_model_frame(survival::Surv(time, status) ~ x1 + offset(off), ~ x1 + offset(log(age)) + offset(off / 2),
                          dat, NULL, NULL, environment())
  expect_identical(fr$lat$offsets, "offset(off)")
  expect_identical(fr$cure$offsets, c("offset(log(age))", "offset(off/2)"))
  expect_identical(fr$cure$linear, "x1")
  d <- ns$qv_design(fr, ptcure_control(nseg = 6), ptcure_prior())
  expect_equal(d$offcure, log(dat$age) + dat$off / 2)
  # the latency part's relative to their median, kept for new data
  expect_equal(d$offlat, dat$off - stats::median(dat$off))
  expect_equal(d$offsets$latref, stats::median(dat$off))
  # missing values of an offset's variable go with na.action like any other
  dna <- dat
  dna$off[3] <- NA
  fr2 <- suppressMessages(ns$qv_model_frame(survival::Surv(time, status) ~ x1 + offset(off), NULL, dna, NULL, NULL,
                                            environment()))
  expect_identical(nrow(fr2$mf), nrow(dat) - 1L)
  f <- survival::Surv(time, status) ~ x1
  cases <- list(
    list(quote(ptcure(f, cure = ~ x1 + offset(grp), data = dat)), "^cure: offset\\(grp\\) must be numeric"),
    list(quote(ptcure(f, cure = ~ x1 + offset(log(0 * age)), data = dat)),
         "^cure: offset\\(log\\(0 \\* age\\)\\) holds infinite values .*known finite value"),
    list(quote(ptcure(survival::Surv(time, status) ~ x1 + offset(off / 0), data = dat)),
         "^formula: offset\\(off/0\\) holds infinite values"),
    list(quote(ptcure(f, cure = ~ offset(off, 2), data = dat)), "^cure: offset\\(off, 2\\): offset\\(\\) takes exactly one"))
  for (cs in cases) expect_error(suppressWarnings(eval(cs[[1L]])), cs[[2L]], info = deparse(cs[[1L]]))
})

test_that("update() refits with changed formulas and arguments, the call kept", {
  fit <- mt_fit
  u <- suppressMessages(update(fit, . ~ . - grp, cure = ~ . - x2))
  direct <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1, cure = ~ x1, data = mt_data, iter = 80,
                                    warmup = 40, chains = 2, seed = 5, control = ptcure_control(nseg = 6)))
  expect_identical(u$draws, direct$draws)
  expect_identical(deparse(u$call$formula), "survival::Surv(time, status) ~ x1")
  u2 <- update(fit, iter = 60, warmup = 30, chains = 1, evaluate = FALSE)
  expect_identical(c(u2$iter, u2$chains), c(60, 1))
  expect_identical(u2$cure, fit$call$cure)
  expect_error(update(fit, cure = "x"), "^cure: must be a one-sided formula")
})

test_that("predict() refuses arguments it does not know and takes ndraws, evenly spaced draws", {
  fit <- mt_fit
  cases <- list(list(quote(predict(fit, se.fit = TRUE)), "^se.fit: predict\\(\\) has no such argument; posterior standard deviations"),
                list(quote(predict(fit, interval = "confidence")), "^interval: predict\\(\\) has no such argument; the posterior interval"),
                list(quote(predict(fit, type = "survival", tims = 1)), "^tims: predict\\(\\) has no such argument; did you mean times\\?"),
                list(quote(predict(fit, newdata = mt_data, "cure", 1, 0.9, FALSE, TRUE, NULL, 3)), "^\\.\\.\\.: predict\\(\\) takes its arguments by name"),
                list(quote(predict(fit, ndraws = 0)), "^ndraws: must be NULL .* 1 to the fit's 80 draws \\(got 0\\)"),
                list(quote(predict(fit, ndraws = 81)), "^ndraws: "))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
  nd <- mt_data[1:3, ]
  all <- posterior::draws_of(predict(fit, nd, type = "survival", times = c(1, 4), summary = FALSE))
  sub <- predict(fit, nd, type = "survival", times = c(1, 4), summary = FALSE, ndraws = 9)
  idx <- round(seq(1, 80, length.out = 9))
  expect_identical(unname(posterior::draws_of(sub)), unname(all[idx, , , drop = FALSE]))
  s <- predict(fit, nd, type = "cure", ndraws = 9)
  expect_identical(attr(s, "ndraws"), 9L)
  expect_equal(s$mean, unname(colMeans(posterior::draws_of(predict(fit, nd, type = "cure", summary = FALSE))[idx, ])))
})

test_that("contrasts = sets the factors' codings in both parts, as lm() takes them, and new data follow them", {
  dat <- mt_data
  # (the follow-up warning of the small data set is beside the point here)
  fit <- suppressWarnings(ptcure(survival::Surv(time, status) ~ grp + x1, cure = ~ grp, data = dat, iter = 40,
                                 warmup = 20, chains = 1, seed = 2, control = ptcure_control(nseg = 5),
                                 contrasts = list(grp = "contr.sum")))
  mm <- model.matrix(~ grp, dat, contrasts.arg = list(grp = "contr.sum"))
  expect_identical(fit$names$beta, colnames(mm))
  expect_identical(c(model.matrix(fit, "cure")), c(mm))
  # (the latency columns relative to the reference subject, grp at its
  # first level, whose contr.sum row is (1, 0))
  first <- mm[which(dat$grp == levels(factor(dat$grp))[1L])[1L], 2:3]
  expect_identical(c(model.matrix(fit, "latency")[, 1:2]), c(sweep(mm[, 2:3], 2L, first)))
  p <- predict(fit, dat[c(1, 5), ], type = "lp", summary = FALSE)
  m <- unclass(posterior::as_draws_matrix(fit$draws))
  expect_equal(unname(posterior::draws_of(p)[, 1, "cure"]), as.vector(m[, fit$variables$beta] %*% mm[1, ]))
  expect_error(ptcure(survival::Surv(time, status) ~ grp, data = dat, contrasts = list(x1 = "contr.sum")),
               "^contrasts: x1 is not a factor of the model \\(its factors: grp\\)")
  expect_error(ptcure(survival::Surv(time, status) ~ grp, data = dat, contrasts = list(grp = "nonesuch")),
               "^contrasts: grp: each entry must name a contrasts function")
  expect_error(ptcure(survival::Surv(time, status) ~ grp, data = dat, contrasts = "contr.sum"),
               "^contrasts: must be NULL or a named list")
})

test_that("coef(summary()), as.array(), tidy() and glance() give the summaries' numbers as tables", {
  fit <- mt_fit
  sm <- summary(fit)
  cs <- coef(summary(fit))
  expect_identical(rownames(cs), sm$table$variable)
  expect_identical(unname(cs[, "mean"]), as.vector(sm$table$mean))
  expect_identical(colnames(cs)[1:2], c("mean", "sd"))
  a <- as.array(fit)
  expect_identical(dim(a), c(40L, 2L, nrow(sm$table)))
  expect_identical(dimnames(a)[[3]], sm$table$variable)
  expect_identical(dimnames(as.array(fit, variables = "all"))[[3]], posterior::variables(fit$draws))
  skip_if_not_installed("bayesplot")
  tr <- bayesplot::mcmc_trace(fit, np = bayesplot::nuts_params(fit))
  expect_s3_class(tr, "ggplot")
  expect_identical(levels(tr$data$parameter), sm$table$variable)
  skip_if_not_installed("generics")
  td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  m <- unclass(posterior::as_draws_matrix(fit$draws))
  expect_identical(td$term, c("(Intercept)", "x1", "x2", "x1", "grpb", "grpc", "cure[ref]"))
  expect_identical(td$component, c("cure", "cure", "cure", "latency", "latency", "latency", "cure"))
  expect_equal(td$estimate[5], mean(m[, "gamma[grpb]"]))
  expect_equal(td$conf.low[2], unname(quantile(m[, "beta[x1]"], 0.05)))
  expect_error(generics::tidy(fit, conf.levl = 0.9), "^conf.levl: tidy\\(\\) has no such argument; did you mean conf.level")
  gl <- generics::glance(fit)
  expect_identical(c(gl$nobs, gl$nevents, gl$ndraws), c(fit$nobs, fit$nevents, 80L))
  expect_equal(gl$max_rhat, max(sm$table$rhat))
})

test_that("Cox-Snell and randomized quantile residuals come from each observation's survival at its own time", {
  fit <- mt_fit
  S <- fitted(fit)
  ev <- mt_data$status == 1
  expect_equal(residuals(fit, type = "coxsnell"), -log(S))
  q1 <- residuals(fit, type = "quantile", seed = 3)
  expect_identical(q1, residuals(fit, type = "quantile", seed = 3))
  expect_equal(q1[ev], qnorm(1 - S[ev]))
  # a censored observation's lies above its time's: uniform on (1 - S, 1)
  expect_true(all(pnorm(q1[!ev]) >= 1 - S[!ev] - 1e-12))
  expect_false(identical(q1, residuals(fit, type = "quantile", seed = 4)))
  # at every draw: the survival of every draw
  rd <- residuals(fit, type = "coxsnell", summary = FALSE, ndraws = 10)
  sd <- posterior::draws_of(predict(fit, mt_data[1:2, ], type = "survival", times = mt_data$time[1],
                                    summary = FALSE, ndraws = 10))
  expect_equal(posterior::draws_of(rd)[, 1], -log(sd[, 1, 1]))
  expect_error(residuals(fit), "^residuals\\(\\): say which residuals, type = \"coxsnell\"")
  expect_error(residuals(fit, type = "deviance"), "^type: must be \"coxsnell\" or \"quantile\"")
})

test_that("on data from the model, the residuals follow their reference distributions", {
  dat <- sim_cure(400, seed = 11)
  fit <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1 + x2, data = dat, iter = 300, chains = 1,
                                 seed = 1))
  r <- residuals(fit, type = "coxsnell")
  km <- survival::survfit(survival::Surv(r, dat$status) ~ 1)
  at <- c(0.2, 0.5, 1)
  expect_equal(summary(km, times = at)$surv, exp(-at), tolerance = 0.05)
  q <- residuals(fit, type = "quantile", seed = 1)
  expect_gt(stats::shapiro.test(q)$p.value, 0.01)
  expect_equal(c(mean(q), sd(q)), c(0, 1), tolerance = 0.15)
})

test_that("posterior_predict() draws times from the model under the observed censoring; pp_check() draws their Kaplan-Meier curves", {
  fit <- mt_fit
  y <- posterior_predict(fit, censoring = "none", seed = 1)
  expect_identical(dim(y), c(80L, nrow(mt_data)))
  # the replicated times' survival is the model's population survival
  for (t in c(1, 4, 8)) {
    pop <- predict(fit, type = "survival", times = t, average = TRUE)$mean
    expect_equal(mean(y > t), pop, tolerance = 0.03, info = t)
  }
  # the cured never fail: their share of the replicates is the cured fraction's mean
  expect_equal(mean(is.infinite(y)), mean(predict(fit, type = "cure")$mean), tolerance = 0.05)
  yo <- posterior_predict(fit, seed = 1)
  st <- attr(yo, "status")
  ev <- mt_data$status == 1
  expect_true(all(yo[, !ev] <= rep(mt_data$time[!ev], each = 80)))
  expect_true(all(yo <= max(mt_data$time)) && all(st %in% 0:1))
  expect_identical(st == 1, y <= yo & is.finite(y))
  expect_identical(yo, posterior_predict(fit, seed = 1))
  expect_identical(dim(posterior_predict(fit, ndraws = 5)), c(5L, nrow(mt_data)))
  expect_error(posterior_predict(fit, censoring = "left"), "^censoring: must be \"observed\" or \"none\"")
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("ggplot2")
  g <- bayesplot::pp_check(fit, ndraws = 10, seed = 1)
  expect_s3_class(g, "ggplot")
  expect_identical(length(unique(g$layers[[1]]$data$id)), 10L)
  # bayesplot's own overlay takes every replicate as an event: uncensored
  # replicates, cut at the largest time
  skip_if_not_installed("ggfortify")
  yn <- posterior_predict(fit, ndraws = 10, censoring = "none", seed = 2)
  expect_s3_class(bayesplot::ppc_km_overlay(mt_data$time, pmin(yn, max(mt_data$time)), status_y = mt_data$status),
                  "ggplot")
})

test_that("kfold() refits on each fold's training data with the same settings and scores the held-out rows", {
  fit <- mt_fit
  folds <- rep(1:2, length.out = nrow(mt_data))
  kf <- kfold(fit, folds = folds)
  expect_s3_class(kf, c("kfold", "loo"))
  # fold 1's held-out rows under the fit without them
  f1 <- suppressWarnings(update(fit, data = mt_data[folds == 2, ]))
  held <- mt_data[folds == 1, ]
  des <- asNamespace("Quorvane")$qv_newdata_designs(f1, held)
  des$time <- held$time
  des$event <- held$status
  ns <- asNamespace("Quorvane")
  ll <- ns$qv_loglik_unit(f1, list(ll = ns$qv_pointwise(f1, des, ns$qv_draw_parts(f1)), event = des$event,
                                   rows = des$rows))
  expect_equal(unname(kf$pointwise[folds == 1, "elpd_kfold"]), unname(log(colMeans(exp(ll)))))
  expect_equal(kf$estimates["elpd_kfold", "Estimate"], sum(kf$pointwise[, "elpd_kfold"]))
  expect_identical(kfold(fit, K = 2, seed = 4)$folds, kfold(fit, K = 2, seed = 4)$folds)
  expect_error(kfold(fit, folds = c(1, 2)), "^folds: must be NULL or one fold number")
  expect_error(kfold(fit, K = 1), "^K: must be a whole number from 2")
})
