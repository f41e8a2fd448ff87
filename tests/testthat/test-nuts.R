# The NUTS sampler on the model (nutsrun_ through .C()) and the fits of
# algorithm = "nuts" and "laplace".

# The design and start of a small model with a smooth term in each part.
# pentail = FALSE: the baseline penalty over the free coefficients only.
nuts_model <- function(n = 150, seed = 3, pentail = TRUE) {
  dat <- small_data(n, seed)
  control <- ptcure_control(nseg = 6, smooth_nseg = 4, nbins = 100, pentail = pentail)
  frame <- Quorvane:::qv_model_frame(survival::Surv(time, status) ~ x1 + s(u), ~ x2 + s(age), dat,
                                     NULL, NULL, environment())
  d <- Quorvane:::qv_transform_centre(Quorvane:::qv_design(frame, control, ptcure_prior()), control)
  rs <- Quorvane:::qv_transform_start(d, control)
  d <- rs$d
  st <- rs$st
  lay <- Quorvane:::qv_nuts_layout(d, st$lay, st)
  list(d = d, st = st, lay = lay)
}

nuts_seg <- function(m, state, niter, offset, thin, start = NULL)
  Quorvane:::qv_run_nuts_segment(m$d, m$lay, state, niter, offset, thin, start, routine = qv_c)

nuts_start <- function(m, warmup = 60L, metric = "diag") {
  V <- m$lay$rot %*% m$st$laplace$V %*% t(m$lay$rot)
  init <- drop(m$lay$rot %*% m$st$theta)
  nt <- if (is.null(m$lay$ntau)) 0L else m$lay$ntau
  if (nt > 0L) {
    ts <- Quorvane:::qv_nuts_tau_start(m$d, m$st$tau)
    init <- c(init, ts$init)
    V <- rbind(cbind(V, matrix(0, nrow(V), nt)), cbind(matrix(0, nt, nrow(V)), diag(ts$var, nt)))
  }
  list(init = init, minv = if (metric == "dense") V else diag(V),
       warmup = warmup, maxdepth = 8L, metric = metric, adapt_delta = 0.8, stepsize = 1)
}

# The model with log tau in the trajectory (ptcure_control(nuts_tau = "joint")).
nuts_joint <- function(m) {
  m$lay$ntau <- Quorvane:::qv_nuts_ntau(m$d, list(nuts_tau = "joint"))
  m
}

test_that("a NUTS chain sampled in segments is the same chain as one call, warmup and thinning included", {
  cases <- expand.grid(pentail = c(TRUE, FALSE), metric = c("diag", "dense"), tau = c("gibbs", "joint"),
                       stringsAsFactors = FALSE)
  # log tau in the trajectory runs with the baseline penalty over every coefficient
  cases <- cases[cases$pentail | cases$tau == "gibbs", ]
  for (k in seq_len(nrow(cases))) {
    pentail <- cases$pentail[k]
    metric <- cases$metric[k]
    m <- nuts_model(pentail = pentail)
    if (cases$tau[k] == "joint") m <- nuts_joint(m)
    expect_identical(m$d$base$nphipen, if (pentail) m$d$base$nphi else m$d$base$nphifree)
    n0 <- Quorvane:::qv_nuts_state_length(m$lay$n + if (is.null(m$lay$ntau)) 0L else m$lay$ntau, metric,
                                          m$d$jcure, m$d$jlat)
    s0 <- Quorvane:::qv_nuts_start_state(m$st$tau, n0)
    run <- function(cuts) {
      set.seed(11)
      qv_c("unifseed_", as.double(1:8), ok = 0L)
      state <- s0
      out <- list()
      from <- 0L
      for (k in seq_along(cuts)) {
        seg <- nuts_seg(m, state, cuts[k] - from, from, 3L, if (k == 1L) nuts_start(m, metric = metric))
        expect_identical(seg$status, 0L)
        state <- seg$state
        out[[k]] <- seg
        from <- cuts[k]
      }
      list(beta = do.call(cbind, lapply(out, `[[`, "beta")), acure = do.call(cbind, lapply(out, `[[`, "acure")),
           taulat = do.call(cbind, lapply(out, `[[`, "taulat")), deltaphi = unlist(lapply(out, `[[`, "deltaphi")),
           sampler = do.call(rbind, lapply(out, `[[`, "sampler")), lp = unlist(lapply(out, `[[`, "lp")),
           counts = Reduce(`+`, lapply(out, `[[`, "counts")), state = state,
           rng = get(".Random.seed", envir = globalenv()))
    }
    one <- run(150L)
    # split inside the metric's windows, at the end of warmup and after it
    for (cuts in list(c(7L, 150L), c(41L, 60L, 61L, 150L))) {
      split <- run(cuts)
      expect_identical(split, one, info = sprintf("pentail %s, metric %s, tau %s", pentail, metric, cases$tau[k]))
    }
    expect_equal(ncol(one$beta), 50L)
    # every kept draw moves the penalty parameters, by either scheme
    expect_gt(length(unique(one$taulat[1, ])), 40L)
    expect_gt(length(unique(one$deltaphi)), 40L)
    expect_true(all(is.finite(one$lp)))
    expect_true(all(one$sampler[, "treedepth__"] <= 8))
  }
})

