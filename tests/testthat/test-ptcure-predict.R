# Predictions over the draws, the pointwise log likelihood, loo and waic.

pred_formula <- survival::Surv(time, status) ~ x1 + s(u)
pred_cure <- ~ grp + s(x2)
pred_control <- ptcure_control(nseg = 6, smooth_nseg = 4)
pred_data <- small_data()
pred_fit <- suppressMessages(ptcure(pred_formula, cure = pred_cure, data = pred_data, iter = 80,
                                    warmup = 40, chains = 2, seed = 5, control = pred_control))

# The coefficients of draw k as the library takes them.
draw_par <- function(fit, k) {
  m <- unclass(posterior::as_draws_matrix(fit$draws))[k, ]
  v <- fit$variables
  b <- fit$baseline
  list(phi = c(m[v$phi], rep(b$fixvalue, b$nfix)), beta = m[v$beta], gamma = m[v$gamma],
       acure = m[v$acure], alat = m[v$alat])
}

# Plain-R evaluation of the model for rows of data at times (data's unit):
# a list of draws x times matrices per row.
plain_model <- function(fit, data, times) {
  b <- fit$baseline
  dm <- unclass(posterior::as_draws_matrix(fit$draws))
  v <- fit$variables
  bs <- function(x, lo, hi, nseg) {
    matrix(.C("cubicbsplines_", as.double(x), length(x), as.double(lo), as.double(hi), as.integer(nseg),
              basis = double(length(x) * (nseg + 3)), PACKAGE = "Quorvane")$basis, length(x))
  }
  X <- cbind(1, data$grp == "b", data$grp == "c")
  sx <- fit$smooth$cure[["s(x2)"]]
  su <- fit$smooth$lat[["s(u)"]]
  ec <- dm[, v$beta] %*% t(X) + dm[, v$acure] %*% t(bs(data$x2, sx$lower, sx$upper, sx$nseg))
  # the latency predictor relative to the reference subject: x1 (0/1) at 0,
  # u at its lower median
  uref <- sort(pred_data$u)[nrow(pred_data) / 2]
  stopifnot(identical(su$ref, uref))
  Bu <- bs(data$u, su$lower, su$upper, su$nseg)
  el <- dm[, v$gamma, drop = FALSE] %*% t(cbind(data$x1 - min(pred_data$x1))) +
    dm[, v$alat] %*% t(Bu - rep(bs(uref, su$lower, su$upper, su$nseg), each = nrow(Bu)))
  phi <- cbind(dm[, v$phi], matrix(10, nrow(dm), b$nfix))
  hbin <- exp(phi %*% t(bs(b$mids, 0, b$tend, b$nseg))) * b$width
  cb <- cbind(0, t(apply(hbin, 1, cumsum)))
  st <- times * b$tend / b$tmax
  bin <- ifelse(times == 0, 0, pmin(b$nbins, pmax(1, ceiling(st / b$width))))
  h0 <- exp(phi %*% t(bs(st, 0, b$tend, b$nseg))) * (b$tend / b$tmax)
  lapply(seq_len(nrow(data)), function(i) {
    cumhaz <- exp(el[, i]) * cb[, bin + 1]
    list(cure = exp(-exp(ec[, i])), lp = cbind(ec[, i], el[, i]), cumhaz = cumhaz,
         susceptible = exp(-cumhaz), survival = exp(-exp(ec[, i]) * (1 - exp(-cumhaz))),
         hazard = exp(el[, i]) * h0)
  })
}

summ <- function(M, level = 0.95) {
  M <- as.matrix(M)
  q <- function(p) apply(M, 2, quantile, probs = p, names = FALSE)
  cbind(mean = colMeans(M), median = q(0.5), lower = q((1 - level) / 2), upper = q((1 + level) / 2))
}

