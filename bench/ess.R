# Effective samples per second: ptcure() next to the peer Stan program, on the
# peer's simulated data sets (make bench-ess).
#
# For each data set (n = 500, 2000, 8000) and seed, one chain of ptcure() and
# one chain of the peer's NUTS driver; printed: bulk-ESS per second of
# sampling (posterior::ess_bulk) of every beta, gamma, the reference subject's
# cure fraction and tau_phi, medians over the seeds, side by side, with the
# ratio.  ptcure runs in four sampling coordinates (covariates as given;
# cure covariates centred; centred with the regression covariates
# standardised, the default; centred with the regression coefficients scaled
# by their Laplace posterior sds) to show what each choice brings.  Then the data set with smooth
# terms, 4 chains: ESS per second and R-hat of every coefficient.
#
# Timing.  Stan: get_elapsed_time() of the chain, warmup and sampling apart.
# ptcure: fit$time, the start (mode search and Laplace approximation) and,
# per chain, the sampler's time split into warmup and sampling by iterations
# (every iteration costs the same).  "ESS/s" divides by the sampling time
# alone; "ESS/s total" by everything (start + warmup + sampling).
#
# Settings (environment variables):
#   QV_ESS_SIZES   data sets, default "500 2000 8000"
#   QV_ESS_SEEDS   seeds, default "1 2 3"
#   QV_ESS_CORES   runs at a time, default 4 (both samplers get the same)
#   QV_ESS_ITER, QV_ESS_WARMUP   ptcure iterations per chain, default 12000, 2000
#   QV_ESS_STAN    1: run Stan (default when rstan is installed), 0: take the
#                  peer README's figures
#   QV_ESS_VARIANTS  1 (default): all three coordinates; 0: the default only
#   QV_ESS_ADD     1 (default): the data set with smooth terms, 4 chains
#   QV_ESS_ADD_ITER, QV_ESS_ADD_WARMUP, QV_ESS_ADD_THIN  default 60000, 5000, 5 (the 4 chains
#                  run side by side, future::plan(multisession) with QV_ESS_CORES workers)
#   QV_ESS_ALGOS   1 (default): the three algorithms of ptcure() side by side
#                  (metropolis, nuts, laplace), one chain each per seed, in one
#                  table with Stan's whole run (when Stan ran) and the ratios
#                  nuts / metropolis and nuts / stan;
#                  QV_ESS_NUTS_ITER, QV_ESS_NUTS_WARMUP (default 2500, 500: the package's
#                  warmup, 2000 draws) for NUTS
#   QV_PEERS       the peer folder (default: ../shared/peers or ../../shared/peers from
#                  the repository)
# Writes build/bench-ess/results.rds and build/bench-ess/table.md, and its
# figures to build/bench/ess.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
  library(parallel)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/ess.R"),
                                                  value = TRUE)[1L])), "results.R"))