test_that("nutsrun_ refuses a state of another model and options out of range, and writes its status", {
  m <- nuts_model()
  n0 <- Quorvane:::qv_nuts_state_length(m$lay$n, "diag", m$d$jcure, m$d$jlat)
  s0 <- Quorvane:::qv_nuts_start_state(m$st$tau, n0)
  # a continuation from a state that was never written
  seg <- nuts_seg(m, s0, 5L, 0L, 1L)
  expect_identical(seg$status, 5L)
  expect_identical(seg$done, 0L)
  bad <- nuts_start(m)
  bad$maxdepth <- 0L
  expect_identical(nuts_seg(m, s0, 5L, 0L, 1L, bad)$status, 6L)
  bad <- nuts_start(m)
  bad$minv[1] <- -1
  expect_identical(nuts_seg(m, s0, 5L, 0L, 1L, bad)$status, 3L)
  # log tau in the trajectory needs the standard rule (a prior that has it as
  # full conditional)
  mj <- nuts_joint(m)
  sj <- Quorvane:::qv_nuts_start_state(m$st$tau, Quorvane:::qv_nuts_state_length(m$lay$n + mj$lay$ntau, "diag",
                                                                                 m$d$jcure, m$d$jlat))
  expect_identical(nuts_seg(mj, sj, 5L, 0L, 1L, nuts_start(mj))$status, 0L)
  mj$d$penrule <- 0L
  expect_identical(nuts_seg(mj, sj, 5L, 0L, 1L, nuts_start(mj))$status, 6L)
  # data outside the model: inconsistent (6); a penalty parameter that is not
  # finite: a state that does not fit (5)
  me <- m
  me$d$event[3] <- 2L
  expect_identical(nuts_seg(me, s0, 5L, 0L, 1L, nuts_start(m))$status, 6L)
  mw <- m
  mw$d$base$width <- 0
  expect_identical(nuts_seg(mw, s0, 5L, 0L, 1L, nuts_start(m))$status, 6L)
  for (v in c(NaN, Inf)) {
    sn <- s0
    sn[1] <- v  # tauphi
    r <- Quorvane:::qv_run_nuts_segment(m$d, m$lay, sn, 5L, 0L, 1L, nuts_start(m),
                                        routine = function(...) qv_c(..., NAOK = TRUE))
    expect_identical(r$status, 5L, info = v)
  }
  expect_identical(nuts_seg(m, s0, 5L, 0L, 1L, nuts_start(m))$status, 0L)
})

