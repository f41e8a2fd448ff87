# NUTS adaptation at every warmup length: for each warmup, a fit of two
# chains with a fixed number of transitions after it, and what the adapted
# sampler does there: the share of transitions at the maximum tree depth,
# the time per transition (warmup and sampling of both chains, over their
# transitions), the step size and the leapfrog steps per transition after
# warmup.  On the demo model (MASS::Melanoma, demo/melanoma.R) and on
# survival::colon (recurrence, the model of make check-real,
# tools/real-data.R).
#
# Settings: QV_WARMUP_SETS (default "Melanoma colon"), QV_WARMUP_LENGTHS
# (default "100 150 200 250 275 280 290 300 310 320 350 400 500 600 750 1000"),
# QV_WARMUP_SAMPLING (transitions after warmup, default 300), QV_WARMUP_SEED
# (default 1), QV_WARMUP_CORES (fits at a time, default 4).
# Run: R_LIBS=build/rlib Rscript bench/warmup.R
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(parallel)
})
env <- function(name, default) { v <- Sys.getenv(name, ""); if (nzchar(v)) v else default }
words <- function(s) strsplit(trimws(s), "[ ,]+")[[1]]
sets <- words(env("QV_WARMUP_SETS", "Melanoma colon"))
lengths <- as.integer(words(env("QV_WARMUP_LENGTHS", "100 150 200 250 275 280 290 300 310 320 350 400 500 600 750 1000")))
nsamp <- as.integer(env("QV_WARMUP_SAMPLING", "300"))
seed <- as.integer(env("QV_WARMUP_SEED", "1"))
cores <- as.integer(env("QV_WARMUP_CORES", "4"))
here <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench"
})
source(file.path(here, "..", "tools", "real-data.R"))
cases <- qv_real_cases()[sets]

one <- function(job) {
  cs <- cases[[job$set]]
  fit <- suppressWarnings(suppressMessages(
    ptcure(cs$formula, cure = cs$cure, data = cs$data, iter = job$warmup + nsamp, warmup = job$warmup,
           chains = 2, seed = seed, progress = FALSE)))
  sp <- do.call(rbind, fit$nuts$sampler)
  tm <- fit$time$chains
  data.frame(data = job$set, warmup = job$warmup,
             max_depth = 100 * mean(sp[, "treedepth__"] >= 10),
             ms_iter = 1000 * sum(tm) / (2 * (job$warmup + nsamp)),
             ms_sampling = 1000 * sum(tm[, "sampling"]) / (2 * nsamp),
             stepsize = mean(vapply(fit$nuts$sampler, function(m) m[1L, "stepsize__"], 0)),
             accept = mean(sp[, "accept_stat__"]),
             leapfrog = mean(sp[, "n_leapfrog__"]),
             divergent = sum(sp[, "divergent__"]))
}
jobs <- unlist(lapply(sets, function(s) lapply(lengths, function(w) list(set = s, warmup = w))), recursive = FALSE)
res <- mclapply(jobs, function(j) tryCatch(one(j), error = function(e)
  data.frame(data = j$set, warmup = j$warmup, max_depth = NA, ms_iter = NA, ms_sampling = NA, stepsize = NA,
             accept = NA, leapfrog = NA, divergent = NA)), mc.cores = cores, mc.preschedule = FALSE)
tab <- do.call(rbind, res)
cat(sprintf("NUTS after warmup, 2 chains, %d transitions after warmup, seed %d\n\n", nsamp, seed))
cat("| data | warmup | % at max depth | ms/transition (all) | ms/transition (after warmup) | step size | accept stat | leapfrog/transition | divergent |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(tab))) with(tab[i, ], cat(sprintf("| %s | %d | %.0f | %.2f | %.2f | %.3f | %.2f | %.1f | %d |\n",
  data, warmup, max_depth, ms_iter, ms_sampling, stepsize, accept, leapfrog, as.integer(divergent))))
