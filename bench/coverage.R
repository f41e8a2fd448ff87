# Frequentist checks of ptcure() on data of known truth (make coverage).
#
# Data: the peers' simulator (sim_ptcm() of ../shared/peers/simulate.R):
# x1 ~ Bernoulli(0.5) and x2 ~ N(0, 1) in both parts, cure coefficients
# beta = (0.3, -0.7, 0.4), a Gompertz baseline h0(t) = exp(g_a + g_b t) with
# g_a = -3, uniform censoring on (0, 25) and administrative censoring at
# tmax = 10.  Three latency scenarios, taken in turn by the data sets (each
# coefficient keeps its sign, so that a pull towards zero does not cancel
# out in the mean over the scenarios):
#   A  gamma = (0.5, -0.4)    sd(z'gamma) = 0.47
#   B  gamma = (1.0, -1.1)    sd(z'gamma) = 1.21
#   C  gamma = (1.4, -1.85)   sd(z'gamma) = 1.98
# Design "long" (the default): g_b is set per scenario so that follow-up is
# long enough for every susceptible to fail: a susceptible at the 0.1%
# quantile of the latency predictor, with a single latent time, has survival
# exp(-7) (about 0.001) at tmax.  Design "short": g_b is set so that the
# susceptibles at the 10% quantile of the latency predictor still have
# survival exp(-1) (0.37) at tmax; follow-up is then insufficient (the
# Kaplan-Meier curve still falls at its end) and the model reads the
# unfailed low-risk susceptibles as cured.
#
# Every data set is fitted by ptcure() with its defaults (and seed = the data
# set's number); for every beta, gamma and the reference cure fraction
# cure[ref] (the cured fraction of the fit's reference subject, x1 and x2 at
# their medians: truth exp(-exp(x_ref'beta))) the table gives the
# coverage of the central 90% posterior intervals and the mean of
# (posterior mean - truth) / posterior sd, over all data sets and per
# scenario, with the Monte-Carlo standard error of each.  Targets (all data
# sets of a size, design "long"): coverage from 0.85 to 0.95 and mean
# standardised error within +-0.3; the exit status is 1 when one is missed.
# Also given: the share of fits whose chains missed R-hat <= 1.01 and of
# fits that got the follow-up warning.
#
# Settings (environment variables):
#   QV_COV_SIZES    data-set sizes, default "400 2000"
#   QV_COV_NSETS    data sets per size, default 210 (70 per scenario)
#   QV_COV_DESIGN   "long" (default) or "short"
#   QV_COV_CORES    fits at a time (parallel::mclapply), default: the cores
#                   less two
#   QV_COV_CONTROL  settings of ptcure_control() for every fit, e.g. "nseg = 30"
#   QV_COV_ITER, QV_COV_CHAINS   iterations and chains of each fit (default:
#                   ptcure()'s own: chains run until their diagnostics pass)
#   QV_COV_ALGORITHM  ptcure()'s algorithm (default: its own, "nuts")
#   QV_COV_PRIOR    settings of ptcure_prior() for every fit, e.g. "sdprior = 5"
#   QV_PEERS        the peer folder (default ../shared/peers of the repository)
#   QV_COV_OUT      the folder of the results (default build/coverage/<design>)
# Writes build/coverage/<design>/results.rds, table.md, table.csv and fits.csv (one
# line per fit: its time, iterations and largest R-hat).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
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
sizes <- env_num("QV_COV_SIZES", c(400, 2000))
nsets <- env_num("QV_COV_NSETS", 210)
design <- Sys.getenv("QV_COV_DESIGN", "long")
if (!design %in% c("long", "short")) stop("coverage: QV_COV_DESIGN must be \"long\" or \"short\"")
cores <- env_num("QV_COV_CORES", max(1, parallel::detectCores() - 2))
extra <- list()
if (nzchar(Sys.getenv("QV_COV_ITER"))) extra$iter <- env_num("QV_COV_ITER", NA)
if (nzchar(Sys.getenv("QV_COV_CHAINS"))) extra$chains <- env_num("QV_COV_CHAINS", NA)
if (nzchar(Sys.getenv("QV_COV_ALGORITHM"))) extra$algorithm <- Sys.getenv("QV_COV_ALGORITHM")
if (nzchar(Sys.getenv("QV_COV_PRIOR")))
  extra$prior <- eval(str2lang(sprintf("ptcure_prior(%s)", Sys.getenv("QV_COV_PRIOR"))))
# e.g. QV_COV_CONTROL="nseg = 30, nbins = 2000": settings of ptcure_control()
if (nzchar(Sys.getenv("QV_COV_CONTROL")))
  extra$control <- eval(str2lang(sprintf("ptcure_control(%s)", Sys.getenv("QV_COV_CONTROL"))))
