# offset() in both predictors: a known value added to log theta (cure) and
# to the latency predictor.  In the library an offset is a covariate whose
# coefficient is 1 and has no prior, so every routine on a model with offsets
# is checked against the model with each offset as one more design column at
# coefficient 1; then fits on data with a known exposure, and predictions
# that take the offsets from newdata.

off_data <- local({
  dat <- small_data(150, seed = 21)
  set.seed(21)
  dat$pt <- runif(nrow(dat), 0.5, 3)
  dat$w <- rnorm(nrow(dat), 0, 0.6)
  dat
})
off_control <- ptcure_control(nseg = 6)

# The designs of a model of off_data, and the same model with its offsets
# as extra columns (coefficient 1 in par).
off_designs <- function(formula, cure) {
  ns <- asNamespace("Quorvane")
  fr <- ns$qv_model_frame(formula, cure, off_data, NULL, NULL, environment())
  d <- ns$qv_design(fr, off_control, ptcure_prior())
  a <- d
  if (!is.null(d$offcure)) { a$xcure <- cbind(d$xcure, d$offcure); a$nbeta <- d$nbeta + 1L }
  if (!is.null(d$offlat)) { a$zlat <- cbind(d$zlat, d$offlat); a$ngamma <- d$ngamma + 1L }
  a$offcure <- a$offlat <- NULL
  list(d = d, a = a)
}

off_cases <- list(
  cure = list(survival::Surv(time, status) ~ x1, ~ x1 + offset(log(pt))),
  latency = list(survival::Surv(time, status) ~ x1 + offset(w), ~ x1),
  both_two_terms = list(survival::Surv(time, status) ~ x1 + offset(w) + offset(x2 / 2),
                        ~ x1 + s(u) + offset(log(pt)) + offset(-w)))

