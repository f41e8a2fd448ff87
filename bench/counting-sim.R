# Coverage and bias on simulated left-truncated data with a time-varying
# covariate in each part, beside the naive fit that ignores the entry times.
#
#   R_LIBS=build/rlib Rscript bench/counting-sim.R [nsets] [algorithm] [cores]
#
# Truth (promotion-time model; the population hazard theta(x(t)) f(t | z(t)),
# with the covariates of the moment):
#   cure part:    log theta = beta0 + beta_x x + beta_v v(t),
#   latency part: F(t | z) = 1 - S0(t)^exp(gamma_z z + gamma_v v(t)),
#   S0 Weibull with shape 1.5 and scale 1,
# x ~ N(0, 1) and z ~ Bernoulli(0.5) fixed, v(t) = 1{t > w} a switch (a new
# treatment) at w ~ U(0, 3) for 60% of the subjects, never for the others.
# Event times are drawn by inverting the piecewise cumulative hazard (a
# subject whose cumulative hazard stays below its exponential draw is cured).
# Entry: 15% of the subjects at 0, the others at L ~ U(0, 4); a subject is seen
# only when it is alive at its entry (about half are not), and then followed
# to the first of its event and a censoring time U(4, 8).  Each seen subject
# gives one row, or two when v switches during its follow-up (split at w).
# Fits (algorithm, default "nuts": 2 chains of 1000 iterations, 500 warmup;
# "laplace" the Laplace fit) of Surv(start, stop, event) ~ z + v with
# cure = ~ x + v, id = subject; the naive fit gives every subject's first
# row the start 0 (entry ignored; the switch kept).  Per parameter (the five
# coefficients and the cured fraction of x = v = 0, exp(-exp(beta0))): the
# coverage of the 90% equal-tailed interval and the mean of (posterior mean -
# truth) / posterior sd over nsets data sets (default 200) at n = 500 and
# n = 2000 subjects generated (before truncation).  At most `cores` (default
# 4) fits at a time.  Figures in build/bench/counting-sim.csv (QV_BENCH_DIR).
suppressMessages(library(Quorvane))
library(survival)
source(file.path("bench", "results.R"))   # (run from the repository)

args <- commandArgs(trailingOnly = TRUE)
nsets <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
algorithm <- if (length(args) >= 2L) args[2L] else "nuts"
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 4L
sizes <- c(500L, 2000L)
options(width = 140)

truth <- c(`beta[(Intercept)]` = 0, `beta[x]` = 0.5, `beta[v]` = 0.5, `gamma[z]` = 0.5, `gamma[v]` = -0.5)
truth <- c(truth, cure0 = exp(-exp(truth[["beta[(Intercept)]"]])))
shape <- 1.5; scale <- 1

F_lat <- function(t, eta) 1 - exp(-(t / scale)^shape)^exp(eta)
F_inv <- function(p, eta) scale * (-log(1 - p) / exp(eta))^(1 / shape)

simulate <- function(n) {
  x <- rnorm(n); z <- rbinom(n, 1, 0.5)
  w <- ifelse(runif(n) < 0.6, runif(n, 0, 3), Inf)
  th0 <- exp(truth[1] + truth[2] * x); th1 <- th0 * exp(truth[3])
  et0 <- truth[4] * z; et1 <- et0 + truth[5]
  E <- rexp(n)
  Hw <- ifelse(is.finite(w), th0 * F_lat(w, et0), th0)
  t <- rep(Inf, n)
  a <- E < Hw
  t[a] <- F_inv(E[a] / th0[a], et0[a])
  b <- !a & is.finite(w)
  p <- F_lat(w[b], et1[b]) + (E[b] - Hw[b]) / th1[b]
  t[b][p < 1] <- F_inv(p[p < 1], et1[b][p < 1])
  L <- ifelse(runif(n) < 0.15, 0, runif(n, 0, 4))
  C <- runif(n, 4, 8)
  seen <- t > L
  y <- pmin(t, C); d <- as.integer(t <= C)
  rows <- list()
  s <- which(seen)
  one <- function(i, lo, hi, ev, v) data.frame(id = i, start = lo, stop = hi, event = ev, x = x[i], z = z[i], v = v)
  # one row, or two split at the switch
  split <- s[w[s] > L[s] & w[s] < y[s]]
  before <- s[w[s] >= y[s]]
  after <- s[w[s] <= L[s]]
  dat <- rbind(one(before, L[before], y[before], d[before], 0L),
               one(after, L[after], y[after], d[after], 1L),
               one(split, L[split], w[split], 0L, 0L),
               one(split, w[split], y[split], d[split], 1L))
  dat <- dat[order(dat$id, dat$start), ]
  rownames(dat) <- NULL
  list(data = dat, unseen = mean(!seen))
}

