# Fits on real data with the package's defaults (make check-real).
#
# Nine data sets that ship with R packages (the data sets and their models:
# tools/real-data.R), each fitted by ptcure() with nothing but the data, the
# model and seed = 1, several at a time.  For each: the largest R-hat and
# the smallest bulk- and tail-ESS over every beta, gamma and cure quantity,
# the time taken, the average cured fraction (posterior mean of the mean
# over subjects of exp(-theta)) beside the Kaplan-Meier estimate at the last
# event, and the follow-up test's verdict; for the data sets with groups
# (tools/real-data.R's by), each group's cured fraction beside its own
# Kaplan-Meier curve and follow-up test.
#
# What a trustworthy answer is:
#   - the fit ends within 60 s;
#   - it either stops with an error of the package's own that says why (the
#     message begins "ptcure", "control" or the name of an argument), or
#     returns chains with R-hat <= 1.01 and bulk- and tail-ESS >= 400;
#   - where the follow-up test passes (the whole sample's), the average
#     cured fraction lies within 0.03 of the Kaplan-Meier estimate at the
#     last event; where a group's own test passes, the group's cured
#     fraction lies within the 95% interval of its Kaplan-Meier estimate at
#     its last event;
#   - where the test fails, the fit warns that follow-up may be too short,
#     and the cured fractions are shown but bind nothing;
#   - survival::veteran, which has no plateau, gets the warning that says so
#     (or stops with a message), with the defaults and in a run of 200
#     iterations.
# Melanoma, colon and nwtco must give an answer (a stop fails them).  A fit
# still running at QV_REAL_LIMIT seconds is abandoned and fails.
#
# Exit status 1 when a data set misses its criteria.
#
# Settings (environment variables), for smoke tests; unset, the defaults run:
#   QV_REAL_SETS    data sets to fit, default all nine: "Melanoma colon
#                   nwtco bmt larynx ovarian flchain gbsg veteran"
#   QV_REAL_ITER    a fixed number of iterations (default: the package's own)
#   QV_REAL_CHAINS  chains (default: the package's own)
#   QV_REAL_WARMUP  warmup iterations (default: the package's own)
#   QV_REAL_ALGORITHM  ptcure()'s algorithm (default: the package's own);
#                   the results then go to build/check-real-<algorithm>
#   QV_REAL_CORES   data sets fitted at a time (default 4; each fit's chains
#                   run one after another within it)
#   QV_REAL_LIMIT   seconds after which a fit is abandoned (default 120)
#   QV_REAL_CONTROL settings of ptcure_control() for every fit, e.g.
#                   "tailorder = 2" (the results then go to build/check-real-control)
#   QV_REAL_PRIOR   settings of ptcure_prior() for every fit, e.g. "sdprior = 5"
#                   (the results then go to build/check-real-prior)
# Writes build/check-real/table.md, table.csv (one line per data set),
# groups.csv (one line per group) and results.rds.
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
  library(parallel)
})
options(width = 200)
invisible(local({
env <- function(name) Sys.getenv(name, "")
all_sets <- c("Melanoma", "colon", "nwtco", "bmt", "larynx", "ovarian", "flchain", "gbsg", "veteran")
sets <- if (nzchar(env("QV_REAL_SETS"))) strsplit(trimws(env("QV_REAL_SETS")), "[ ,]+")[[1]] else all_sets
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
limit <- if (nzchar(env("QV_REAL_LIMIT"))) as.numeric(env("QV_REAL_LIMIT")) else 120
rhat_max <- 1.01
ess_min <- 400
cure_tol <- 0.03
time_max <- 60
must_answer <- c("Melanoma", "colon", "nwtco")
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
cat(sprintf("check-real: %s; ptcure() with %s; %d at a time, each abandoned after %g s\n\n",
            paste(sets, collapse = ", "),
            paste(sprintf("%s = %s", names(extra), vapply(extra, function(v)
              if (inherits(v, "ptcure_control")) sprintf("ptcure_control(%s)", env("QV_REAL_CONTROL"))
              else if (inherits(v, "ptcure_prior")) sprintf("ptcure_prior(%s)", env("QV_REAL_PRIOR"))
              else paste(format(v), collapse = " "), "")), collapse = ", "), cores, limit))

# --- what the data alone say ----------------------------------------------------
# The follow-up figures of the package (Kaplan-Meier at the last event and
# the test of sufficient follow-up) and the Kaplan-Meier 95% interval there.
followup <- function(time, event) {
  fu <- Quorvane:::qv_followup(time, event)
  sufficient <- if (!is.null(fu$sufficient)) isTRUE(fu$sufficient) else isTRUE(fu$test$sufficient)
  km <- summary(survfit(Surv(time, event) ~ 1), times = max(time[event == 1]))
  list(n = length(time), tlast = max(time[event == 1]), km = km$surv, lower = km$lower, upper = km$upper,
       sufficient = sufficient, plateau = any(time > max(time[event == 1])))
}

# --- one fit ------------------------------------------------------------------
fit_one <- function(name) {
  cs <- cases[[name]]
  warns <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(withCallingHandlers(
    suppressMessages(do.call(ptcure, c(list(formula = cs$formula, cure = cs$cure, data = cs$data), extra))),
    warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") }),
    error = function(e) e)
  elapsed <- proc.time()[["elapsed"]] - t0
  y <- eval(cs$formula[[2L]], cs$data)
  time <- y[, "time"]
  event <- y[, "status"]
  whole <- followup(time, event)
  if (inherits(fit, "error"))
    return(list(name = name, stopped = conditionMessage(fit), time = elapsed, warnings = warns, whole = whole))
  vars <- grep("^(beta|gamma|cure)\\[", variables(fit$draws), value = TRUE)
  sm <- summarise_draws(subset_draws(fit$draws, variable = vars), "rhat", "ess_bulk", "ess_tail")
  cured <- predict(fit, type = "cure", average = TRUE)$mean
  groups <- NULL
  if (!is.null(cs$by)) {
    g <- factor(cs$data[[cs$by]])
    pg <- predict(fit, type = "cure", average = g)
    groups <- do.call(rbind, lapply(levels(g), function(l) {
      fu <- followup(time[g == l], event[g == l])
      data.frame(data = name, group = paste0(cs$by, " = ", l), n = fu$n, tlast = fu$tlast,
                 cured = pg$mean[pg$subject == l], km = fu$km, lower = fu$lower, upper = fu$upper,
                 sufficient = fu$sufficient)
    }))
  }
  list(name = name, n = fit$nobs, events = fit$nevents, iter = fit$iter, chains = fit$chains,
       ndraws = ndraws(fit$draws), rhat = max(sm$rhat), rhat_var = sm$variable[which.max(sm$rhat)],
       bulk = min(sm$ess_bulk), bulk_var = sm$variable[which.min(sm$ess_bulk)],
       tail = min(sm$ess_tail), tail_var = sm$variable[which.min(sm$ess_tail)],
       time = elapsed, cured = cured, whole = whole, groups = groups, warnings = warns,
       followup = if (!is.null(fit$followup)) format(fit$followup) else character(0), summary = as.data.frame(sm))
}

# --- the fits, each in a child process abandoned at the limit -----------------
run_all <- function() {
  res <- list()
  pending <- sets
  running <- list()
  while (length(pending) || length(running)) {
    while (length(pending) && length(running) < cores) {
      s <- pending[1L]
      pending <- pending[-1L]
      running[[s]] <- list(job = mcparallel(tryCatch(fit_one(s), error = function(e)
        list(name = s, error = conditionMessage(e)))), start = proc.time()[["elapsed"]])
    }
    done <- mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 1)
    pids <- vapply(running, function(r) as.character(r$job$pid), "")
    for (k in names(done)) {
      s <- names(pids)[pids == k]
      res[[s]] <- if (is.null(done[[k]])) list(name = s, error = "the child process ended without a result") else done[[k]]
      running[[s]] <- NULL
    }
    for (s in names(running)) {
      took <- proc.time()[["elapsed"]] - running[[s]]$start
      if (took > limit) {
        tools::pskill(running[[s]]$job$pid, tools::SIGKILL)
        suppressWarnings(mccollect(running[[s]]$job, wait = TRUE))
        res[[s]] <- list(name = s, abandoned = took)
        running[[s]] <- NULL
      }
    }
  }
  res[intersect(sets, names(res))]
}
t0 <- proc.time()[["elapsed"]]
res <- run_all()
cat(sprintf("\ncheck-real: %d fits in %.0f s\n\n", length(res), proc.time()[["elapsed"]] - t0))

# --- the criteria ---------------------------------------------------------------
own_stop <- function(msg) grepl("^(ptcure|control|formula|cure|data|NUTS|[a-z_]+:)", msg)
failed <- character(0)
rows <- list()
for (r in res) {
  fail <- function(...) failed <<- c(failed, sprintf(...))
  verdict <- "yes"
  fu_warned <- any(grepl("follow-up may be too short|no plateau", r$warnings))
  if (!is.null(r$abandoned)) {
    fail("%s: no answer within %.0f s: abandoned", r$name, r$abandoned)
    verdict <- "NO"
  } else if (!is.null(r$error)) {
    fail("%s: check-real failed: %s", r$name, r$error)
    verdict <- "NO"
  } else if (!is.null(r$stopped)) {
    verdict <- "stopped"
    if (r$name %in% must_answer) { fail("%s: stopped: %s", r$name, r$stopped); verdict <- "NO" }
    else if (!own_stop(r$stopped)) { fail("%s: stopped without a message of the package's: %s", r$name, r$stopped); verdict <- "NO" }
    if (r$time > time_max) { fail("%s: the stop came after %.0f s (> %d)", r$name, r$time, time_max); verdict <- "NO" }
  } else {
    w <- r$whole
    ok <- c(time = r$time <= time_max, rhat = r$rhat <= rhat_max, bulk = r$bulk >= ess_min, tail = r$tail >= ess_min,
            cure = !w$sufficient || abs(r$cured - w$km) <= cure_tol,
            warned = w$sufficient || fu_warned)
    if (r$name == "veteran") ok[["warned"]] <- any(grepl("no plateau", r$warnings, fixed = TRUE))
    if (!ok[["time"]]) fail("%s: %.0f s (> %d)", r$name, r$time, time_max)
    if (!ok[["rhat"]]) fail("%s: R-hat %.3f (%s) > %.2f", r$name, r$rhat, r$rhat_var, rhat_max)
    if (!ok[["bulk"]]) fail("%s: bulk-ESS %.0f (%s) < %d", r$name, r$bulk, r$bulk_var, ess_min)
    if (!ok[["tail"]]) fail("%s: tail-ESS %.0f (%s) < %d", r$name, r$tail, r$tail_var, ess_min)
    if (!ok[["cure"]]) fail("%s: cured fraction %.3f, Kaplan-Meier %.3f: %.3f apart (> %.2f)",
                            r$name, r$cured, w$km, abs(r$cured - w$km), cure_tol)
    if (!ok[["warned"]]) fail("%s: %s", r$name, if (r$name == "veteran") "no warning that the data show no plateau"
                              else "the follow-up test fails, but the fit gave no follow-up warning")
    if (!is.null(r$groups)) for (i in seq_len(nrow(r$groups))) {
      gi <- r$groups[i, ]
      if (gi$sufficient && !(gi$cured >= gi$lower && gi$cured <= gi$upper)) {
        fail("%s, %s: cured fraction %.3f outside the Kaplan-Meier interval %.3f to %.3f", r$name, gi$group,
             gi$cured, gi$lower, gi$upper)
        ok[["cure"]] <- FALSE
      }
    }
    if (!all(ok)) verdict <- "NO"
  }
  w <- if (!is.null(r$whole)) r$whole else {
    y <- eval(cases[[r$name]]$formula[[2L]], cases[[r$name]]$data)
    followup(y[, "time"], y[, "status"])
  }
  num <- function(x, f) if (is.null(x) || is.na(x)) "" else sprintf(f, x)
  rows[[r$name]] <- data.frame(data = r$name, n = w$n, events = num(r$events, "%d"), chains = num(r$chains, "%d"),
                               iter = num(r$iter, "%d"), `max R-hat` = num(r$rhat, "%.3f"),
                               `min bulk-ESS` = num(r$bulk, "%.0f"), `min tail-ESS` = num(r$tail, "%.0f"),
                               `time (s)` = num(if (!is.null(r$abandoned)) r$abandoned else r$time, "%.0f"),
                               cured = num(r$cured, "%.3f"), `Kaplan-Meier` = num(w$km, "%.3f"),
                               `follow-up` = if (is.na(w$sufficient)) "" else if (w$sufficient) "sufficient"
                                 else if (isFALSE(w$plateau)) "no plateau" else "not shown",
                               met = verdict, check.names = FALSE)
}
if (length(rows)) {
  tab <- do.call(rbind, rows)
  print(tab, row.names = FALSE)
  cat("(R-hat and ESS: worst over every beta, gamma and cure quantity; cured: posterior mean of the average over",
      "subjects of exp(-theta); Kaplan-Meier: at the last event time; follow-up: the package's test of sufficient",
      "follow-up; time: the whole ptcure() call; met \"stopped\": an error of the package's that says why)\n\n")
  grp <- do.call(rbind, lapply(res, `[[`, "groups"))
  if (!is.null(grp)) {
    show <- grp
    show[c("tlast", "cured", "km", "lower", "upper")] <- lapply(show[c("tlast", "cured", "km", "lower", "upper")],
                                                                 function(x) sprintf("%.3f", x))
    print(show, row.names = FALSE)
    cat("(per group: the fit's cured fraction, the group's own Kaplan-Meier estimate and 95% interval at its last",
        "event, and its follow-up test; the interval binds where the test passes)\n\n")
    utils::write.csv(grp, file.path(out, "groups.csv"), row.names = FALSE)
  }
  for (r in res) {
    if (!is.null(r$stopped)) cat(sprintf("%s: stopped after %.0f s: %s\n", r$name, r$time, r$stopped))
    if (!is.null(r$rhat_var))
      cat(sprintf("%s: worst R-hat %s, bulk-ESS %s, tail-ESS %s\n", r$name, r$rhat_var, r$bulk_var, r$tail_var))
    if (length(r$followup)) cat(paste0("  ", r$followup, collapse = "\n"), "\n", sep = "")
    if (length(r$warnings)) cat(paste0("  warning: ", r$warnings, collapse = "\n"), "\n", sep = "")
  }
  md <- c(paste0("| ", paste(names(tab), collapse = " | "), " |"),
          paste0("|", paste(rep("---|", ncol(tab)), collapse = "")),
          apply(tab, 1, function(x) paste0("| ", paste(x, collapse = " | "), " |")))
  writeLines(md, file.path(out, "table.md"))
  utils::write.csv(tab, file.path(out, "table.csv"), row.names = FALSE)
}

# --- no plateau, in a short run: survival::veteran's warning -------------------
# (the fit with the defaults above may not end in time; the warning comes
# before any sampling and must come in a run of 200 iterations too)
vet_warn <- character(0)
vet <- tryCatch(withCallingHandlers(
  suppressMessages(ptcure(Surv(time, status) ~ karno + trt, data = survival::veteran, iter = 200, warmup = 100,
                          chains = 1, seed = 1)),
  warning = function(w) { vet_warn <<- c(vet_warn, conditionMessage(w)); invokeRestart("muffleWarning") }),
  error = function(e) e)
hit <- grepl("no plateau", vet_warn, fixed = TRUE)
cat(sprintf("\nveteran, 200 iterations (no plateau): %s\n", if (any(hit)) paste("warned:", vet_warn[hit][1]) else
  if (inherits(vet, "error")) paste("the fit failed:", conditionMessage(vet)) else "NO warning"))
if (!any(hit)) failed <- c(failed, "veteran, 200 iterations: no warning that the data show no plateau")

saveRDS(list(results = res, veteran = vet_warn, settings = extra), file.path(out, "results.rds"))
if (length(failed)) {
  cat("\ncheck-real: FAILED\n", paste0("  ", failed, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat(sprintf(paste0("\ncheck-real: every data set met its criteria (within %d s; R-hat <= %.2f, bulk- and tail-ESS >= %d; ",
                   "cured fractions beside Kaplan-Meier where follow-up suffices; the follow-up warning where not)\n"),
            time_max, rhat_max, ess_min))
}))
