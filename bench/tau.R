# NUTS's two ways of moving the penalty precisions (ptcure_control(nuts_tau
# = )): "gibbs", a Gibbs step of every (tau, delta) from its full
# conditional between transitions, against "joint", log tau in the
# trajectory with delta integrated out.
#
# Part 1 (mixing): for each data set, seed and scheme one chain of the same
# length; bulk-ESS per second of the whole fit (start + warmup + sampling) of
# every beta, gamma, cure[ref] and tau, the divergent transitions and the
# leapfrog steps per transition; medians over the seeds.  Data: the peer's
# ptcm_n500 / n2000 / n8000 (fitted as bench/ess.R fits them: the peer's
# designs) and MASS::Melanoma (the demo model).
# Part 2 (the same posterior): per data set and scheme, several long chains;
# every mean of the two schemes with the difference over the combined
# Monte-Carlo standard errors (posterior::mcse_mean per chain, pooled).
#
# Settings (environment variables):
#   QV_TAU_SETS     data sets, default "melanoma n500 n2000 n8000"
#   QV_TAU_SEEDS    seeds of part 1, default "1 2 3 4 5"
#   QV_TAU_ITER, QV_TAU_WARMUP  part 1 iterations per chain, default 3000, 1000
#   QV_TAU_LONG     part 2 iterations per chain (default 20000; 0 skips it),
#                   QV_TAU_LONG_CHAINS chains per scheme (default 3), their seeds
#                   QV_TAU_LONG_SEED + 1, + 2, ... (default 100)
#   QV_TAU_CORES    fits at a time (default 3)
#   QV_PEERS        the peer folder (default ../shared/peers or ../../shared/peers)
# Run: R_LIBS=build/rlib Rscript bench/tau.R.  Writes build/bench-tau/table.md
# and results.rds, and its figures to build/bench/tau.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
  library(parallel)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/tau.R"),
                                                  value = TRUE)[1L])), "results.R"))
invisible(local({
env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(trimws(v), "[ ,]+")[[1]]) else default
}
sets <- strsplit(trimws(Sys.getenv("QV_TAU_SETS", "melanoma n500 n2000 n8000")), "[ ,]+")[[1]]
seeds <- env_num("QV_TAU_SEEDS", 1:5)
iter <- env_num("QV_TAU_ITER", 3000)
warmup <- env_num("QV_TAU_WARMUP", 1000)
long <- env_num("QV_TAU_LONG", 20000)
long_chains <- env_num("QV_TAU_LONG_CHAINS", 3)
cores <- env_num("QV_TAU_CORES", 3)
root <- normalizePath(".")
out <- file.path(root, "build", "bench-tau")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
cand <- c(Sys.getenv("QV_PEERS", ""), file.path(root, "..", "shared", "peers"),
          file.path(root, "..", "..", "shared", "peers"))
cand <- cand[nzchar(cand) & dir.exists(file.path(cand, "data"))]
peers <- if (length(cand)) normalizePath(cand[1]) else NA

# The models: formula, cure formula, data, control arguments.
model <- function(set) {
  if (set == "melanoma") {
    mel <- MASS::Melanoma
    mel$years <- mel$time / 365.25
    mel$death <- as.integer(mel$status == 1)
    return(list(f = Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness), data = mel,
                ctl = list()))
  }
  file <- file.path(peers, "data", sprintf("ptcm_%s.rds", set))
  if (is.na(peers) || !file.exists(file)) return(NULL)
  m <- readRDS(file)
  df <- data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"])
  list(f = Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = df,
       ctl = list(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix, order = m$pen_order, tmax = m$tmax,
                  tend = m$tmax))
}
models <- Filter(Negate(is.null), setNames(lapply(sets, model), sets))
if (length(models) < length(sets))
  cat(sprintf("bench-tau: no data for %s; left out\n", paste(setdiff(sets, names(models)), collapse = ", ")))

