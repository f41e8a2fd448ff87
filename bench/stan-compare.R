# ptcure() against the peer Stan program (NUTS on the same posterior) on the
# peer's data set ptcm_n2000.rds (make stan-compare).
#
# The two target the same posterior once three things are matched:
#   - the grid: the peer's 20 baseline coefficients (17 segments, the last 2
#     held at 10, a 3rd-order difference penalty) on 100 bins of [0, 10];
#     ptcure_control(nseg = 17, nbins = 100, nfix = 2, order = 3, tmax = 10,
#     tend = 10) builds the same designs (the time axis is not rescaled);
#   - the penalty over all K baseline coefficients, the held-fixed ones
#     included, as the peer's P (ptcure_control(pentail = TRUE));
#   - the penalty prior: ptcure's default conditional for tau_phi is the
#     peer's (the penalty's rank in the shape, the rate nu delta + q), and the
#     hyper-prior of delta is taken from the peer's data (a_delta, b_delta);
#   - the priors on the coefficients: N(0, 10^2) on beta and gamma as they
#     stand, so ptcure samples the covariates as given
#     (ptcure_control(centre = FALSE, rescale = "none")); with
#     QV_CMP_COORDS=default it samples in its default coordinates, where the
#     N(0, 10^2) prior applies to the centred and standardised covariates'
#     coefficients (a prior of no weight at n = 2000, but not the same one).
# Everything else is ptcure()'s default (the density floor, the penalty
# rule, the run length: chains that run until their diagnostics pass), with
# seed 1.  The peer has no density floor and the standard hierarchy
# tau ~ Gamma(nu/2, nu delta/2), delta ~ Gamma(a_delta, b_delta).
#
# For every parameter (beta, gamma, the reference cure fraction, tau_phi,
# delta_phi and the 18 free baseline coefficients) the table gives both
# posterior means with their Monte-Carlo standard errors
# (posterior::mcse_mean), z = difference / sqrt(mcse_1^2 + mcse_2^2), and
# likewise for the posterior sds (posterior::mcse_sd).  Target: |z| <= 3 for
# every mean; the exit status is 1 when one is missed.  (With 25 parameters,
# one |z| above 3 by chance alone has a probability of about 7%.)
#
# Settings (environment variables):
#   QV_CMP_DATA        the peer's data set, default ptcm_n2000.rds
#   QV_CMP_STAN_CHAINS, QV_CMP_STAN_WARMUP, QV_CMP_STAN_ITER
#                      NUTS: chains (run in parallel) and iterations per
#                      chain, default 4, 1000, 2500
#   QV_CMP_ITER, QV_CMP_CHAINS   ptcure(): fixed iterations and chains
#                      (default: ptcure()'s own)
#   QV_CMP_COORDS      "asgiven" (default) or "default", see above
#   QV_CMP_ALGORITHM   ptcure()'s algorithm (default: its own, "nuts")
#   QV_PEERS           the peer folder (default ../shared/peers of the repository)
# The first run compiles the Stan model (about 80 s) into
# build/stan-compare/cache; later runs reuse it.  Writes
# build/stan-compare/results.rds and table.md, and its figures to
# build/bench/stan-compare.csv (bench/results.R).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
  library(posterior)
})
options(width = 200)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/stan-compare.R"),
                                                  value = TRUE)[1L])), "results.R"))
