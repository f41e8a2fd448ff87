# What the generic functions of R's model fits give for a fit: each has a
# meaning, or an error that says what to use instead; bad new data are
# errors that name the column.

if_formula <- survival::Surv(time, status) ~ x1 + s(u)
if_cure <- ~ grp + age + s(x2)
if_control <- ptcure_control(nseg = 6, smooth_nseg = 4)
if_data <- small_data()
if_fit <- suppressMessages(ptcure(if_formula, cure = if_cure, data = if_data, iter = 80, warmup = 40,
                                  chains = 2, seed = 5, control = if_control))
if_draws <- function(fit) unclass(posterior::as_draws_matrix(fit$draws))

test_that("the event indicator may be 0/1, 1/2 (2 = event, as coxph reads it) or logical", {
  dat <- if_data
  f01 <- ptcure(survival::Surv(time, status) ~ x1, data = dat, iter = 40, warmup = 20, chains = 1,
                seed = 2, control = ptcure_control(nseg = 5))
  codings <- list(one_two = dat$status + 1L, logical = dat$status == 1L, numeric = as.double(dat$status))
  for (nm in names(codings)) {
    dat$st <- codings[[nm]]
    f <- ptcure(survival::Surv(time, st) ~ x1, data = dat, iter = 40, warmup = 20, chains = 1, seed = 2,
                control = ptcure_control(nseg = 5))
    expect_identical(f$draws, f01$draws, info = nm)
    expect_identical(f$nevents, sum(if_data$status), info = nm)
  }
})

test_that("bad new data are errors that name the column and what it must be", {
  fit <- if_fit
  nd <- data.frame(x1 = c(0, 1), u = c(0.3, 0.6), grp = c("a", "b"), age = c(40, 60), x2 = c(0, 0.5))
  expect_identical(nrow(predict(fit, nd)), 2L)
  with <- function(col, value) { d <- nd; d[[col]] <- value; d }
  cases <- list(
    list(with("x2", c(0, NA)), "^newdata: s\\(x2\\): the variable x2 has 1 missing value \\(first: row 2\\); complete or drop that row$"),
    list(with("u", NA), "^newdata: s\\(u\\): the variable u has 2 missing values \\(first: row 1\\); complete or drop those rows$"),
    list(with("age", c(NA, 50)), "^newdata: age has 1 missing value \\(first: row 1\\)"),
    list(with("x1", NA), "^newdata: x1 has 2 missing values"),       # a logical NA column
    list(with("grp", c("a", NA)), "^newdata: grp has 1 missing value \\(first: row 2\\)"),
    list(with("age", c("forty", "sixty")), "^newdata: age must be numeric, as in the fitted data \\(got strings\\)$"),
    list(with("age", factor(c("40", "60"))), "^newdata: age must be numeric, as in the fitted data \\(got a factor\\)$"),
    list(with("x1", c(TRUE, FALSE)), "^newdata: x1 must be numeric, as in the fitted data \\(got logical\\)$"),
    list(with("grp", c(1, 2)), "^newdata: grp must be a factor or strings with the fitted levels a, b, c \\(got numeric\\)$"),
    list(with("grp", c("a", "d")), "^newdata: grp has the new level d; the fitted levels are a, b, c$"),
    list(with("x2", c("0", "1")), "^newdata: s\\(x2\\): the variable x2 must be numeric with one value per row \\(got strings\\)$"),
    list(nd[, names(nd) != "age"], "^newdata: lacks the column age, which the model uses$"),
    list(nd[, names(nd) != "u"], "^newdata: s\\(u\\): lacks the column u, which the model uses$")
  )
  for (cs in cases) {
    for (type in c("cure", "survival"))
      expect_error(predict(fit, cs[[1L]], type = type), cs[[2L]], info = paste(cs[[2L]], type))
  }
  # a factor column with the fitted levels, or strings of some of them, are fine
  ok <- with("grp", factor(c("c", "a"), levels = c("a", "b", "c")))
  expect_identical(predict(fit, ok)$mean, predict(fit, with("grp", c("c", "a")))$mean)
})