invisible(local({
env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(trimws(v), "[ ,]+")[[1]]) else default
}
sizes <- env_num("QV_ESS_SIZES", c(500, 2000, 8000))
seeds <- env_num("QV_ESS_SEEDS", 1:3)
cores <- env_num("QV_ESS_CORES", 4)
iter <- env_num("QV_ESS_ITER", 12000)
warmup <- env_num("QV_ESS_WARMUP", 2000)
variants_on <- env_num("QV_ESS_VARIANTS", 1) == 1
add_on <- env_num("QV_ESS_ADD", 1) == 1
add_iter <- env_num("QV_ESS_ADD_ITER", 60000)
add_warmup <- env_num("QV_ESS_ADD_WARMUP", 5000)
add_thin <- env_num("QV_ESS_ADD_THIN", 5)
have_rstan <- requireNamespace("rstan", quietly = TRUE)
stan_on <- env_num("QV_ESS_STAN", if (have_rstan) 1 else 0) == 1 && have_rstan

root <- normalizePath(".")
out <- file.path(root, "build", "bench-ess")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
cand <- c(Sys.getenv("QV_PEERS", ""), file.path(root, "..", "shared", "peers"),
          file.path(root, "..", "..", "shared", "peers"))
cand <- cand[nzchar(cand) & file.exists(file.path(cand, "run_stan.R"))]
if (!length(cand)) stop("bench-ess: the peer folder (run_stan.R, data/) was not found; set QV_PEERS")
src <- normalizePath(cand[1])
# The peer folder may be read-only: work in a copy (its cache/ keeps Stan's
# compiled model from one run to the next).
peers <- file.path(out, "peers")
dir.create(peers, showWarnings = FALSE)
for (f in c("run_stan.R", "simulate.R", "stan_ptcm.stan", "README.md")) file.copy(file.path(src, f), peers, overwrite = TRUE)
dir.create(file.path(peers, "data"), showWarnings = FALSE)
file.copy(list.files(file.path(src, "data"), full.names = TRUE), file.path(peers, "data"), overwrite = TRUE)
Sys.chmod(list.files(peers, recursive = TRUE, full.names = TRUE), "644")
cat(sprintf("bench-ess: peer folder %s (working copy %s)\n", src, peers))
cat(sprintf("bench-ess: data n = %s; seeds %s; %d runs at a time; ptcure %d iterations (warmup %d); Stan: %s\n\n",
            paste(sizes, collapse = ", "), paste(seeds, collapse = ", "), cores, iter, warmup,
            if (stan_on) "run now (1000 warmup + 1000 draws, one chain)" else
              if (have_rstan) "not run (QV_ESS_STAN=0): the peer README's figures" else
                "rstan not installed: the peer README's figures"))

focus_qv <- c("beta[(Intercept)]", "beta[x1]", "beta[x2]", "gamma[x1]", "gamma[x2]", "cure[ref]", "tauphi")
focus_stan <- c("beta[1]", "beta[2]", "beta[3]", "gamma[1]", "gamma[2]", "cure_ref", "tau_phi")

# --- Stan ---------------------------------------------------------------------
run_stan <- function(n, seed) {
  tag <- sprintf("essbench_n%d_s%d", n, seed)
  log <- file.path(out, sprintf("stan_%s.log", tag))
  rc <- system2(file.path(R.home("bin"), "Rscript"),
                c(file.path(peers, "run_stan.R"), "--data", sprintf("data/ptcm_n%d.rds", n),
                  "--warmup", "1000", "--iter", "1000", "--seed", seed, "--save", "1", "--tag", tag),
                stdout = log, stderr = log)
  f <- file.path(peers, "results", sprintf("stan_%s.rds", tag))
  if (rc != 0 || !file.exists(f)) stop(sprintf("bench-ess: the Stan run %s failed; see %s", tag, log))
  r <- readRDS(f)
  s <- r$summary
  list(n = n, seed = seed, ess = setNames(s$ess_bulk, s$variable)[focus_stan],
       ess_s = setNames(s$ess_per_s, s$variable)[focus_stan],
       t_warmup = max(r$elapsed[, "warmup"]), t_sample = max(r$elapsed[, "sample"]),
       divergences = sum(r$divergences), us_per_grad = 1e6 / mean(r$grad_per_s))
}
stan_res <- list()
if (stan_on) {
  jobs <- expand.grid(seed = seeds, n = sizes)
  t0 <- proc.time()[["elapsed"]]
  # the first run alone: it compiles the model into cache/ (about 80 s, once)
  stan_res[[1]] <- run_stan(jobs$n[1], jobs$seed[1])
  if (nrow(jobs) > 1)
    stan_res <- c(stan_res, mclapply(2:nrow(jobs), function(i) run_stan(jobs$n[i], jobs$seed[i]),
                                     mc.cores = cores, mc.preschedule = FALSE))
  bad <- vapply(stan_res, inherits, TRUE, "try-error")
  if (any(bad)) stop(as.character(stan_res[[which(bad)[1]]]))
  cat(sprintf("Stan: %d runs in %.0f s\n", length(stan_res), proc.time()[["elapsed"]] - t0))
}
# The peer README's figures (one chain, 1000 + 1000, median of 3 seeds), for
# a machine without rstan.
readme <- list(`500` = c(`beta[1]` = 168, `gamma[1]` = 122, tau_phi = 48),
               `2000` = c(`beta[1]` = 58.5, `gamma[1]` = 52.5, tau_phi = 29.5),
               `8000` = c(`beta[1]` = 47, `gamma[1]` = 50, tau_phi = 22))

# --- ptcure -------------------------------------------------------------------
peer_frame <- function(m) {
  df <- data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"])
  if (isTRUE(m$additive)) df$u <- m$u
  df
}
# The peer's designs: K = 20 baseline coefficients (17 segments) on [0, tmax],
# the last 2 held at 10, a 3rd-order difference penalty, 100 bins; smooth
# terms with 10 coefficients and a 3rd-order penalty.
peer_control <- function(m, ...) {
  ptcure_control(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix, order = m$pen_order, tmax = m$tmax, tend = m$tmax,
                 smooth_nseg = if (isTRUE(m$additive)) m$K_lat - 3L else 7L,
                 smooth_order = if (isTRUE(m$additive)) m$add_order else 2L, ...)
}
# Same designs as the peer's: compare the bases and the bin indices once.
check_designs <- function(m) {
  ns <- asNamespace("Quorvane")
  ctl <- peer_control(m)
  b <- ns$qv_baseline(m$time, m$d, ctl)
  c(bobs = max(abs(b$bobs - m$Bobs)), bbin = max(abs(b$bbin - m$Bbin)),
    binidx = max(abs(b$binidx - m$binidx)), penalty = max(abs(b$penphi - m$P)),
    width = abs(b$width - m$w))
}
variants <- list(default = list(centre = TRUE, rescale = "sd"))
if (variants_on)
  variants <- list(plain = list(centre = FALSE, rescale = "none"), centred = list(centre = TRUE, rescale = "none"),
                   default = list(centre = TRUE, rescale = "sd"), laplace = list(centre = TRUE, rescale = "laplace"))
fit_qv <- function(n, seed, variant) {
  m <- readRDS(file.path(peers, "data", sprintf("ptcm_n%d.rds", n)))
  ctl <- do.call(peer_control, c(list(m), variants[[variant]]))
  out <- utils::capture.output(suppressMessages(
    fit <- ptcure(Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = peer_frame(m), iter = iter,
                  warmup = warmup, chains = 1, seed = seed, control = ctl, algorithm = "metropolis")))
  ess <- vapply(focus_qv, function(v) ess_bulk(extract_variable_matrix(fit$draws, v)), 0)
  tm <- fit$time
  list(n = n, seed = seed, variant = variant, ess = ess, ess_s = ess / tm$chains[1, "sampling"],
       ess_s_total = ess / (tm$start + sum(tm$chains)), t_start = tm$start,
       t_warmup = tm$chains[1, "warmup"], t_sample = tm$chains[1, "sampling"],
       us_per_iter = 1e6 * sum(tm$chains) / iter, accept = fit$accept[1, ],
       mean = vapply(focus_qv, function(v) mean(extract_variable_matrix(fit$draws, v)), 0))
}
for (n in sizes) {
  chk <- check_designs(readRDS(file.path(peers, "data", sprintf("ptcm_n%d.rds", n))))
  cat(sprintf("n = %d: ptcure's designs against the peer's, max abs difference: %s\n", n,
              paste(sprintf("%s %.1e", names(chk), chk), collapse = ", ")))
}
jobs <- expand.grid(seed = seeds, variant = names(variants), n = sizes, stringsAsFactors = FALSE)
t0 <- proc.time()[["elapsed"]]
qv_res <- mclapply(seq_len(nrow(jobs)), function(i) fit_qv(jobs$n[i], jobs$seed[i], jobs$variant[i]),
                   mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(qv_res, inherits, TRUE, "try-error")
if (any(bad)) stop(as.character(qv_res[[which(bad)[1]]]))
cat(sprintf("ptcure: %d fits in %.0f s\n\n", length(qv_res), proc.time()[["elapsed"]] - t0))

# --- tables -------------------------------------------------------------------
med <- function(rs, field) apply(do.call(rbind, lapply(rs, `[[`, field)), 2, stats::median)
label <- c("beta[1] (intercept)", "beta[2] (x1)", "beta[3] (x2)", "gamma[1] (x1)", "gamma[2] (x2)",
           "cure fraction, ref.", "tau_phi")
target <- function(n) if (n <= 2000) 2 else 1
md <- character(0)
summary_rows <- list()
for (n in sizes) {
  q <- lapply(names(variants), function(v) Filter(function(r) r$n == n && r$variant == v, qv_res))
  names(q) <- names(variants)
  qd <- q$default
  s <- Filter(function(r) r$n == n, stan_res)
  stan_ess_s <- if (length(s)) med(s, "ess_s") else {
    r <- setNames(rep(NA_real_, 7), focus_stan)
    r[names(readme[[as.character(n)]])] <- readme[[as.character(n)]]
    r
  }
  tab <- data.frame(parameter = label, stan = stan_ess_s)
  for (v in names(variants)) tab[[v]] <- med(q[[v]], "ess_s")
  tab$ratio <- tab$default / tab$stan
  tab$total_stan <- if (length(s)) med(s, "ess") / stats::median(sapply(s, function(r) r$t_warmup + r$t_sample)) else NA
  tab$total_qv <- med(qd, "ess_s_total")
  tab$ess_qv <- med(qd, "ess")
  tab$mean_qv <- med(qd, "mean")
  goal <- target(n)
  tab$target <- ifelse(seq_len(7) %in% c(1, 4, 5, 6), sprintf(">= %gx", goal), "")
  tab$met <- ifelse(tab$target == "", "", ifelse(tab$ratio >= goal, "yes", "NO"))
  cat(sprintf("=== n = %d: bulk-ESS per second of sampling, one chain, median over %d seeds ===\n", n, length(seeds)))
  cat(sprintf("Stan: %s; ptcure: %.0f us per iteration, start %.2f s, warmup %.2f s, sampling %.2f s (%d draws), acceptance %s\n",
              if (length(s)) sprintf("warmup %.2f s, sampling %.2f s (1000 draws), %.0f us per gradient, %d divergences",
                                     stats::median(sapply(s, `[[`, "t_warmup")), stats::median(sapply(s, `[[`, "t_sample")),
                                     stats::median(sapply(s, `[[`, "us_per_grad")), sum(sapply(s, `[[`, "divergences")))
              else "the peer README's figures",
              stats::median(sapply(qd, `[[`, "us_per_iter")), stats::median(sapply(qd, `[[`, "t_start")),
              stats::median(sapply(qd, `[[`, "t_warmup")), stats::median(sapply(qd, `[[`, "t_sample")),
              as.integer(iter - warmup), paste(sprintf("%.2f", med(qd, "accept")), collapse = "/")))
  pt <- data.frame(parameter = tab$parameter, Stan = tab$stan, ptcure = tab$default, ratio = tab$ratio,
                   target = tab$target, met = tab$met, check.names = FALSE)
  if (variants_on) { pt$`as given` <- tab$plain; pt$centred <- tab$centred; pt$`centred + laplace` <- tab$laplace }
  pt$`Stan total` <- tab$total_stan
  pt$`ptcure total` <- tab$total_qv
  pt$`ptcure ESS` <- tab$ess_qv
  pt$`ptcure mean` <- tab$mean_qv
  num <- vapply(pt, is.numeric, TRUE)
  pt[num] <- lapply(pt[num], function(x) signif(x, 3))
  print(pt, row.names = FALSE)
  cat(paste0("(ptcure = the default: cure covariates centred, regression covariates standardised (rescale = \"sd\"); ",
             "'as given', 'centred' (rescale = \"none\"), 'centred + laplace': the other coordinates; ",
             "'total': ESS per second of the whole run)\n"))
  cat("\n")
  summary_rows[[as.character(n)]] <- tab
}

# Markdown table for the README.
md <- c(sprintf("| bulk-ESS per second of sampling (one chain, median of %d seeds) | %s |", length(seeds),
                paste(sprintf("n = %d: Stan | ptcure | ratio", sizes), collapse = " | ")),
        paste0("|---|", paste(rep("---|---|---|", length(sizes)), collapse = "")))
for (i in 1:7) {
  cells <- vapply(as.character(sizes), function(n) {
    t <- summary_rows[[n]]
    sprintf("%.0f | %.0f | %.2fx", t$stan[i], t$default[i], t$ratio[i])
  }, "")
  md <- c(md, sprintf("| %s | %s |", label[i], paste(cells, collapse = " | ")))
}
if (variants_on) {
  md <- c(md, "", paste("| ptcure's bulk-ESS/s by sampling coordinates (median) | n | as given | centred |",
                         "centred + sd (default) | centred + laplace |"),
          "|---|---|---|---|---|---|")
  for (n in as.character(sizes)) for (i in c(1, 2, 3, 4, 5, 7)) {
    t <- summary_rows[[n]]
    md <- c(md, sprintf("| %s | %s | %.0f | %.0f | %.0f | %.0f |", label[i], n, t$plain[i], t$centred[i],
                        t$default[i], t$laplace[i]))
  }
}

# --- smooth terms -------------------------------------------------------------
add <- NULL
if (add_on) {
  m <- readRDS(file.path(peers, "data", "ptcm_n2000_add.rds"))
  ctl <- peer_control(m)
  t0 <- proc.time()[["elapsed"]]
  old_plan <- future::plan(future::multisession, workers = min(4, cores))
  on.exit(future::plan(old_plan), add = TRUE)
  out_txt <- utils::capture.output(suppressMessages(
    fit <- ptcure(Surv(time, status) ~ x1 + x2 + s(u), cure = ~ x1 + x2 + s(u), data = peer_frame(m),
                  iter = add_iter, warmup = add_warmup, thin = add_thin, chains = 4, seed = 1, control = ctl,
                  algorithm = "metropolis")))
  wall <- proc.time()[["elapsed"]] - t0
  v <- fit$variables
  coefs <- c(v$beta, v$gamma, v$phi, v$acure, v$alat)
  sm <- summarise_draws(subset_draws(fit$draws, variable = c(coefs, v$cure, v$tauphi, v$taucure, v$taulat)),
                        "mean", "rhat", "ess_bulk")
  tsamp <- sum(fit$time$chains[, "sampling"])
  sm$ess_per_s <- sm$ess_bulk / tsamp
  grp <- sub("\\[.*", "", sm$variable)
  grp[sm$variable %in% v$cure] <- "cure[ref]"
  cat(sprintf("=== smooth terms (ptcm_n2000_add.rds): 4 chains of %d iterations (warmup %d, thin %d), %d at a time ===\n",
              add_iter, add_warmup, add_thin, min(4, cores)))
  cat(sprintf("sampling %.1f s summed over the 4 chains (start %.2f s, warmup %.1f s; wall %.0f s); ESS/s = bulk-ESS / sampling time of all 4 chains\n",
              tsamp, fit$time$start, sum(fit$time$chains[, "warmup"]), wall))
  show <- c(v$beta, v$gamma, v$cure, v$tauphi, v$taucure, v$taulat)
  ps <- as.data.frame(sm[sm$variable %in% show, ])
  ps[c("mean", "ess_bulk", "ess_per_s")] <- lapply(ps[c("mean", "ess_bulk", "ess_per_s")], signif, 3)
  ps$rhat <- sprintf("%.4f", as.numeric(ps$rhat))
  print(ps, row.names = FALSE)
  byg <- tapply(seq_len(nrow(sm)), factor(grp, unique(grp)), function(i)
    c(n = length(i), max_rhat = max(sm$rhat[i]), min_ess = min(sm$ess_bulk[i]), min_ess_s = min(sm$ess_per_s[i])))
  byg <- do.call(rbind, byg)
  cat("\nby group (every coefficient):\n")
  byg[, "max_rhat"] <- round(byg[, "max_rhat"], 4)
  byg[, c("min_ess", "min_ess_s")] <- signif(byg[, c("min_ess", "min_ess_s")], 3)
  print(byg)
  worst <- max(sm$rhat[sm$variable %in% coefs])
  cat(sprintf("largest R-hat over the %d coefficients (beta, gamma, phi, acure, alat): %.4f -> target < 1.01 %s\n\n",
              length(coefs), worst, if (worst < 1.01) "met" else "NOT met"))
  add <- list(summary = as.data.frame(sm), groups = byg, time = fit$time, worst_rhat = worst)
  md <- c(md, "", sprintf("| smooth terms, 4 chains x %d iterations (warmup %d, thin %d) | mean | R-hat | bulk-ESS | bulk-ESS/s |",
                          add_iter, add_warmup, add_thin), "|---|---|---|---|---|")
  for (i in which(sm$variable %in% show))
    md <- c(md, sprintf("| %s | %.3g | %.3f | %.0f | %.1f |", sm$variable[i], sm$mean[i], sm$rhat[i],
                        sm$ess_bulk[i], sm$ess_per_s[i]))
  for (g in rownames(byg)) if (!(g %in% c("beta", "gamma", "cure[ref]", "tauphi", "taucure", "taulat")))
    md <- c(md, sprintf("| %s (%d coefficients): worst | | %.3f | %.0f | %.1f |", g, byg[g, "n"], byg[g, "max_rhat"],
                        byg[g, "min_ess"], byg[g, "min_ess_s"]))
}
# --- three algorithms ---------------------------------------------------------
# One chain of each algorithm per seed on the same data and designs: bulk-ESS
# per second of the whole fit (start + warmup + sampling) of every quantity,
# the slowest of the beta, gamma and cure quantities, and the time of the
# Laplace fit against the Metropolis one, next to Stan's whole run (warmup +
# sampling, when Stan ran).  Laplace's draws are independent,
# so its "ESS" is the number of draws: its row is the time, not a mixing rate.
algos <- NULL
algo_tables <- list()
if (env_num("QV_ESS_ALGOS", 1) == 1) {
  nuts_iter <- env_num("QV_ESS_NUTS_ITER", 2500)
  nuts_warmup <- env_num("QV_ESS_NUTS_WARMUP", 500)
  fit_alg <- function(n, seed, alg) {
    m <- readRDS(file.path(peers, "data", sprintf("ptcm_n%d.rds", n)))
    it <- if (alg == "nuts") nuts_iter else iter
    wu <- if (alg == "nuts") nuts_warmup else warmup
    t0 <- proc.time()[["elapsed"]]
    w <- character(0)
    utils::capture.output(suppressMessages(withCallingHandlers(
      fit <- ptcure(Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = peer_frame(m), iter = it,
                    warmup = wu, chains = 1, seed = seed, control = peer_control(m), algorithm = alg),
      warning = function(cnd) { w <<- c(w, conditionMessage(cnd)); invokeRestart("muffleWarning") })))
    wall <- proc.time()[["elapsed"]] - t0
    ess <- vapply(focus_qv, function(v) ess_bulk(extract_variable_matrix(fit$draws, v)), 0)
    tm <- fit$time
    total <- tm$start + sum(tm$chains)
    list(n = n, seed = seed, alg = alg, ess = ess, ess_s_total = ess / total, ess_s = ess / tm$chains[1, "sampling"],
         t_total = total, wall = wall,
         mean = vapply(focus_qv, function(v) mean(extract_variable_matrix(fit$draws, v)), 0),
         sd = vapply(focus_qv, function(v) stats::sd(extract_variable_matrix(fit$draws, v)), 0),
         divergent = if (alg == "nuts") sum(fit$accept[, "divergent"]) else NA, warnings = w)
  }
  have <- sizes[file.exists(file.path(peers, "data", sprintf("ptcm_n%d.rds", sizes)))]
  if (length(have) < length(sizes))
    cat(sprintf("three algorithms: no data for n = %s in the peer folder; left out\n",
                paste(setdiff(sizes, have), collapse = ", ")))
  ajobs <- expand.grid(seed = seeds, alg = c("metropolis", "nuts", "laplace"), n = have, stringsAsFactors = FALSE)
  t0 <- proc.time()[["elapsed"]]
  algos <- mclapply(seq_len(nrow(ajobs)), function(i) fit_alg(ajobs$n[i], ajobs$seed[i], ajobs$alg[i]),
                    mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(algos, inherits, TRUE, "try-error")
  if (any(bad)) stop(as.character(algos[[which(bad)[1]]]))
  cat(sprintf("three algorithms: %d fits in %.0f s\n\n", length(algos), proc.time()[["elapsed"]] - t0))
  main <- 1:6  # every beta, gamma and the cure fraction
  for (n in have) {
    pick <- function(a) Filter(function(r) r$n == n && r$alg == a, algos)
    mh <- pick("metropolis"); nu <- pick("nuts"); la <- pick("laplace")
    # Stan's whole run: warmup + sampling of its chain, per seed
    sr <- Filter(function(r) r$n == n, stan_res)
    stan_tot <- if (length(sr)) {
      apply(do.call(rbind, lapply(sr, function(r) r$ess / (r$t_warmup + r$t_sample))), 2, stats::median)
    } else rep(NA_real_, 7)
    tab <- data.frame(parameter = c(label, "slowest beta/gamma/cure"),
                      stan = c(stan_tot, min(stan_tot[main])),
                      metropolis = c(med(mh, "ess_s_total"), min(med(mh, "ess_s_total")[main])),
                      nuts = c(med(nu, "ess_s_total"), min(med(nu, "ess_s_total")[main])))
    tab$`nuts / metropolis` <- tab$nuts / tab$metropolis
    tab$`nuts / stan` <- tab$nuts / tab$stan
    tab$`mean metropolis` <- c(med(mh, "mean"), NA)
    tab$`mean nuts` <- c(med(nu, "mean"), NA)
    tab$`mean laplace` <- c(med(la, "mean"), NA)
    tab$`laplace - nuts (sd)` <- c((med(la, "mean") - med(nu, "mean")) / med(nu, "sd"), NA)
    tab$`sd laplace / nuts` <- c(med(la, "sd") / med(nu, "sd"), NA)
    num <- vapply(tab, is.numeric, TRUE)
    tab[num] <- lapply(tab[num], function(x) signif(x, 3))
    tl <- stats::median(sapply(la, `[[`, "t_total"))
    tmh <- stats::median(sapply(mh, `[[`, "t_total"))
    tn <- stats::median(sapply(nu, `[[`, "t_total"))
    cat(sprintf(paste0("=== n = %d: the three algorithms, one chain each, median over %d seeds: bulk-ESS per second ",
                       "of the whole fit ===\nmetropolis %d iterations (warmup %d) %.2f s; nuts %d (warmup %d) %.2f s, ",
                       "%s divergent transitions in all; laplace %.2f s = 1/%.0f of metropolis\n"),
                n, length(seeds), as.integer(iter), as.integer(warmup), tmh, as.integer(nuts_iter),
                as.integer(nuts_warmup), tn, format(sum(sapply(nu, `[[`, "divergent"))), tl, tmh / tl))
    print(tab, row.names = FALSE)
    algo_tables[[as.character(n)]] <- within(tab, {
      `time metropolis (s)` <- tmh; `time nuts (s)` <- tn; `time laplace (s)` <- tl })
    slow <- nrow(tab)
    cat(sprintf("slowest beta/gamma/cure quantity: nuts / metropolis %.2fx (target >= 3x: %s), nuts / stan %s (target >= 5x: %s)\n",
                tab$`nuts / metropolis`[slow], if (tab$`nuts / metropolis`[slow] >= 3) "met" else "NOT met",
                if (is.na(tab$`nuts / stan`[slow])) "-- (Stan not run)" else sprintf("%.1fx", tab$`nuts / stan`[slow]),
                if (is.na(tab$`nuts / stan`[slow])) "--" else if (tab$`nuts / stan`[slow] >= 5) "met" else "NOT met"))
    if (length(sr))
      cat(sprintf("Stan: 1000 warmup + 1000 draws, whole run %.2f s (median), %d divergent transitions in all\n",
                  stats::median(sapply(sr, function(r) r$t_warmup + r$t_sample)), sum(sapply(sr, `[[`, "divergences"))))
    cat("\n")
    md <- c(md, "", sprintf(paste0("| n = %d, bulk-ESS/s of the whole fit (median of %d seeds) | stan | metropolis | nuts | ",
                                   "nuts / metropolis | nuts / stan | laplace - nuts (posterior sd) | sd laplace / nuts |"),
                            n, length(seeds)),
            "|---|---|---|---|---|---|---|---|")
    for (i in seq_len(nrow(tab)))
      md <- c(md, sprintf("| %s | %s | %.3g | %.3g | %.2fx | %s | %s | %s |", tab$parameter[i],
                          if (is.na(tab$stan[i])) "" else sprintf("%.3g", tab$stan[i]), tab$metropolis[i], tab$nuts[i],
                          tab$`nuts / metropolis`[i],
                          if (is.na(tab$`nuts / stan`[i])) "" else sprintf("%.1fx", tab$`nuts / stan`[i]),
                          if (is.na(tab$`laplace - nuts (sd)`[i])) "" else sprintf("%.2f", tab$`laplace - nuts (sd)`[i]),
                          if (is.na(tab$`sd laplace / nuts`[i])) "" else sprintf("%.2f", tab$`sd laplace / nuts`[i])))
    md <- c(md, sprintf("| time of the fit (s) | %s | %.2f | %.2f | | | laplace %.2f s = 1/%.0f of metropolis | |",
                        if (length(sr)) sprintf("%.2f", stats::median(sapply(sr, function(r) r$t_warmup + r$t_sample))) else "",
                        tmh, tn, tl, tmh / tl))
  }
}

writeLines(md, file.path(out, "table.md"))
qv_bench_csv(c(lapply(names(summary_rows), function(n)
                 qv_bench_rows(summary_rows[[n]][setdiff(names(summary_rows[[n]]), c("target", "met"))], "parameter",
                               prefix = sprintf("metropolis n = %s", n))),
               lapply(names(algo_tables), function(n)
                 qv_bench_rows(algo_tables[[n]], "parameter", prefix = sprintf("algorithms n = %s", n))),
               if (!is.null(add)) list(qv_bench_rows(add$summary, "variable", prefix = "smooth terms"))),
             settings = sprintf("seeds %s; metropolis %d (warmup %d); Stan %s", paste(seeds, collapse = " "),
                                as.integer(iter), as.integer(warmup), if (stan_on) "run" else "README figures"))
saveRDS(list(stan = stan_res, ptcure = qv_res, tables = summary_rows, smooth = add, algorithms = algos,
             settings = list(sizes = sizes, seeds = seeds, iter = iter, warmup = warmup, cores = cores)),
        file.path(out, "results.rds"))
cat(sprintf("tables for the README: %s; everything: %s\n", file.path(out, "table.md"), file.path(out, "results.rds")))
}))
