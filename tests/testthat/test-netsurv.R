# The Pohar-Perme estimator of net survival: limiting cases with known answers
# and relsurv's rs.surv on its own data.

test_that("without population mortality it is exp(-Nelson-Aalen), or Kaplan-Meier in product form", {
  set.seed(5)
  n <- 60
  d <- data.frame(time = round(rexp(n, 0.2), 1) + 0.1, status = rbinom(n, 1, 0.7),
                  age = 50 * 365.25, sex = "male", year = as.Date("1995-01-01"))
  pm <- Quorvane:::qv_popmort(hand_ratetable(rates = 0), NULL, d, scale = "years")
  times <- c(0, 0.5, 1, 2.05, 4, 7)
  times <- times[times <= max(d$time)]
  km <- survival::survfit(survival::Surv(time, status) ~ 1, data = d)
  sk <- summary(km, times = times)
  for (form in c("exponential", "product")) {
    pp <- Quorvane:::qv_pohar_perme(d$time, d$status, pm, times = times, form = form)
    ref <- if (form == "product") sk$surv else exp(-sk$cumhaz)
    expect_equal(pp$surv, ref, tolerance = 1e-12)
    expect_equal(pp$std.err, sk$std.chaz, tolerance = 1e-12)
    expect_equal(pp$n.risk, sk$n.risk)
  }
  # the interval is exp(-Lambda +- 1.96 sigma)
  z <- qnorm(0.975)
  expect_equal(pp$lower, pp$surv * exp(-z * pp$std.err))
  expect_equal(pp$upper, pp$surv * exp(z * pp$std.err))
  # past the last exit: no estimate
  expect_true(is.na(Quorvane:::qv_pohar_perme(d$time, d$status, pm, times = max(d$time) + 1)$surv))
})

test_that("the population term is integrated exactly", {
  rd <- relsurv_rdata()
  # one constant rate for everyone: equal weights, so Lambda_E = Nelson-Aalen - lambda t
  set.seed(6)
  n <- 80
  d <- data.frame(time = rexp(n, 0.3), status = rbinom(n, 1, 0.8),
                  age = 50 * 365.25, sex = "male", year = as.Date("1995-01-01"))
  lambda <- 0.05 / 365.25
  pm <- Quorvane:::qv_popmort(hand_ratetable(rates = lambda), NULL, d, scale = "years")
  times <- c(0.3, 1, 2, 5)
  pp <- Quorvane:::qv_pohar_perme(d$time, d$status, pm, times = times)
  sk <- summary(survival::survfit(survival::Surv(time, status) ~ 1, data = d), times = times)
  expect_equal(pp$surv, exp(-(sk$cumhaz - 0.05 * times)), tolerance = 1e-12)

  # nobody dies: net survival is the mean of 1 / S*_i(t) over those at risk
  # (everyone, censored at 3000 days), expected survival from survexp
  r <- rd$rdata[1:50, ]
  r$time <- 3000
  r$cens <- 0
  pm <- Quorvane:::qv_popmort(rd$slopop, list(age = r$ad), r)
  times <- c(1000, 2000, 2999)
  es <- sapply(times, function(t) survival::survexp(rep(t, 50) ~ 1, rmap = list(age = ad, sex = sex, year = year),
                                                   ratetable = rd$slopop, data = r, method = "individual.s"))
  pp <- Quorvane:::qv_pohar_perme(r$time, r$cens, pm, times = times)
  expect_equal(pp$surv, colMeans(1 / es), tolerance = 1e-12)
})

test_that("it agrees with rs.surv(method = \"pohar-perme\") on rdata with slopop", {
  rd <- relsurv_rdata()
  r <- rd$rdata
  pm <- Quorvane:::qv_popmort(rd$slopop, list(age = r$ad), r, scale = 365.241)
  years <- c(1, 2, 3, 5, 8, 10)
  # rs.surv integrates the population term on its grid of times (here every
  # day) and multiplies 1 - dN^w / Y^w at the deaths
  fit <- suppressWarnings(relsurv::rs.surv(survival::Surv(time, cens) ~ 1, rmap = list(age = ad),
                                           ratetable = rd$slopop, data = r, method = "pohar-perme",
                                           add.times = seq_len(max(r$time))))
  ref <- summary(fit, times = years * 365.241)
  prod <- Quorvane:::qv_pohar_perme(r$time / 365.241, r$cens, pm, times = years, form = "product")
  expect_equal(prod$surv, ref$surv, tolerance = 2e-4)
  expect_equal(prod$std.err, ref$std.err / ref$surv, tolerance = 1e-3)
  expect_equal(prod$n.risk, ref$n.risk)
  # the published form: exp(-Lambda_E); above the product form by about half
  # the sum of the squared jumps
  pp <- Quorvane:::qv_pohar_perme(r$time / 365.241, r$cens, pm, times = years)
  expect_equal(pp$surv, c(0.92562, 0.89997, 0.87131, 0.82755, 0.78254, 0.74688), tolerance = 1e-5)
  expect_true(all(pp$surv >= prod$surv & pp$surv - prod$surv < 1e-3))
  expect_identical(pp$std.err, prod$std.err)
})

test_that("delayed entry: split follow-up gives the whole, and Nelson-Aalen without population mortality", {
  rd <- relsurv_rdata()
  r <- rd$rdata
  years <- c(0.5, 1, 3, 5, 10)
  whole <- Quorvane:::qv_pohar_perme(r$time / 365.241, r$cens, Quorvane:::qv_popmort(rd$slopop, list(age = r$ad), r,
                                     scale = 365.241), times = years)
  # every patient's follow-up cut at a random time into two rows
  set.seed(7)
  cut <- r$time * runif(nrow(r), 0.1, 0.9)
  two <- rbind(transform(r, entry = 0, exit = cut, status = 0), transform(r, entry = cut, exit = time, status = cens))
  pm2 <- Quorvane:::qv_popmort(rd$slopop, list(age = two$ad), two, scale = 365.241)
  split <- Quorvane:::qv_pohar_perme(two$exit / 365.241, two$status, pm2, times = years, entry = two$entry / 365.241)
  expect_equal(split[c("surv", "std.err", "lower", "upper")], whole[c("surv", "std.err", "lower", "upper")],
               tolerance = 1e-10)
  expect_equal(split$n.risk, whole$n.risk)

  # left-truncated data without population mortality: survfit's counting-process estimates
  set.seed(8)
  n <- 70
  # times in eighths, exact in binary: ties are ties for both
  entry <- sample(0:16, n, TRUE) / 8
  d <- data.frame(entry = entry, time = entry + sample(1:40, n, TRUE) / 8, status = rbinom(n, 1, 0.7),
                  age = 50 * 365.25, sex = "male", year = as.Date("1995-01-01"))
  pm <- Quorvane:::qv_popmort(hand_ratetable(rates = 0), NULL, d, scale = "years")
  times <- c(0.5, 1, 2.5, 4)
  sk <- summary(survival::survfit(survival::Surv(entry, time, status) ~ 1, data = d), times = times)
  pp <- Quorvane:::qv_pohar_perme(d$time, d$status, pm, times = times, entry = d$entry)
  expect_equal(pp$surv, exp(-sk$cumhaz), tolerance = 1e-12)
  expect_equal(pp$std.err, sk$std.chaz, tolerance = 1e-12)
  expect_error(Quorvane:::qv_pohar_perme(d$time, d$status, pm, entry = d$time), "before the exit")
})
