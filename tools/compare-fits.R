# Fits of every algorithm, recorded so that two builds can be compared bit
# for bit: the draws, the whole fit object (less its timings and the
# formulas' environments), the summary table, predictions of every type, the
# loo values, the warnings and the progress messages (their seconds masked).
#
#   R_LIBS=<library A> Rscript tools/compare-fits.R record <dir A>
#   R_LIBS=<library B> Rscript tools/compare-fits.R record <dir B>
#   Rscript tools/compare-fits.R compare <dir A> <dir B>
#
# The cases: the demo model (MASS::Melanoma) and a small simulated data set
# with an s() term in each part; nuts, metropolis and laplace; a fixed iter
# and the run until the chains agree; one and two chains; the sequential
# plan and a multisession plan of two workers.  QV_COMPARE_ONLY (a regular
# expression) runs a subset of the case names.

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1L]

# (environments, which two sessions never share, as NULL: a formula's, a
# model frame's terms', the cache of posterior's rvar)
strip_env <- function(x) {
  if (is.environment(x)) return(NULL)
  a <- attributes(x)
  if (is.list(x)) x <- lapply(unclass(x), strip_env)
  if (!is.null(a)) {
    a <- a[!vapply(a, is.environment, TRUE)]
    a[names(a) != "names"] <- lapply(a[names(a) != "names"], strip_env)
    attributes(x) <- a
  }
  x
}

# seconds and rates that the clock decides
mask_time <- function(m) {
  m <- gsub("[0-9]+(\\.[0-9]+)?(e-?[0-9]+)? (s|min|h)\\b", "<t> \\3", m)
  gsub("at [0-9.e-]+ s per iteration", "at <t> s per iteration", m)
}