test_that("na.exclude pads predictions and fitted values of the fitted data back to every row", {
  dat <- if_data
  dat$x1[c(3, 10)] <- NA
  dat$x2[7] <- NA
  fits <- lapply(list(exclude = stats::na.exclude, omit = stats::na.omit), function(na)
    suppressMessages(ptcure(if_formula, cure = if_cure, data = dat, na.action = na, iter = 40, warmup = 20,
                            chains = 1, seed = 3, control = if_control)))
  expect_identical(fits$exclude$draws, fits$omit$draws)
  kept <- rownames(dat)[-c(3, 7, 10)]
  for (type in c("cure", "lp", "survival")) {
    ex <- predict(fits$exclude, type = type, times = c(1, 2))
    om <- predict(fits$omit, type = type, times = c(1, 2))
    per <- nrow(om) %/% length(kept)
    expect_identical(nrow(ex), nrow(dat) * per, info = type)
    expect_identical(unique(ex$subject), rownames(dat), info = type)
    gone <- ex$subject %in% c("3", "7", "10")
    expect_true(all(is.na(ex[gone, c("mean", "median", "lower", "upper")])), info = type)
    expect_identical(unique(om$subject), kept, info = type)
    back <- ex[!gone, ]
    rownames(back) <- NULL
    expect_equal(back, om, ignore_attr = TRUE, info = type)
  }
  fx <- fitted(fits$exclude)
  expect_identical(names(fx), rownames(dat))
  expect_identical(which(is.na(fx)), c(`3` = 3L, `7` = 7L, `10` = 10L))
  expect_identical(fx[kept], fitted(fits$omit))
  # averages and new data are not padded
  expect_identical(nrow(predict(fits$exclude, average = TRUE)), 1L)
})

test_that("fitted() is each observation's posterior mean population survival at its own time", {
  fit <- if_fit
  fv <- fitted(fit)
  expect_identical(names(fv), rownames(if_data))
  for (i in c(1, 17, 60, 120)) {
    p <- predict(fit, if_data[i, ], type = "survival", times = if_data$time[i])
    expect_equal(unname(fv[i]), p$mean, tolerance = 1e-12, info = i)
  }
  expect_true(all(fv > 0 & fv <= 1))
  nomodel <- suppressMessages(ptcure(if_formula, cure = if_cure, data = if_data, iter = 20, warmup = 10,
                                     chains = 1, seed = 1, control = if_control, model = FALSE))
  expect_error(fitted(nomodel), "^object: the fit holds no data .*model = TRUE")
  expect_error(model.matrix(nomodel), "^object: the fit holds no data .*model = TRUE")
})

test_that("residuals, deviance, logLik and AIC are errors that point to what to use", {
  fit <- if_fit
  cases <- list(list(quote(residuals(fit)), "^residuals\\(\\): .*km = TRUE.*loo\\(fit\\)"),
                list(quote(resid(fit)), "^residuals\\(\\): "),
                list(quote(deviance(fit)), "^deviance\\(\\): .*loo\\(fit\\).*waic\\(fit\\)"),
                list(quote(logLik(fit)), "^logLik\\(\\): .*loo\\(fit\\).*ptcure_loglik\\(fit\\)"),
                list(quote(AIC(fit)), "^logLik\\(\\): .*no AIC or BIC"),
                list(quote(BIC(fit)), "^logLik\\(\\): "))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], info = deparse(cs[[1L]]))
})

test_that("vcov and confint summarise the draws of the coefficients", {
  fit <- if_fit
  m <- if_draws(fit)
  cf <- names(coef(fit))
  v <- vcov(fit)
  expect_identical(dimnames(v), list(cf, cf))
  expect_equal(v, stats::cov(m[, cf]))
  ci <- confint(fit)
  expect_identical(dimnames(ci), list(cf, c("2.5 %", "97.5 %")))
  expect_equal(unname(ci[2, ]), unname(quantile(m[, cf[2]], c(0.025, 0.975))))
  c90 <- confint(fit, c("cure[ref]", "gamma[x1]"), level = 0.9)
  expect_identical(dimnames(c90), list(c("cure[ref]", "gamma[x1]"), c("5 %", "95 %")))
  expect_equal(unname(c90[1, ]), unname(quantile(m[, "cure[ref]"], c(0.05, 0.95))))
  expect_identical(confint(fit, 2:3), ci[2:3, ])
  expect_error(confint(fit, "beta[nope]"), "^variables: unknown variable beta\\[nope\\]")
  expect_error(confint(fit, 99), "^parm: indices must lie in 1 .. 5")
  expect_error(confint(fit, level = 95), "^level: must be one number between 0 and 1")
})

