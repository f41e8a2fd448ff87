# The oracles of helper-relsurv-truth.R agree with themselves and with closed
# forms, so that a fitted measure can later be checked against them.

test_that("all-cause survival and the crude probabilities of death sum to one", {
  pm <- Quorvane:::qv_popmort(survival::survexp.us, NULL,
                              data.frame(age = 62 * 365.25, sex = "female", year = as.Date("1991-03-15")),
                              scale = "years")
  lt <- truth_life_table(pm, tmax = 60)
  for (tr in list(relsurv_truth(0.7, shape = 1.5, scale = 1.8, breaks = lt$breaks, rates = lt$rates),
                  relsurv_truth(2, shape = 0.9, scale = 4, elat = 1.5, breaks = lt$breaks, rates = lt$rates),
                  relsurv_truth(0.4, breaks = c(0, 3.3, 7), rates = c(0.01, 0.05, 0.2)))) {
    t <- c(0.5, 2, 5, 10.25, 40)
    expect_equal(tr$allcause(t) + tr$crude_disease(t) + tr$crude_other(t), rep(1, 5), tolerance = 1e-8)
    # survival of the uncured from 1 to 0; its median halves it
    expect_equal(tr$uncured_survival(c(0, 1e4)), c(1, 0))
    expect_equal(tr$uncured_survival(tr$uncured_median), 0.5, tolerance = 1e-10)
    # cured given alive reaches 1 - q at the cure time
    tc <- tr$cure_time(0.05)
    expect_equal(tr$cured_given_alive(tc), 0.95, tolerance = 1e-10)
    expect_true(tr$lle > 0 && tr$lle < tr$life_pop)
  }
})

test_that("patients drawn from the truth die as the oracles say", {
  pm <- Quorvane:::qv_popmort(survival::survexp.us, NULL,
                              data.frame(age = 70 * 365.25, sex = "male", year = as.Date("1988-06-01")),
                              scale = "years")
  lt <- truth_life_table(pm, tmax = 60)
  tr <- relsurv_truth(1.2, shape = 1.4, scale = 3, breaks = lt$breaks, rates = lt$rates)
  set.seed(11)
  n <- 40000
  d <- tr$sample(n)
  t <- c(1, 3, 6, 12)
  emp <- cbind(alive = vapply(t, function(s) mean(d$time > s), 0),
               disease = vapply(t, function(s) mean(d$time <= s & d$disease), 0),
               other = vapply(t, function(s) mean(d$time <= s & !d$disease), 0))
  ora <- cbind(tr$allcause(t), tr$crude_disease(t), tr$crude_other(t))
  se <- sqrt(ora * (1 - ora) / n)
  expect_true(all(abs(emp - ora) < 4 * se))
  # life expectancy: the mean lifetime
  expect_lt(abs(mean(d$time) - tr$life_patient), 4 * sd(d$time) / sqrt(n))
})

test_that("the oracles reach the closed forms of their limiting cases", {
  # no population mortality: all-cause survival is net survival, every death the disease's
  tr <- relsurv_truth(1.1, shape = 1.3, scale = 2, rates = 0)
  t <- c(0.2, 1, 4, 12)
  expect_equal(tr$allcause(t), tr$net(t))
  expect_equal(tr$crude_disease(t), 1 - tr$net(t), tolerance = 1e-9)
  expect_equal(tr$crude_other(t), rep(0, 4))
  # the medians and the cure time invert the Weibull latency:
  # SN = (1 + pi) / 2 and SN = pi / (1 - q)
  finv <- function(p) 2 * (-log1p(-p))^(1 / 1.3)
  pi0 <- exp(-1.1)
  expect_equal(tr$uncured_median, finv(-log((1 + pi0) / 2) / 1.1), tolerance = 1e-9)
  expect_equal(tr$cure_time(0.05), finv(1 + log(0.95) / 1.1), tolerance = 1e-9)
  expect_equal(tr$cure_time(0.5), finv(1 + log(0.5) / 1.1), tolerance = 1e-9)

  # constant population rate lambda, exponential latency of scale b:
  # int_0^inf e^{-lambda u} SN(u) du = e^{-theta} sum_k theta^k / (k! (lambda + k / b))
  for (cs in list(c(theta = 0.8, b = 2, lambda = 0.03), c(theta = 3, b = 0.5, lambda = 0.1))) {
    tr <- relsurv_truth(cs[["theta"]], shape = 1, scale = cs[["b"]], rates = cs[["lambda"]])
    k <- 0:200
    lp <- exp(-cs[["theta"]]) * sum(exp(k * log(cs[["theta"]]) - lgamma(k + 1)) / (cs[["lambda"]] + k / cs[["b"]]))
    expect_equal(tr$life_patient, lp, tolerance = 1e-9)
    expect_equal(tr$lle, 1 / cs[["lambda"]] - lp, tolerance = 1e-9)
    expect_equal(tr$crude_other(Inf), cs[["lambda"]] * lp, tolerance = 1e-8)
    expect_equal(tr$crude_disease(Inf), 1 - cs[["lambda"]] * lp, tolerance = 1e-8)
  }

  # no excess mortality: everyone cured at once, no loss
  tr <- relsurv_truth(0, rates = 0.05)
  expect_equal(c(tr$cure, tr$lle, tr$crude_disease(10), tr$cure_time()), c(1, 0, 0, 0))
  expect_equal(tr$allcause(10), exp(-0.5))
})
