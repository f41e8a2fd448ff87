# Whole fits through ptcure(), timed from R, on simulated data of 500, 2000 and
# 8000 observations: two covariates and one s() term in each predictor, the
# default 20 baseline coefficients, 300 bins.  Each fit runs once as users get
# it and once more with the sampler's plain log-posterior evaluation (the same
# run with the plain dense definition at every evaluation), which must give
# the same draws.  The fit's sampler segments are then replayed three times
# each way, from the same generator states, and the fastest of each is
# compared.
#   Rscript bench/fit.R [ITER]        default 2000 iterations, one chain
# (The sampler's start messages come first, the table at the end; make bench
# leaves the messages out.)
# Its figures also go to build/bench/fit.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
})

args <- commandArgs(trailingOnly = TRUE)
iter <- if (length(args)) as.integer(args[1]) else 2000L
sizes <- c(500L, 2000L, 8000L)
replays <- 3L

# the data (bench/simulate.R), found beside this script
local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench"
  source(file.path(here, "simulate.R"), local = globalenv())
  source(file.path(here, "results.R"), local = globalenv())
})
simulate <- qv_bench_simulate

fit <- function(d) {
  suppressMessages(
    ptcure(Surv(time, status) ~ z1 + z2 + s(v), cure = ~ x1 + x2 + s(u), data = d,
           iter = iter, chains = 1, seed = 1, control = ptcure_control(nbins = 300), algorithm = "metropolis"))
}

# The package reaches the library through its internal qv_c(name, ...).  While
# a fit runs, the wrapper below records every sampler segment (fptrcseg_: its
# arguments, the uniform generator's words and R's generator state just
# before it) and can ask for the plain evaluation instead (its option plain =
# 1).
ns <- asNamespace("Quorvane")
qv_c_user <- get("qv_c", ns)
plain_opts <- function(args) {
  args$opts[match("plain", get("qv_table_args", ns)("fptrcseg_opts"))] <- 1L
  args
}
run_fit <- function(d, plain) {
  calls <- list()
  wrapper <- function(name, ...) {
    if (!identical(name, "fptrcseg_")) return(qv_c_user(name, ...))
    args <- list(...)
    calls[[length(calls) + 1L]] <<- list(args = args, words = qv_c_user("unifstate_", words = double(8))$words,
                                         seed = get(".Random.seed", envir = globalenv()))
    do.call(qv_c_user, c(list(name), if (plain) plain_opts(args) else args))
  }
  utils::assignInNamespace("qv_c", wrapper, ns = "Quorvane")
  on.exit(utils::assignInNamespace("qv_c", qv_c_user, ns = "Quorvane"))
  seconds <- system.time(res <- fit(d))[["elapsed"]]
  list(fit = res, seconds = seconds, calls = calls)
}

# One replay of the recorded segments, each from its own generator states,
# with the fast or the plain evaluation: seconds in the library.
replay <- function(calls, plain) {
  total <- 0
  for (call in calls) {
    assign(".Random.seed", call$seed, envir = globalenv())
    ok <- qv_c_user("unifseed_", call$words, ok = 0L)$ok
    stopifnot(identical(ok, 1L))
    args <- if (plain) plain_opts(call$args) else call$args
    total <- total + system.time(do.call(qv_c_user, c(list("fptrcseg_"), args)))[["elapsed"]]
  }
  total
}

rows <- character(0)
figures <- list()
for (n in sizes) {
  d <- simulate(n)
  fast <- run_fit(d, FALSE)
  plain <- run_fit(d, TRUE)
  same <- identical(unclass(fast$fit$draws), unclass(plain$fit$draws))
  tf <- tp <- Inf
  for (r in seq_len(replays)) {
    tp <- min(tp, replay(fast$calls, TRUE))
    tf <- min(tf, replay(fast$calls, FALSE))
  }
  rows <- c(rows, sprintf("%6d %8d | %8.2f %8.2f | %8.3f %8.3f %10.3f  %s", n, sum(d$status),
                          fast$seconds, plain$seconds, tf, tp, tf / tp,
                          if (same) "identical" else "DIFFERENT"))
  figures[[length(figures) + 1L]] <- qv_bench_figures(sprintf("n = %d", n), events = sum(d$status),
                                                      fit_fast_s = fast$seconds, fit_plain_s = plain$seconds,
                                                      sampler_fast_s = tf, sampler_plain_s = tp,
                                                      sampler_fast_over_plain = tf / tp, draws_identical = same)
}
cat(sprintf("\nptcure() fits: %d iterations, one chain, 300 bins; seconds\n", iter))
cat(sprintf("%6s %8s | %8s %8s | %8s %8s %10s  %s\n", "", "", "whole", "fit", "sampler",
            "alone", "", ""))
cat(sprintf("%6s %8s | %8s %8s | %8s %8s %10s  %s\n", "n", "events", "fast", "plain",
            "fast", "plain", "fast/plain", "draws"))
cat(rows, sep = "\n")
cat(sprintf(paste0("\nfast: the sampler's evaluator; plain: the plain dense definition at every evaluation ",
                   "(the\nsegments' plain option).  sampler alone: the fit's sampler segments replayed from the same\n",
                   "generator states, the fastest of %d runs each.\n"), replays))
qv_bench_csv(figures, settings = sprintf("iter = %d, one chain, 300 bins, fastest of %d replays", iter, replays))