if (identical(mode, "record")) {
  out <- args[2L]
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  suppressPackageStartupMessages({library(Quorvane); library(survival)})
  mel <- MASS::Melanoma
  mel$years <- mel$time / 365.25
  mel$death <- as.integer(mel$status == 1)
  set.seed(11)
  n <- 300
  sim <- data.frame(x = runif(n, -1, 1), z = rbinom(n, 1, 0.5), w = rnorm(n))
  theta <- exp(0.2 + 0.8 * sin(2 * sim$x) - 0.5 * sim$z)
  cured <- runif(n) < exp(-theta)
  tev <- rweibull(n, 1.5, exp(-0.3 * sim$w))
  cens <- runif(n, 2, 6)
  sim$time <- ifelse(cured, cens, pmin(tev, cens))
  sim$event <- as.integer(!cured & tev <= cens)
  models <- list(
    demo = list(f = Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness), data = mel, seed = 2024),
    sim = list(f = Surv(time, event) ~ w + s(x), cure = ~ z + s(x), data = sim, seed = 7))
  cases <- expand.grid(model = names(models), algorithm = c("nuts", "metropolis", "laplace"),
                       iter = c("fixed", "auto"), chains = 1:2, plan = c("sequential", "multisession"),
                       stringsAsFactors = FALSE)
  # laplace draws no chains: one case per model and plan
  cases <- cases[cases$algorithm != "laplace" | (cases$iter == "fixed" & cases$chains == 1L), ]
  cases$name <- with(cases, paste(model, algorithm, iter, chains, plan, sep = "-"))
  only <- Sys.getenv("QV_COMPARE_ONLY")
  if (nzchar(only)) cases <- cases[grepl(only, cases$name), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    m <- models[[cs$model]]
    if (cs$plan == "multisession") future::plan(future::multisession, workers = 2) else future::plan(future::sequential)
    msgs <- character(0)
    warns <- character(0)
    t0 <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(
      tryCatch(ptcure(m$f, cure = m$cure, data = m$data, seed = m$seed, chains = cs$chains,
                      iter = if (cs$iter == "fixed") 600L else NULL, algorithm = cs$algorithm, progress = TRUE),
               ptcure_stopped = function(e) list(stopped = conditionMessage(e), fit = e$fit)),
      message = function(e) { msgs <<- c(msgs, conditionMessage(e)); invokeRestart("muffleMessage") },
      warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
    stopped <- NULL
    if (!inherits(fit, "ptcure")) { stopped <- fit$stopped; fit <- fit$fit }
    nd <- head(m$data, 5)
    times <- c(0.5, 1, 2, 4)
    pred <- lapply(c("cure", "survival", "susceptible", "hazard", "cumhaz", "lp"), function(type)
      predict(fit, nd, type = type, times = times))
    pred$draws <- predict(fit, nd, type = "survival", times = times, summary = FALSE, ndraws = 50)
    lo <- suppressWarnings(loo(fit))
    f <- fit
    f$time <- NULL
    f$call <- NULL
    rec <- list(draws = unclass(fit$draws), fit = strip_env(f), summary = summary(fit)$table,
                summary_text = capture.output(print(summary(fit))),
                print_text = capture.output(print(fit)),
                pred = strip_env(pred), loo = strip_env(unclass(lo)), warnings = mask_time(warns),
                messages = mask_time(msgs), stopped = mask_time(if (is.null(stopped)) "" else stopped))
    saveRDS(rec, file.path(out, paste0(cs$name, ".rds")))
    cat(sprintf("%-40s %6.1f s  %d draws, iter %d, status %s, %d messages\n", cs$name,
                proc.time()[["elapsed"]] - t0, posterior::ndraws(fit$draws), fit$iter, fit$run$status,
                length(msgs)))
  }
  future::plan(future::sequential)
  # the progress line, from fixed inputs
  ns <- asNamespace("Quorvane")
  dg <- matrix(c(1.02, 1.2, 300, 120, 250, 90), 2L, 3L, dimnames = list(c("a", "b"), c("rhat", "ess_bulk", "ess_tail")))
  ctl <- ptcure_control()
  lines <- character(0)
  # (done, total, warmup, chains, dg, auto, elapsed, per_iter, nsampled)
  calls <- list(list(10, 2000, 500, 4, NULL, FALSE, 1, 0.01, 0), list(900, 2000, 500, 2, dg, TRUE, 30, 0.02, 400),
                list(300, 1e5, 500, 1, dg, TRUE, 3, 0.5, 0), list(5000, 1e5, 500, 4, dg, TRUE, 100, 0.2, 4000),
                list(5000, 1e5, 500, 4, dg, FALSE, 100, 0.2, 4000))
  for (a in calls)
    withCallingHandlers(ns$qv_report_progress(a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], ctl, a[[6]], a[[7]], a[[8]], a[[9]]),
                        message = function(e) { lines <<- c(lines, conditionMessage(e)); invokeRestart("muffleMessage") })
  saveRDS(lines, file.path(out, "progress-lines.rds"))
} else if (identical(mode, "compare")) {
  a <- args[2L]
  b <- args[3L]
  fa <- sort(list.files(a, "\\.rds$"))
  fb <- sort(list.files(b, "\\.rds$"))
  if (!identical(fa, fb)) stop("the two records hold different cases: ", paste(setdiff(union(fa, fb), intersect(fa, fb)), collapse = ", "))
  bad <- 0L
  for (f in fa) {
    x <- readRDS(file.path(a, f))
    y <- readRDS(file.path(b, f))
    # the progress lines of a run come when the clock says (their format is
    # compared in progress-lines.rds, from fixed inputs); the message of
    # chains given up tells the seconds they ran
    clocked <- function(r) {
      if (!is.list(r)) return(r)
      r$messages <- r$messages[!grepl(" at iteration ", r$messages)]
      if (!is.null(r$fit$run$stuck)) r$fit$run$stuck <- mask_time(r$fit$run$stuck)
      r
    }
    x <- strip_env(clocked(x))
    y <- strip_env(clocked(y))
    parts <- if (is.list(x) && !is.null(names(x))) names(x) else ""
    diff <- parts[!vapply(parts, function(p) identical(if (nzchar(p)) x[[p]] else x, if (nzchar(p)) y[[p]] else y), TRUE)]
    if (!identical(names(x), names(y))) diff <- c(diff, "<names>")
    cat(sprintf("%-44s %s\n", f, if (length(diff)) paste("DIFFERS:", paste(diff, collapse = ", ")) else "identical"))
    bad <- bad + length(diff)
  }
  if (bad) quit(status = 1L)
} else stop("usage: compare-fits.R record <dir> | compare <dir A> <dir B>")