test_that("every routine of the library on a model with offsets equals the model with the offsets as covariates of coefficient 1", {
  ns <- asNamespace("Quorvane")
  set.seed(3)
  for (nm in names(off_cases)) {
    m <- off_designs(off_cases[[nm]][[1L]], off_cases[[nm]][[2L]])
    d <- m$d
    a <- m$a
    extra <- c(cure = !is.null(d$offcure), lat = !is.null(d$offlat))
    expect_true(any(extra), info = nm)
    nd <- 6L
    draw <- function(k, sd) matrix(rnorm(nd * k, 0, sd), nd, k)
    p <- list(phi = cbind(draw(d$base$nphifree, 0.3) - 1, matrix(d$base$fixvalue, nd, d$base$nfix)),
              beta = draw(d$nbeta, 0.3), gamma = draw(d$ngamma, 0.3), acure = draw(d$nacure, 0.3),
              alat = draw(d$nalat, 0.3), ndraws = nd)
    pa <- p
    if (extra[["cure"]]) pa$beta <- cbind(p$beta, 1)
    if (extra[["lat"]]) pa$gamma <- cbind(p$gamma, 1)
    keep <- c(seq_len(d$base$nphi + d$nbeta), d$base$nphi + a$nbeta + seq_len(d$ngamma),
              d$base$nphi + a$nbeta + a$ngamma + seq_len(d$nacure + d$nalat))
    tau <- list(tauphi = 2, taucure = rep(1.5, d$jcure), taulat = rep(1.5, d$jlat))
    par <- function(q, s) lapply(q[c("phi", "beta", "gamma", "acure", "alat")], function(M) M[s, ])
    # the log posterior, its gradient and Hessian (logpostgrad_: NUTS, Laplace)
    for (s in 1:2) {
      got <- ns$qv_logpost_derivs(d, par(p, s), tau, hess = TRUE)
      want <- ns$qv_logpost_derivs(a, par(pa, s), tau, hess = TRUE)
      prior <- sum(extra) / (2 * d$prior$sdprior^2)
      expect_equal(got$value, want$value + prior, tolerance = 1e-12, info = nm)
      expect_equal(got$grad, want$grad[keep], tolerance = 1e-10, info = nm)
      expect_equal(got$hess, want$hess[keep, keep], tolerance = 1e-10, info = nm)
    }
    # the pointwise log likelihood (pointwise_) and the predictions
    # (predictdraws_: scalar and four-lane kernels)
    pw <- function(x, q) {
      r <- ns$qv_call("pointwise_", c(ns$qv_model_args(x), ns$qv_draws_args(q),
                                      list(nunits = 0L, unit = integer(0), out = double(nd * x$nobs), info = -1L)))
      expect_identical(r$info, 0L)
      r$out
    }
    expect_equal(pw(d, p), pw(a, pa), tolerance = 1e-12, info = nm)
    b <- d$base
    pred <- function(x, q, what, times) {
      tb <- if (length(times)) ns$qv_binidx(times, b$width, b$nbins) else integer(0)
      model <- ns$qv_model_table(
        sizes = list(nobs = x$nobs, nphi = b$nphi, nbins = b$nbins, nbeta = x$nbeta, ngamma = x$ngamma,
                     nacure = x$nacure, nalat = x$nalat),
        reals = list(width = b$width),
        designs = list(bbin = b$bbin, xcure = x$xcure, zlat = x$zlat, bcure = x$bcure, blat = x$blat),
        offsets = list(offcure = x$offcure, offlat = x$offlat))
      ncell <- if (what == 1L) 1L else if (what == 6L) 2L else length(times)
      r <- ns$qv_call("predictdraws_", c(model, ns$qv_draws_args(q), list(
        what = what, nunits = x$nobs, unit = seq_len(x$nobs), ntimes = length(times), timebin = tb,
        btime = if (length(times)) ns$qv_bspline(times, 0, b$tend, b$nseg) else double(0), hscale = 1,
        mode = 0L, givenbin = 0L, summarise = 0L, level = 0.9, out = double(nd * x$nobs * ncell), info = -1L)))
      expect_identical(r$info, 0L)
      r$out
    }
    # an offset that is not a finite number is data outside the model: a status, no values
    bad <- d
    if (extra[["cure"]]) bad$offcure[2] <- Inf else bad$offlat[2] <- NaN
    r <- ns$qv_call("pointwise_", c(ns$qv_model_args(bad), ns$qv_draws_args(p),
                                    list(nunits = 0L, unit = integer(0), out = double(nd * d$nobs), info = -1L)))
    expect_identical(r$info, 1L, info = nm)
    times <- b$tend * c(0.05, 0.3, 0.6, 0.9)
    for (w in list(list(1L, double(0)), list(6L, double(0)), list(2L, times), list(4L, times)))
      expect_equal(pred(d, p, w[[1L]], w[[2L]]), pred(a, pa, w[[1L]], w[[2L]]), tolerance = 1e-12,
                   info = paste(nm, w[[1L]]))
  }
})

test_that("with a constant cure offset o the intercept's posterior mode moves by o (flat prior)", {
  dat <- off_data
  dat$o <- 0.7
  prior <- ptcure_prior(sdprior = 1e6)
  f0 <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1, cure = ~ x1, data = dat, algorithm = "laplace",
                                seed = 2, prior = prior, control = off_control))
  f1 <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1, cure = ~ x1 + offset(o), data = dat,
                                algorithm = "laplace", seed = 2, prior = prior, control = off_control))
  m0 <- f0$start$mode
  m1 <- f1$start$mode
  expect_equal(m1$beta[[1L]], m0$beta[[1L]] - 0.7, tolerance = 1e-6)
  expect_equal(m1$beta[-1L], m0$beta[-1L], tolerance = 1e-6)
  expect_equal(m1$gamma, m0$gamma, tolerance = 1e-6)
})

test_that("a common shift of the latency offsets moves the baseline only: the fit and its predictions stay", {
  dat <- off_data
  set.seed(3)
  dat$o <- rnorm(nrow(dat), 0, 0.3)
  fit <- function(shift) {
    dat$os <- dat$o + shift
    suppressMessages(ptcure(survival::Surv(time, status) ~ x1 + offset(os), cure = ~ x1, data = dat,
                            algorithm = "laplace", seed = 2, control = off_control))
  }
  f0 <- fit(0)
  f1 <- fit(40)  # against the held-fixed tail, an unshifted 40 would cancel the rise
  expect_equal(f1$offsets$latref, f0$offsets$latref + 40, tolerance = 1e-12)
  expect_equal(f1$start$mode, f0$start$mode, tolerance = 1e-8)
  nd <- dat[1:5, ]
  nd$os <- nd$o + 40
  nd0 <- dat[1:5, ]
  nd0$os <- nd0$o
  expect_equal(predict(f1, nd, type = "survival", times = c(1, 2))$mean,
               predict(f0, nd0, type = "survival", times = c(1, 2))$mean, tolerance = 1e-6)
})

