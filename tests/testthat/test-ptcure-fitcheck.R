# A fit object is user data: an edited or damaged one (sizes that disagree
# with the draws, the variable lists, the time grid, the bases' knots or the
# fitted data) is refused by every method that calls the library, with an
# error that names what disagrees, before any routine is handed its sizes.
# The calls run in a child R, so that a read past an array (a crash, or a
# report under the sanitized build) fails the test instead of the runner.

test_that("every tampering of a saved fit is refused with a clear error by every method, without a crash", {
  skip_on_cran()  # child processes
  dat <- small_data()
  fit <- suppressWarnings(ptcure(survival::Surv(time, status) ~ x1 + s(u), cure = ~ x1 + x2 + s(age),
                                 data = dat, chains = 2, iter = 40, warmup = 20, seed = 3,
                                 algorithm = "metropolis", progress = FALSE))
  # each case: what is changed, and the words of the error that name it
  cases <- list(
    list(quote(f$draws <- unclass(posterior::as_draws_matrix(f$draws))), "its draws are"),
    list(quote(f$draws <- f$draws[, , dimnames(f$draws)[[3L]] != "beta[x1]"]),
         "variables\\$beta names beta\\[x1\\], which the draws do not hold"),
    list(quote(f$draws <- f$draws[, , dimnames(f$draws)[[3L]] != "phi[18]"]),
         "variables\\$phi names phi\\[18\\]"),
    list(quote(f$draws <- f$draws[, , dimnames(f$draws)[[3L]] != "alat[s(u),10]"]),
         "variables\\$alat names alat\\[s\\(u\\),10\\]"),
    list(quote(f$draws[1L, 1L, "gamma[x1]"] <- NaN), "the draws of gamma\\[x1\\] are not all finite"),
    list(quote(f$variables$beta <- c(f$variables$beta, "beta[z]")), "variables\\$beta names beta\\[z\\]"),
    list(quote(f$variables$beta <- f$variables$beta[-3L]), "names\\$beta holds 3 design columns, variables\\$beta 2"),
    list(quote(f$variables$gamma <- character(0)), "names\\$gamma holds 1 design column, variables\\$gamma 0"),
    list(quote(f$variables$gamma <- 1), "variables\\$gamma is 1, not the names of draws"),
    list(quote(f$variables$phi <- f$variables$phi[-18L]), "variables\\$phi names 17 baseline coefficients, baseline\\$nphifree = 18"),
    list(quote(f$variables$alat <- f$variables$alat[-10L]), "variables\\$alat names 9 coefficients, but 1 s\\(\\) term of kadd = 10 coefficients hold 10"),
    list(quote(f$variables$acure <- character(0)), "variables\\$acure names 0 coefficients"),
    list(quote(f$names$beta <- f$names$beta[-2L]), "names\\$beta holds 2 design columns, variables\\$beta 3"),
    list(quote(f$names$beta[2L] <- "x7"), "names\\$beta names design columns that terms\\$cure does not build"),
    list(quote(f$baseline$nphi <- f$baseline$nphi + 1L), "baseline\\$nphi = 21, but nseg = 17 segments give 20"),
    list(quote(f$baseline$nseg <- f$baseline$nseg + 5L), "baseline\\$nphi = 20, but nseg = 22"),
    list(quote({f$baseline$nseg <- 22L; f$baseline$nphi <- 25L}), "baseline\\$nphifree \\+ nfix = 18 \\+ 2, but nphi = 25"),
    list(quote(f$baseline$nfix <- 3L), "baseline\\$nphifree \\+ nfix = 18 \\+ 3"),
    list(quote({f$baseline$nfix <- 1L; f$baseline$nphifree <- 19L}), "variables\\$phi names 18 baseline coefficients, baseline\\$nphifree = 19"),
    list(quote(f$baseline$nbins <- 2L * f$baseline$nbins), "baseline\\$nbins x width = 2000 x 0.01 = 20, but tend = 10"),
    list(quote({f$baseline$nbins <- 2000L; f$baseline$width <- f$baseline$width / 2}), "baseline\\$mids holds 1000 finite bin midpoints, baseline\\$nbins = 2000"),
    list(quote(f$baseline$nbins <- NA_integer_), "baseline\\$nbins is NA, not a whole number"),
    list(quote(f$baseline$nbins <- 2^31), "baseline\\$nbins is 2147483648, not a whole number from 1 to 2147483647"),
    list(quote(f$baseline$nbins <- "1000"), "baseline\\$nbins is 1000, not a whole number"),
    list(quote(f$baseline$mids <- f$baseline$mids[-1000L]), "baseline\\$mids holds 999 finite bin midpoints"),
    list(quote(f$baseline$width <- -f$baseline$width), "baseline\\$width is -0.01, not one positive number"),
    list(quote(f$baseline$tend <- NaN), "baseline\\$tend is NaN"),
    list(quote(f$baseline$tscale <- 2 * f$baseline$tscale), "baseline\\$tscale x tmax = 20, but tend = 10"),
    list(quote(f$baseline$fixvalue <- NULL), "baseline\\$fixvalue is NULL"),
    list(quote(f$baseline <- NULL), "its baseline is NULL"),
    list(quote(f$smooth$kadd <- 11L), "variables\\$acure names 10 coefficients, but 1 s\\(\\) term of kadd = 11"),
    list(quote(f$smooth$lat[[1L]]$nseg <- 8L), "s\\(u\\) has nseg = 8 segments, which do not give kadd = 10"),
    list(quote(f$smooth$cure[[1L]]$lower <- f$smooth$cure[[1L]]$upper + 1), "s\\(age\\) has the range \\[81, 80\\]"),
    list(quote(f$smooth$lat <- list()), "variables\\$alat names 10 coefficients, but 0 s\\(\\) terms"),
    list(quote(f$densfloor <- double(0)), "densfloor is of length 0"),
    list(quote(f$reference$zlat <- c(1, 2)), "reference\\$zlat holds 2 values, not one finite value per latency coefficient \\(1\\)"),
    list(quote(f$reference$blat <- f$reference$blat[-1L]), "reference\\$blat holds 9 values, not one finite value per latency s\\(\\) coefficient \\(10\\)"),
    list(quote(f$terms$cure <- NULL), "terms\\$cure is NULL"),
    list(quote(f$offsets$cure <- 1), "offsets\\$cure is 1, not labels of offset\\(\\) terms"),
    list(quote(f$offsets$lat <- "log(u)"), "offsets\\$lat is log\\(u\\), not labels of offset\\(\\) terms"),
    list(quote(f$offsets$lat <- "offset(u)"), "its latency offsets lack their reference \\(offsets\\$latref\\)"),
    list(quote(f$offsets$latref <- NaN), "offsets\\$latref is NaN, not the one finite reference of the latency offsets"),
    list(quote(f$model <- f$model[-(1:5), ]), "its data \\(model\\) hold 115 rows, but nobs = 120"),
    list(quote(f$nobs <- 121L), "its data \\(model\\) hold 120 rows, but nobs = 121"),
    list(quote(f$model[[1L]][3L, 2L] <- 2), "its data \\(model\\) hold event codes other than 0 and 1"),
    list(quote(f$model[["s(u)"]] <- NULL), "its data \\(model\\) lack the finite values of s\\(u\\)")
  )
  calls <- list(
    predict = quote(predict(f)),
    survival = quote(predict(f, type = "survival", times = c(1, 2))),
    newdata = quote(predict(f, newdata = dat[1:3, ], type = "hazard", times = 1)),
    fitted = quote(fitted(f)),
    loglik = quote(ptcure_loglik(f)),
    residuals = quote(residuals(f, type = "coxsnell")),
    replicates = quote(posterior_predict(f, ndraws = 5)),
    loo = quote(loo(f)),
    plot = quote({grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(f, which = c("baseline", "smooth"))})
  )
  # one child per method; each returns every case's error message ("" for
  # none), and the untampered fit's call first
  for (m in names(calls)) {
    msgs <- run_fresh(c(
      "vapply(c(list(NULL), lapply(cases, `[[`, 1L)), function(change) {",
      "  f <- fit",
      "  if (!is.null(change)) eval(change)",
      "  tryCatch({suppressWarnings(eval(call)); ''}, error = function(e) conditionMessage(e))",
      "}, '')"),
      list(fit = fit, dat = dat, cases = cases, call = calls[[m]]))
    expect_identical(msgs[[1L]], "", info = m)
    for (k in seq_along(cases)) {
      expect_match(msgs[[k + 1L]], paste0("^(object|x): the fit is inconsistent: ", cases[[k]][[2L]],
                                          ".*refit it with ptcure\\(\\)$"),
                   info = paste(m, deparse1(cases[[k]][[1L]])))
    }
  }
})

test_that("the check takes the fits of every algorithm, with and without their data", {
  dat <- small_data()
  f <- survival::Surv(time, status) ~ x1
  fits <- list(
    nuts = ptcure(f, cure = ~ x2, data = dat, chains = 1, iter = 30, warmup = 15, seed = 2, progress = FALSE),
    laplace = suppressWarnings(ptcure(f, cure = ~ s(u), data = dat, algorithm = "laplace", ndraws = 50, seed = 2,
                                      progress = FALSE)),
    nodata = ptcure(f, data = dat, chains = 1, iter = 30, warmup = 15, seed = 2, model = FALSE,
                    algorithm = "metropolis", progress = FALSE))
  for (nm in names(fits)) expect_silent(asNamespace("Quorvane")$qv_check_fit(fits[[nm]]))
})