test_that("the pointwise log likelihood is the library's log likelihood of each observation alone", {
  fit <- pred_fit
  ns <- asNamespace("Quorvane")
  d <- ns$qv_design(ns$qv_model_frame(pred_formula, pred_cure, pred_data, NULL, NULL, environment()),
                    pred_control, ptcure_prior())
  b <- d$base
  ll <- ns$qv_loglik_model(fit)$ll
  expect_identical(dim(ll), c(posterior::ndraws(fit$draws), d$nobs))
  row1 <- function(M, i) as.double(M[i, , drop = FALSE])
  for (k in c(1L, 17L, posterior::ndraws(fit$draws))) {
    p <- draw_par(fit, k)
    lib <- vapply(seq_len(d$nobs), function(i) {
      # the priors and penalties switched off: precisions 0, sdprior infinite
      .C("logpostout_", 1L, d$event[i], as.integer(b$nphi), as.integer(b$nphipen), as.double(p$phi),
         row1(b$bobs, i), as.double(b$bbin), as.integer(b$nbins), as.double(b$width), b$binidx[i],
         as.double(b$penphi), 0, row1(d$xcure, i), as.double(p$beta), as.integer(d$nbeta),
         row1(d$zlat, i), as.double(p$gamma), as.integer(d$ngamma), Inf, as.integer(d$nacure),
         as.integer(d$nalat), as.integer(d$kadd), as.integer(d$jcure), as.integer(d$jlat),
         as.double(p$acure), as.double(p$alat), row1(d$bcure, i), row1(d$blat, i), as.double(d$penadd),
         rep(0, d$jcure), rep(0, d$jlat), out = double(1), NAOK = TRUE, PACKAGE = "Quorvane")$out
    }, 0)
    expect_identical(ll[k, ], lib, info = paste("draw", k))
  }
  # ptcure_loglik: densities per unit of the data's time
  pl <- ptcure_loglik(fit)
  expect_identical(colnames(pl), rownames(pred_data))
  expect_equal(unname(pl), ll + rep(d$event * log(b$tscale), each = nrow(ll)), tolerance = 1e-14)
  expect_error(ptcure_loglik(list()), "^object: must be a fit from ptcure")
})

test_that("loo and waic come from the pointwise log likelihood and the chains' order of the draws", {
  fit <- pred_fit
  ll <- ptcure_loglik(fit)
  w <- suppressWarnings(waic(fit))
  expect_s3_class(w, "waic")
  lppd <- log(colMeans(exp(ll)))
  pw <- apply(ll, 2, var)
  expect_equal(unname(w$pointwise[, "elpd_waic"]), unname(lppd - pw))
  expect_equal(unname(w$estimates["elpd_waic", "Estimate"]), sum(lppd - pw))
  l <- suppressWarnings(loo(fit))
  expect_s3_class(l, "psis_loo")
  expect_identical(dim(l$pointwise)[1], nobs(fit))
  # the chain ids follow the draws matrix
  expect_identical(asNamespace("Quorvane")$qv_chain_ids(fit), as_draws_df(fit)$.chain)
  r <- loo::relative_eff(exp(ll), chain_id = as_draws_df(fit)$.chain)
  expect_equal(l$diagnostics$n_eff, suppressWarnings(loo::loo(ll, r_eff = r))$diagnostics$n_eff)
  # a model without the cure covariates compares through loo_compare
  fit0 <- suppressMessages(ptcure(pred_formula, cure = ~ 1, data = pred_data, iter = 80, warmup = 40,
                                  chains = 2, seed = 5, control = pred_control))
  cmp <- loo::loo_compare(l, suppressWarnings(loo(fit0)))
  expect_identical(nrow(cmp), 2L)
})

