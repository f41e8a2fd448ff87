# How long the chains run and where the time grid ends: a run until the
# chains agree, its caps, thinning as the draws come, Ctrl-C between rounds;
# the grid that ends where the held-fixed rise starts at the last event.

run_data <- function(n = 150, seed = 2, follow = 3) {
  set.seed(seed)
  x <- rnorm(n)
  t <- rexp(n, exp(0.3 * x))
  t[runif(n) < 0.3] <- Inf  # cured
  cens <- runif(n, 0, follow)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x)
}

test_that("without iter the chains run until they agree, and a run stopped at a cap says what fell short", {
  dat <- run_data()
  fit <- ptcure(algorithm = "metropolis", survival::Surv(time, status) ~ x, data = dat, chains = 2, seed = 1, progress = FALSE,
                control = ptcure_control(nseg = 6, nbins = 100))
  expect_identical(fit$run$status, "converged")
  dg <- posterior::summarise_draws(posterior::subset_draws(fit$draws, variable = c("beta", "gamma", "cure"),
                                                           regex = FALSE), "rhat", "ess_bulk", "ess_tail")
  expect_true(all(dg$rhat <= 1.01 & dg$ess_bulk >= 400 & dg$ess_tail >= 400))
  # the kept draws stay below 2000 per chain, the thinning doubling as needed
  expect_lte(posterior::niterations(fit$draws), 2000L)
  expect_identical(posterior::niterations(fit$draws),
                   length(seq.int(fit$warmup + 1L, fit$iter, by = fit$thin)))
  expect_warning(capped <- ptcure(algorithm = "metropolis", survival::Surv(time, status) ~ x, data = dat, chains = 2, seed = 1,
                                  progress = FALSE, warmup = 500,
                                  control = ptcure_control(nseg = 6, nbins = 100, max_iter = 1200)),
                 paste0("^ptcure: the chains stopped at its limit of 1200 iterations \\(max_iter\\) before they ",
                        "agreed: .*(R-hat [0-9.]+ for |ESS [0-9]+ for ).*\\(at (most|least) [0-9.]+\\)"))
  expect_identical(capped$iter, 1200L)
  expect_identical(capped$run$status, "max_iter")
  # progress goes through R's messages, a closing line last
  msgs <- character(0)
  withCallingHandlers(ptcure(algorithm = "metropolis", survival::Surv(time, status) ~ x, data = dat, chains = 2, seed = 1,
                             iter = 3000, control = ptcure_control(nseg = 6, nbins = 100)),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  expect_match(msgs[length(msgs)], "^ptcure: 2 chains of 3000 iterations \\(warmup 1500\\) in [0-9.]+ s\n$")
})

test_that("a run until the chains agree stops at the same iteration whatever the rounds' timing", {
  dat <- run_data()
  ns <- asNamespace("Quorvane")
  fit <- function() ptcure(survival::Surv(time, status) ~ x, data = dat, chains = 2, seed = 4, progress = FALSE,
                           control = ptcure_control(nseg = 6, nbins = 100))
  a <- fit()
  old <- ns$qv_round_seconds
  unlockBinding("qv_round_seconds", ns)
  on.exit({ assign("qv_round_seconds", old, envir = ns); lockBinding("qv_round_seconds", ns) }, add = TRUE)
  assign("qv_round_seconds", 0.01, envir = ns)  # many short rounds
  b <- fit()
  expect_identical(b$iter, a$iter)
  expect_identical(b$draws, a$draws)
})

test_that("a long thinned run needs the memory of its kept draws only", {
  skip_if(nzchar(Sys.getenv("QV_VALGRIND")), "a million iterations are not run under valgrind")
  dat <- run_data(40)
  ctl <- ptcure_control(nseg = 4, nbins = 20)
  f <- survival::Surv(time, status) ~ x
  peak <- function(iter, thin) {
    gc(reset = TRUE)
    fit <- suppressWarnings(ptcure(algorithm = "metropolis", f, data = dat, iter = iter, warmup = 1000, thin = thin, chains = 1,
                                   seed = 1, progress = FALSE, control = ctl))
    expect_identical(posterior::niterations(fit$draws), 200L)
    sum(gc()[, "max used"] * c(56, 8)) / 2^20
  }
  short <- peak(21000, 100)
  long <- peak(1001000, 5000)
  # the chains of one call in full would hold 1e6 x 7 baseline coefficients
  # alone: 53 MB
  expect_lt(long - short, 5)
})

test_that("Ctrl-C between rounds stops the fit with a message, also where one iteration takes long", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QV_VALGRIND")), "signals are not timed under valgrind")
  r <- interrupt_child(c("fit <- ptcure(survival::Surv(time, status) ~ x, data = d, seed = 1, progress = FALSE,",
                         "              control = ptcure_control(ess = 1e6, max_time = 60))",
                         "cat('not interrupted\\n')"), list(d = run_data(300)))
  expect_true(r$seen)
  expect_false(any(grepl("not interrupted", r$output)))
  # veteran's ridge puts every transition at the maximum tree depth: at
  # depth 15 an iteration takes about a third of a second, so that a first
  # round of a fixed 200 iterations would hold the interrupt for a minute
  r <- interrupt_child(c("fit <- ptcure(survival::Surv(time, status) ~ trt + karno + age, data = survival::veteran,",
                         "              seed = 1, chains = 1, progress = FALSE,",
                         "              control = ptcure_control(max_treedepth = 15, max_time = 120))",
                         "cat('not interrupted\\n')"), wait = 1)
  expect_true(r$seen)
  expect_false(any(grepl("not interrupted", r$output)))
})