level <- 0.90
cov_range <- c(0.85, 0.95)
z_max <- 0.3

sim <- qv_coverage_design(design, "coverage")
out <- if (nzchar(Sys.getenv("QV_COV_OUT"))) Sys.getenv("QV_COV_OUT") else file.path("build", "coverage", design)
dir.create(out, recursive = TRUE, showWarnings = FALSE)
beta <- sim$beta; tmax <- sim$tmax; scenarios <- sim$scenarios; slopes <- sim$slopes; H0 <- sim$H0
spread <- vapply(scenarios, function(g) sqrt(g[1]^2 * 0.25 + g[2]^2), 0)
cat(sprintf("coverage: design \"%s\"; %s data sets of n = %s; %d fits at a time; ptcure() %s\n", design,
            nsets, paste(sizes, collapse = ", "), cores,
            if (length(extra)) paste(sprintf("%s = %s", names(extra), vapply(names(extra), function(k) switch(k,
              control = sprintf("ptcure_control(%s)", Sys.getenv("QV_COV_CONTROL")),
              prior = sprintf("ptcure_prior(%s)", Sys.getenv("QV_COV_PRIOR")),
              paste(format(extra[[k]]), collapse = " ")), "")), collapse = ", ") else "defaults"))
for (s in names(scenarios))
  cat(sprintf("  scenario %s: gamma = (%s), sd(z'gamma) = %.2f, baseline slope g_b = %.3f (H0(tmax) = %.3g)\n", s,
              paste(scenarios[[s]], collapse = ", "), spread[[s]], slopes[[s]], H0(tmax, slopes[[s]])))

pars <- c("beta[(Intercept)]", "beta[x1]", "beta[x2]", "gamma[x1]", "gamma[x2]", "cure[ref]")
fit_one <- function(n, j) {
  ds <- sim$data_set(n, j)
  sc <- ds$scenario
  gamma <- ds$gamma
  dat <- ds$dat
  tr <- attr(dat, "truth")
  truth <- c(beta, gamma, tr$cure_ref)
  names(truth) <- pars
  warns <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    suppressMessages(do.call(ptcure, c(list(Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = dat,
                                            seed = j), extra))),
    warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
  el <- proc.time()[["elapsed"]] - t0
  # cure[ref] is the cured fraction of the fit's reference subject (first
  # levels, medians): its truth at that subject's covariates
  truth[["cure[ref]"]] <- exp(-exp(sum(beta * fit$reference$xcure)))
  dm <- as_draws_matrix(subset_draws(fit$draws, variable = pars))
  a <- (1 - level) / 2
  q <- apply(dm, 2, stats::quantile, c(a, 1 - a), names = FALSE)
  m <- colMeans(dm)
  s <- apply(dm, 2, stats::sd)
  rh <- vapply(pars, function(v) rhat(extract_variable_matrix(fit$draws, v)), 0)
  list(n = n, j = j, scenario = sc, truth = truth, mean = m, sd = s, lower = q[1, ], upper = q[2, ],
       covered = truth >= q[1, ] & truth <= q[2, ], z = (m - truth) / s, rhat = max(rh), time = el,
       iter = fit$iter, followup_warning = any(grepl("plateau|follow-up may be too short", warns)),
       mixing_warning = any(grepl("chains disagree", warns)), km = if (!is.null(fit$followup)) fit$followup$km else NA)
}