test_that("predictions agree with a plain evaluation of the model at every type", {
  fit <- pred_fit
  b <- fit$baseline
  nd <- data.frame(x1 = c(0, 1, 1), u = c(0.2, 0.5, 0.9), grp = c("a", "b", "c"),
                   x2 = c(-1, 0, 1))
  # 0, a bin's end, inside bins and the end of the grid
  times <- c(0, b$tmax / b$nbins * 3, 0.37 * b$tmax, b$tmax)
  ref <- plain_model(fit, nd, times)
  for (type in c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp")) {
    p <- predict(fit, nd, type = type, times = times)
    expect_s3_class(p, "ptcure_prediction")
    expect_identical(attr(p, "type"), type)
    expect_identical(unique(p$subject), c("1", "2", "3"))
    for (i in 1:3) {
      got <- as.matrix(p[p$subject == as.character(i), c("mean", "median", "lower", "upper")])
      expect_equal(unname(got), unname(summ(ref[[i]][[type]])), tolerance = 1e-10,
                   info = paste(type, i))
    }
    if (type %in% c("cure", "lp")) expect_true(all(is.na(p$time)))
    else expect_identical(p$time, rep(times, 3))
  }
  p <- predict(fit, nd, type = "lp")
  expect_identical(p$predictor, rep(c("cure", "latency"), 3))
  expect_identical(names(p), c("subject", "predictor", "time", "mean", "median", "lower", "upper"))
  s <- predict(fit, nd, type = "survival", times = times)
  expect_identical(names(s), c("subject", "time", "mean", "median", "lower", "upper"))
  # survival is 1 at time 0 and the cured fraction at the end of the grid
  expect_true(all(s$mean[s$time == 0] == 1))
  cure <- predict(fit, nd, type = "cure")
  expect_equal(s$mean[s$time == b$tmax], cure$mean, tolerance = 1e-8)
  # the reference subject's cured fraction is cure[ref]
  refrow <- data.frame(x1 = 0, u = 0.5, grp = "a", x2 = sort(pred_data$x2)[nrow(pred_data) / 2])
  expect_equal(predict(fit, refrow)$mean, mean(as_draws_matrix(fit)[, "cure[ref]"]))
  # level sets the interval
  p50 <- predict(fit, nd, type = "cure", level = 0.5)
  expect_equal(p50$lower[2], unname(quantile(ref[[2]]$cure, 0.25)))
})

test_that("hazard and binned cumulative hazard share the bins, basis and time unit", {
  fit <- pred_fit
  b <- fit$baseline
  nd <- pred_data[5, ]
  w <- b$tmax / b$nbins
  k <- 2:b$nbins
  ch <- predict(fit, nd, type = "cumhaz", times = k * w - w / 2)
  ch1 <- predict(fit, nd, type = "cumhaz", times = (k - 1) * w - w / 2)
  hz <- predict(fit, nd, type = "hazard", times = k * w - w / 2)
  # the increase over bin k is the hazard at its middle times its width
  expect_equal(ch$mean - ch1$mean, hz$mean * w, tolerance = 1e-8)
  # the default times: 0, up to 100 bins' middles, the end of the grid and
  # the largest observed time
  d <- predict(fit, nd, type = "susceptible")
  expect_identical(d$time[1L], 0)
  expect_true(b$tmax %in% d$time && all(diff(d$time) > 0) && length(d$time) <= 103L)
  expect_identical(max(d$time), max(b$tmax, b$tobs))
  expect_true(all(diff(d$mean) <= 0))
})

