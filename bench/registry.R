# make bench-registry: a simulated population registry (bench/registry-sim.R)
# of QV_REGISTRY_N patients (default 1e6; about 1,200 covariate patterns,
# survival in whole months), fitted as registries are: every figure in
# seconds of wall time and, for the whole script, the peak resident memory
# of this process and of its workers.
#   nuts 4 chains   the default fit (NUTS, the default stopping rule), its 4
#                   chains on QV_REGISTRY_WORKERS (4) processes of
#                   future::plan(multisession); the cells it fitted
#   bhazard         the same with a background hazard, where ptcure() takes
#                   one (bhazard =); otherwise reported as not offered
#   laplace         algorithm = "laplace"
#   loo             loo() of the NUTS fit
#   cohort curve    predict(type = "survival", average = TRUE) over the
#                   whole cohort at the default times
#   rows            the fit of the rows (aggregate = FALSE): one chain of
#                   QV_REGISTRY_ROW_ITER (20) NUTS iterations after a warmup
#                   of as many; its seconds per leapfrog step after warmup
#                   against the cells' fit's give the rows' fit's time
#                   (its start, and the cells' chains' time times that
#                   ratio: the same posterior takes the same trajectories)
#   memory          the peak resident memory of this process after the
#                   NUTS fit (the data, the fit, the designs) and at the
#                   end (after the rows' fit too), and of the workers
#   1e7             with QV_REGISTRY_BIG = 1 (default): the NUTS fit of 1e7
#                   patients (run in a child process: its wall time and peak
#                   memory)
# Settings: QV_REGISTRY_N, QV_REGISTRY_WORKERS, QV_REGISTRY_ROW_ITER,
# QV_REGISTRY_BIG, QV_REGISTRY_SEED (1).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])), "results.R"))
source(file.path(qv_bench_root, "bench", "registry-sim.R"))
suppressPackageStartupMessages({ library(Quorvane); library(survival) })
env_num <- function(k, v) as.numeric(Sys.getenv(k, v))
n <- env_num("QV_REGISTRY_N", "1e6")
workers <- as.integer(env_num("QV_REGISTRY_WORKERS", "4"))
row_iter <- as.integer(env_num("QV_REGISTRY_ROW_ITER", "20"))
big <- Sys.getenv("QV_REGISTRY_BIG", "1") == "1"
seed <- as.integer(env_num("QV_REGISTRY_SEED", "1"))

# the one fit of 1e7 rows runs in a child process of its own (its peak
# memory alone): QV_REGISTRY_CHILD holds the number of rows
child <- Sys.getenv("QV_REGISTRY_CHILD", "")
if (nzchar(child)) {
  x <- qv_registry_simulate(as.numeric(child), seed)
  future::plan(future::multisession, workers = workers)
  t0 <- proc.time()[["elapsed"]]
  fit <- ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = seed, progress = FALSE)
  cat(sprintf("CHILD %.3f %d %d\n", proc.time()[["elapsed"]] - t0, fit$cells$n, max(fit$iter)))
  quit(save = "no")
}

wall <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
rss_kb <- function(pids) {
  v <- vapply(pids, function(p) {
    f <- sprintf("/proc/%d/status", p)
    if (!file.exists(f)) return(NA_real_)
    l <- grep("^VmHWM:", readLines(f), value = TRUE)
    if (length(l)) as.numeric(strsplit(trimws(sub("VmHWM:", "", l)), " +")[[1L]][1L]) else NA_real_
  }, 0)
  v
}

x <- qv_registry_simulate(n, seed)
cat(sprintf("registry: %d patients, %d events, %d covariate patterns\n", nrow(x), sum(x$status),
            nrow(unique(x[c("sex", "stage", "age", "period")]))))
future::plan(future::multisession, workers = workers)
wpids <- unlist(future.apply::future_lapply(seq_len(workers), function(i) Sys.getpid(), future.chunk.size = 1L))
rows <- list()
fig <- function(case, ...) rows[[length(rows) + 1L]] <<- qv_bench_figures(case, ...)

nuts <- wall(ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = seed, progress = FALSE))
fit <- nuts$value
peak_fit <- rss_kb(Sys.getpid())
iters <- max(fit$iter)
chain_s <- max(rowSums(fit$time$chains))
cat(sprintf("nuts, 4 chains on %d workers: %.1f s (start %.1f s, the longest chain %.1f s), %d cells, %d iterations per chain\n",
            workers, nuts$seconds, fit$time$start, chain_s, fit$cells$n, iters))
fig(sprintf("n = %g nuts 4 chains", n), seconds = nuts$seconds, start_seconds = fit$time$start,
    longest_chain_seconds = chain_s,
    cells = if (is.null(fit$cells)) n else fit$cells$n, iterations = iters, target_seconds = 60,
    status = paste(fit$run$status, collapse = " "))