test_that("a known log exposure in the cure part: the slopes are recovered, and predictions take newdata's offset", {
  set.seed(42)
  n <- 800
  x <- rnorm(n)
  z <- rbinom(n, 1, 0.5)
  expo <- exp(runif(n, -1, 1.5))
  N <- rpois(n, exp(-0.8 + 0.6 * x + log(expo)))
  t <- vapply(seq_len(n), function(i) if (N[i] > 0) min(rweibull(N[i], 1.5, exp(-0.5 * z[i]))) else Inf, 0)
  cens <- runif(n, 1.5, 4)
  dat <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x, z = z, expo = expo)
  rm(x, z, expo)  # (the formulas' environment: newdata's columns only)
  truth <- c(`beta[(Intercept)]` = -0.8, `beta[x]` = 0.6, `gamma[z]` = 0.75)
  fits <- list(laplace = suppressMessages(ptcure(survival::Surv(time, status) ~ z, cure = ~ x + offset(log(expo)),
                                                 data = dat, algorithm = "laplace", seed = 1)),
               nuts = suppressMessages(ptcure(survival::Surv(time, status) ~ z, cure = ~ x + offset(log(expo)),
                                              data = dat, iter = 400, chains = 2, seed = 1)),
               metropolis = suppressMessages(ptcure(survival::Surv(time, status) ~ z, cure = ~ x + offset(log(expo)),
                                                    data = dat, algorithm = "metropolis", iter = 4000, chains = 2,
                                                    seed = 1)))
  for (nm in names(fits)) {
    dm <- posterior::as_draws_matrix(fits[[nm]]$draws)[, names(truth)]
    est <- colMeans(dm)
    sd <- apply(dm, 2, stats::sd)
    expect_true(all(abs(est - truth) < 3.5 * sd), info = paste(nm, paste(round(est, 3), collapse = " ")))
  }
  # without the offset the cure part misses the exposure
  plain <- suppressMessages(ptcure(survival::Surv(time, status) ~ z, cure = ~ x, data = dat,
                                   algorithm = "laplace", seed = 1))
  expect_gt(abs(mean(posterior::as_draws_matrix(plain$draws)[, "beta[(Intercept)]"]) + 0.8), 0.3)
  # predictions: log theta at every draw moves by exactly newdata's offset
  fit <- fits$nuts
  # loo of the whole fit (loomodel_) is psisloo_ of the pointwise log likelihood (pointwise_)
  ns <- asNamespace("Quorvane")
  expect_identical(ns$qv_psis_model(fit, size = 7)$pointwise,
                   ns$qv_psis_block(ptcure_loglik(fit), posterior::nchains(fit$draws))$pointwise)
  nd <- data.frame(x = c(0.3, 0.3, 0.3), z = c(1, 1, 1), expo = c(1, 2, 5))
  cure <- posterior::draws_of(predict(fit, nd, type = "lp", summary = FALSE))[, , "cure"]
  expect_equal(unname(cure[, 2] - cure[, 1]), rep(log(2), nrow(cure)), tolerance = 1e-12)
  expect_equal(unname(cure[, 3] - cure[, 1]), rep(log(5), nrow(cure)), tolerance = 1e-12)
  # and the fitted data's predictions are those of the data as newdata
  expect_equal(predict(fit, type = "cure"), predict(fit, dat, type = "cure"))
  # fitted values (each row's survival at its own time) take each row's offset
  i <- c(1, 2, 400)
  own <- vapply(i, function(k) predict(fit, dat[k, ], type = "survival", times = dat$time[k])$mean, 0)
  expect_equal(unname(fitted(fit)[i]), own, tolerance = 1e-12)
  expect_error(predict(fit, nd[, c("x", "z")], type = "cure"), "offset\\(log\\(expo\\)\\): lacks the column expo")
  expect_error(predict(fit, transform(nd, expo = c(1, NA, 2)), type = "cure"), "offset\\(log\\(expo\\)\\) has 1 missing")
})
