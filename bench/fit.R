# Whole fits through ptcure(), timed from R, on simulated data of 500, 2000 and
# 8000 observations: two covariates and one s() term in each predictor, the
# default 20 baseline coefficients, 300 bins.  Each fit runs once as users get
# it and once more with the sampler's plain log-posterior evaluation
# (fptrcplain_, the same run with the plain dense definition at every
# evaluation), which must give the same draws.  The fit's sampler call is then
# replayed three times with each routine, from the same generator states, and
# the fastest of each is compared.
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
replays <- 3L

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

# The package reaches the library through its internal qv_c(name, ...).  While
# a fit runs, the wrapper below records the sampler call (its arguments, the
# uniform generator's words set just before it, R's generator state) and can
# send it to fptrcplain_ instead.
ns <- asNamespace("Quorvane")
qv_c_user <- get("qv_c", ns)
recorded <- NULL
run_fit <- function(d, routine) {
  words <- NULL
  wrapper <- function(name, ...) {
    if (identical(name, "unifseed_")) words <<- list(...)[[1L]]
    if (!identical(name, "fptrc_")) return(qv_c_user(name, ...))
    recorded <<- list(args = list(...), words = words,
                      seed = get(".Random.seed", envir = globalenv()))
    qv_c_user(routine, ...)
  }
  utils::assignInNamespace("qv_c", wrapper, ns = "Quorvane")
  on.exit(utils::assignInNamespace("qv_c", qv_c_user, ns = "Quorvane"))
  seconds <- system.time(res <- fit(d))[["elapsed"]]
  list(fit = res, seconds = seconds, call = recorded)
}

# One replay of a recorded sampler call with the given routine.
replay <- function(call, routine) {
  assign(".Random.seed", call$seed, envir = globalenv())
  ok <- qv_c_user("unifseed_", call$words, ok = 0L)$ok
  stopifnot(identical(ok, 1L))
  system.time(do.call(qv_c_user, c(list(routine), call$args)))[["elapsed"]]
}

rows <- character(0)
for (n in sizes) {
  d <- simulate(n)
  fast <- run_fit(d, "fptrc_")
  plain <- run_fit(d, "fptrcplain_")
  same <- identical(unclass(fast$fit$draws), unclass(plain$fit$draws))
  tf <- tp <- Inf
  for (r in seq_len(replays)) {
    tp <- min(tp, replay(fast$call, "fptrcplain_"))
    tf <- min(tf, replay(fast$call, "fptrc_"))
  }
  rows <- c(rows, sprintf("%6d %8d | %8.2f %8.2f | %8.3f %8.3f %10.3f  %s", n, sum(d$status),
                          fast$seconds, plain$seconds, tf, tp, tf / tp,
                          if (same) "identical" else "DIFFERENT"))
}
cat(sprintf("\nptcure() fits: %d iterations, one chain, 300 bins; seconds\n", iter))
cat(sprintf("%6s %8s | %8s %8s | %8s %8s %10s  %s\n", "", "", "whole", "fit", "sampler",
            "alone", "", ""))
cat(sprintf("%6s %8s | %8s %8s | %8s %8s %10s  %s\n", "n", "events", "fptrc_", "plain",
            "fptrc_", "plain", "fast/plain", "draws"))
cat(rows, sep = "\n")
cat(sprintf(paste0("\nplain: fptrcplain_.  sampler alone: the fit's sampler call replayed from the ",
                   "same\ngenerator states, the fastest of %d runs each.\n"), replays))