# Late entry, a background hazard and weights: a chain on the model with
# the columns ($ext of rows_cases) and one on the same posterior written as
# split rows and copies ($same) start alike (their log posteriors differ by
# rounding only, which the trajectories then amplify); the columns at their
# neutral values give the right-censored chain bit for bit.
test_that("nutsrun_ samples late entry, a background hazard and weights", {
  m <- nuts_model()
  rc <- rows_cases(m$d, 5)
  n0 <- Quorvane:::qv_nuts_state_length(m$lay$n, "diag", m$d$jcure, m$d$jlat)
  s0 <- Quorvane:::qv_nuts_start_state(m$st$tau, n0)
  run <- function(d, niter) {
    set.seed(11)
    qv_c("unifseed_", as.double(1:8), ok = 0L)
    Quorvane:::qv_run_nuts_segment(d, m$lay, s0, niter, 0L, 1L, nuts_start(m), routine = qv_c)
  }
  ext <- run(rc$ext, 30L)
  same <- run(rc$same, 2L)
  plain <- run(m$d, 30L)
  expect_identical(c(ext$status, same$status, plain$status), c(0L, 0L, 0L))
  expect_true(all(is.finite(ext$lp)))
  for (p in c("phi", "beta", "gamma", "acure", "alat"))
    expect_equal(ext[[p]][, 1:2, drop = FALSE], same[[p]], tolerance = 1e-6, info = p)
  # ... and not the right-censored posterior
  expect_gt(max(abs(ext$beta[, 1:2] - plain$beta[, 1:2])), 1e-3)
  n <- m$d$nobs
  neutral <- rows_design(m$d, seq_len(n), entrybin = integer(n), weight = rep(1, n))
  expect_identical(run(neutral, 30L)[c("phi", "beta", "gamma", "acure", "alat", "lp", "sampler", "state")],
                   plain[c("phi", "beta", "gamma", "acure", "alat", "lp", "sampler", "state")])
})

test_that("algorithm = \"nuts\" gives bit-identical draws and sampler values under every future plan", {
  skip_on_cran()
  dat <- small_data()
  fitn <- function() ptcure(survival::Surv(time, status) ~ x1 + s(u), cure = ~ x2, data = dat, iter = 300,
                            warmup = 100, chains = 3, seed = 5, progress = FALSE, algorithm = "nuts",
                            control = ptcure_control(nseg = 6, smooth_nseg = 4, nbins = 100))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  a <- suppressWarnings(fitn())
  future::plan(future::multisession, workers = 2)
  b <- suppressWarnings(fitn())
  future::plan(future::sequential)
  expect_identical(a$draws, b$draws)
  expect_identical(a$nuts, b$nuts)
  expect_identical(a$algorithm, "nuts")
  np <- nuts_params.ptcure(a)
  expect_identical(levels(np$Parameter), c("accept_stat__", "stepsize__", "treedepth__", "n_leapfrog__",
                                           "divergent__", "energy__"))
  expect_identical(nrow(np), 6L * 3L * 200L)
  if (requireNamespace("bayesplot", quietly = TRUE)) {
    expect_identical(bayesplot::nuts_params(a), np)
    expect_identical(nrow(bayesplot::log_posterior(a)), 3L * 200L)
  }
  expect_output(print(a), "Algorithm: NUTS")
})