if ("bhazard" %in% names(formals(ptcure))) {
  bh <- wall(ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = seed, progress = FALSE,
                    bhazard = bhaz))
  cat(sprintf("nuts with bhazard: %.1f s, %d cells\n", bh$seconds, bh$value$cells$n))
  fig(sprintf("n = %g nuts bhazard", n), seconds = bh$seconds, cells = bh$value$cells$n,
      iterations = max(bh$value$iter), target_seconds = 180)
  rm(bh)
} else {
  cat("nuts with bhazard: not offered by this build (ptcure() has no bhazard argument)\n")
  fig(sprintf("n = %g nuts bhazard", n), seconds = "not offered", target_seconds = 180)
}

lap <- wall(suppressWarnings(ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = seed,
                                    progress = FALSE, algorithm = "laplace")))
cat(sprintf("laplace: %.1f s\n", lap$seconds))
fig(sprintf("n = %g laplace", n), seconds = lap$seconds, target_seconds = 10)
rm(lap)

lo <- wall(suppressWarnings(loo(fit)))
cat(sprintf("loo: %.1f s, elpd_loo %.1f (se %.1f)\n", lo$seconds, lo$value$estimates[1L, 1L],
            lo$value$estimates[1L, 2L]))
fig(sprintf("n = %g loo", n), seconds = lo$seconds, elpd_loo = lo$value$estimates[1L, 1L], target_seconds = 10)
rm(lo)

cc <- wall(predict(fit, newdata = x, type = "survival", average = TRUE))
cat(sprintf("cohort-averaged survival curve over %d rows: %.1f s (%d times)\n", nrow(x), cc$seconds,
            nrow(cc$value)))
fig(sprintf("n = %g cohort survival curve", n), seconds = cc$seconds, times = nrow(cc$value), target_seconds = 10)

# the workers' peak memory, before they are shut down
wpeak <- rss_kb(wpids)
# the rows: one chain, a fixed number of iterations, extrapolated
future::plan(future::sequential)
rl <- wall(ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = seed, progress = FALSE,
                  chains = 1, iter = 2L * row_iter, warmup = row_iter,
                  control = ptcure_control(aggregate = FALSE)))
# seconds per leapfrog step after warmup, of the rows and of the cells
per_step <- function(f) {
  steps <- sum(vapply(f$nuts$sampler, function(m) mean(m[, "n_leapfrog__"]), 0)) * (max(f$iter) - f$warmup)
  sum(f$time$chains[, "sampling"]) / steps
}
ratio <- per_step(rl$value) / per_step(fit)
extra <- rl$value$time$start + ratio * max(rowSums(fit$time$chains))
cat(sprintf(paste0("rows (no cells): %.1f s for %d iterations of one chain (start %.1f s); a leapfrog step %.3f s ",
                   "against %.4f s on the cells (%.0f times); the fit of the rows about %.0f s\n"),
            rl$seconds, 2L * row_iter, rl$value$time$start, per_step(rl$value), per_step(fit), ratio, extra))
fig(sprintf("n = %g rows 1 chain", n), seconds = rl$seconds, iterations = 2L * row_iter,
    start_seconds = rl$value$time$start, seconds_per_step = per_step(rl$value),
    cells_seconds_per_step = per_step(fit), extrapolated_seconds = extra)
rm(rl)

peak <- c(rss_kb(Sys.getpid()), wpeak)
cat(sprintf("peak resident memory: this process %.0f MB after the NUTS fit, %.0f MB after the rows' fit; workers %s MB\n",
            peak_fit / 1024, peak[1L] / 1024, paste(round(peak[-1L] / 1024), collapse = ", ")))
fig(sprintf("n = %g memory", n), main_peak_after_fit_mb = peak_fit / 1024, main_peak_mb = peak[1L] / 1024,
    worker_peak_mb = max(peak[-1L]) / 1024, target_mb = 2048)
future::plan(future::sequential)

if (big) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
  out <- suppressWarnings(system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), shQuote(script)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c("QV_REGISTRY_CHILD=1e7", sprintf("QV_REGISTRY_WORKERS=%d", workers))))
  res <- grep("^CHILD ", out, value = TRUE)
  mem <- grep("Maximum resident set size", out, value = TRUE)
  if (length(res)) {
    v <- as.numeric(strsplit(res, " ")[[1L]][-1L])
    mb <- as.numeric(sub(".*: *", "", mem)) / 1024
    cat(sprintf("n = 1e7: %.1f s, %d cells, %d iterations per chain, peak memory of the fitting process %.0f MB\n",
                v[1L], v[2L], v[3L], mb))
    fig("n = 1e7 nuts 4 chains", seconds = v[1L], cells = v[2L], iterations = v[3L], main_peak_mb = mb)
  } else {
    cat("n = 1e7: the fit did not finish:\n", paste(utils::tail(out, 20L), collapse = "\n"), "\n")
    fig("n = 1e7 nuts 4 chains", seconds = "failed")
  }
}
qv_bench_csv(rows, sprintf("n=%g workers=%d row_iter=%d seed=%d", n, workers, row_iter, seed))
