# Whole fits through ptcure(), timed from R, on simulated data of 500, 2000 and
# 8000 observations: two covariates and one s() term in each predictor, the
# default 20 baseline coefficients, 300 bins.  Each fit runs once as users get
# it and once more with the sampler's plain log-posterior evaluation
# (fptrcplain_, the same run with the plain dense definition at every
# evaluation), which must give the same draws.
#   Rscript bench/fit.R [ITER]        default 2000 iterations, one chain
# (The sampler's start messages come first, the table at the end; make bench
# leaves the messages out.)
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
})

args <- commandArgs(trailingOnly = TRUE)
iter <- if (length(args)) as.integer(args[1]) else 2000L
sizes <- c(500L, 2000L, 8000L)

simulate <- function(n, seed = 1) {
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

fit <- function(d) {
  suppressMessages(
    ptcure(Surv(time, status) ~ z1 + z2 + s(v), cure = ~ x1 + x2 + s(u), data = d,
           iter = iter, chains = 1, seed = 1, control = ptcure_control(nbins = 300)))
}

# The package calls the sampler through its internal qv_c(); for the second fit
# that call goes to fptrcplain_ instead.
ns <- asNamespace("Quorvane")
qv_c_user <- get("qv_c", ns)
qv_c_plain <- function(name, ...) {
  qv_c_user(if (identical(name, "fptrc_")) "fptrcplain_" else name, ...)
}
with_plain <- function(expr) {
  utils::assignInNamespace("qv_c", qv_c_plain, ns = "Quorvane")
  on.exit(utils::assignInNamespace("qv_c", qv_c_user, ns = "Quorvane"))
  expr
}

# Time in the sampler alone: the fit's calls of the sampler routine, timed.
sampler_seconds <- function(run) {
  spent <- 0
  timed <- function(name, ...) {
    if (!name %in% c("fptrc_", "fptrcplain_")) return(qv_c_now(name, ...))
    t0 <- proc.time()[["elapsed"]]
    r <- qv_c_now(name, ...)
    spent <<- spent + proc.time()[["elapsed"]] - t0
    r
  }
  qv_c_now <- get("qv_c", ns)
  utils::assignInNamespace("qv_c", timed, ns = "Quorvane")
  on.exit(utils::assignInNamespace("qv_c", qv_c_now, ns = "Quorvane"))
  total <- system.time(res <- run())[["elapsed"]]
  list(fit = res, total = total, sampler = spent)
}

rows <- character(0)
for (n in sizes) {
  d <- simulate(n)
  fast <- sampler_seconds(function() fit(d))
  plain <- with_plain(sampler_seconds(function() fit(d)))
  same <- identical(unclass(fast$fit$draws), unclass(plain$fit$draws))
  rows <- c(rows, sprintf("%6d %8d | %9.2f %9.2f | %9.2f %9.2f | %10.3f  %s", n, sum(d$status),
                          fast$total, fast$sampler, plain$total, plain$sampler,
                          fast$sampler / plain$sampler, if (same) "identical" else "DIFFERENT"))
}
cat(sprintf("\nptcure() fits: %d iterations, one chain, 300 bins; seconds\n", iter))
cat(sprintf("%6s %8s | %9s %9s | %9s %9s | %10s  %s\n", "n", "events", "fit", "sampler",
            "fit", "sampler", "", ""))
cat(sprintf("%6s %8s | %19s | %19s | %10s  %s\n", "", "", "fptrc_", "fptrcplain_",
            "fast/plain", "draws"))
cat(rows, sep = "\n")
cat("\nfast/plain: the time spent in the sampler by fptrc_ over that of fptrcplain_.\n")
