# The model's quantities around the sampler, timed from R:
#  - the start (mode search and Laplace approximation) against the sampling
#    of one chain of the run until the chains agree (one chain here), with
#    each MCMC algorithm, at n = 2000 and n = 100000, on the data of
#    bench/fit.R (two covariates and one s() term in each predictor);
#  - loo() at n = 20000 with 8000 draws of one chain, a Metropolis chain at
#    thin = 1 and a chain of the default algorithm (NUTS): seconds and the
#    peak of R's heap during the call, then the seconds with cores = 3;
#  - predict(type = "survival") for the 205 subjects of MASS::Melanoma at the
#    default times with 12000 draws (4 Metropolis chains of 3000 kept
#    iterations), then the same with the default algorithm (NUTS, whose
#    draws never repeat the draw before).
#   Rscript bench/model.R
# Its figures also go to build/bench/model.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
})

# the data (bench/simulate.R), found beside this script
local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench"
  source(file.path(here, "simulate.R"), local = globalenv())
  source(file.path(here, "results.R"), local = globalenv())
})
figures <- list()
keep <- function(case, ...) figures[[length(figures) + 1L]] <<- qv_bench_figures(case, ...)
simulate <- qv_bench_simulate

fit_sim <- function(d, ...) {
  suppressMessages(ptcure(Surv(time, status) ~ z1 + z2 + s(v), cure = ~ x1 + x2 + s(u), data = d,
                          chains = 1, seed = 1, ...))
}

# R's heap at its peak during expr, in MB above what it held before.
peak_mb <- function(expr) {
  gc(reset = TRUE)
  before <- sum(gc()[, 2L])
  force(expr)
  sum(gc()[, 6L]) - before
}

cat("\nThe start against one chain run until it passes the stopping rule, each algorithm, seconds\n")
cat(sprintf("%8s %8s %10s | %8s %8s %8s | %s\n", "n", "events", "algorithm", "start", "warmup", "sampling",
            "start / sampling"))
for (n in c(2000L, 100000L)) {
  d <- simulate(n)
  for (alg in c("metropolis", "nuts")) {
    f <- fit_sim(d, algorithm = alg)
    tc <- f$time$chains[1L, ]
    cat(sprintf("%8d %8d %10s | %8.2f %8.2f %8.2f | %.3f\n", n, sum(d$status), alg, f$time$start, tc[["warmup"]],
                tc[["sampling"]], f$time$start / tc[["sampling"]]))
    keep(sprintf("start n = %d %s", n, alg), events = sum(d$status), start_s = f$time$start,
         warmup_s = tc[["warmup"]], sampling_s = tc[["sampling"]], start_over_sampling = f$time$start / tc[["sampling"]])
  }
}

# loo() of one fit: seconds and peak R heap at the default cores, then the
# seconds with cores = 3 (and whether the result is the same).
bench_loo <- function(f, label, key) {
  secs <- NA_real_
  mb <- peak_mb(secs <- system.time(l <- suppressWarnings(loo(f)))[["elapsed"]])
  cat(sprintf("  %s, %d draws x %d observations: %.2f s, peak R heap %.0f MB above the start of the call\n",
              label, posterior::ndraws(f$draws), nobs(f), secs, mb))
  secs3 <- system.time(l3 <- suppressWarnings(loo(f, cores = 3)))[["elapsed"]]
  cat(sprintf("  the same with cores = 3 (threads of the library): %.2f s, %s\n", secs3,
              if (identical(l3, l)) "the same result" else "A DIFFERENT RESULT"))
  keep(sprintf("loo n = %d %s", nobs(f), key), draws = posterior::ndraws(f$draws), seconds = secs,
       peak_heap_mb = mb, seconds_cores3 = secs3, cores3_identical = identical(l3, l))
}

cat("\nloo() at n = 20000, 8000 draws of one chain\n")
d <- simulate(20000L)
f <- fit_sim(d, iter = 10000, warmup = 2000, thin = 1, algorithm = "metropolis")
bench_loo(f, "Metropolis (thin = 1, tail of 1600 draws)", "metropolis")
blocks <- Quorvane:::qv_loglik_blocks(f)
ll <- system.time(for (b in blocks) Quorvane:::qv_loglik_model(f, b))[["elapsed"]]
cat(sprintf("  (the pointwise log likelihood alone, as waic() takes it through pointwise_, %d blocks: %.2f s)\n",
            length(blocks), ll))
keep("pointwise n = 20000 metropolis", blocks = length(blocks), seconds = ll)
rm(f)
# the default algorithm: 8000 draws kept after its default warmup (500), thin = 1
f <- fit_sim(d, iter = 8500, thin = 1, algorithm = "nuts")
bench_loo(f, "NUTS (relative efficiency near 1, tail of about 268 draws)", "nuts")
rm(f)

cat("\npredict(type = \"survival\"), MASS::Melanoma, 205 subjects, default times, 12000 draws\n")
mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fm <- suppressMessages(ptcure(Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness),
                              data = mel, iter = 5000, warmup = 2000, thin = 1, chains = 4, seed = 1,
                              algorithm = "metropolis"))
tp <- system.time(p <- predict(fm, mel, type = "survival"))[["elapsed"]]
cat(sprintf("  %d draws, %d subjects x %d times: %.2f s\n", posterior::ndraws(fm$draws), nrow(mel),
            nrow(p) / nrow(mel), tp))
keep("predict Melanoma metropolis survival", draws = posterior::ndraws(fm$draws), seconds = tp)
tp <- system.time(p <- predict(fm, mel, type = "survival", average = mel$ulcer))[["elapsed"]]
cat(sprintf("  the same averaged within the two ulcer groups: %.2f s\n", tp))
keep("predict Melanoma metropolis survival average ulcer", seconds = tp)
tp <- system.time(p <- predict(fm, mel, type = "cure", summary = FALSE))[["elapsed"]]
cat(sprintf("  type = \"cure\" as draws (an rvar of %d subjects): %.3f s\n", length(p), tp))
keep("predict Melanoma metropolis cure draws", seconds = tp)
fn <- suppressMessages(ptcure(Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness),
                              data = mel, iter = 5000, warmup = 2000, thin = 1, chains = 4, seed = 1,
                              algorithm = "nuts"))
tp <- system.time(p <- predict(fn, mel, type = "survival"))[["elapsed"]]
cat(sprintf("  the same fitted with algorithm = \"nuts\" (the default), %d draws: %.2f s\n",
            posterior::ndraws(fn$draws), tp))
keep("predict Melanoma nuts survival", draws = posterior::ndraws(fn$draws), seconds = tp)
tp <- system.time(p <- predict(fn, mel, type = "survival", average = mel$ulcer))[["elapsed"]]
cat(sprintf("  its average within the two ulcer groups: %.2f s\n", tp))
keep("predict Melanoma nuts survival average ulcer", seconds = tp)
qv_bench_csv(figures, settings = "one thread; loo: 8000 draws; predict: 4 chains x 3000 kept")
