# Saves, or compares with saved ones, every output of a fit that a change of
# the model's plumbing must leave identical: the draws, the summaries, the
# predictions of every type (summaries and draws), the pointwise log
# likelihood, loo (the library's and the loo package's) and waic, for the
# three algorithms on the demo model (MASS::Melanoma) and on the simulated
# ptcm_n2000.rds with an additive term.
#
#   Rscript tools/identical-check.R save    OUT.rds   # with R_LIBS of the build to record
#   Rscript tools/identical-check.R compare OUT.rds   # with R_LIBS of the build to check
#
# QV_PEERS names the folder whose data/ptcm_n2000.rds is used (default
# ../shared/peers or ../../shared/peers from the repository's root); QV_CHECK_ITER the iterations per chain (default 600).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L || !args[1] %in% c("save", "compare"))
  stop("usage: identical-check.R save|compare FILE.rds")
iter <- as.integer(Sys.getenv("QV_CHECK_ITER", "600"))

mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
sets <- list(melanoma = list(formula = Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness),
                             data = mel, control = ptcure_control()))
# the peer folder beside the repository (run from its root), as the
# benchmarks look for it
cand <- c(Sys.getenv("QV_PEERS", ""), file.path("..", "shared", "peers"), file.path("..", "..", "shared", "peers"))
cand <- cand[nzchar(cand) & file.exists(file.path(cand, "data", "ptcm_n2000.rds"))]
f <- if (length(cand)) file.path(cand[1L], "data", "ptcm_n2000.rds") else "ptcm_n2000.rds"
if (file.exists(f)) {
  m <- readRDS(f)
  df <- data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"])
  sets$ptcm_n2000 <- list(formula = Surv(time, status) ~ x1 + s(x2), cure = ~ x1 + s(x2), data = df,
                          control = ptcure_control(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix,
                                                   order = m$pen_order, tmax = m$tmax, tend = m$tmax))
} else warning("identical-check: ", f, " not found; ptcm_n2000 left out")

outputs <- function(s, alg) {
  fit <- suppressMessages(suppressWarnings(
    ptcure(s$formula, cure = s$cure, data = s$data, iter = iter, chains = 2, seed = 11,
           control = s$control, algorithm = alg, ndraws = 1000, progress = FALSE)))
  nd <- s$data[c(1, 5, 9), , drop = FALSE]
  times <- seq(0, fit$baseline$tmax, length.out = 7)
  pred <- list()
  for (type in c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp")) {
    tt <- if (type %in% c("cure", "lp")) list() else list(times = times)
    pred[[type]] <- do.call(predict, c(list(fit, nd, type = type), tt))
    if (type %in% c("cure", "survival"))
      pred[[paste0(type, "_avg")]] <- do.call(predict, c(list(fit, s$data, type = type, average = TRUE), tt))
    pred[[paste0(type, "_draws")]] <- unclass(posterior::draws_of(
      do.call(predict, c(list(fit, nd, type = type, summary = FALSE), tt))))
  }
  ll <- ptcure_loglik(fit)
  list(draws = posterior::as_draws_matrix(fit$draws), summary = summary(fit), coef = coef(fit),
       pred = pred, loglik = ll,
       loo = suppressWarnings(loo(fit)),
       loo_pkg = suppressWarnings(loo(fit, save_psis = FALSE)),
       waic = suppressWarnings(waic(fit)))
}

res <- list()
for (nm in names(sets)) for (alg in c("nuts", "metropolis", "laplace")) {
  t0 <- proc.time()[["elapsed"]]
  res[[paste(nm, alg, sep = "/")]] <- outputs(sets[[nm]], alg)
  cat(sprintf("%-22s %.1f s\n", paste(nm, alg, sep = "/"), proc.time()[["elapsed"]] - t0))
}

if (args[1] == "save") {
  saveRDS(res, args[2])
  cat("saved", length(res), "fits to", args[2], "\n")
} else {
  ref <- readRDS(args[2])
  bad <- 0L
  for (k in union(names(ref), names(res))) for (part in union(names(ref[[k]]), names(res[[k]]))) {
    a <- ref[[k]][[part]]
    b <- res[[k]][[part]]
    if (part == "pred") {
      for (ty in union(names(a), names(b))) if (!identical(a[[ty]], b[[ty]])) {
        cat("DIFFERENT:", k, part, ty, "\n")
        bad <- bad + 1L
      }
    } else if (!identical(a, b)) {
      cat("DIFFERENT:", k, part, "\n")
      bad <- bad + 1L
    }
  }
  if (bad) stop(bad, " outputs differ") else cat("identical: every output of", length(res), "fits\n")
}