invisible(local({
env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}
data_name <- Sys.getenv("QV_CMP_DATA", "ptcm_n2000.rds")
stan_chains <- env_num("QV_CMP_STAN_CHAINS", 4)
stan_warmup <- env_num("QV_CMP_STAN_WARMUP", 1000)
stan_iter <- env_num("QV_CMP_STAN_ITER", 2500)
coords <- Sys.getenv("QV_CMP_COORDS", "asgiven")
if (!coords %in% c("asgiven", "default")) stop("stan-compare: QV_CMP_COORDS must be \"asgiven\" or \"default\"")
extra <- list(seed = 1)
if (nzchar(Sys.getenv("QV_CMP_ALGORITHM"))) extra$algorithm <- Sys.getenv("QV_CMP_ALGORITHM")
if (nzchar(Sys.getenv("QV_CMP_ITER"))) extra$iter <- env_num("QV_CMP_ITER", NA)
if (nzchar(Sys.getenv("QV_CMP_CHAINS"))) extra$chains <- env_num("QV_CMP_CHAINS", NA)
if (!requireNamespace("rstan", quietly = TRUE))
  stop("stan-compare: package rstan is missing; install the Debian package r-cran-rstan (make stan-compare does)")

cand <- c(Sys.getenv("QV_PEERS", ""), file.path("..", "shared", "peers"), file.path("..", "..", "shared", "peers"))
cand <- cand[nzchar(cand) & file.exists(file.path(cand, "stan_ptcm.stan"))]
if (!length(cand)) stop("stan-compare: the peer folder (stan_ptcm.stan, data/) was not found; set QV_PEERS")
src <- normalizePath(cand[1])
out <- file.path("build", "stan-compare")
dir.create(file.path(out, "cache"), recursive = TRUE, showWarnings = FALSE)
m <- readRDS(file.path(src, "data", data_name))
if (isTRUE(m$additive)) stop("stan-compare: the data set has smooth terms; use one without (e.g. ptcm_n2000.rds)")
cat(sprintf("stan-compare: %s (n = %d, %d events), peer folder %s; rankP = %d, delta ~ Gamma(%g, %g)\n", data_name,
            m$n, sum(m$d), src, m$rankP, m$a_delta, m$b_delta))

# --- Stan ---------------------------------------------------------------------
# Debian's r-cran-bh ships no headers of its own: point rstan at the Boost
# headers on the C++ compiler's include path (or at $BOOST_INCLUDE).
bl <- rstan::rstan_options("boost_lib")
if (!nzchar(bl) || !file.exists(bl)) {
  cxx <- strsplit(trimws(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)),
                  "[[:space:]]+")[[1]][1]
  v <- tryCatch(system2(cxx, c("-xc++", "-E", "-v", "-"), input = "", stdout = TRUE, stderr = TRUE),
                error = function(e) character(0))
  a <- grep("search starts here", v); b <- grep("^End of search list", v)
  dirs <- if (length(a) && length(b)) trimws(v[(max(a) + 1):(b[1] - 1)]) else character(0)
  dirs <- c(Sys.getenv("BOOST_INCLUDE"), dirs)
  dirs <- dirs[nzchar(dirs) & file.exists(file.path(dirs, "boost", "version.hpp"))]
  if (length(dirs)) rstan::rstan_options(boost_lib = dirs[1])
}
stan_file <- file.path(src, "stan_ptcm.stan")
cache <- file.path(out, "cache", sprintf("stan_ptcm_%s.rds", unname(tools::md5sum(stan_file))))
if (file.exists(cache)) {
  sm <- readRDS(cache)
} else {
  cat("stan-compare: compiling the Stan model (about 80 s, once)\n")
  sm <- rstan::stan_model(stan_file, model_name = "ptcm", verbose = FALSE)
  saveRDS(sm, cache)
}
# The peer's data block, without smooth terms (as the peer's driver builds it).
z0 <- function(r, c) matrix(0, r, c)
sdat <- list(n = m$n, K = m$K, nfix = m$nfix, phi_fix = array(m$phi_fix, dim = m$nfix), nbins = m$nbins, w = m$w,
             binidx = m$binidx, d = as.numeric(m$d), n_ev = sum(m$d), ev = which(m$d == 1), Bobs = m$Bobs,
             Bbin = m$Bbin, nD = nrow(m$D), D = m$D, rankP = m$rankP, px = m$px, X = unname(m$X), pz = m$pz,
             Z = unname(m$Z), nu = m$nu, a_delta = m$a_delta, b_delta = m$b_delta, sd_beta = m$sd_beta,
             sd_gamma = m$sd_gamma, x_ref = array(m$x_ref, dim = m$px), use_suff = 1L, has_lat = 0L, has_cure = 0L,
             K_lat = 0L, Kq_lat = 0L, Blat = z0(m$n, 0), Q_lat = z0(0, 0), nD_lat = 0L, D_lat = z0(0, 0),
             rank_lat = 0, K_cure = 0L, Kq_cure = 0L, Bcure = z0(m$n, 0), Q_cure = z0(0, 0), nD_cure = 0L,
             D_cure = z0(0, 0), rank_cure = 0, Bcure_ref = array(numeric(0), dim = 0), nc_add = 0L,
             Kc_lat = 0L, q_lat = 0L, r_lat = 0L, N_lat = z0(0, 0), L_lat = z0(0, 0),
             Kc_cure = 0L, q_cure = 0L, r_cure = 0L, N_cure = z0(0, 0), L_cure = z0(0, 0))
set.seed(1)
e0 <- array(numeric(0), dim = 0)
inits <- lapply(seq_len(stan_chains), function(c) {
  h <- log(sum(m$d) / sum(m$time))
  list(phi_free = h + runif(m$K - m$nfix, -0.5, 0.5), tau_phi = 1, delta_phi = 1,
       beta = runif(m$px, -0.5, 0.5), gamma = runif(m$pz, -0.5, 0.5),
       alat_c = e0, ulat = e0, zlat = e0, acure_c = e0, ucure = e0, zcure = e0,
       tau_lat = e0, delta_lat = e0, tau_cure = e0, delta_cure = e0)
})
t0 <- proc.time()[["elapsed"]]
sf <- rstan::sampling(sm, data = sdat, chains = stan_chains, iter = stan_warmup + stan_iter, warmup = stan_warmup,
                      seed = 1, init = inits, cores = stan_chains, refresh = 0,
                      pars = c("phi_free", "tau_phi", "delta_phi", "beta", "gamma", "cure_ref"))
t_stan <- proc.time()[["elapsed"]] - t0
sp <- rstan::get_sampler_params(sf, inc_warmup = FALSE)
divergent <- sum(vapply(sp, function(s) sum(s[, "divergent__"]), 0))
stan_draws <- as_draws_array(as.array(sf))
cat(sprintf("Stan: %d chains x (%d warmup + %d) in %.0f s, %d divergences\n", stan_chains, stan_warmup, stan_iter,
            t_stan, divergent))

# --- ptcure -------------------------------------------------------------------
dat <- data.frame(time = m$time, status = m$d, x1 = m$X[, "x1"], x2 = m$X[, "x2"])
ctl <- list(nseg = m$K - 3L, nbins = m$nbins, nfix = m$nfix, order = m$pen_order, tmax = m$tmax, tend = m$tmax,
            pentail = TRUE)
if (coords == "asgiven") ctl <- c(ctl, list(centre = FALSE, rescale = "none"))
t0 <- proc.time()[["elapsed"]]
fit <- suppressMessages(do.call(ptcure, c(list(Surv(time, status) ~ x1 + x2, cure = ~ x1 + x2, data = dat,
                                               control = do.call(ptcure_control, ctl),
                                               prior = ptcure_prior(sdprior = m$sd_beta, nu = m$nu,
                                                                    adelta = m$a_delta, bdelta = m$b_delta)),
                                          extra)))
# the peer's reference subject is x = 0 (its x_ref); ptcure's cure[ref] is at the
# covariates' medians, so the cured fraction at x = 0 is derived from the draws
fit$draws <- posterior::mutate_variables(fit$draws, cure0 = exp(-exp(`beta[(Intercept)]`)))
t_qv <- proc.time()[["elapsed"]] - t0
cat(sprintf("ptcure: %d chains x %d iterations (warmup %d, thin %d) in %.0f s; sampling coordinates: %s\n\n",
            fit$chains, fit$iter, fit$warmup, fit$thin, t_qv,
            if (coords == "asgiven") "the covariates as given" else "the default"))

# --- the comparison -------------------------------------------------------------
nphi <- m$K - m$nfix
pairs <- rbind(
  c("beta[(Intercept)]", "beta[1]"), c("beta[x1]", "beta[2]"), c("beta[x2]", "beta[3]"),
  c("gamma[x1]", "gamma[1]"), c("gamma[x2]", "gamma[2]"), c("cure0", "cure_ref"),
  c("tauphi", "tau_phi"), c("deltaphi", "delta_phi"),
  cbind(sprintf("phi[%d]", seq_len(nphi)), sprintf("phi_free[%d]", seq_len(nphi))))
stat <- function(dr, v) {
  x <- extract_variable_matrix(dr, v)
  c(mean = mean(x), mcse = mcse_mean(x), sd = stats::sd(as.vector(x)), mcse_sd = mcse_sd(x), ess = ess_bulk(x),
    rhat = rhat(x))
}
tab <- do.call(rbind, lapply(seq_len(nrow(pairs)), function(i) {
  a <- stat(fit$draws, pairs[i, 1]); b <- stat(stan_draws, pairs[i, 2])
  data.frame(parameter = pairs[i, 1], ptcure = a[["mean"]], mcse = a[["mcse"]], stan = b[["mean"]], mcse_stan = b[["mcse"]],
             z = (a[["mean"]] - b[["mean"]]) / sqrt(a[["mcse"]]^2 + b[["mcse"]]^2),
             sd = a[["sd"]], sd_stan = b[["sd"]], z_sd = (a[["sd"]] - b[["sd"]]) / sqrt(a[["mcse_sd"]]^2 + b[["mcse_sd"]]^2),
             ess = a[["ess"]], ess_stan = b[["ess"]], rhat = a[["rhat"]], rhat_stan = b[["rhat"]])
}))
tab$met <- ifelse(abs(tab$z) <= 3, "yes", "NO")
show <- tab
num <- vapply(show, is.numeric, TRUE)
show[num] <- lapply(show[num], signif, 4)
show$z <- sprintf("%+.2f", tab$z)
show$z_sd <- sprintf("%+.2f", tab$z_sd)
print(show, row.names = FALSE)
cat("(z: difference of the posterior means over the root sum of squares of their Monte-Carlo standard errors;",
    "z_sd: the same for the posterior sds)\n")
md <- c("| parameter | ptcure mean (mcse) | Stan mean (mcse) | z | ptcure sd | Stan sd | z (sd) |", "|---|---|---|---|---|---|---|",
        sprintf("| %s | %.4g (%.2g) | %.4g (%.2g) | %+.2f | %.3g | %.3g | %+.2f |", tab$parameter, tab$ptcure, tab$mcse,
                tab$stan, tab$mcse_stan, tab$z, tab$sd, tab$sd_stan, tab$z_sd))
writeLines(md, file.path(out, "table.md"))
saveRDS(list(table = tab, stan_time = t_stan, ptcure_time = t_qv, divergences = divergent,
             settings = list(data = data_name, stan = c(stan_chains, stan_warmup, stan_iter), extra = extra,
                             coords = coords)), file.path(out, "results.rds"))
qv_bench_csv(list(qv_bench_figures("run", stan_s = t_stan, stan_divergent = divergent, ptcure_s = t_qv,
                                    ptcure_chains = fit$chains, ptcure_iter = fit$iter,
                                    largest_abs_z = max(abs(tab$z))),
                  qv_bench_rows(tab, "parameter")),
             settings = sprintf("%s; Stan %d chains x (%d + %d); coordinates %s; ptcure() %s", data_name, stan_chains,
                                stan_warmup, stan_iter, coords,
                                paste(sprintf("%s = %s", names(extra), unlist(extra)), collapse = ", ")))
bad <- tab$parameter[abs(tab$z) > 3]
cat(sprintf("\nlargest |z| of the means: %.2f (%s); tables: %s\n", max(abs(tab$z)), tab$parameter[which.max(abs(tab$z))],
            file.path(out, "table.md")))
if (length(bad)) {
  cat(sprintf("stan-compare: the means differ by more than 3 Monte-Carlo standard errors for %s\n",
              paste(bad, collapse = ", ")))
  quit(status = 1)
}
cat("stan-compare: every posterior mean agrees within 3 Monte-Carlo standard errors\n")
}))