jobs <- expand.grid(j = seq_len(nsets), n = sizes)
t0 <- proc.time()[["elapsed"]]
res <- mclapply(seq_len(nrow(jobs)), function(i) tryCatch(fit_one(jobs$n[i], jobs$j[i]), error = function(e)
  list(n = jobs$n[i], j = jobs$j[i], error = conditionMessage(e))), mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(res, function(r) inherits(r, "try-error") || !is.null(r$error), TRUE)
if (any(bad)) {
  cat(sprintf("coverage: %d fit%s failed, e.g. n = %s, data set %s: %s\n", sum(bad), if (sum(bad) > 1) "s" else "",
              res[[which(bad)[1]]]$n, res[[which(bad)[1]]]$j,
              if (inherits(res[[which(bad)[1]]], "try-error")) as.character(res[[which(bad)[1]]]) else res[[which(bad)[1]]]$error))
}
res <- res[!bad]
failed <- if (any(bad)) sprintf("%d fits failed", sum(bad)) else character(0)
cat(sprintf("coverage: %d fits in %.0f s\n\n", length(res), proc.time()[["elapsed"]] - t0))

# --- tables -------------------------------------------------------------------
summarise <- function(rs) {
  cov <- do.call(rbind, lapply(rs, `[[`, "covered"))
  z <- do.call(rbind, lapply(rs, `[[`, "z"))
  k <- nrow(cov)
  data.frame(parameter = pars, sets = k, coverage = colMeans(cov),
             cov_se = sqrt(colMeans(cov) * (1 - colMeans(cov)) / k),
             mean_z = colMeans(z), z_se = apply(z, 2, stats::sd) / sqrt(k), sd_z = apply(z, 2, stats::sd),
             row.names = NULL)
}
md <- character(0)
tables <- list()
for (n in sizes) {
  rs <- Filter(function(r) r$n == n, res)
  if (!length(rs)) next
  tab <- summarise(rs)
  tab$met <- ifelse(tab$coverage >= cov_range[1] & tab$coverage <= cov_range[2] & abs(tab$mean_z) <= z_max,
                    "yes", "NO")
  tables[[as.character(n)]] <- list(all = tab)
  cat(sprintf("=== n = %d, design \"%s\": %d data sets; %.0f%% of fits with R-hat > 1.01, %.0f%% with the follow-up warning; median time %.1f s, median iterations %.0f ===\n",
              n, design, length(rs), 100 * mean(sapply(rs, `[[`, "rhat") > 1.01),
              100 * mean(sapply(rs, `[[`, "followup_warning")), stats::median(sapply(rs, `[[`, "time")),
              stats::median(sapply(rs, `[[`, "iter"))))
  show <- tab
  show[c("coverage", "cov_se", "mean_z", "z_se", "sd_z")] <- lapply(show[c("coverage", "cov_se", "mean_z", "z_se", "sd_z")],
                                                                    function(x) sprintf("%.3f", x))
  print(show, row.names = FALSE)
  for (sc in names(scenarios)) {
    rss <- Filter(function(r) r$scenario == sc, rs)
    if (!length(rss)) next
    ts <- summarise(rss)
    tables[[as.character(n)]][[sc]] <- ts
    cat(sprintf("  scenario %s (sd(z'gamma) = %.2f, %d sets): coverage %s; mean z %s\n", sc, spread[[sc]], nrow(do.call(rbind, lapply(rss, `[[`, "z"))),
                paste(sprintf("%.2f", ts$coverage), collapse = " "), paste(sprintf("%+.2f", ts$mean_z), collapse = " ")))
  }
  cat(sprintf("  (columns of the scenario lines: %s)\n\n", paste(pars, collapse = ", ")))
  if (design == "long")
    for (i in which(tab$met == "NO"))
      failed <- c(failed, sprintf("n = %d, %s: coverage %.3f, mean standardised error %+.3f", n, tab$parameter[i],
                                  tab$coverage[i], tab$mean_z[i]))
  md <- c(md, sprintf("| n = %d (%d data sets, design %s) | 90%% coverage | mean (mean - truth)/sd |", n, length(rs), design),
          "|---|---|---|",
          sprintf("| %s | %.3f (%.3f) | %+.3f (%.3f) |", tab$parameter, tab$coverage, tab$cov_se, tab$mean_z, tab$z_se), "")
}
writeLines(md, file.path(out, "table.md"))
# the same as CSV: the table per size, and one line per fit (time, iterations)
if (length(tables))
  utils::write.csv(do.call(rbind, lapply(names(tables), function(n) cbind(n = as.integer(n), tables[[n]]$all))),
                   file.path(out, "table.csv"), row.names = FALSE)
utils::write.csv(data.frame(n = sapply(res, `[[`, "n"), set = sapply(res, `[[`, "j"),
                            scenario = sapply(res, `[[`, "scenario"), time = sapply(res, `[[`, "time"),
                            iter = sapply(res, `[[`, "iter"), rhat = sapply(res, `[[`, "rhat"),
                            followup_warning = sapply(res, `[[`, "followup_warning")),
                 file.path(out, "fits.csv"), row.names = FALSE)
saveRDS(list(results = res, tables = tables, scenarios = scenarios, slopes = slopes, design = design,
             settings = list(sizes = sizes, nsets = nsets, extra = extra)), file.path(out, "results.rds"))
cat(sprintf("tables: %s; everything: %s\n", file.path(out, "table.md"), file.path(out, "results.rds")))
if (length(failed)) {
  cat("\ncoverage: targets missed (coverage in [0.85, 0.95], mean standardised error within +-0.3):\n",
      paste0("  ", failed, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
if (design == "long") cat("\ncoverage: every target met\n")
}))