test_that("missing newdata predicts for the fitted data; average gives a group's quantity", {
  fit <- pred_fit
  p <- predict(fit, type = "cure")
  expect_identical(nrow(p), nobs(fit))
  expect_identical(p$subject, rownames(pred_data))
  expect_identical(p, predict(fit, pred_data, type = "cure"))
  s <- predict(fit, type = "survival", times = c(1, 2))
  expect_identical(nrow(s), 2L * nobs(fit))
  # the average's mean is the mean of the rows' means (both are linear)
  g <- predict(fit, pred_data, type = "survival", times = c(1, 2), average = pred_data$grp)
  expect_identical(unique(g$subject), c("a", "b", "c"))
  for (lev in c("a", "b", "c")) {
    rows <- s$subject %in% rownames(pred_data)[pred_data$grp == lev]
    expect_equal(g$mean[g$subject == lev], as.vector(tapply(s$mean[rows], s$time[rows], mean)))
  }
  all <- predict(fit, pred_data, type = "cure", average = TRUE)
  expect_identical(nrow(all), 1L)
  expect_equal(all$mean, mean(p$mean))
  # a fit to a subset predicts for its own rows
  sub <- suppressMessages(ptcure(pred_formula, cure = pred_cure, data = pred_data, subset = x2 > -0.5,
                                 iter = 40, warmup = 20, chains = 1, seed = 1, control = pred_control))
  expect_identical(predict(sub)$subject, rownames(pred_data)[pred_data$x2 > -0.5])
})

test_that("bad newdata, times, level and average are errors that say so", {
  fit <- pred_fit
  nd <- pred_data[1:3, ]
  out <- nd
  out$x2[2] <- fit$smooth$cure[["s(x2)"]]$upper + 0.1
  expect_error(predict(fit, out), "^newdata: s\\(x2\\): 1 value lies outside the fitted range")
  lev <- nd
  lev$grp <- factor(c("a", "b", "z"))
  expect_error(predict(fit, lev), "^newdata: .*new level")
  na <- nd
  na$x1[3] <- NA
  expect_error(predict(fit, na), "^newdata: x1 has 1 missing value \\(first: row 3\\)")
  expect_error(predict(fit, as.list(nd)), "^newdata: must be a data frame")
  expect_error(predict(fit, nd[0, ]), "^newdata: has no rows")
  expect_error(predict(fit, nd, type = "survival", times = fit$baseline$tmax * 1.01),
               "^times: 1 time lies beyond the largest observed time")
  expect_error(predict(fit, nd, type = "survival", times = -1), "^times: must not be negative")
  expect_error(predict(fit, nd, type = "survival", times = c(1, NA)), "^times: must be a vector of finite numbers")
  expect_error(predict(fit, nd, level = 1), "^level: must be one number between 0 and 1")
  expect_error(predict(fit, nd, type = "hazard", average = TRUE), "^average: averages over rows are offered")
  expect_error(predict(fit, nd, average = c("a", "b")), "^average: must be FALSE, TRUE or a vector")
  expect_error(predict(fit, nd, type = "nope"), "should be one of")
  nomodel <- suppressMessages(ptcure(pred_formula, cure = pred_cure, data = pred_data, iter = 40, warmup = 20,
                                     chains = 1, seed = 1, control = pred_control, model = FALSE))
  expect_error(predict(nomodel), "^newdata: the fit holds no data")
  expect_error(loo(nomodel), "^object: the fit holds no data .*refit with model = TRUE")
  expect_identical(nrow(predict(nomodel, nd)), 3L)
})

test_that("plots draw a fit's page and prediction curves, with Kaplan-Meier curves on request", {
  fit <- pred_fit
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  expect_identical(plot(fit), fit)
  expect_identical(par("mfrow"), c(1L, 1L))     # the layout is put back
  plot(fit, which = "trace", variables = c("beta[grpb]", "tauphi"))
  p <- predict(fit, pred_data[1:2, ], type = "survival")
  expect_identical(plot(p, km = TRUE), p)
  expect_equal(par("usr")[1:2], c(0, fit$baseline$tmax) + c(-1, 1) * 0.04 * fit$baseline$tmax)
  g <- predict(fit, pred_data, type = "survival", average = pred_data$grp)
  plot(g, km = survival::survfit(survival::Surv(time, status) ~ grp, data = pred_data))
  plot(predict(fit, pred_data[1:3, ], type = "lp"))
  plot(predict(fit, pred_data[1:3, ], type = "hazard"))
  expect_error(plot(predict(fit, pred_data[1:2, ], type = "hazard"), km = TRUE), "^km: a Kaplan-Meier curve")
  expect_error(plot(p, km = "yes"), "^km: must be FALSE, TRUE")
  expect_error(plot(fit, level = 2), "^level:")
  expect_output(print(p), "Posterior population survival exp\\(-theta F\\(t\\)\\): mean, median and 95% interval")
})

