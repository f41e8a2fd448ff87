# Fits that differ only in where a covariate's zero lies or in how a binary
# covariate is coded (0/1 against 1/2) describe one posterior: the latency
# designs are taken relative to the reference subject (R/design.R,
# qv_relative_latency), the cure covariates are centred while sampling, and
# the priors apply to standardised slopes, so a shift or a recoding moves
# only the intercept of the cure part and the baseline.  For each pair, two
# default fits (NUTS, 4 chains until R-hat <= 1.01 and bulk- and tail-ESS
# >= 400): the cohort-average cured fractions (predict(type = "cure",
# average = TRUE)) must agree within 0.02, every slope (beta but the
# intercept, every gamma) within 0.25 posterior sd (the larger of the two),
# and every fit must end by the stopping rule.  The Laplace fit of the first
# model of each pair is checked too (its Pareto k, fit$laplace$check).
#
# Settings: QV_PAIRS_SEED (default 1), QV_PAIRS_WORKERS (default 4: the
# chains in parallel, future::plan(multisession)), QV_PAIRS_SETS (default
# "larynx ovarian flchain gbsg Melanoma colon").  Run: Rscript
# bench/shift-pairs.R (with the package installed, e.g. R_LIBS=build/rlib).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
})
seed <- as.integer(Sys.getenv("QV_PAIRS_SEED", "1"))
workers <- as.integer(Sys.getenv("QV_PAIRS_WORKERS", "4"))
sets <- strsplit(trimws(Sys.getenv("QV_PAIRS_SETS", "larynx ovarian flchain gbsg Melanoma colon")), "[ ,]+")[[1]]
future::plan(future::multisession, workers = workers)

# Each case: the data, then the two models as (formula, cure) pairs; cure
# NULL repeats the formula's terms.
cases <- list(
  larynx = local({
    data(larynx, package = "KMsurv", envir = environment())
    list(data = larynx, what = "age against age - 65",
         a = list(Surv(time, delta) ~ stage + age, NULL),
         b = list(Surv(time, delta) ~ stage + I(age - 65), NULL))
  }),
  ovarian = list(data = survival::ovarian, what = "rx coded 1/2 against 0/1",
                 a = list(Surv(futime, fustat) ~ rx, NULL),
                 b = list(Surv(futime, fustat) ~ I(rx - 1), NULL)),
  flchain = local({
    fl <- survival::flchain
    fl$years <- fl$futime / 365.25
    fl$years[fl$years <= 0] <- 0.5 / 365.25
    list(data = fl, what = "age against age - 70, sex F/M",
         a = list(Surv(years, death) ~ age + sex, NULL),
         b = list(Surv(years, death) ~ I(age - 70) + sex, NULL))
  }),
  gbsg = local({
    g <- survival::gbsg
    g$years <- g$rfstime / 365.25
    list(data = g, what = "hormon coded 0/1 against 1/2, s(age) against s(age - 50)",
         a = list(Surv(years, status) ~ s(age) + s(size) + s(nodes) + hormon, NULL),
         b = list(Surv(years, status) ~ s(I(age - 50)) + s(size) + s(nodes) + I(hormon + 1), NULL))
  }),
  Melanoma = local({
    mel <- MASS::Melanoma
    mel$years <- mel$time / 365.25
    mel$death <- as.integer(mel$status == 1)
    list(data = mel, what = "ulcer coded 0/1 against 1/2, thickness against thickness - 3",
         a = list(Surv(years, death) ~ ulcer + thickness, ~ ulcer + s(thickness)),
         b = list(Surv(years, death) ~ I(ulcer + 1) + I(thickness - 3), ~ I(ulcer + 1) + s(thickness)))
  }),
  colon = local({
    co <- subset(survival::colon, etype == 2)
    co$years <- co$time / 365.25
    list(data = co, what = "age against age - 60, sex coded 0/1 against 1/2",
         a = list(Surv(years, status) ~ rx + age + sex, NULL),
         b = list(Surv(years, status) ~ rx + I(age - 60) + I(sex + 1), NULL))
  }))
bad <- setdiff(sets, names(cases))
if (length(bad)) stop("shift-pairs: unknown data set(s) ", paste(bad, collapse = ", "), "; choose from ",
                      paste(names(cases), collapse = ", "))

fit_one <- function(m, data, algorithm = "nuts") {
  t0 <- proc.time()[["elapsed"]]
  warn <- character(0)
  fit <- withCallingHandlers(
    if (is.null(m[[2L]])) ptcure(m[[1L]], data = data, seed = seed, algorithm = algorithm, progress = FALSE)
    else ptcure(m[[1L]], cure = m[[2L]], data = data, seed = seed, algorithm = algorithm, progress = FALSE),
    warning = function(w) {
      if (!grepl("follow-up may be too short", conditionMessage(w))) warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage"))
  list(fit = fit, time = proc.time()[["elapsed"]] - t0, warn = warn)
}

slopes <- function(fit) {
  v <- c(fit$variables$beta[-1L], fit$variables$gamma)
  m <- unclass(posterior::as_draws_matrix(fit$draws))[, v, drop = FALSE]
  list(mean = colMeans(m), sd = apply(m, 2L, stats::sd))
}

rows <- list()
for (nm in sets) {
  cs <- cases[[nm]]
  cat(sprintf("\n== %s: %s (%d rows)\n", nm, cs$what, nrow(cs$data)))
  fa <- fit_one(cs$a, cs$data)
  fb <- fit_one(cs$b, cs$data)
  la <- fit_one(cs$a, cs$data, "laplace")
  ca <- predict(fa$fit, type = "cure", average = TRUE)$mean
  cb <- predict(fb$fit, type = "cure", average = TRUE)$mean
  sa <- slopes(fa$fit)
  sb <- slopes(fb$fit)
  dz <- abs(sa$mean - sb$mean) / pmax(sa$sd, sb$sd)
  tab <- data.frame(slope = names(sa$mean), mean_a = signif(sa$mean, 4), mean_b = signif(sb$mean, 4),
                    sd = signif(pmax(sa$sd, sb$sd), 3), diff_sd = round(dz, 3), row.names = NULL)
  print(tab, row.names = FALSE)
  for (w in unique(c(fa$warn, fb$warn))) cat("  warning:", w, "\n")
  lk <- la$fit$laplace$check$pareto_k
  cat(sprintf("  Laplace (model a): %.1f s, Pareto k %.2f%s\n", la$time, lk,
              if (is.finite(lk) && lk > 0.7) " (warned: not to be trusted)" else ""))
  rows[[nm]] <- data.frame(data = nm, time_a = round(fa$time, 1), time_b = round(fb$time, 1),
                           stop_a = fa$fit$run$status, stop_b = fb$fit$run$status,
                           cure_a = round(ca, 4), cure_b = round(cb, 4), cure_diff = round(abs(ca - cb), 4),
                           max_slope_diff_sd = round(max(dz), 3), laplace_k = round(lk, 2))
}
res <- do.call(rbind, rows)
res$pass <- res$cure_diff <= 0.02 & res$max_slope_diff_sd <= 0.25 & res$stop_a == "converged" &
  res$stop_b == "converged"
cat("\n== Pairs (a: first model, b: shifted or recoded; times in s; stop: how the run ended)\n")
print(res, row.names = FALSE)
cat(sprintf("\n%d of %d pairs pass (cured fractions within 0.02, slopes within 0.25 sd, both ended by the stopping rule)\n",
            sum(res$pass), nrow(res)))
