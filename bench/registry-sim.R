# A simulated population registry (bench/registry.R, bench/registry-agree.R):
# sex, stage (4 levels), age at diagnosis in whole years 40 to 90 and the
# calendar period of diagnosis (3 levels), 2 x 4 x 51 x 3 = 1224 covariate
# patterns.  Diagnoses spread evenly over 15 years, follow-up closes at the
# end of the 15th year (administrative censoring, plus 1% lost per year);
# survival time in whole months (at least 1), as registries release it.
# The cure part holds sex, stage, a smooth effect of age and period; the
# latency sex, stage and period.  A promotion-time model: N ~ Poisson(theta)
# latent causes, each with a Weibull time; cured when N = 0.
# bhaz: a background hazard per year at the exit, from a Gompertz law of
# the attained age (rises about 9% a year, 0.01 at 70).
qv_registry_simulate <- function(n, seed = 1) {
  set.seed(seed)
  sex <- factor(sample(c("female", "male"), n, replace = TRUE))
  stage <- factor(sample(1:4, n, replace = TRUE, prob = c(0.3, 0.3, 0.25, 0.15)))
  age <- sample(40:90, n, replace = TRUE)
  entry <- runif(n, 0, 15)
  period <- factor(cut(entry, c(0, 5, 10, 15), labels = c("early", "middle", "late")))
  eta <- -0.9 + 0.2 * (sex == "male") + c(0, 0.5, 1.1, 2)[stage] + 0.03 * (age - 65) +
    0.4 * ((age - 65) / 15)^2 - 0.15 * (as.integer(period) - 1)
  theta <- exp(eta)
  ncause <- rpois(n, theta)
  lp <- 0.15 * (sex == "male") + c(0, 0.3, 0.6, 1)[stage] - 0.1 * (as.integer(period) - 1)
  # the first of ncause Weibull times (shape 1.3, scale 2.5 years / exp(lp)):
  # the minimum of k is Weibull with its scale divided by k^(1/shape)
  scale <- 2.5 / exp(lp / 1.3) / pmax(ncause, 1)^(1 / 1.3)
  tev <- ifelse(ncause > 0, scale * (-log(runif(n)))^(1 / 1.3), Inf)
  tcens <- pmin(15 - entry, rexp(n, 0.01))
  years <- pmin(tev, tcens)
  months <- pmax(1, ceiling(12 * years))
  data.frame(sex = sex, stage = stage, age = age, period = period, months = months,
             status = as.integer(tev <= tcens), bhaz = 0.01 * exp(0.09 * (age + months / 12 - 70)))
}

# The model of the registry benchmark.
qv_registry_formula <- Surv(months, status) ~ sex + stage + period
qv_registry_cure <- ~ sex + stage + s(age) + period