test_that("summary = FALSE gives the draws as an rvar, from which the summaries come", {
  fit <- pred_fit
  nd <- data.frame(x1 = c(0, 1), u = c(0.2, 0.5), grp = c("a", "c"), x2 = c(-1, 1))
  r <- predict(fit, nd, type = "cure", summary = FALSE)
  expect_s3_class(r, "rvar")
  expect_identical(names(r), c("1", "2"))
  expect_identical(posterior::ndraws(r), posterior::ndraws(fit$draws))
  expect_identical(posterior::nchains(r), posterior::nchains(fit$draws))
  s <- predict(fit, nd, type = "cure")
  m <- posterior::draws_of(r)
  expect_equal(s$mean, unname(colMeans(m)), tolerance = 1e-14)
  expect_equal(s$lower, unname(apply(m, 2, quantile, 0.025)), tolerance = 1e-14)
  # the draws are those of the plain evaluation, and contrast as draws do
  ref <- plain_model(fit, nd, 1)
  expect_equal(unname(m), unname(cbind(ref[[1]]$cure, ref[[2]]$cure)), tolerance = 1e-14)
  diff <- r[2] - r[1]
  expect_equal(unname(posterior::draws_of(diff)[, 1]), unname(ref[[2]]$cure - ref[[1]]$cure), tolerance = 1e-14)
  # time-dependent types: subjects x times; lp: subjects x predictors
  times <- c(0, 0.5 * fit$baseline$tmax)
  sv <- predict(fit, nd, type = "survival", times = times, summary = FALSE)
  expect_identical(dim(sv), c(2L, 2L))
  expect_equal(unname(posterior::draws_of(sv)[, 2, 2]), unname(plain_model(fit, nd, times)[[2]]$survival[, 2]),
               tolerance = 1e-14)
  lp <- predict(fit, nd, type = "lp", summary = FALSE)
  expect_identical(dimnames(lp)[[2]], c("cure", "latency"))
  g <- predict(fit, pred_data, type = "cure", average = pred_data$grp, summary = FALSE)
  expect_identical(names(g), c("a", "b", "c"))
  expect_error(predict(fit, nd, summary = NA), "^summary: must be TRUE")
})

test_that("repeated rows of newdata get the predictions of each row alone", {
  fit <- pred_fit
  nd <- data.frame(x1 = c(0, 1, 0, 1, 0), u = c(0.2, 0.5, 0.2, 0.5, 0.2), grp = c("a", "c", "a", "c", "b"),
                   x2 = c(-1, 1, -1, 1, -1))
  times <- c(0, 0.3, 0.5) * fit$baseline$tmax
  for (type in c("cure", "survival", "lp")) {
    tt <- if (type == "survival") times
    whole <- predict(fit, nd[c(2, 1, 3, 5, 4), ], type = type, times = tt)
    alone <- do.call(rbind, lapply(c(2, 1, 3, 5, 4), function(i) predict(fit, nd[i, ], type = type, times = tt)))
    expect_identical(whole$subject, alone$subject)
    expect_identical(unname(as.matrix(whole[c("mean", "median", "lower", "upper")])),
                     unname(as.matrix(alone[c("mean", "median", "lower", "upper")])))
    dw <- posterior::draws_of(predict(fit, nd[c(2, 1, 3, 5, 4), ], type = type, times = tt, summary = FALSE))
    for (k in 1:5) {
      da <- posterior::draws_of(predict(fit, nd[c(2, 1, 3, 5, 4)[k], ], type = type, times = tt, summary = FALSE))
      expect_identical(unname(if (length(dim(dw)) == 3L) dw[, k, ] else dw[, k]), unname(drop(da)))
    }
  }
})

