# Where the latency bias of small data sets comes from: the end of the time
# grid (Rscript bench/grid-end.R, after make install; about two minutes on
# 6 cores).
#
# The data sets are those of bench/coverage.R (design "long", the same seeds
# and scenarios A, B, C).  For each size, two kinds of fit:
#  - the maximum-likelihood fit of the true model, the promotion-time cure
#    model with the simulator's Gompertz baseline h0(t) = exp(g_a + g_b t)
#    (optim, BFGS from the truth, standard errors from the Hessian): what is
#    left of the mean of (estimate - truth) / se there is the bias of the data
#    size, not of ptcure();
#  - ptcure(algorithm = "laplace") (the posterior mode and curvature; the
#    NUTS fits of bench/coverage.R give the same mean standardised errors to
#    about 0.01) with the grid end of each rule below.
# The table gives, per rule, the mean of (estimate - truth) / sd of every
# beta and gamma over all data sets and per scenario, and the 90% coverage.
#
# The rules (the internal option Quorvane.grid_end, a function of the last
# event time, the largest observed time, nseg and nfix that returns the grid
# end; unset, the package's own rule):
#   default       the package's: the mean of t_last nseg / (nseg - nfix) and
#                 the largest observed time, at most the latter (the forced
#                 rise starts halfway between the last event and the latest
#                 start within the follow-up)
#   last          t_last nseg / (nseg - nfix), at most the largest observed
#                 time: the forced rise starts at the last event (the
#                 package's rule before)
#   observed      the largest observed time, or t_last nseg / (nseg - nfix)
#                 when that is later
#   after         the largest observed time nseg / (nseg - nfix): the forced
#                 rise starts after the follow-up
#   x1.5          1.5 times the largest observed time
#
# Settings (environment variables):
#   QV_GRID_SIZES  data-set sizes, default "400 2000"
#   QV_GRID_NSETS  data sets per size, default 210
#   QV_GRID_CORES  fits at a time, default 7
#   QV_PEERS       the peer folder (default ../shared/peers of the repository)
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(parallel)
})
options(width = 200)
local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench", "coverage-design.R"),
         local = globalenv())
})
invisible(local({
env_num <- qv_env_num
sizes <- env_num("QV_GRID_SIZES", c(400, 2000))
nsets <- env_num("QV_GRID_NSETS", 210)
cores <- env_num("QV_GRID_CORES", 7)
sim <- qv_coverage_design("long", "grid-end")
beta <- sim$beta; g_a <- sim$g_a; tmax <- sim$tmax; scenarios <- sim$scenarios; slopes <- sim$slopes
data_set <- sim$data_set
pars <- c("beta[(Intercept)]", "beta[x1]", "beta[x2]", "gamma[x1]", "gamma[x2]")

# minus the log likelihood of the true model: g_a, g_b, beta, gamma
negll <- function(p, d) {
  ec <- p[3] + p[4] * d$x1 + p[5] * d$x2
  el <- p[6] * d$x1 + p[7] * d$x2
  ch <- exp(el) * exp(p[1]) * expm1(p[2] * d$time) / p[2]
  -(sum(d$status * (ec + el + p[1] + p[2] * d$time - ch)) + sum(exp(ec) * expm1(-ch)))
}
fit_mle <- function(g) {
  truth <- c(g_a, g$gb, beta, scenarios[[g$scenario]])
  o <- stats::optim(truth, negll, d = g$dat, method = "BFGS", hessian = TRUE,
                    control = list(maxit = 1000, reltol = 1e-12))
  se <- sqrt(diag(solve(o$hessian)))
  list(est = o$par[3:7], sd = se[3:7], truth = truth[3:7], ok = o$convergence == 0)
}
rules <- list(
  default = NULL,
  last = function(tlast, tobs, nseg, nfix) min(tlast * nseg / (nseg - nfix), tobs),
  observed = function(tlast, tobs, nseg, nfix) max(tobs, tlast * nseg / (nseg - nfix)),
  after = function(tlast, tobs, nseg, nfix) tobs * nseg / (nseg - nfix),
  x1.5 = function(tlast, tobs, nseg, nfix) 1.5 * tobs)
fit_rule <- function(g, rule, j) {
  old <- options(Quorvane.grid_end = rule)
  on.exit(options(old))
  fit <- suppressWarnings(suppressMessages(ptcure(Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = g$dat,
                                                  seed = j, algorithm = "laplace", progress = FALSE)))
  dm <- posterior::as_draws_matrix(posterior::subset_draws(fit$draws, variable = pars))
  q <- apply(dm, 2, stats::quantile, c(0.05, 0.95), names = FALSE)
  list(est = colMeans(dm), sd = apply(dm, 2, stats::sd), lower = q[1, ], upper = q[2, ],
       truth = c(beta, scenarios[[g$scenario]]), grid = fit$baseline$tmax, ok = TRUE)
}
summary_line <- function(rs, label, sc) {
  z <- do.call(rbind, lapply(rs, function(r) (r$est - r$truth) / r$sd))
  cov <- do.call(rbind, lapply(rs, function(r)
    if (is.null(r$lower)) abs(r$est - r$truth) <= stats::qnorm(0.95) * r$sd else r$truth >= r$lower & r$truth <= r$upper))
  all <- sprintf("%+.3f (%.2f)", colMeans(z), colMeans(cov))
  per <- vapply(names(scenarios), function(s) sprintf("%+.2f", colMeans(z[sc == s, , drop = FALSE])[5]), "")
  data.frame(fit = label, t(stats::setNames(all, pars)), `gamma[x2] A/B/C` = paste(per, collapse = " "),
             check.names = FALSE)
}
for (n in sizes) {
  sets <- lapply(seq_len(nsets), function(j) data_set(n, j))
  sc <- vapply(sets, `[[`, "", "scenario")
  rows <- list()
  mle <- mclapply(sets, fit_mle, mc.cores = cores)
  rows$mle <- summary_line(mle, "true model, maximum likelihood", sc)
  for (r in names(rules)) {
    fits <- mclapply(seq_along(sets), function(j) fit_rule(sets[[j]], rules[[r]], j), mc.cores = cores,
                     mc.preschedule = FALSE)
    rows[[r]] <- summary_line(fits, sprintf("ptcure laplace, grid end %s (mean %.2f)", r,
                                            mean(vapply(fits, `[[`, 0, "grid"))), sc)
  }
  cat(sprintf("=== n = %d, %d data sets: mean (estimate - truth) / sd and 90%% coverage ===\n", n, nsets))
  print(do.call(rbind, rows), row.names = FALSE)
  cat("\n")
}
}))
