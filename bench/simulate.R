# The simulated data of bench/fit.R, bench/model.R and bench/default-choice.R:
# two covariates and a smooth effect of a third in each part (x1, x2, u in
# the cure part; z1, z2, v in the latency), uniform censoring on (3, 10).
qv_bench_simulate <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.5), u = runif(n),
                  z1 = rnorm(n), z2 = rnorm(n), v = runif(n))
  theta <- exp(0.3 + 0.5 * d$x1 - 0.4 * d$x2 + 0.5 * sin(6 * d$u))
  cured <- runif(n) < exp(-theta)
  lp <- 0.4 * d$z1 - 0.3 * d$z2 + 0.4 * cos(5 * d$v)
  tev <- 2 * (-log(runif(n)) / exp(lp))^(1 / 1.5)
  tcens <- 3 + 7 * runif(n)
  d$time <- ifelse(cured, tcens, pmin(tev, tcens))
  d$status <- as.integer(!cured & tev <= tcens)
  d
}