fit_one <- function(dat, naive) {
  if (naive) dat$start[!duplicated(dat$id)] <- 0
  f <- suppressWarnings(suppressMessages(
    ptcure(Surv(start, stop, event) ~ z + v, cure = ~ x + v, data = dat, id = id, seed = 1, progress = FALSE,
           algorithm = algorithm, chains = if (algorithm == "laplace") 1 else 2,
           iter = if (algorithm == "laplace") NULL else 1000)))
  dm <- posterior::as_draws_matrix(f$draws)
  m <- cbind(unclass(dm[, names(truth)[1:5]]), cure0 = exp(-exp(dm[, "beta[(Intercept)]"])))
  q <- apply(m, 2, stats::quantile, c(0.05, 0.95))
  data.frame(parameter = names(truth), mean = colMeans(m), sd = apply(m, 2, stats::sd), lo = q[1, ], hi = q[2, ],
             stringsAsFactors = FALSE)
}

results <- NULL
t0 <- proc.time()[["elapsed"]]
for (n in sizes) {
  jobs <- parallel::mclapply(seq_len(nsets), function(k) {
    set.seed(1000 * n + k)
    sim <- simulate(n)
    out <- NULL
    for (naive in c(FALSE, TRUE)) {
      r <- tryCatch(fit_one(sim$data, naive), error = function(e) NULL)
      if (is.null(r)) next
      out <- rbind(out, cbind(n = n, set = k, fit = if (naive) "naive" else "entry", unseen = sim$unseen,
                              rows = nrow(sim$data), r))
    }
    out
  }, mc.cores = cores, mc.preschedule = FALSE)
  results <- rbind(results, do.call(rbind, jobs[!vapply(jobs, is.null, TRUE)]))
  cat(sprintf("n = %d: %d data sets, %.0f s so far\n", n, nsets, proc.time()[["elapsed"]] - t0))
}
results$truth <- truth[results$parameter]
results$cover <- results$lo <= results$truth & results$truth <= results$hi
results$z <- (results$mean - results$truth) / results$sd
tab <- do.call(rbind, lapply(split(results, list(results$fit, results$n, results$parameter), drop = TRUE), function(r)
  data.frame(fit = r$fit[1], n = r$n[1], parameter = r$parameter[1], truth = r$truth[1], sets = nrow(r),
             coverage90 = mean(r$cover), mean_z = mean(r$z), mean_est = mean(r$mean), mean_sd = mean(r$sd),
             stringsAsFactors = FALSE)))
tab <- tab[order(tab$fit, tab$n, match(tab$parameter, names(truth))), ]
tab$within <- tab$coverage90 >= 0.85 & tab$coverage90 <= 0.95 & abs(tab$mean_z) <= 0.3
num <- vapply(tab, is.numeric, TRUE)
print(format(cbind(tab[!num], signif(tab[num], 3))), row.names = FALSE)
cat(sprintf("unseen (truncated) share: %.3f; rows per data set at n = 500: %.0f; %.0f s\n",
            mean(unique(results[, c("n", "set", "unseen")])$unseen),
            mean(results$rows[results$n == 500]), proc.time()[["elapsed"]] - t0))
if (dir.exists(file.path(qv_bench_root, "build"))) saveRDS(results, file.path(qv_bench_root, "build", "counting-sim.rds"))
file <- qv_bench_csv(qv_bench_rows(tab, c("fit", "n", "parameter"),
                                   c("truth", "sets", "coverage90", "mean_z", "mean_est", "mean_sd", "within")),
                     settings = sprintf("%d sets per n, algorithm %s, seeds 1000 n + k", nsets, algorithm))
cat("figures:", file, "\n")
