# Relative-survival fits: ptcure()'s bhazard, ratetable and rmap, the grid
# and follow-up check of excess mortality, and the measures of predict() on
# whole fits of relsurv::rdata with the Slovene life table.

rdata_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      rd <- relsurv_rdata()
      cache <<- list(rd = rd, fit = suppressWarnings(
        ptcure(Surv(time, cens) ~ age + sex, data = rd$rdata, ratetable = rd$slopop, rmap = list(age = ad),
               algorithm = "laplace", seed = 1, progress = FALSE)))
    }
    cache
  }
})

test_that("bhazard and ratetable are read into the design's background hazard, row by row", {
  rd <- relsurv_rdata()
  r <- rd$rdata
  pm <- Quorvane:::qv_popmort(rd$slopop, list(age = r$ad), r)
  h <- Quorvane:::qv_popmort_hazard(pm, r$time)
  frame <- function(data, subset = NULL)
    Quorvane:::qv_model_frame(Surv(time, cens) ~ age, NULL, data, subset, NULL, environment())
  ctl <- ptcure_control()
  # a column unquoted, a vector, a subset: the kept rows' values, 0 on censored rows
  r$bh <- h
  f <- frame(r)
  a <- Quorvane:::qv_relsurv_input(quote(bh), NULL, NULL, r, f, environment(), ctl)
  expect_equal(a$bhazard, ifelse(r$cens == 1, h, 0))
  b <- Quorvane:::qv_relsurv_input(h, NULL, NULL, r, f, environment(), ctl)
  expect_identical(a$bhazard, b$bhazard)
  fs <- frame(r, quote(sex == 2))
  s <- Quorvane:::qv_relsurv_input(quote(bh), NULL, NULL, r, fs, environment(), ctl)
  keep <- r$sex == 2
  expect_equal(s$bhazard, ifelse(r$cens[keep] == 1, h[keep], 0))
  # the same from the rate table, with the population object of the kept rows
  t <- Quorvane:::qv_relsurv_input(NULL, rd$slopop, quote(list(age = ad)), r, fs, environment(), ctl)
  expect_equal(t$bhazard, s$bhazard)
  expect_equal(t$popmort$x, pm$x[keep, ], ignore_attr = TRUE)
  # censored rows may hold anything; an event row must not
  r$bh[which(r$cens == 0)[1:3]] <- NA
  expect_silent(Quorvane:::qv_relsurv_input(quote(bh), NULL, NULL, r, f, environment(), ctl))
  bad <- which(r$cens == 1)[7]
  r$bh[bad] <- 0
  expect_error(Quorvane:::qv_relsurv_input(quote(bh), NULL, NULL, r, f, environment(), ctl),
               sprintf("bhazard: .*row %d has 0", bad))
  expect_error(ptcure(Surv(time, cens) ~ age, data = r, bhazard = bh, progress = FALSE),
               sprintf("row %d has 0", bad))
  expect_error(ptcure(Surv(time, cens) ~ age, data = r, bhazard = h[1:10], progress = FALSE),
               "bhazard: has 10 values for 1040 rows")
  expect_error(ptcure(Surv(time, cens) ~ age, data = r, bhazard = h, ratetable = rd$slopop, progress = FALSE),
               "either bhazard or ratetable")
  expect_error(ptcure(Surv(time, cens) ~ age, data = r, rmap = list(age = ad), progress = FALSE), "rmap: .*ratetable")
  expect_error(ptcure(Surv(time, cens) ~ age, data = r, ratetable = rd$slopop, rmap = list(age = nosuch),
                      progress = FALSE), "rmap: could not be evaluated")
  expect_error(ptcure(Surv(time, cens) ~ age, data = r, bhazard = h, algorithm = "metropolis", progress = FALSE),
               "Metropolis sampler does not take a background hazard")
})

test_that("the grid of an excess-hazard fit ends where 30% are still followed, and the check is net survival's", {
  rd <- relsurv_rdata()
  r <- rd$rdata
  ctl <- Quorvane:::qv_relsurv_control(ptcure_control(), r$time)
  expect_equal(mean(r$time >= ctl$tmax), 0.3, tolerance = 0.01)
  expect_lt(ctl$tmax, max(r$time[r$cens == 1]))
  # a given end is kept
  expect_equal(Quorvane:::qv_relsurv_control(ptcure_control(tmax = 2000), r$time)$tmax, 2000)
  pm <- Quorvane:::qv_popmort(rd$slopop, list(age = r$ad), r)
  fu <- Quorvane:::qv_relsurv_followup(r$time, r$cens, pm, ctl$tmax)
  pp <- Quorvane:::qv_pohar_perme(r$time, r$cens, pm, times = ctl$tmax)
  expect_equal(fu$pp$surv[2L], pp$surv)
  expect_false(fu$falling)
  expect_match(format(fu)[1L], "Net survival \\(Pohar-Perme\\) at the grid's end")
  # still falling: the same patients with three times the excess deaths late on
  late <- r
  late$cens[late$time > 0.8 * ctl$tmax & late$time <= ctl$tmax] <- 1L
  fl <- Quorvane:::qv_relsurv_followup(late$time, late$cens, pm, ctl$tmax)
  expect_true(fl$falling)
  expect_warning(Quorvane:::qv_warn_netfollowup(fl), "net survival is still falling")
})

