# Which algorithm gives the faster trustworthy fit with ptcure()'s stopping
# rule (no iter: rounds of iterations until every beta, gamma and cure
# quantity has R-hat <= 1.01 and bulk- and tail-ESS >= 400; 4 chains): the
# peer's simulated data sets (n = 500, 2000, 8000, the model and designs of
# bench/ess.R) and the real data sets of make check-real (tools/real-data.R).
#
# Per data set and algorithm: the time of the whole ptcure() call (its 4
# chains one after another), the iterations per chain (warmup included) it
# took, the largest R-hat and the smallest bulk- and tail-ESS over every
# beta, gamma and cure quantity, and for NUTS the divergent transitions and
# the step sizes of the chains.  Median time over the seeds.
#
# Run from the repository with the package installed (R_LIBS=build/rlib).
# Settings (environment variables):
#   QV_DC_SETS    data sets, default "n500 n2000 n8000 n2000add sim2s Melanoma colon nwtco bmt"
#                 (n2000add: the peer's data with s(u) in both parts; sim2s:
#                 bench/fit.R's data at n = 2000, a smooth term in each part)
#   QV_DC_ALGOS   default "metropolis nuts"
#   QV_DC_SEEDS   default "1 2"
#   QV_DC_CORES   fits at a time, default 4
#   QV_DC_NUTS_WARMUP  NUTS's warmup (default: the package's own)
#   QV_PEERS      the peer folder (default ../shared/peers or ../../shared/peers)
# Writes build/default-choice/table.md and results.rds, and its figures to
# build/bench/default-choice.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
  library(parallel)
})
options(width = 200)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/default-choice.R"),
                                                  value = TRUE)[1L])), "results.R"))