test_that("long predictions run in pieces whose results are those of one call, bit for bit", {
  ns <- asNamespace("Quorvane")
  fit <- pred_fit
  dat <- pred_data
  dat$x1[1:3] <- dat$x1[4:6]  # a few repeated rows among distinct ones
  dat$u[1:3] <- dat$u[4:6]; dat$grp[1:3] <- dat$grp[4:6]; dat$x2[1:3] <- dat$x2[4:6]
  pieces <- function(v) {
    old <- ns$qv_piece_values
    unlockBinding("qv_piece_values", ns)
    assign("qv_piece_values", v, envir = ns)
    lockBinding("qv_piece_values", ns)
    old
  }
  cases <- list(list(type = "survival"), list(type = "hazard"), list(type = "cumhaz", summary = FALSE),
                list(type = "susceptible", times = c(0.4, 0.1, 0.4) * fit$baseline$tmax), list(type = "cure"),
                list(type = "lp", summary = FALSE), list(type = "survival", average = TRUE),
                list(type = "survival", average = dat$grp, summary = FALSE), list(type = "cure", average = TRUE))
  values <- function(p) if (inherits(p, "rvar")) posterior::draws_of(p) else p
  for (cs in cases) {
    one <- do.call(predict, c(list(fit, newdata = dat), cs))
    # a few hundred values a piece: pieces of rows, and of times within an average
    old <- pieces(300)
    cut <- do.call(predict, c(list(fit, newdata = dat), cs))
    pieces(old)
    expect_identical(values(cut), values(one), label = paste(unlist(lapply(cs, format)), collapse = " "))
  }
})

test_that("Ctrl-C stops a long prediction within a piece", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QV_VALGRIND")), "signals are not timed under valgrind")
  # 4000 draws x 50,000 distinct rows x 103 times: over a minute in one call
  r <- interrupt_child(
    setup = c(
      "dat <- small_data()",
      "fit <- suppressWarnings(ptcure(survival::Surv(time, status) ~ x1 + s(u), cure = ~ grp + s(x2), data = dat,",
      "                               iter = 2040, warmup = 40, chains = 2, seed = 5, progress = FALSE,",
      "                               control = ptcure_control(nseg = 6, smooth_nseg = 4)))",
      "set.seed(1)",
      "nd <- data.frame(x1 = rnorm(5e4), u = runif(5e4, min(dat$u), max(dat$u)),",
      "                 grp = sample(levels(dat$grp), 5e4, TRUE), x2 = runif(5e4, min(dat$x2), max(dat$x2)))"),
    code = c("p <- tryCatch(predict(fit, nd, type = 'survival'), interrupt = function(e) {",
             "  cat('prediction interrupted\\n')",
             "  quit(save = 'no')",
             "})",
             "cat('not interrupted\\n')"),
    wait = 2, marker = "^prediction interrupted")
  expect_true(r$seen)
  expect_false(any(grepl("not interrupted", r$output)))
})

test_that("times after the grid end, up to the largest observed time, keep the susceptibles' survival", {
  fit <- pred_fit
  b <- fit$baseline
  fit$baseline$tobs <- 1.5 * b$tmax         # as when follow-up goes on after the grid end
  nd <- pred_data[1:2, ]
  times <- c(b$tmax, 1.2 * b$tmax, 1.5 * b$tmax)
  s <- predict(fit, nd, type = "susceptible", times = times)
  for (i in rownames(nd)) expect_identical(length(unique(s$mean[s$subject == i])), 1L)
  h <- predict(fit, nd, type = "hazard", times = times)
  expect_identical(h$mean[h$time > b$tmax], c(0, 0, 0, 0))
  expect_gt(min(h$mean[h$time == b$tmax]), 0)
  d <- predict(fit, nd[1, ], type = "survival")
  expect_identical(tail(d$time, 2), c(b$tmax, 1.5 * b$tmax))
  expect_error(predict(fit, nd, type = "survival", times = 1.6 * b$tmax),
               "^times: 1 time lies beyond the largest observed time")
})