# NUTS (tau by Gibbs steps, and log tau in the trajectory), Metropolis and
# Laplace on one small simulated data set: each NUTS mean within 4
# Monte-Carlo standard errors (combined) of the Metropolis fit, and the
# Laplace means within 0.3 posterior sd of NUTS.
test_that("NUTS and Metropolis agree within Monte-Carlo error, and Laplace is near both", {
  skip_on_cran()
  dat <- sim_cure(400, seed = 21)
  f <- survival::Surv(time, status) ~ x1 + x2
  ctl <- ptcure_control(nbins = 200)
  fm <- suppressWarnings(ptcure(f, cure = ~ x1 + x2, data = dat, iter = 30000, warmup = 3000, chains = 2,
                                seed = 2, progress = FALSE, control = ctl))
  mcse <- function(s) s$sd / sqrt(s$ess_bulk)
  vars <- c(fm$variables$beta, fm$variables$gamma, "cure[ref]", "tauphi")
  sm <- summary(fm, variables = vars)$table
  for (tau in c("gibbs", "joint")) {
    fn <- suppressWarnings(ptcure(f, cure = ~ x1 + x2, data = dat, iter = 2000, warmup = 500, chains = 2,
                                  seed = 2, progress = FALSE, algorithm = "nuts",
                                  control = ptcure_control(nbins = 200, nuts_tau = tau)))
    sn <- summary(fn, variables = vars)$table
    z <- (sn$mean - sm$mean) / sqrt(mcse(sn)^2 + mcse(sm)^2)
    expect_true(all(abs(z) < 4), info = paste(tau, vars, signif(z, 3), collapse = "; "))
  }
  fl <- ptcure(f, cure = ~ x1 + x2, data = dat, seed = 2, algorithm = "laplace", ndraws = 3000, control = ctl)
  sl <- summary(fl, variables = vars)$table
  coefs <- seq_len(length(vars) - 2L)
  dz <- (sl$mean - sn$mean)[coefs] / sn$sd[coefs]
  expect_true(all(abs(dz) < 0.3), info = paste(vars[coefs], signif(dz, 3), collapse = "; "))
  ratio <- sl$sd[coefs] / sn$sd[coefs]
  expect_true(all(ratio > 0.7 & ratio < 1.4), info = paste(vars[coefs], signif(ratio, 3), collapse = "; "))
  expect_identical(posterior::ndraws(fl$draws), 3000L)
  expect_output(print(fl), "an approximation")
  # every method works on the approximation
  expect_length(coef(fl), 5L)
  p <- predict(fl, dat[1:2, ], type = "cure")
  expect_true(all(p$mean > 0 & p$mean < 1))
})

test_that("algorithm and ndraws are checked", {
  dat <- small_data(60)
  f <- survival::Surv(time, status) ~ x1
  expect_error(ptcure(f, data = dat, algorithm = "hmc"), "algorithm")
  expect_error(ptcure(f, data = dat, algorithm = "laplace", ndraws = 1), "ndraws")
  expect_error(ptcure_control(adapt_delta = 1), "adapt_delta")
  expect_error(ptcure_control(max_treedepth = 0), "max_treedepth")
  expect_error(ptcure_control(metric = "full"), "metric")
  expect_error(ptcure_control(nuts_tau = "nuts"), "nuts_tau")
  # log tau joins the trajectory by default, except under the rule that is no
  # full conditional of any prior
  expect_identical(ptcure_control()$nuts_tau, "joint")
  expect_identical(ptcure_control(penalty = "fptrc")$nuts_tau, "gibbs")
  expect_output(print(ptcure_control(nuts_tau = "gibbs")), "Gibbs draws between transitions")
  expect_error(ptcure_control(nuts_tau = "joint", penalty = "fptrc"), "penalty = \"standard\"")
})

# iter = 600, as the help pages' examples have it, gives a warmup of 300:
# just past the library's buffers and first window (75 + 150 + 50), where a
# last slow window of a few positions left every transition at the maximum
# tree depth.  The demo model on MASS::Melanoma.
test_that("a warmup just past the adaptation's buffers adapts soundly, and the chain is the same for a seed", {
  mel <- MASS::Melanoma
  mel$years <- mel$time / 365.25
  mel$death <- as.integer(mel$status == 1)
  fitm <- function() suppressMessages(ptcure(survival::Surv(years, death) ~ ulcer + thickness,
                                             cure = ~ ulcer + s(thickness), data = mel, iter = 600, chains = 1,
                                             seed = 3, progress = FALSE))
  a <- expect_no_warning(fitm())
  expect_identical(a$warmup, 300L)
  sp <- a$nuts$sampler[[1L]]
  expect_identical(nrow(sp), 300L)
  expect_identical(sum(sp[, "treedepth__"] >= 10), 0L)
  expect_lt(mean(sp[, "n_leapfrog__"]), 63)
  expect_gt(sp[1L, "stepsize__"], 0.2)
  b <- fitm()
  expect_identical(a$draws, b$draws)
  expect_identical(a$nuts, b$nuts)
})