invisible(local({
env_words <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) strsplit(trimws(v), "[ ,]+")[[1]] else default
}
sets <- env_words("QV_DC_SETS", c("n500", "n2000", "n8000", "n2000add", "sim2s", "Melanoma", "colon", "nwtco", "bmt"))
algos <- env_words("QV_DC_ALGOS", c("metropolis", "nuts"))
seeds <- as.integer(env_words("QV_DC_SEEDS", c("1", "2")))
cores <- as.integer(env_words("QV_DC_CORES", "4"))
nuts_warmup <- as.numeric(env_words("QV_DC_NUTS_WARMUP", character(0)))
out <- file.path("build", "default-choice")
dir.create(out, recursive = TRUE, showWarnings = FALSE)

source(file.path("tools", "real-data.R"), local = TRUE)
cases <- qv_real_cases()
cand <- c(Sys.getenv("QV_PEERS", ""), file.path("..", "shared", "peers"), file.path("..", "..", "shared", "peers"))
cand <- cand[nzchar(cand) & dir.exists(file.path(cand, "data"))]
for (s in grep("^n[0-9]+$", sets, value = TRUE)) {
  if (!length(cand)) stop("default-choice: the peer folder was not found; set QV_PEERS")
  m <- readRDS(file.path(cand[1], "data", sprintf("ptcm_%s.rds", s)))
  # the designs of bench/ess.R: the peer's baseline, bins and penalty
  cases[[s]] <- list(formula = Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2,
                     data = data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"]),
                     control = ptcure_control(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix, order = m$pen_order,
                                              tmax = m$tmax, tend = m$tmax))
}
if ("n2000add" %in% sets) {
  if (!length(cand)) stop("default-choice: the peer folder was not found; set QV_PEERS")
  m <- readRDS(file.path(cand[1], "data", "ptcm_n2000_add.rds"))
  # the peer's data with a smooth term of u in both parts (bench/ess.R's
  # last data set), its designs
  cases$n2000add <- list(formula = Surv(time, status) ~ x1 + x2 + s(u), cure = ~ x1 + x2 + s(u),
                         data = data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"], u = m$u),
                         control = ptcure_control(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix, order = m$pen_order,
                                                  tmax = m$tmax, tend = m$tmax, smooth_nseg = m$K_lat - 3L,
                                                  smooth_order = m$add_order))
}
if ("sim2s" %in% sets) {
  # bench/fit.R's data at n = 2000: two covariates and a smooth term of
  # another covariate in each part, the package's default designs
  source(file.path("bench", "simulate.R"), local = TRUE)
  d <- qv_bench_simulate(2000)
  cases$sim2s <- list(formula = Surv(time, status) ~ z1 + z2 + s(v), cure = ~ x1 + x2 + s(u), data = d)
}
bad <- setdiff(sets, names(cases))
if (length(bad)) stop("default-choice: unknown data sets ", paste(bad, collapse = ", "))
cat(sprintf("default-choice: %s; %s; seeds %s; %d fits at a time%s\n\n", paste(sets, collapse = ", "),
            paste(algos, collapse = ", "), paste(seeds, collapse = ", "), cores,
            if (length(nuts_warmup)) sprintf("; NUTS warmup %d", as.integer(nuts_warmup)) else ""))

fit_one <- function(set, alg, seed) {
  cs <- cases[[set]]
  args <- list(formula = cs$formula, cure = cs$cure, data = cs$data, seed = seed, algorithm = alg,
               progress = FALSE)
  if (!is.null(cs$control)) args$control <- cs$control
  if (alg == "nuts" && length(nuts_warmup)) args$warmup <- nuts_warmup
  warns <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(suppressMessages(do.call(ptcure, args)),
                             warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
  elapsed <- proc.time()[["elapsed"]] - t0
  vars <- grep("^(beta|gamma|cure)\\[", variables(fit$draws), value = TRUE)
  sm <- summarise_draws(subset_draws(fit$draws, variable = vars), "rhat", "ess_bulk", "ess_tail")
  nt <- fit$nuts$table
  list(set = set, alg = alg, seed = seed, time = elapsed, start = fit$time$start, iter = fit$iter,
       warmup = fit$warmup, rhat = max(sm$rhat), bulk = min(sm$ess_bulk), tail = min(sm$ess_tail),
       divergent = if (is.null(nt)) NA else sum(nt[, "divergent"]),
       stepsize = if (is.null(nt)) NA else nt[, "stepsize"], leapfrog = if (is.null(nt)) NA else mean(nt[, "leapfrog"]),
       warnings = warns)
}
jobs <- expand.grid(seed = seeds, alg = algos, set = sets, stringsAsFactors = FALSE)
# the largest data sets first, so that they do not finish last alone
jobs <- jobs[order(-match(jobs$set, c("n500", "Melanoma", "bmt", "colon", "n2000", "nwtco", "n8000"), nomatch = 0)), ]
t0 <- proc.time()[["elapsed"]]
res <- mclapply(seq_len(nrow(jobs)), function(i)
  tryCatch(fit_one(jobs$set[i], jobs$alg[i], jobs$seed[i]),
           error = function(e) list(set = jobs$set[i], alg = jobs$alg[i], seed = jobs$seed[i], error = conditionMessage(e))),
  mc.cores = cores, mc.preschedule = FALSE)
cat(sprintf("default-choice: %d fits in %.0f s\n\n", length(res), proc.time()[["elapsed"]] - t0))

trusted <- function(r) is.null(r$error) && r$rhat <= 1.01 && r$bulk >= 400 && r$tail >= 400
rows <- list()
for (s in sets) for (a in algos) {
  rs <- Filter(function(r) r$set == s && r$alg == a, res)
  ok <- Filter(function(r) is.null(r$error), rs)
  if (!length(ok)) {
    rows[[length(rows) + 1]] <- data.frame(data = s, algorithm = a, `time (s)` = NA, iterations = NA,
                                           `max R-hat` = NA, `min bulk-ESS` = NA, `min tail-ESS` = NA,
                                           trustworthy = sprintf("failed: %s", rs[[1]]$error), divergent = NA,
                                           check.names = FALSE)
    next
  }
  f <- function(field) vapply(ok, function(r) as.double(r[[field]]), 0)
  rows[[length(rows) + 1]] <- data.frame(
    data = s, algorithm = a, `time (s)` = stats::median(f("time")),
    iterations = paste(f("iter"), collapse = "/"), `max R-hat` = max(f("rhat")), `min bulk-ESS` = min(f("bulk")),
    `min tail-ESS` = min(f("tail")), trustworthy = sprintf("%d of %d", sum(vapply(rs, trusted, TRUE)), length(rs)),
    divergent = if (a == "nuts") sum(f("divergent")) else NA,
    check.names = FALSE)
}
tab <- do.call(rbind, rows)
# the time of NUTS over that of Metropolis, per data set
if (all(c("metropolis", "nuts") %in% algos)) {
  tm <- tapply(tab$`time (s)`, list(tab$data, tab$algorithm), identity)
  tab$`nuts / metropolis time` <- ifelse(tab$algorithm == "nuts", tm[cbind(tab$data, "nuts")] / tm[cbind(tab$data, "metropolis")], NA)
}
shown <- tab
shown$`time (s)` <- sprintf("%.1f", shown$`time (s)`)
shown$`max R-hat` <- sprintf("%.3f", shown$`max R-hat`)
shown$`min bulk-ESS` <- sprintf("%.0f", shown$`min bulk-ESS`)
shown$`min tail-ESS` <- sprintf("%.0f", shown$`min tail-ESS`)
if (!is.null(shown$`nuts / metropolis time`))
  shown$`nuts / metropolis time` <- ifelse(is.na(shown$`nuts / metropolis time`), "", sprintf("%.2f", shown$`nuts / metropolis time`))
shown$divergent <- ifelse(is.na(shown$divergent), "", format(shown$divergent))
print(shown, row.names = FALSE)
cat(sprintf(paste0("(ptcure() without iter, 4 chains one after another, seeds %s; time: the whole call, median over ",
                   "the seeds; iterations: per chain, warmup included, one per seed; R-hat and ESS: worst over every ",
                   "beta, gamma and cure quantity and over the seeds; trustworthy: R-hat <= 1.01 and bulk- and tail-ESS >= 400)\n"),
            paste(seeds, collapse = ", ")))
for (r in res) {
  if (!is.null(r$error)) cat(sprintf("%s %s seed %d: failed: %s\n", r$set, r$alg, r$seed, r$error))
  else if (length(r$warnings)) cat(sprintf("%s %s seed %d: warning: %s\n", r$set, r$alg, r$seed, r$warnings), sep = "")
  if (is.null(r$error) && r$alg == "nuts")
    cat(sprintf("%s nuts seed %d: step sizes %s, %.1f leapfrog steps per transition\n", r$set, r$seed,
                paste(sprintf("%.3f", r$stepsize), collapse = " "), r$leapfrog))
}
md <- c(paste0("| ", paste(names(shown), collapse = " | "), " |"), paste0("|", strrep("---|", ncol(shown))),
        apply(shown, 1, function(x) paste0("| ", paste(x, collapse = " | "), " |")))
writeLines(md, file.path(out, "table.md"))
saveRDS(list(results = res, table = tab), file.path(out, "results.rds"))
qv_bench_csv(qv_bench_rows(tab, c("data", "algorithm")),
             settings = sprintf("seeds %s; 4 chains to the stopping rule%s", paste(seeds, collapse = " "),
                                if (length(nuts_warmup)) sprintf("; NUTS warmup %d", as.integer(nuts_warmup)) else ""))
cat(sprintf("table: %s\n", file.path(out, "table.md")))
}))