test_that("loo and waic by blocks of observations are loo and waic of the whole matrix", {
  fit <- pred_fit
  ns <- asNamespace("Quorvane")
  ll <- ptcure_loglik(fit)
  r <- loo::relative_eff(exp(ll), chain_id = ns$qv_chain_ids(fit))
  whole <- suppressWarnings(loo::loo(ll, r_eff = r))
  blocks <- split(seq_len(ncol(ll)), rep(1:3, length.out = ncol(ll)))
  blocks <- lapply(blocks, sort)
  order <- unlist(blocks)
  parts <- lapply(blocks, function(idx) suppressWarnings(loo::loo(ll[, idx], r_eff = r[idx])))
  comb <- ns$qv_combine_loo(parts)
  expect_equal(comb$estimates, whole$estimates, tolerance = 1e-12)
  expect_identical(unname(comb$pointwise), unname(whole$pointwise[order, ]))
  expect_identical(comb$diagnostics$pareto_k, whole$diagnostics$pareto_k[order])
  expect_identical(attr(comb, "dims"), attr(whole, "dims"))
  expect_identical(class(comb), class(whole))
  expect_equal(comb$elpd_loo, whole$elpd_loo)
  expect_equal(comb$se_looic, whole$se_looic)
  w <- suppressWarnings(loo::waic(ll))
  wc <- ns$qv_combine_loo(lapply(blocks, function(idx) suppressWarnings(loo::waic(ll[, idx]))))
  expect_equal(wc$estimates, w$estimates, tolerance = 1e-12)
  expect_equal(wc$p_waic, w$p_waic)
  # the blocks of a fit cover its observations in order
  b <- ns$qv_loglik_blocks(fit)
  expect_identical(unlist(b, use.names = FALSE), seq_len(nobs(fit)))
})

test_that("the library's importance sampling gives the loo package's results", {
  fit <- pred_fit
  ns <- asNamespace("Quorvane")
  ll <- ptcure_loglik(fit)
  r <- loo::relative_eff(exp(ll - rep(apply(ll, 2, max), each = nrow(ll))), chain_id = ns$qv_chain_ids(fit))
  ref <- suppressWarnings(loo::loo(ll, r_eff = r))
  got <- suppressWarnings(loo(fit))
  expect_identical(class(got), c("ptcure_loo", class(ref)))
  expect_output(print(got), "each of the [0-9]+ rows is its own unit")
  expect_identical(names(got), names(ref))
  expect_identical(attr(got, "dims"), attr(ref, "dims"))
  expect_identical(dimnames(got$pointwise)[[2]], dimnames(ref$pointwise)[[2]])
  expect_equal(unname(got$pointwise), unname(ref$pointwise), tolerance = 1e-10)
  expect_equal(got$diagnostics, ref$diagnostics, tolerance = 1e-10)
  expect_equal(got$estimates, ref$estimates, tolerance = 1e-10)
  expect_equal(got$looic, ref$looic, tolerance = 1e-10)
  # relative efficiencies given, and a single chain
  r2 <- r * 0.7
  expect_equal(unname(suppressWarnings(loo(fit, r_eff = r2))$pointwise),
               unname(suppressWarnings(loo::loo(ll, r_eff = r2))$pointwise), tolerance = 1e-10)
  nb <- ns$qv_psis_block(ll, 1L)
  expect_equal(nb$r_eff, loo::relative_eff(exp(ll - rep(apply(ll, 2, max), each = nrow(ll))),
                                           chain_id = rep(1L, nrow(ll))), tolerance = 1e-10)
  # extra arguments go to the loo package itself
  s <- suppressWarnings(loo(fit, save_psis = TRUE))
  expect_s3_class(s$psis_object, "psis")
  expect_error(loo(fit, r_eff = 1:3), "^r_eff: must hold one relative efficiency per observation")
  expect_error(loo(fit, cores = 0), "^cores: must be one whole number of threads")
  expect_error(loo(fit, cores = 1.5), "^cores: must be one whole number of threads")
})