test_that("formula, terms and model.matrix give both parts, with the intercepts the model has", {
  fit <- if_fit
  f <- formula(fit)
  expect_identical(names(f), c("formula", "cure"))
  expect_identical(deparse(f$formula), "survival::Surv(time, status) ~ x1 + s(u)")
  expect_identical(deparse(f$cure), "~grp + age + s(x2)")
  expect_identical(formula(fit, "cure"), f$cure)
  tl <- terms(fit, "latency")
  tc <- terms(fit, "cure")
  expect_identical(terms(fit), list(latency = tl, cure = tc))
  expect_identical(attr(tl, "intercept"), 0L)    # the baseline hazard holds the constant
  expect_identical(attr(tc, "intercept"), 1L)
  expect_identical(attr(tl, "response"), 1L)
  expect_identical(attr(tc, "response"), 0L)
  expect_identical(attr(tl, "term.labels"), c("x1", "s(u)"))
  expect_identical(attr(tc, "term.labels"), c("grp", "age", "s(x2)"))
  expect_identical(attr(tc, "specials")$s, 3L)
  expect_error(terms(fit, "nope"), "^part: must be \"both\", \"latency\" or \"cure\"")
  # the design columns times the coefficients' draws are the linear predictors
  mm <- model.matrix(fit)
  expect_identical(names(mm), c("latency", "cure"))
  expect_identical(colnames(mm$cure), c("(Intercept)", "grpb", "grpc", "age", sprintf("s(x2).%d", 1:7)))
  expect_identical(colnames(mm$latency), c("x1", sprintf("s(u).%d", 1:7)))
  expect_identical(rownames(mm$cure), rownames(if_data))
  expect_identical(model.matrix(fit, "cure"), mm$cure)
  m <- if_draws(fit)
  v <- fit$variables
  lp <- predict(fit, type = "lp")
  eta_c <- colMeans(m[, c(v$beta, v$acure)] %*% t(mm$cure))
  eta_l <- colMeans(m[, c(v$gamma, v$alat)] %*% t(mm$latency))
  expect_equal(unname(eta_c), lp$mean[lp$predictor == "cure"], tolerance = 1e-10)
  expect_equal(unname(eta_l), lp$mean[lp$predictor == "latency"], tolerance = 1e-10)
})

test_that("loo_compare() takes fits", {
  fit <- if_fit
  fit0 <- suppressMessages(ptcure(if_formula, cure = ~ 1, data = if_data, iter = 80, warmup = 40, chains = 2,
                                  seed = 5, control = if_control))
  cmp <- suppressWarnings(loo_compare(fit, fit0))
  ref <- suppressWarnings(loo::loo_compare(list(fit = loo(fit), fit0 = loo(fit0))))
  expect_identical(unclass(cmp), unclass(ref))
  expect_setequal(rownames(cmp), c("fit", "fit0"))
  named <- suppressWarnings(loo_compare(full = fit, null = fit0, criterion = "waic"))
  expect_setequal(rownames(named), c("full", "null"))
  # a loo result mixes in
  expect_identical(unclass(suppressWarnings(loo_compare(fit, suppressWarnings(loo(fit0))))), unclass(cmp),
                   ignore_attr = TRUE)
  sub <- suppressMessages(ptcure(if_formula, cure = ~ 1, data = if_data[1:100, ], iter = 40, warmup = 20,
                                 chains = 1, seed = 5, control = if_control))
  expect_error(suppressWarnings(loo_compare(fit, sub)), "different numbers of observations \\(fit: 120, sub: 100\\)")
  expect_error(loo_compare(fit, 3), "^3: must be a fit from ptcure\\(\\) or a result of loo\\(\\)")
  expect_error(loo_compare(fit), "needs two fits or more")
})

test_that("bayesplot's rhat() and neff_ratio() take a fit", {
  skip_if_not_installed("bayesplot")
  fit <- if_fit
  arr <- posterior::as_draws_array(fit$draws)
  r <- bayesplot::rhat(fit)
  expect_identical(names(r), asNamespace("Quorvane")$qv_main_variables(fit))
  expect_equal(r[["gamma[x1]"]], posterior::rhat(posterior::extract_variable_matrix(arr, "gamma[x1]")))
  n <- bayesplot::neff_ratio(fit, pars = c("beta[age]", "tauphi"))
  expect_identical(names(n), c("beta[age]", "tauphi"))
  expect_equal(n[["tauphi"]], posterior::ess_bulk(posterior::extract_variable_matrix(arr, "tauphi")) / 80)
  expect_s3_class(bayesplot::mcmc_rhat(r), "ggplot")
  expect_s3_class(bayesplot::mcmc_neff(n), "ggplot")
})

