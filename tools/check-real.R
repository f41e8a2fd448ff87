# Fits on real data with the package's defaults (make check-real).
#
# Four data sets with a Kaplan-Meier plateau that ship with R packages, each
# fitted by ptcure() with nothing but the data, the model and seed = 1 (the
# data sets and their models: tools/real-data.R).
# For each: the largest R-hat and the smallest bulk- and tail-ESS over every
# beta, gamma and cure quantity, the time taken, and the average cured
# fraction (posterior mean of the mean over subjects of exp(-theta)) beside
# the Kaplan-Meier estimate at the last event.  Then survival::veteran, which
# has no plateau, must get the warning that says so.
#
# Exit status 1 when a fit misses R-hat <= 1.01, bulk- or tail-ESS >= 400, or
# a cured fraction within 0.03 of the Kaplan-Meier estimate, when a fit
# fails, or when veteran gets no warning.
#
# Settings (environment variables), for smoke tests; unset, the defaults run:
#   QV_REAL_SETS    data sets to fit, default "Melanoma colon nwtco bmt"
#   QV_REAL_ITER    a fixed number of iterations (default: the package's own)
#   QV_REAL_CHAINS  chains (default: the package's own)
#   QV_REAL_WARMUP  warmup iterations (default: the package's own)
#   QV_REAL_ALGORITHM  ptcure()'s algorithm (default: the package's own);
#                   the results then go to build/check-real-<algorithm>
#   QV_REAL_CORES   data sets fitted at a time (default 4; each fit's chains
#                   run one after another within it)
#   QV_REAL_CONTROL settings of ptcure_control() for every fit, e.g.
#                   "tailorder = 2" (the results then go to build/check-real-control)
#   QV_REAL_PRIOR   settings of ptcure_prior() for every fit, e.g. "sdprior = 5"
#                   (the results then go to build/check-real-prior)
# Writes build/check-real/table.md and build/check-real/results.rds, and its
# figures to build/bench/check-real.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
  library(parallel)
})
options(width = 200)
invisible(local({
env <- function(name) Sys.getenv(name, "")
sets <- if (nzchar(env("QV_REAL_SETS"))) strsplit(trimws(env("QV_REAL_SETS")), "[ ,]+")[[1]] else
  c("Melanoma", "colon", "nwtco", "bmt")
extra <- list(seed = 1)
if (nzchar(env("QV_REAL_ITER"))) extra$iter <- as.numeric(env("QV_REAL_ITER"))
if (nzchar(env("QV_REAL_CHAINS"))) extra$chains <- as.numeric(env("QV_REAL_CHAINS"))
if (nzchar(env("QV_REAL_WARMUP"))) extra$warmup <- as.numeric(env("QV_REAL_WARMUP"))
if (nzchar(env("QV_REAL_ALGORITHM"))) extra$algorithm <- env("QV_REAL_ALGORITHM")
if (nzchar(env("QV_REAL_CONTROL")))
  extra$control <- eval(str2lang(sprintf("ptcure_control(%s)", env("QV_REAL_CONTROL"))))
if (nzchar(env("QV_REAL_PRIOR")))
  extra$prior <- eval(str2lang(sprintf("ptcure_prior(%s)", env("QV_REAL_PRIOR"))))
cores <- if (nzchar(env("QV_REAL_CORES"))) as.integer(env("QV_REAL_CORES")) else 4L
rhat_max <- 1.01
ess_min <- 400
cure_tol <- 0.03
out <- file.path("build", paste0("check-real", if (!is.null(extra$algorithm)) paste0("-", extra$algorithm),
                                  if (!is.null(extra$control)) "-control", if (!is.null(extra$prior)) "-prior"))
dir.create(out, recursive = TRUE, showWarnings = FALSE)

# --- the data and models ----------------------------------------------------
here <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(sub("^--file=", "", f[1L])) else "tools"
})
source(file.path(here, "real-data.R"), local = TRUE)
cases <- tryCatch(qv_real_cases(), error = function(e) stop("check-real: ", conditionMessage(e), call. = FALSE))
bad <- setdiff(sets, names(cases))
if (length(bad)) stop(sprintf("check-real: unknown data set%s %s; choose from %s", if (length(bad) > 1) "s" else "",
                              paste(bad, collapse = ", "), paste(names(cases), collapse = ", ")))
cat(sprintf("check-real: %s; ptcure() with %s; %d at a time\n\n", paste(sets, collapse = ", "),
            paste(sprintf("%s = %s", names(extra), vapply(extra, function(v)
              if (inherits(v, "ptcure_control")) sprintf("ptcure_control(%s)", env("QV_REAL_CONTROL"))
              else if (inherits(v, "ptcure_prior")) sprintf("ptcure_prior(%s)", env("QV_REAL_PRIOR"))
              else paste(format(v), collapse = " "), "")), collapse = ", "), cores))

# --- one fit ------------------------------------------------------------------
fit_one <- function(name) {
  cs <- cases[[name]]
  warns <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    suppressMessages(do.call(ptcure, c(list(formula = cs$formula, cure = cs$cure, data = cs$data), extra))),
    warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
  elapsed <- proc.time()[["elapsed"]] - t0
  vars <- grep("^(beta|gamma|cure)\\[", variables(fit$draws), value = TRUE)
  sm <- summarise_draws(subset_draws(fit$draws, variable = vars), "rhat", "ess_bulk", "ess_tail")
  cured <- predict(fit, type = "cure", average = TRUE)$mean
  fu <- fit$followup
  km <- if (!is.null(fu)) fu$km else {
    sf <- survfit(update(cs$formula, . ~ 1), data = cs$data)
    min(sf$surv)
  }
  list(name = name, n = fit$nobs, events = fit$nevents, iter = fit$iter, chains = fit$chains,
       ndraws = ndraws(fit$draws), rhat = max(sm$rhat), rhat_var = sm$variable[which.max(sm$rhat)],
       bulk = min(sm$ess_bulk), bulk_var = sm$variable[which.min(sm$ess_bulk)],
       tail = min(sm$ess_tail), tail_var = sm$variable[which.min(sm$ess_tail)],
       time = elapsed, cured = cured, km = km, warnings = warns,
       followup = if (!is.null(fu)) format(fu) else character(0), summary = as.data.frame(sm))
}
t0 <- proc.time()[["elapsed"]]
res <- mclapply(sets, function(s) tryCatch(fit_one(s), error = function(e) list(name = s, error = conditionMessage(e))),
                mc.cores = min(cores, length(sets)), mc.preschedule = FALSE)
names(res) <- sets
cat(sprintf("\ncheck-real: %d fits in %.0f s\n\n", length(res), proc.time()[["elapsed"]] - t0))

# --- the table ----------------------------------------------------------------
failed <- character(0)
rows <- list()
for (r in res) {
  if (!is.null(r$error)) {
    failed <- c(failed, sprintf("%s: the fit failed: %s", r$name, r$error))
    next
  }
  ok <- c(rhat = r$rhat <= rhat_max, bulk = r$bulk >= ess_min, tail = r$tail >= ess_min,
          cure = abs(r$cured - r$km) <= cure_tol)
  if (!ok[["rhat"]]) failed <- c(failed, sprintf("%s: R-hat %.3f (%s) > %.2f", r$name, r$rhat, r$rhat_var, rhat_max))
  if (!ok[["bulk"]]) failed <- c(failed, sprintf("%s: bulk-ESS %.0f (%s) < %d", r$name, r$bulk, r$bulk_var, ess_min))
  if (!ok[["tail"]]) failed <- c(failed, sprintf("%s: tail-ESS %.0f (%s) < %d", r$name, r$tail, r$tail_var, ess_min))
  if (!ok[["cure"]]) failed <- c(failed, sprintf("%s: cured fraction %.3f, Kaplan-Meier %.3f: %.3f apart (> %.2f)",
                                                 r$name, r$cured, r$km, abs(r$cured - r$km), cure_tol))
  rows[[r$name]] <- data.frame(data = r$name, n = r$n, events = r$events, chains = r$chains, iter = r$iter,
                               `max R-hat` = sprintf("%.3f", r$rhat), `min bulk-ESS` = sprintf("%.0f", r$bulk),
                               `min tail-ESS` = sprintf("%.0f", r$tail), `time (s)` = sprintf("%.0f", r$time),
                               cured = sprintf("%.3f", r$cured), `Kaplan-Meier` = sprintf("%.3f", r$km),
                               met = if (all(ok)) "yes" else "NO", check.names = FALSE)
}
if (length(rows)) {
  tab <- do.call(rbind, rows)
  print(tab, row.names = FALSE)
  cat("(R-hat and ESS: worst over every beta, gamma and cure quantity; cured: posterior mean of the average over",
      "subjects of exp(-theta); Kaplan-Meier: at the last event time; time: the whole ptcure() call)\n\n")
  for (r in res) if (is.null(r$error)) {
    cat(sprintf("%s: worst R-hat %s, bulk-ESS %s, tail-ESS %s\n", r$name, r$rhat_var, r$bulk_var, r$tail_var))
    if (length(r$followup)) cat(paste0("  ", r$followup, collapse = "\n"), "\n", sep = "")
    if (length(r$warnings)) cat(paste0("  warning: ", r$warnings, collapse = "\n"), "\n", sep = "")
  }
  md <- c(paste0("| ", paste(names(tab), collapse = " | "), " |"),
          paste0("|", paste(rep("---|", ncol(tab)), collapse = "")),
          apply(tab, 1, function(x) paste0("| ", paste(x, collapse = " | "), " |")))
  writeLines(md, file.path(out, "table.md"))
  source(file.path(here, "..", "bench", "results.R"), local = TRUE)
  qv_bench_csv(qv_bench_rows(tab, "data"),
               settings = paste(sprintf("%s = %s", names(extra), vapply(extra, function(v)
                 if (is.atomic(v)) paste(v, collapse = " ") else "given", "")), collapse = ", "))
}

# --- no plateau: survival::veteran -------------------------------------------
vet_warn <- character(0)
vet <- tryCatch(withCallingHandlers(
  suppressMessages(ptcure(Surv(time, status) ~ karno + trt, data = survival::veteran, iter = 200, warmup = 100,
                          chains = 1, seed = 1)),
  warning = function(w) { vet_warn <<- c(vet_warn, conditionMessage(w)); invokeRestart("muffleWarning") }),
  error = function(e) e)
hit <- grepl("no plateau", vet_warn, fixed = TRUE)
cat(sprintf("\nveteran (no plateau): %s\n", if (any(hit)) paste("warned:", vet_warn[hit][1]) else
  if (inherits(vet, "error")) paste("the fit failed:", conditionMessage(vet)) else "NO warning"))
if (!any(hit)) failed <- c(failed, "veteran: no warning that the data show no plateau")

saveRDS(list(results = res, veteran = vet_warn, settings = extra), file.path(out, "results.rds"))
if (length(failed)) {
  cat("\ncheck-real: FAILED\n", paste0("  ", failed, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat(sprintf("\ncheck-real: every fit met R-hat <= %.2f, bulk- and tail-ESS >= %d and a cured fraction within %.2f of the Kaplan-Meier estimate\n",
            rhat_max, ess_min, cure_tol))
}))
