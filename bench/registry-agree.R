# The cells against the rows: on a simulated registry of QV_AGREE_N rows
# (default 1e5; bench/registry-sim.R), the log posterior and its gradient of
# the aggregated design against the row-level design at QV_AGREE_POINTS
# (100) random points around the mode (relative difference of the values,
# largest relative difference of the gradients), and, with QV_AGREE_FIT = 1,
# posterior means of two NUTS fits of 4 chains (rows, cells) within
# Monte-Carlo error (z = difference / sqrt(mcse_1^2 + mcse_2^2)).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])), "results.R"))
source(file.path(qv_bench_root, "bench", "registry-sim.R"))
suppressPackageStartupMessages({ library(Quorvane); library(survival) })
ns <- asNamespace("Quorvane")
n <- as.numeric(Sys.getenv("QV_AGREE_N", "1e5"))
npts <- as.integer(Sys.getenv("QV_AGREE_POINTS", "100"))
x <- qv_registry_simulate(n)
ctl <- ptcure_control()
frame <- ns$qv_model_frame(qv_registry_formula, qv_registry_cure, x, NULL, NULL, globalenv())
d <- ns$qv_transform_centre(ns$qv_design(frame, ctl, ptcure_prior()), ctl)
dc <- ns$qv_transform_centre(ns$qv_aggregate(ns$qv_design(frame, ctl, ptcure_prior()), ptcure_control(aggregate = TRUE),
                                             mf = frame$mf),
                             ctl)
cat(sprintf("%d rows, %d cells\n", d$nobs, dc$nobs))
st <- ns$qv_start(d, ctl, quick = TRUE)
set.seed(2)
lay <- st$lay
rel <- grel <- double(npts)
ma <- ns$qv_model_args(d)
mc <- ns$qv_model_args(dc)
for (k in seq_len(npts)) {
  th <- st$theta + rnorm(length(st$theta), 0, 0.1)
  par <- ns$qv_unpack(th, d, lay)
  tau <- lapply(st$tau[c("tauphi", "taucure", "taulat")], function(t) t * exp(rnorm(length(t), 0, 0.3)))
  a <- ns$qv_logpost_derivs(d, par, tau, margs = ma)
  b <- ns$qv_logpost_derivs(dc, par, tau, margs = mc)
  rel[k] <- abs(a$value - b$value) / abs(a$value)
  grel[k] <- max(abs(a$grad - b$grad)) / max(abs(a$grad))
}
cat(sprintf("log posterior: largest relative difference %.3g (median %.3g); gradient %.3g\n",
            max(rel), stats::median(rel), max(grel)))
rows <- list(qv_bench_figures(sprintf("n = %g", n), rows = d$nobs, cells = dc$nobs, points = npts,
                              max_rel_logpost = max(rel), median_rel_logpost = stats::median(rel),
                              max_rel_gradient = max(grel)))
if (Sys.getenv("QV_AGREE_FIT", "0") == "1") {
  fit1 <- ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = 1, progress = FALSE,
                 control = ptcure_control(aggregate = FALSE))
  fit2 <- ptcure(qv_registry_formula, cure = qv_registry_cure, data = x, seed = 1, progress = FALSE,
                 control = ptcure_control(aggregate = TRUE))
  s1 <- posterior::summarise_draws(fit1$draws, "mean", "mcse_mean")
  s2 <- posterior::summarise_draws(fit2$draws, "mean", "mcse_mean")
  z <- (s1$mean - s2$mean) / sqrt(s1$mcse_mean^2 + s2$mcse_mean^2)
  cat(sprintf("posterior means: largest |z| %.2f (%s) over %d variables; seconds rows %.1f, cells %.1f\n",
              max(abs(z)), s1$variable[which.max(abs(z))], length(z), sum(fit1$time$chains) + fit1$time$start,
              sum(fit2$time$chains) + fit2$time$start))
  rows[[2L]] <- qv_bench_figures(sprintf("n = %g fits", n), max_abs_z = max(abs(z)), variables = length(z),
                                 share_abs_z_above_2 = mean(abs(z) > 2),
                                 wall_rows = fit1$time$start + max(rowSums(fit1$time$chains)),
                                 wall_cells = fit2$time$start + max(rowSums(fit2$time$chains)))
}
qv_bench_csv(rows, sprintf("n=%g points=%d", n, npts))
