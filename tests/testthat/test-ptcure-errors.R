# Bad input: each case is an R error that names the argument and the fix,
# raised before anything is sampled.
test_that("every bad input gives a clear error naming the argument", {
  dat <- small_data()
  library(survival)
  d0 <- transform(dat, time = replace(time, 4, 0))
  dinf <- transform(dat, time = replace(time, 4, Inf))
  dneg <- transform(dat, time = replace(time, 4, -1))
  d3 <- transform(dat, status = replace(status, 2, 3L))
  d012 <- transform(dat, status = replace(status, 2, 2L))
  dtiny <- transform(dat, time = time * 1e-320)
  dsub <- transform(dat, time = 2.3e-308 + time / max(time) * 0.7e-308)
  dnarrow <- transform(dat, v = u * 1e-300)
  dwide <- transform(dat, v = u * 1e300)
  doffset <- transform(dat, v = 1 + u * 1e-12)
  dnone <- transform(dat, status = 0L)
  ddate <- transform(dat, when = as.Date("2020-01-01") + seq_len(nrow(dat)))
  dconst <- transform(dat, k = 5)
  dfew <- transform(dat, few = rep(1:4, length.out = nrow(dat)))
  dchr <- transform(dat, chr = rep(c("p", "q"), length.out = nrow(dat)), stringsAsFactors = FALSE)
  dlev <- transform(dat, one = factor("z"))
  f <- Surv(time, status) ~ x1
  cases <- list(
    list(quote(ptcure(time ~ x1, data = dat)), "^formula: the response must be a survival object"),
    list(quote(ptcure(~ x1, data = dat)), "^formula: must be a two-sided formula"),
    list(quote(ptcure(Surv(time, status, type = "left") ~ x1, data = dat)), "^formula: .*right-censored.*counting"),
    list(quote(ptcure(Surv(time, status, type = "left") ~ x1, data = dat)), "^formula: .*right-censored.*left"),
    list(quote(ptcure(f, data = d0)), "^formula: survival times must be positive and finite; 1 time is not"),
    list(quote(ptcure(f, data = dinf)), "^formula: survival times must be positive and finite"),
    list(quote(ptcure(f, data = dneg)), "^formula: survival times must be positive"),
    list(quote(ptcure(f, data = d3)), "^formula: the event indicator status must be 0/1 \\(0 censored, 1 event\\), 1/2 .*found 3. Recode it, e.g. Surv\\(time, status == k\\)"),
    list(quote(ptcure(f, data = d012)), "^formula: the event indicator status .*found 2"),
    list(quote(ptcure(Surv(time, factor(status)) ~ x1, data = dat)), "^formula: the event indicator factor\\(status\\) is a factor \\(levels 0, 1\\).*multi-state.*Surv\\(time, factor\\(status\\) == \"1\")"),
    list(quote(ptcure(Surv(time, status) ~ x1 + strata(grp), data = dat)), "^formula: strata\\(grp\\): stratified baseline hazards are not part of this model.*enter grp as a covariate"),
    list(quote(ptcure(f, cure = ~ survival::strata(grp), data = dat)), "^cure: survival::strata\\(grp\\): stratified"),
    list(quote(ptcure(f, data = dtiny)), "^formula: 120 survival times lie below the smallest normal double.*larger unit"),
    list(quote(ptcure(f, data = dsub)), "^formula: the times are too small for the time grid: its scale tend / tmax"),
    list(quote(ptcure(f, cure = ~ s(v), data = dnarrow)), "^cure: s\\(v\\): the variable's range, [0-9.]+e-30[01] \\(from .*too small for a B-spline basis.*another unit"),
    list(quote(ptcure(Surv(time, status) ~ s(v), data = dwide)), "^formula: s\\(v\\): the variable's range, [0-9.]+e\\+[0-9]+ \\(from .*too large for a B-spline basis"),
    list(quote(ptcure(f, cure = ~ s(v), data = doffset)), "^cure: s\\(v\\): the variable's range, .* is too small next to its values .*subtract a value near its centre first, e.g. s\\(I\\(v - 1"),
    list(quote(ptcure_prior(sdprior = 1e-300)), "^ptcure_prior\\(\\): 'sdprior' = 1e-300 is too small: its square underflows.*at least 1.5e-154"),
    list(quote(ptcure_prior(sdprior = 1e-160)), "^ptcure_prior\\(\\): 'sdprior' = 1e-160 is too small"),
    list(quote(ptcure(f, data = dnone)), "^formula: there are no events"),
    list(quote(ptcure(f, cure = ~ s(few), data = dfew)), "^cure: s\\(few\\): the variable has only 4 distinct values"),
    list(quote(ptcure(Surv(time, status) ~ s(few), data = dfew)), "^formula: s\\(few\\): .*only 4 distinct"),
    list(quote(ptcure(f, cure = ~ s(grp), data = dat)), "^cure: s\\(grp\\) needs a numeric variable"),
    list(quote(ptcure(f, cure = ~ s(x2, k = 5), data = dat)), "^cure: s\\(x2, k = 5\\): s\\(\\) takes exactly one variable.*smooth_nseg"),
    list(quote(ptcure(f, cure = ~ s(x2):x1, data = dat)), "^cure: s\\(x2\\) appears in an interaction"),
    list(quote(ptcure(f, cure = ~ x2 + s(x2), data = dat)), "^cure: x2 enters both linearly and as s\\(x2\\)"),
    list(quote(ptcure(f, cure = x1 ~ x2, data = dat)), "^cure: must be a one-sided formula"),
    list(quote(ptcure(Surv(time, status) ~ when, data = ddate)), "^formula: the covariate when is of class 'Date', not numeric"),
    list(quote(ptcure(f, cure = ~ k, data = dconst)), "^cure: the covariate column k is constant.*drop it"),
    list(quote(ptcure(Surv(time, status) ~ one, data = dlev)), "^formula: the covariate one takes only one value"),
    list(quote(ptcure(f, cure = ~ x1 + I(2 * x1), data = dat)), "^cure: the covariate column I\\(2 \\* x1\\) is collinear"),
    list(quote(ptcure(f, data = dat, iter = 100, warmup = 100)), "^warmup: must be smaller than iter \\(got warmup = 100, iter = 100\\)"),
    list(quote(ptcure(f, data = dat, iter = 100, warmup = 150)), "^warmup: must be smaller than iter"),
    list(quote(ptcure(f, data = dat, chains = 0)), "^chains: must be a whole number >= 1 \\(got 0\\)"),
    list(quote(ptcure(f, data = dat, chains = 1.5)), "^chains: must be a whole number"),
    list(quote(ptcure(f, data = dat, iter = 1)), "^iter: must be NULL \\(run until the chains agree\\) or a whole number from 2"),
    list(quote(ptcure(f, data = dat, thin = 0)), "^thin: must be a whole number from 1"),
    list(quote(ptcure(f, data = dat, seed = "a")), "^seed: must be NULL or one whole number"),
    list(quote(ptcure(f, data = dat[0, ])), "^data: no complete observations"),
    list(quote(ptcure(f, data = as.list(dat))), "^data: must be a data frame"),
    list(quote(ptcure(f, data = dat, prior = list(sdprior = 1))), "^prior: must come from ptcure_prior\\(\\)"),
    list(quote(ptcure(f, data = dat, control = ptcure_control(tmax = 1))), "^control: tmax = 1 lies before"),
    list(quote(ptcure_prior(sdprior = -1)), "^ptcure_prior\\(\\): 'sdprior' must be one positive"),
    list(quote(ptcure_control(nbins = 0)), "^ptcure_control\\(\\): 'nbins'"),
    list(quote(ptcure_control(nfix = 30)), "^ptcure_control\\(\\): 'nfix'"),
    list(quote(ptcure_control(pentail = 0)), "^ptcure_control\\(\\): 'pentail' .* one number in \\(0, 1\\]"),
    list(quote(ptcure_control(pentail = 1.5)), "^ptcure_control\\(\\): 'pentail'"),
    list(quote(ptcure_control(tailorder = 0)), "^ptcure_control\\(\\): 'tailorder' .* from 1 to nseg \\+ 2 = 19"),
    list(quote(ptcure_control(nseg = 3, tailorder = 6)), "^ptcure_control\\(\\): 'tailorder'")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
  }
  # sdprior down to the square root of the smallest normal double is taken
  expect_silent(ptcure_prior(sdprior = 1e-150))
  # a character covariate is a factor, as in other modelling functions
  expect_silent(asNamespace("Quorvane")$qv_model_frame(Surv(time, status) ~ chr, NULL, dchr, NULL, NULL,
                                                       environment()))
})

test_that("a sampler that does not write its acceptance flags is an error, not a result", {
  ns <- asNamespace("Quorvane")
  dat <- small_data()
  fr <- ns$qv_model_frame(survival::Surv(time, status) ~ x1, NULL, dat, NULL, NULL, environment())
  d <- ns$qv_design(fr, ptcure_control(nseg = 4), ptcure_prior())
  st <- ns$qv_start(d, ptcure_control())
  state <- ns$qv_state_vector(st$par, st$tau, st$scales)
  idle <- function(name, ...) list(...)      # returns its arguments untouched
  expect_error(ns$qv_run_segment(d, st$laplace, state, 20L, 0L, 10L, 1L, routine = idle),
               "the sampler did not run")
  expect_silent(ch <- ns$qv_run_segment(d, st$laplace, state, 20L, 0L, 10L, 1L))
  expect_false(anyNA(ch$accept))
  expect_true(all(ch$accept >= 0 & ch$accept <= 20))
  expect_false(anyNA(ch$state))
})