test_that("print and summary say how to read beta and which subject cure[ref] describes", {
  fit <- if_fit
  # the reference: first levels of factors, the lower medians of age and x2
  ref <- c(grp = "a", age = format(sort(if_data$age)[60]), x2 = format(signif(sort(if_data$x2)[60], 4)))
  expect_identical(fit$reference$values, ref)
  expect_identical(fit$reference$xcure, c(`(Intercept)` = 1, grpb = 0, grpc = 0, age = sort(if_data$age)[60]))
  line <- sprintf("cure\\[ref\\] is the cured fraction of a reference subject with grp = a, age = %s, x2 = %s \\(first levels of factors, medians of numeric variables\\)",
                  ref[["age"]], gsub(".", "\\.", ref[["x2"]], fixed = TRUE))
  for (out in list(capture.output(print(fit)), capture.output(print(suppressWarnings(summary(fit)))))) {
    expect_true(any(grepl("^beta > 0: a smaller cured fraction", out)))
    expect_true(any(grepl(line, out)))
  }
  # a poly() term's reference is the observation at the median of its first column
  pf <- suppressMessages(ptcure(survival::Surv(time, status) ~ x1, cure = ~ poly(age, 2) + (x1 > 0), data = if_data,
                                iter = 20, warmup = 10, chains = 1, seed = 1, control = ptcure_control(nseg = 4)))
  i <- order(poly(if_data$age, 2)[, 1])[60]
  expect_identical(pf$reference$values, c(`poly(age, 2)` = sprintf("row %d's value", i), `x1 > 0` = "FALSE"))
  X <- model.matrix(~ poly(age, 2) + (x1 > 0), if_data)
  expect_equal(unname(pf$reference$xcure), unname(c(X[i, 1:3], 0)))
  m <- if_draws(pf)
  eta <- m[, pf$variables$beta] %*% pf$reference$xcure
  expect_equal(unname(m[, "cure[ref]"]), unname(drop(exp(-exp(eta)))))
})

test_that("plot(fit) draws one page on a file device and says how to draw the others", {
  fit <- suppressMessages(ptcure(if_formula, cure = ~ grp + age + x2 + x1, data = if_data, iter = 40, warmup = 20,
                                 chains = 1, seed = 1, control = if_control))
  # baseline, s(u) and 10 traces: 12 panels, one page; every variable: more
  dir <- tempfile("plots")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  draw <- function(name, ...) {
    grDevices::png(file.path(dir, name))
    on.exit(grDevices::dev.off())
    plot(fit, ...)
  }
  expect_silent(draw("one.png"))
  vars <- posterior::variables(fit$draws)
  expect_length(vars, 26L)
  expect_message(draw("first-%d.png", variables = vars),
                 "^plot\\(\\): 28 panels on 3 pages, page 1 drawn; draw another with plot\\(fit, page = k\\) or all with plot\\(fit, page = \"all\"\\)")
  expect_length(list.files(dir, "^first-"), 1L)
  expect_silent(draw("all-%d.png", variables = vars, page = "all"))
  expect_length(list.files(dir, "^all-"), 3L)
  expect_message(draw("two-%d.png", variables = vars, page = 2:3), "page 2, 3 drawn")
  expect_length(list.files(dir, "^two-"), 2L)
  expect_error(draw("bad.png", variables = vars, page = 4), "^page: must be \"all\" or page numbers from 1 to 3")
})

test_that("the hazard is drawn up to the last event time unless xlim says otherwise", {
  fit <- if_fit
  last <- max(if_data$time[if_data$status == 1])
  expect_identical(fit$baseline$lastevent, last)
  p <- predict(fit, if_data[1:2, ], type = "hazard")
  expect_identical(attr(p, "lastevent"), last)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  plot(p)
  expect_equal(par("usr")[1:2], c(0, last) + c(-1, 1) * 0.04 * last)
  early <- p[p$time <= last, ]
  expect_equal(par("usr")[4], max(early$upper) + 0.04 * diff(range(c(early$lower, early$upper))))
  plot(p, xlim = c(0, fit$baseline$tmax))
  expect_equal(par("usr")[2], fit$baseline$tmax * 1.04)
})