test_that("chains that cannot agree are given up early, with why and what to do, and the draws so far", {
  ns <- asNamespace("Quorvane")
  vars <- c("beta[x]", "gamma[x]")
  diag3 <- function(rhat, ess) matrix(rep(c(rhat, ess, ess), each = 2L), 2L, 3L, dimnames = list(vars, c("rhat", "ess_bulk", "ess_tail")))
  nuts <- function(deep, step, ns_) list(counts = cbind(divergent = 0, max_treedepth = deep * ns_, leapfrog = 0),
                                         sampler = list(cbind(stepsize__ = rep(step, 3))))
  ctl <- ptcure_control()
  cases <- list(
    # chains near agreement are never given up, whatever their sampler does
    list(dg = diag3(1.05, 20), first = diag3(1.2, 10), ns = 250, first_ns = 250, s = nuts(1, 1e-5, 250), why = NULL),
    list(dg = diag3(3, 5), first = diag3(3, 5), ns = 250, first_ns = 250, s = nuts(0.95, 0.3, 250),
         why = "95% of the transitions after warmup reached the maximum tree depth \\(10\\)"),
    list(dg = diag3(3, 5), first = diag3(3, 5), ns = 250, first_ns = 250, s = nuts(0.5, 4e-4, 250),
         why = "the adapted step size fell to 0.0004 "),
    # healthy NUTS values, but an ESS that does not grow with the draws
    list(dg = diag3(1.6, 7), first = diag3(1.6, 6), ns = 1000, first_ns = 250, s = nuts(0, 0.3, 1000),
         why = "the smallest effective sample size went only from 6 to 7 while the draws grew 4-fold"),
    # an ESS that grows as the draws do is a slow run, not a stuck one
    list(dg = diag3(1.3, 40), first = diag3(1.6, 10), ns = 1000, first_ns = 250, s = nuts(0, 0.3, 1000), why = NULL),
    list(dg = diag3(1.6, 7), first = diag3(1.6, 6), ns = 750, first_ns = 250, s = nuts(0, 0.3, 750), why = NULL),
    # Metropolis: no sampler values
    list(dg = diag3(1.6, 7), first = diag3(1.6, 6), ns = 4000, first_ns = 1000, s = list(counts = NULL, sampler = list()),
         why = "went only from 6 to 7 while the draws grew 4-fold"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    st <- ns$qv_stuck(cs$dg, cs$first, cs$ns, cs$first_ns, cs$s$counts, cs$s$sampler, ctl, 1L,
                      ns$qv_algorithms()[[if (is.null(cs$s$counts)) "metropolis" else "nuts"]]$stuck)
    if (is.null(cs$why)) expect_null(st, label = sprintf("case %d", k))
    else expect_match(paste(st$why, collapse = "; "), cs$why, label = sprintf("case %d", k))
  }
  # veteran has no plateau: the random-walk chains sit on the ridge at once
  e <- tryCatch(suppressWarnings(ptcure(survival::Surv(time, status) ~ trt + karno + age, data = survival::veteran,
                                        seed = 1, algorithm = "metropolis", progress = FALSE)),
                ptcure_stopped = function(e) e)
  expect_s3_class(e, "ptcure_stopped")
  expect_match(conditionMessage(e), paste0("^ptcure: the chains were stopped after [0-9]+ iterations \\(warmup 2000, ",
                                           "[0-9.]+ s\\): they cannot agree .*R-hat [0-9.]+ for .*since the smallest ",
                                           "effective sample size .*plateau.*merge small levels.*fixed iter"))
  expect_s3_class(e$fit, "ptcure")
  expect_identical(e$fit$run$status, "stuck")
  expect_gt(posterior::niterations(e$fit$draws), 0L)
  # NUTS with both parts: at the first check R-hat is small by chance; the
  # rule on the ESS's growth then counts from the first check where the
  # chains disagree (else it ran to max_iter, 10^6 iterations)
  e <- tryCatch(suppressWarnings(ptcure(survival::Surv(time, status) ~ karno + trt, cure = ~ karno + trt,
                                        data = survival::veteran, seed = 1, progress = FALSE)),
                ptcure_stopped = function(e) e)
  expect_s3_class(e, "ptcure_stopped")
  expect_match(conditionMessage(e), "since the smallest effective sample size went only from [0-9]+ to [0-9]+ while")
  expect_lt(posterior::niterations(e$fit$draws), 1e5)
})

test_that("a time limit reached during warmup stops with what happened and what to set", {
  for (alg in c("nuts", "metropolis")) for (chains in 1:2) {
    expect_error(suppressWarnings(ptcure(survival::Surv(time, status) ~ x, data = run_data(), chains = chains, seed = 1,
                                         algorithm = alg, progress = FALSE, control = ptcure_control(max_time = 1e-3))),
                 sprintf(paste0("^ptcure: the time limit \\(max_time = 0.001 s\\) was reached during warmup, at ",
                                "iteration [0-9]+ of %d \\(about [0-9.e-]+ s per iteration for %d chains?\\), before any ",
                                "draw was kept.*Raise control = ptcure_control\\(max_time = \\) to at least about [0-9]+ s"),
                         if (alg == "nuts") 500L else 2000L, chains), label = sprintf("%s, %d chains", alg, chains))
  }
})

test_that("the progress lines' time left comes from the measured pace, capped by the limits", {
  ns <- asNamespace("Quorvane")
  line <- function(...) {
    out <- character(0)
    withCallingHandlers(ns$qv_report_progress(...), message = function(m) {
      out <<- sub("\n$", "", conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    out
  }
  ctl <- ptcure_control(max_time = 1800, max_iter = 1e6)
  dg <- function(ess) matrix(c(1.5, ess, ess), 1L, 3L, dimnames = list("beta[x]", c("rhat", "ess_bulk", "ess_tail")))
  # (done, total, warmup, chains, dg, control, auto, elapsed, per_iter, nsampled)
  expect_match(line(200, 1e6, 500, 4L, NULL, ctl, TRUE, 10, 0.05, 0), "\\(warmup: 500\\); warmup about 15 s left$")
  expect_match(line(600, 1e6, 500, 4L, NULL, ctl, TRUE, 30, 0.05, 100), "; time left not known yet \\(30 min at most: max_time\\)$")
  # ESS 1 of 400 after 250 draws at 0.03 s each: 399 x 7.5 s, past the time limit
  expect_match(line(750, 1e6, 500, 4L, dg(1), ctl, TRUE, 30, 0.03, 250),
               "would need about 50 min more: they will stop at the time limit \\(max_time = 1800 s, in 30 min\\) first")
  expect_match(line(750, 1e6, 500, 4L, dg(200), ctl, TRUE, 30, 0.03, 250), "; about 8 s left$")
  expect_match(line(750, 1000, 500, 4L, dg(200), ctl, FALSE, 30, 0.03, 250), "at iteration 750 of 1000.*; about 8 s left$")
  # the mode search: a line every 5 s while ptcure() has set its ticker, with the best log posterior so far
  now <- proc.time()[["elapsed"]]
  old <- ns$qv_env$start_tick
  on.exit(assign("start_tick", old, envir = ns$qv_env), add = TRUE)
  assign("start_tick", list(t0 = now - 12, last = now - 6, best = -Inf), envir = ns$qv_env)
  expect_message(ns$qv_start_tick(-1234.5), "^ptcure: searching for the posterior mode \\(the chains' start\\): 12 s so far, log posterior -1234.5")
  expect_silent(ns$qv_start_tick(-1000))
  assign("start_tick", NULL, envir = ns$qv_env)
  expect_silent(ns$qv_start_tick(-1000))
})

test_that("the held-fixed rise starts halfway between the last event and the end of follow-up", {
  ns <- asNamespace("Quorvane")
  dat <- run_data(200, follow = 6)
  tlast <- max(dat$time[dat$status == 1])
  tobs <- max(dat$time)
  design <- function(d, ...) {
    fr <- ns$qv_model_frame(survival::Surv(time, status) ~ x, NULL, d, NULL, NULL, environment())
    ns$qv_design(fr, ptcure_control(...), ptcure_prior())
  }
  # follow-up goes on after the last event: the rise (the last 2 of 17
  # segments) starts halfway between the last event and 15/17 of the
  # largest time, and what comes after the grid end counts as censored there
  b <- design(dat)$base
  expect_equal(b$tmax, (tlast * 17 / 15 + tobs) / 2)
  expect_equal(b$tmax * 15 / 17, (tlast + tobs * 15 / 17) / 2)
  expect_gt(b$tmax * 15 / 17, tlast)
  after <- dat$time > b$tmax
  expect_true(any(after) && all(dat$status[after] == 0L))
  expect_identical(b$nafter, sum(after))
  expect_true(all(b$binidx[after] == b$nbins))
  expect_equal(b$stime[after], rep(b$tend, sum(after)))
  expect_equal(matrix(b$bobs, nrow(dat))[after, ], matrix(b$bobs, nrow(dat))[rep(which(after)[1], sum(after)), ])
  # the last event close to the largest time: the grid ends there, and the
  # rise starts before the last event
  near <- dat
  near$time[which.max(near$time)] <- tlast * 1.01
  near$time <- pmin(near$time, tlast * 1.01)
  expect_equal(design(near)$base$tmax, tlast * 1.01)
  # a given tmax may cut off censored follow-up, never an event
  expect_equal(design(dat, tmax = tlast * 1.05)$base$tmax, tlast * 1.05)
  expect_error(design(dat, tmax = tlast / 2),
               sprintf("^control: tmax = %g lies before the largest event time %g", tlast / 2, tlast))
  # the experiments' internal rule (bench/grid-end.R) gets the last event
  # and the largest time, and may not end the grid before the last event
  local({
    old <- options(Quorvane.grid_end = function(tlast, tobs, nseg, nfix) tobs * nseg / (nseg - nfix))
    on.exit(options(old))
    expect_equal(design(dat)$base$tmax, max(dat$time) * 17 / 15)
    expect_equal(design(dat, tmax = tlast * 1.05)$base$tmax, tlast * 1.05)
    options(Quorvane.grid_end = function(tlast, tobs, nseg, nfix) tlast / 2)
    expect_error(design(dat), "^control: the option Quorvane.grid_end must give one number from the last event")
  })
  expect_equal(design(dat)$base$tmax, (tlast * 17 / 15 + tobs) / 2)
  # the fitted survival stays flat after the last event where the data's does
  fit <- ptcure(survival::Surv(time, status) ~ x, data = dat, chains = 2, seed = 3, iter = 4000,
                progress = FALSE, control = ptcure_control(nseg = 6, nbins = 200))
  km <- summary(survival::survfit(survival::Surv(time, status) ~ 1, data = dat), times = tlast)$surv
  dm <- posterior::as_draws_matrix(fit$draws)
  cf <- mean(exp(-exp(as.vector(dm[, "beta[(Intercept)]"]) + outer(as.vector(dm[, "beta[x]"]), dat$x))))
  expect_equal(cf, km, tolerance = 0.05)
})

# MASS::Melanoma: last event at 9.14 years, follow-up to 15.2.  With the
# held-fixed rise started at the last event, the fitted hazard of the
# susceptibles (ulcer 0, median thickness) went from 0.33 per year at 8
# years to 15.6 at the last event (a factor of 47); with the rise at 11.3
# years, 0.67 and 4.3 (6.2 to 6.4 over seeds 1 to 5).
test_that("on Melanoma the hazard does not rise towards the held-fixed tail before the last event", {
  skip_if_not_installed("MASS")
  m <- melanoma_fit(progress = FALSE)
  fit <- m$fit
  mel <- m$data
  b <- fit$baseline
  expect_gt(b$tmax * (b$nseg - b$nfix) / b$nseg, b$tlast)
  ref <- data.frame(ulcer = 0L, thickness = stats::median(mel$thickness))
  hz <- predict(fit, newdata = ref, type = "hazard", times = c(8, b$tlast))$mean
  expect_lt(hz[2] / hz[1], 10)
  # the population survival from the last event to the end of follow-up
  # stays within the 95% band of the Kaplan-Meier plateau
  km <- summary(survival::survfit(survival::Surv(years, death) ~ 1, data = mel), times = b$tlast)
  ps <- predict(fit, type = "survival", average = TRUE, times = seq(b$tlast, b$tobs, length.out = 25))
  expect_true(all(ps$mean >= km$lower & ps$mean <= km$upper),
              info = sprintf("%.3f to %.3f against %.3f to %.3f", min(ps$mean), max(ps$mean), km$lower, km$upper))
})
