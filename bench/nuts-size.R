# NUTS by the number of rows: one chain (warmup 500, 200 draws) on simulated
# data with x1 (binary) and x2 (normal) in both parts, at each size with
# each of NUTS's two gradients (FastGradient, the default, and
# LogpostGradient through QV_NUTS_GRADIENT=plain): the seconds of the start,
# the warmup and the sampling, the step size and leapfrog steps per
# transition after warmup, the gradients per second of sampling, and the
# posterior sds of the regression coefficients.
#
# Settings: QV_NS_SIZES (default "1e4 1e5 1e6"), QV_NS_GRADIENTS (default
# "fast plain"), QV_NS_SEED (default 1), QV_NS_DRAWS (200).
# Run: R_LIBS=build/rlib Rscript bench/nuts-size.R
# Its figures also go to build/bench/nuts-size.csv (bench/results.R).
suppressPackageStartupMessages(library(Quorvane))
env <- function(name, default) { v <- Sys.getenv(name); if (nzchar(v)) v else default }
sizes <- as.numeric(strsplit(env("QV_NS_SIZES", "1e4 1e5 1e6"), " +")[[1]])
grads <- strsplit(env("QV_NS_GRADIENTS", "fast plain"), " +")[[1]]
seed <- as.integer(env("QV_NS_SEED", "1"))
ndraw <- as.integer(env("QV_NS_DRAWS", "200"))
here <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench"
})
source(file.path(here, "results.R"))

simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = rbinom(n, 1, 0.5), x2 = rnorm(n))
  theta <- exp(0.4 - 0.6 * d$x1 + 0.3 * d$x2)
  cured <- runif(n) < exp(-theta)
  tev <- 2 * (-log(runif(n)) / exp(0.5 * d$x1 - 0.3 * d$x2))^(1 / 1.5)
  tc <- 3 + 7 * runif(n)
  d$time <- ifelse(cured, tc, pmin(tev, tc))
  d$status <- as.integer(!cured & tev <= tc)
  d
}

rows <- list()
for (n in sizes) {
  d <- simulate(n, seed)
  for (g in grads) {
    if (g == "plain") Sys.setenv(QV_NUTS_GRADIENT = "plain") else Sys.unsetenv("QV_NUTS_GRADIENT")
    t0 <- proc.time()[["elapsed"]]
    f <- ptcure(Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = d, algorithm = "nuts",
                chains = 1, iter = 500L + ndraw, warmup = 500L, seed = seed, progress = FALSE)
    total <- proc.time()[["elapsed"]] - t0
    np <- bayesplot::nuts_params(f)
    nl <- np$Value[np$Parameter == "n_leapfrog__"]
    dr <- posterior::as_draws_matrix(f$draws)
    sds <- apply(dr[, grep("^(beta|gamma)", colnames(dr)), drop = FALSE], 2, stats::sd)
    tm <- f$time$chains
    samp <- sum(tm[, "sampling"])
    r <- data.frame(n = format(n, scientific = FALSE), gradient = g, total_s = total, start_s = f$time$start,
                    warmup_s = sum(tm[, "warmup"]), sampling_s = samp,
                    stepsize = np$Value[np$Parameter == "stepsize__"][1], leapfrog = mean(nl),
                    gradients_per_s = sum(nl) / samp, sd_min = min(sds), sd_max = max(sds))
    print(r, row.names = FALSE, digits = 4)
    rows[[length(rows) + 1L]] <- r
  }
}
Sys.unsetenv("QV_NUTS_GRADIENT")
tab <- do.call(rbind, rows)
qv_bench_csv(qv_bench_rows(tab, c("n", "gradient"), prefix = "n ="),
             settings = sprintf("1 chain, warmup 500, %d draws, seed %d", ndraw, seed))
