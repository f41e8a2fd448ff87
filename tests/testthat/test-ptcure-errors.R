# Bad input: each case is an R error that names the argument and the fix,
# raised before anything is sampled.
test_that("every bad input gives a clear error naming the argument", {
  dat <- small_data()
  library(survival)
  d0 <- transform(dat, time = replace(time, 4, 0))
  dinf <- transform(dat, time = replace(time, 4, Inf))
  dneg <- transform(dat, time = replace(time, 4, -1))
  d12 <- transform(dat, status = status + 1L)
  d3 <- transform(dat, status = replace(status, 2, 3L))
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
    list(quote(ptcure(Surv(time, time + 1, status) ~ x1, data = dat)), "^formula: .*right-censored.*counting"),
    list(quote(ptcure(Surv(time, status, type = "left") ~ x1, data = dat)), "^formula: .*right-censored.*left"),
    list(quote(ptcure(f, data = d0)), "^formula: survival times must be positive and finite; 1 time is not"),
    list(quote(ptcure(f, data = dinf)), "^formula: survival times must be positive and finite"),
    list(quote(ptcure(f, data = dneg)), "^formula: survival times must be positive"),
    list(quote(ptcure(f, data = d12)), "^formula: the event indicator status must be 0 \\(censored\\) or 1.*found 2.*Recode"),
    list(quote(ptcure(f, data = d3)), "^formula: the event indicator status .*found 3"),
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
    list(quote(ptcure_control(nfix = 30)), "^ptcure_control\\(\\): 'nfix'")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
  }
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