test_that("on relsurv::rdata the fitted net survival lies in the Pohar-Perme intervals, and bhazard gives the ratetable's fit", {
  cf <- rdata_fit()
  fit <- cf$fit
  r <- cf$rd$rdata
  years <- c(1, 2, 3, 5, 8, 10)
  pp <- Quorvane:::qv_pohar_perme(r$time / 365.241, r$cens, Quorvane:::qv_popmort(cf$rd$slopop, list(age = r$ad), r,
                                                                                      scale = 365.241), times = years)
  ns <- predict(fit, type = "survival", times = years * 365.241, average = TRUE)
  expect_true(all(ns$mean > pp$lower & ns$mean < pp$upper))
  expect_output(print(ns), "net survival")
  # bhazard looked up by hand in the table (attained age in whole years, the
  # calendar year at the exit) gives the same fit
  tab <- cf$rd$slopop
  cuts <- attr(tab, "cutpoints")
  exit_year <- as.numeric(format(as.Date(as.numeric(r$year) - 3653 + r$time, origin = "1970-01-01"), "%Y"))
  r$bh <- tab[cbind(findInterval(r$ad + r$time, cuts[[1L]]),
                    pmax(1L, findInterval(exit_year, as.numeric(dimnames(tab)$year))), r$sex)]
  fb <- suppressWarnings(ptcure(Surv(time, cens) ~ age + sex, data = r, bhazard = bh, algorithm = "laplace",
                                seed = 1, progress = FALSE))
  expect_lt(max(abs(predict(fb, type = "survival", times = years * 365.241, average = TRUE)$mean - ns$mean)), 0.005)
  expect_null(fb$relsurv$popmort)
  expect_error(predict(fb, type = "lle"), "needs each patient's expected survival")
})

test_that("the measures of a fit agree with one another draw by draw", {
  fit <- rdata_fit()$fit
  nd <- rdata_fit()$rd$rdata[c(3, 400), ]
  t <- c(0, 500, 2000, 3000)
  dr <- function(type, ...) posterior::draws_of(predict(fit, newdata = nd, type = type, summary = FALSE, ndraws = 200, ...))
  all <- dr("allcause_survival", times = t)
  expect_equal(all + dr("crude_disease", times = t) + dr("crude_other", times = t), array(1, dim(all)),
               ignore_attr = TRUE, tolerance = 1e-12)
  # the uncured's survival and P(cured | alive) from net survival and the cured fraction
  net <- dr("survival", times = t)
  cure <- dr("cure")
  expect_equal(dr("uncured_survival", times = t), (net - as.vector(cure)) / (1 - as.vector(cure)), ignore_attr = TRUE)
  expect_equal(dr("cured_given_alive", times = t), as.vector(cure) / net, ignore_attr = TRUE)
  # the excess hazard: theta times the susceptibles' hazard and survival
  expect_equal(dr("excess_hazard", times = t),
               -log(as.vector(cure)) * dr("hazard", times = t) * dr("susceptible", times = t), ignore_attr = TRUE)
  # the time to statistical cure and the median of the uncured: with q = 0.01
  # the uncured's survival at the cure time is at most pi / (1 - pi) / 99,
  # far below one half
  ct <- dr("cure_time", q = 0.01)
  um <- dr("uncured_median")
  expect_true(all(ct > 0 & ct <= fit$baseline$tmax & um > 0 & um < ct))
  expect_true(all(dr("cure_time", q = 0.2) < ct))
  s <- predict(fit, newdata = nd, type = "lle", ndraws = 200)
  expect_true(all(s$mean > 0))
  # an age-standardised average is the weighted average of the groups'
  g <- factor(c("a", "b"))
  st <- predict(fit, newdata = nd, type = "survival", times = t, average = g, standardise = c(a = 1, b = 3),
                summary = FALSE, ndraws = 200)
  expect_equal(posterior::draws_of(st)[, 1, ], 0.25 * net[, 1, ] + 0.75 * net[, 2, ], ignore_attr = TRUE)
  expect_error(predict(fit, type = "lp", standardise = c(a = 1)), "standardise: is offered")
  expect_error(predict(fit, type = "cure_time", q = 2), "q: must be one number")
})

test_that("rows split at a year (counting-process form, id) give the unsplit excess-hazard fit", {
  cf <- rdata_fit()
  r <- cf$rd$rdata
  r$id <- seq_len(nrow(r))
  # every follow-up longer than a year split there
  long <- r$time > 365
  first <- r[long, ]
  first$tstart <- 0
  first$time <- 365
  first$cens <- 0L
  rest <- r
  rest$tstart <- ifelse(long, 365, 0)
  s <- rbind(first, rest)
  fs <- suppressWarnings(ptcure(Surv(tstart, time, cens) ~ age + sex, data = s, id = id, ratetable = cf$rd$slopop,
                                rmap = list(age = ad), algorithm = "laplace", seed = 1, progress = FALSE))
  # the grid's end counts patients still followed, not rows
  expect_equal(fs$baseline$tmax, cf$fit$baseline$tmax)
  expect_equal(fs$followup$pp$surv, cf$fit$followup$pp$surv, tolerance = 1e-10)
  t <- c(1, 5, 10) * 365.241
  expect_equal(predict(fs, newdata = r, type = "survival", times = t, average = TRUE)$mean,
               predict(cf$fit, type = "survival", times = t, average = TRUE)$mean, tolerance = 1e-5)
})