fit_one <- function(set, scheme, seed, it, wu) {
  m <- models[[set]]
  ctl <- do.call(ptcure_control, c(m$ctl, list(nuts_tau = scheme)))
  w <- character(0)
  utils::capture.output(suppressMessages(withCallingHandlers(
    fit <- ptcure(m$f, cure = m$cure, data = m$data, iter = it, warmup = wu, chains = 1, seed = seed,
                  control = ctl, algorithm = "nuts"),
    warning = function(cnd) { w <<- c(w, conditionMessage(cnd)); invokeRestart("muffleWarning") })))
  v <- fit$variables
  vars <- c(v$beta, v$gamma, v$cure, v$tauphi, v$taucure, v$taulat)
  s <- as.data.frame(summarise_draws(subset_draws(fit$draws, variable = vars), "mean", "sd", "mcse_mean",
                                     "ess_bulk"))
  # log tau too: its mean is a steadier check of the same posterior than the
  # mean of a heavy-tailed tau
  taus <- c(v$tauphi, v$taucure, v$taulat)
  lt <- lapply(taus, function(x) log(extract_variable_matrix(fit$draws, x)))
  logtau <- data.frame(variable = sprintf("log %s", taus), mean = vapply(lt, mean, 0),
                       mcse_mean = vapply(lt, mcse_mean, 0))
  tm <- fit$time
  total <- tm$start + sum(tm$chains)
  list(set = set, scheme = scheme, seed = seed, vars = vars, summary = s, logtau = logtau, ess_s = s$ess_bulk / total,
       total = total, divergent = sum(fit$accept[, "divergent"]), leapfrog = fit$accept[1, "leapfrog"],
       stepsize = fit$accept[1, "stepsize"], ebfmi = fit$accept[1, "ebfmi"], warnings = w)
}
run_jobs <- function(jobs, it, wu) {
  r <- mclapply(seq_len(nrow(jobs)), function(i) fit_one(jobs$set[i], jobs$scheme[i], jobs$seed[i], it, wu),
                mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(r, inherits, TRUE, "try-error")
  if (any(bad)) stop(as.character(r[[which(bad)[1]]]))
  r
}
schemes <- c("gibbs", "joint")
md <- character(0)
figures <- list()

# --- part 1: mixing per second ----------------------------------------------
jobs <- expand.grid(seed = seeds, scheme = schemes, set = names(models), stringsAsFactors = FALSE)
t0 <- proc.time()[["elapsed"]]
res <- run_jobs(jobs, iter, warmup)
cat(sprintf("bench-tau part 1: %d fits (%d iterations, warmup %d, one chain each) in %.0f s, %d at a time\n\n",
            length(res), as.integer(iter), as.integer(warmup), proc.time()[["elapsed"]] - t0, as.integer(cores)))
md <- c(md, sprintf(paste0("| bulk-ESS/s of the whole fit, one chain of %d (warmup %d), median of %d seeds | ",
                           "gibbs | joint | joint / gibbs |"), as.integer(iter), as.integer(warmup), length(seeds)),
        "|---|---|---|---|")
for (set in names(models)) {
  pick <- function(s) Filter(function(r) r$set == set && r$scheme == s, res)
  g <- pick("gibbs"); j <- pick("joint")
  vars <- g[[1]]$vars
  med <- function(rs, f) apply(do.call(rbind, lapply(rs, `[[`, f)), 2, stats::median)
  mm <- function(rs, f) stats::median(vapply(rs, `[[`, 0, f))
  eg <- med(g, "ess_s"); ej <- med(j, "ess_s")
  tab <- data.frame(variable = vars, gibbs = signif(eg, 3), joint = signif(ej, 3), ratio = round(ej / eg, 2),
                    `ESS gibbs` = round(med(lapply(g, function(r) list(e = r$summary$ess_bulk)), "e")),
                    `ESS joint` = round(med(lapply(j, function(r) list(e = r$summary$ess_bulk)), "e")),
                    check.names = FALSE)
  coef <- !grepl("^tau", vars)
  info <- sprintf(paste0("time %.2f / %.2f s, leapfrog steps %.1f / %.1f, step size %.3f / %.3f, E-BFMI %.2f / %.2f, ",
                         "divergent %d / %d (gibbs / joint, all seeds)"),
                  mm(g, "total"), mm(j, "total"), mm(g, "leapfrog"), mm(j, "leapfrog"), mm(g, "stepsize"),
                  mm(j, "stepsize"), mm(g, "ebfmi"), mm(j, "ebfmi"),
                  as.integer(sum(vapply(g, `[[`, 0, "divergent"))), as.integer(sum(vapply(j, `[[`, 0, "divergent"))))
  cat(sprintf("=== %s ===\n%s\n", set, info))
  for (sch in schemes) {
    rs <- if (sch == "gibbs") g else j
    figures[[length(figures) + 1L]] <- qv_bench_figures(
      sprintf("%s %s", set, sch), seconds = mm(rs, "total"), leapfrog = mm(rs, "leapfrog"),
      stepsize = mm(rs, "stepsize"), ebfmi = mm(rs, "ebfmi"), divergent = sum(vapply(rs, `[[`, 0, "divergent")))
  }
  figures[[length(figures) + 1L]] <- qv_bench_rows(tab, "variable", prefix = set)
  print(tab, row.names = FALSE)
  cat(sprintf("slowest beta/gamma/cure: gibbs %.3g, joint %.3g; slowest tau: gibbs %.3g, joint %.3g\n\n",
              min(eg[coef]), min(ej[coef]), min(eg[!coef]), min(ej[!coef])))
  md <- c(md, sprintf("| **%s** (%s) | | | |", set, info))
  for (i in seq_along(vars))
    md <- c(md, sprintf("| %s | %.3g | %.3g | %.2fx |", vars[i], eg[i], ej[i], ej[i] / eg[i]))
  md <- c(md, sprintf("| slowest beta/gamma/cure | %.3g | %.3g | %.2fx |", min(eg[coef]), min(ej[coef]),
                      min(ej[coef]) / min(eg[coef])))
}

# --- part 2: the same posterior ---------------------------------------------
agree <- NULL
if (long > 0) {
  ljobs <- expand.grid(seed = env_num("QV_TAU_LONG_SEED", 100) + seq_len(long_chains), scheme = schemes,
                       set = names(models),
                       stringsAsFactors = FALSE)
  t0 <- proc.time()[["elapsed"]]
  lres <- run_jobs(ljobs, long, 1000)
  cat(sprintf("bench-tau part 2: %d chains of %d iterations in %.0f s\n", length(lres), as.integer(long),
              proc.time()[["elapsed"]] - t0))
  md <- c(md, "", sprintf(paste0("| same posterior: %d chains x %d iterations per scheme | mean gibbs | mean joint | ",
                                 "z |"), as.integer(long_chains), as.integer(long)), "|---|---|---|---|")
  agree <- list()
  for (set in names(models)) {
    pool <- function(s) {
      rs <- Filter(function(r) r$set == set && r$scheme == s, lres)
      tab <- function(r) rbind(r$summary[c("variable", "mean", "mcse_mean")], r$logtau)
      m <- sapply(rs, function(r) tab(r)$mean)
      se <- sapply(rs, function(r) tab(r)$mcse_mean)
      list(mean = rowMeans(m), se = sqrt(rowSums(se^2)) / ncol(m), vars = tab(rs[[1]])$variable,
           divergent = sum(vapply(rs, `[[`, 0, "divergent")))
    }
    g <- pool("gibbs"); j <- pool("joint")
    z <- (j$mean - g$mean) / sqrt(g$se^2 + j$se^2)
    tab <- data.frame(variable = g$vars, gibbs = signif(g$mean, 4), joint = signif(j$mean, 4), z = round(z, 2))
    cat(sprintf("=== %s: largest |z| %.2f; divergent %d / %d ===\n", set, max(abs(z)), as.integer(g$divergent),
                as.integer(j$divergent)))
    print(tab, row.names = FALSE)
    cat("\n")
    agree[[set]] <- tab
    figures[[length(figures) + 1L]] <- qv_bench_rows(tab, "variable", prefix = sprintf("%s long", set))
    md <- c(md, sprintf("| **%s** (largest abs(z) %.2f, divergent %d / %d) | | | |", set, max(abs(z)),
                        as.integer(g$divergent), as.integer(j$divergent)))
    for (i in seq_along(z)) md <- c(md, sprintf("| %s | %.4g | %.4g | %.2f |", g$vars[i], g$mean[i], j$mean[i], z[i]))
  }
}
writeLines(md, file.path(out, "table.md"))
qv_bench_csv(figures, settings = sprintf("seeds %s, %d iterations (warmup %d); long runs %d chains x %d",
                                         paste(seeds, collapse = " "), as.integer(iter), as.integer(warmup),
                                         as.integer(long_chains), as.integer(long)))
saveRDS(list(part1 = res, part2 = agree, settings = list(sets = sets, seeds = seeds, iter = iter, warmup = warmup,
                                                           long = long, long_chains = long_chains)),
        file.path(out, "results.rds"))
cat(sprintf("tables: %s\n", file.path(out, "table.md")))
}))