test_that("psisloo_ gives the loo package's results on long draws with ties and signed zeros", {
  # 2000 draws: the tail is taken by the threshold and bucket sort; ties and
  # -0.0 beside +0.0 must fall in the order of a stable sort.  "wide" has a
  # log likelihood spread over more than 600, where the weights are formed
  # in the log domain (elsewhere in the linear one)
  ns <- asNamespace("Quorvane")
  set.seed(11)
  S <- 2000
  cases <- list(continuous = matrix(rnorm(S * 4, -1, 0.7), S),
                ties = matrix(round(rnorm(S * 4, -1, 0.7), 1), S),
                zeros = matrix(sample(c(0, -0, -0.5, -1), S * 4, TRUE), S),
                wide = local({
                  m <- matrix(rnorm(S * 4, -1, 0.7), S)
                  m[sample(length(m), 40)] <- -800
                  m
                }))
  for (nm in names(cases)) for (nc in c(1L, 4L)) {
    ll <- cases[[nm]]
    got <- ns$qv_psis_block(ll, nc)
    r <- loo::relative_eff(exp(ll - rep(apply(ll, 2, max), each = S)), chain_id = rep(seq_len(nc), each = S / nc))
    ref <- suppressWarnings(loo::loo(ll, r_eff = r))
    info <- paste(nm, nc, "chains")
    expect_equal(got$r_eff, r, tolerance = 1e-10, info = info)
    expect_equal(unname(got$pointwise), unname(ref$pointwise), tolerance = 1e-10, info = info)
    expect_equal(got$n_eff, ref$diagnostics$n_eff, tolerance = 1e-10, info = info)
  }
})

test_that("the library's loo of the whole fit is psisloo_ of the log likelihood, whatever the blocks and threads", {
  ns <- asNamespace("Quorvane")
  fits <- list(two_chains = pred_fit,
               one_chain = suppressMessages(ptcure(pred_formula, cure = ~ grp, data = pred_data, iter = 90,
                                                   warmup = 40, chains = 1, seed = 3, control = pred_control)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    ll <- ptcure_loglik(fit)
    nc <- posterior::nchains(fit$draws)
    ref <- ns$qv_psis_block(ll, nc)
    given <- ns$qv_psis_block(ll, nc, r_eff = ref$r_eff * 0.8)
    n <- ncol(ll)
    # one observation per block, blocks that split bins, one block; one to
    # more threads than the blocks hold
    for (cs in list(c(1, 1), c(7, 1), c(n, 1), c(5, 2), c(n, 3), c(2, 7))) {
      info <- sprintf("%s, block %d, %d threads", nm, cs[1], cs[2])
      got <- ns$qv_psis_model(fit, cores = cs[2], size = cs[1])
      expect_identical(got$pointwise, ref$pointwise, info = info)
      expect_identical(got$r_eff, ref$r_eff, info = info)
      expect_identical(got$n_eff, ref$n_eff, info = info)
      g2 <- ns$qv_psis_model(fit, r_eff = ref$r_eff * 0.8, cores = cs[2], size = cs[1])
      expect_identical(g2$pointwise, given$pointwise, info = info)
    }
  }
  # loo() itself: the same table through one or more threads
  expect_identical(suppressWarnings(loo(pred_fit, cores = 2))$pointwise, suppressWarnings(loo(pred_fit))$pointwise)
})
