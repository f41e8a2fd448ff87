# The three algorithms of ptcure() on the same posterior: NUTS against
# Metropolis within Monte-Carlo error, and the Laplace approximation against
# NUTS, on the peer's simulated data (ptcm_n2000.rds, the peer's designs) and
# on the real data sets of make check-real (tools/real-data.R: MASS::Melanoma,
# the demo model, survival::colon, survival::nwtco and KMsurv::bmt).  Both
# MCMC fits run with the default
# stopping rule (4 chains until R-hat <= 1.01 and bulk- and tail-ESS >= 400),
# the chains in parallel (future::plan(multisession)).
#
# For every beta, gamma, cure and tau quantity: the two means, their
# difference in combined Monte-Carlo standard errors (posterior::mcse_mean),
# which should lie within +-3; the Laplace mean's distance from the NUTS
# mean in NUTS posterior sds (within 0.2) and the ratio of the sds (0.8 to
# 1.25).
#
# Settings: QV_PEERS (the peer folder), QV_AGREE_SEED (default 1),
# QV_AGREE_WORKERS (default 4), QV_AGREE_SETS (default "ptcm_n2000 Melanoma
# colon nwtco bmt").  Run: Rscript bench/agree.R (with the
# package installed, e.g. R_LIBS=build/rlib).
# Its figures also go to build/bench/agree.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
})
seed <- as.integer(Sys.getenv("QV_AGREE_SEED", "1"))
workers <- as.integer(Sys.getenv("QV_AGREE_WORKERS", "4"))
sets <- strsplit(trimws(Sys.getenv("QV_AGREE_SETS", "ptcm_n2000 Melanoma colon nwtco bmt")), "[ ,]+")[[1]]
root <- normalizePath(".")
source(file.path(root, "tools", "real-data.R"))
source(file.path(root, "bench", "results.R"))
real <- qv_real_cases()
bad <- setdiff(sets, c("ptcm_n2000", names(real)))
if (length(bad)) stop("agree: unknown data set(s) ", paste(bad, collapse = ", "), "; choose from ptcm_n2000, ",
                      paste(names(real), collapse = ", "))
cand <- c(Sys.getenv("QV_PEERS", ""), file.path(root, "..", "shared", "peers"),
          file.path(root, "..", "..", "shared", "peers"))
cand <- cand[nzchar(cand) & file.exists(file.path(cand, "data", "ptcm_n2000.rds"))]
future::plan(future::multisession, workers = workers)

fits <- function(name, f, cure, data, control) {
  run <- function(alg) {
    w <- character(0)
    t0 <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(
      suppressMessages(ptcure(f, cure = cure, data = data, seed = seed, control = control, algorithm = alg)),
      warning = function(cnd) { w <<- c(w, conditionMessage(cnd)); invokeRestart("muffleWarning") })
    list(fit = fit, time = proc.time()[["elapsed"]] - t0, warnings = w)
  }
  r <- lapply(c(metropolis = "metropolis", nuts = "nuts", laplace = "laplace"), run)
  v <- r$nuts$fit$variables
  vars <- c(v$beta, v$gamma, v$cure, v$tauphi, v$taucure, v$taulat)
  summ <- function(fit) as.data.frame(summarise_draws(subset_draws(fit$draws, variable = vars),
                                                      "mean", "sd", "mcse_mean", "rhat", "ess_bulk"))
  m <- summ(r$metropolis$fit); n <- summ(r$nuts$fit); l <- summ(r$laplace$fit)
  tab <- data.frame(variable = vars, metropolis = m$mean, nuts = n$mean,
                    z = (n$mean - m$mean) / sqrt(n$mcse_mean^2 + m$mcse_mean^2),
                    laplace = l$mean, `laplace - nuts (sd)` = (l$mean - n$mean) / n$sd,
                    `sd laplace / nuts` = l$sd / n$sd, ess_metropolis = m$ess_bulk, ess_nuts = n$ess_bulk,
                    check.names = FALSE)
  num <- vapply(tab, is.numeric, TRUE)
  tab[num] <- lapply(tab[num], function(x) signif(x, 3))
  cat(sprintf("=== %s: metropolis %d iterations per chain in %.1f s; nuts %d in %.1f s; laplace %.2f s ===\n", name,
              r$metropolis$fit$iter, r$metropolis$time, r$nuts$fit$iter, r$nuts$time, r$laplace$time))
  for (a in names(r)) if (length(r[[a]]$warnings))
    cat(sprintf("%s warnings: %s\n", a, paste(substr(r[[a]]$warnings, 1, 160), collapse = " | ")))
  if (!is.null(r$nuts$fit$accept)) print(round(r$nuts$fit$accept, 3))
  print(tab, row.names = FALSE)
  coefs <- c(v$beta, v$gamma)
  cat(sprintf(paste0("NUTS vs Metropolis: largest |z| %.2f (within 3: %s); Laplace vs NUTS over beta and gamma: ",
                     "largest |mean difference| %.2f sd (within 0.2: %s), sd ratios %.2f to %.2f (0.8 to 1.25: %s)\n\n"),
              max(abs(tab$z)), if (max(abs(tab$z)) <= 3) "yes" else "NO",
              max(abs(tab$`laplace - nuts (sd)`[tab$variable %in% coefs])),
              if (max(abs(tab$`laplace - nuts (sd)`[tab$variable %in% coefs])) <= 0.2) "yes" else "NO",
              min(tab$`sd laplace / nuts`[tab$variable %in% coefs]), max(tab$`sd laplace / nuts`[tab$variable %in% coefs]),
              if (all(abs(log(tab$`sd laplace / nuts`[tab$variable %in% coefs])) <= log(1.25))) "yes" else "NO"))
  invisible(list(table = tab, time = sapply(r, `[[`, "time"),
                 iter = c(metropolis = r$metropolis$fit$iter, nuts = r$nuts$fit$iter)))
}

out <- list()
if ("ptcm_n2000" %in% sets) {
  if (length(cand)) {
    m <- readRDS(file.path(cand[1], "data", "ptcm_n2000.rds"))
    df <- data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"])
    ctl <- ptcure_control(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix, order = m$pen_order, tmax = m$tmax,
                          tend = m$tmax)
    out$ptcm_n2000 <- fits("ptcm_n2000.rds (the peer's designs)", Surv(time, status) ~ x1 + x2, ~ x1 + x2, df, ctl)
  } else cat("agree: the peer folder with data/ptcm_n2000.rds was not found (set QV_PEERS); left out\n\n")
}
for (nm in intersect(names(real), sets)) {
  cs <- real[[nm]]
  out[[nm]] <- fits(if (nm == "Melanoma") "MASS::Melanoma (the demo model)" else nm, cs$formula, cs$cure, cs$data,
                    ptcure_control())
}
dir.create(file.path(root, "build"), showWarnings = FALSE)
saveRDS(out, file.path(root, "build", "agree.rds"))
qv_bench_csv(lapply(names(out), function(nm) rbind(
  qv_bench_figures(nm, metropolis_s = out[[nm]]$time[["metropolis"]], nuts_s = out[[nm]]$time[["nuts"]],
                   laplace_s = out[[nm]]$time[["laplace"]], metropolis_iter = out[[nm]]$iter[["metropolis"]],
                   nuts_iter = out[[nm]]$iter[["nuts"]]),
  qv_bench_rows(out[[nm]]$table, "variable", prefix = nm))),
  settings = sprintf("seed %d, %d workers, default fits", seed, workers))
