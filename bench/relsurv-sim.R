# Registry data with a known excess-mortality cure model on top of real
# life-table mortality, the truth of its measures and the naive picture.
#
#   R_LIBS=build/rlib Rscript bench/relsurv-sim.R [n] [seed] [--fit]
#
# Data (n patients, default 5000): age at diagnosis uniform on 45-85 years,
# sex 1:1, a binary covariate x (say, a late stage, probability 0.4), diagnosed
# uniformly over 1985-1999 and followed to the end of 2014 (15 to 30 years).
# Each patient dies of other causes at a time drawn from the population
# hazard of survival::survexp.us (by age, sex and calendar year, exactly as
# the table reads along follow-up), and of the cancer at a time drawn from the
# promotion-time excess hazard theta f(t | z):
#   theta = exp(beta0 + beta_age agec + beta_female female + beta_x x),
#   agec = (age - 65) / 10,
#   F(t | z) = 1 - (1 - F0(t))^exp(gamma_age agec + gamma_x x),
#   F0 Weibull with shape 1.3 and scale 2 years;
# the cured (probability exp(-theta)) never die of it.  The time is the first
# of the two deaths and the end of follow-up; status 1 for a death of either
# cause (the registry does not know which); bhazard is the population hazard
# per year at the exit (survexp.us).
#
# The script prints the true net cured fraction and net survival at 5, 10
# and 15 years (over the sample's covariates and over their distribution),
# the Pohar-Perme estimate of net survival beside them, and the naive
# Kaplan-Meier curve that counts every death as an event.  With --fit it also
# fits ptcure() to the data with the population hazard (fit_relsurv():
# ratetable = survexp.us) and without it (fit_naive(): every death an event)
# and prints their cured fractions and net survival.
#
#   R_LIBS=build/rlib Rscript bench/relsurv-sim.R --coverage [R] [n1,n2,...] [cores]
#
# repeats it over R data sets (default 200) at each n (default 1000,5000),
# seeds 1..R, with algorithm = "laplace" (QV_RS_ALGORITHM = "nuts": short
# NUTS runs of QV_RS_ITER iterations, default 1000, half of them warmup, 2
# chains, or 0 for the default run; the naive fit with QV_RS_NAIVE, default
# "laplace"; "none": the fit with the population hazard alone; QV_RS_CONTROL:
# further ptcure_control() arguments of that fit, e.g. "nseg = 25"; QV_RS_OUT:
# the file of the raw results, with every fit's grid end and posterior mean
# of tau_phi) on at most
# `cores` processes (default 4), and prints for both
# fits the coverage of the 90% intervals and the mean offset (posterior mean
# less truth, in posterior sds) of every beta, gamma, the marginal cured
# fraction (the sample's average of exp(-theta_i)) and net survival at 5, 10
# and 15 years (the sample's average of exp(-theta_i F(t | z_i))).
suppressMessages(library(Quorvane))
library(survival)
options(width = 120)

args <- commandArgs(trailingOnly = TRUE)
fit <- "--fit" %in% args
num <- suppressWarnings(as.numeric(args[args != "--fit"]))
n <- if (length(num) >= 1 && is.finite(num[1])) num[1] else 5000
seed <- if (length(num) >= 2 && is.finite(num[2])) num[2] else 1

truth <- list(beta = c(intercept = -0.97, agec = 0.35, female = -0.2, x = 1.0),
              gamma = c(agec = 0.2, x = 0.4), shape = 1.3, scale = 2)
end_of_followup <- as.Date("2014-12-31")

covariates <- function(n) {
  age <- runif(n, 45, 85)
  data.frame(age = age, agec = (age - 65) / 10, female = rbinom(n, 1, 0.5), x = rbinom(n, 1, 0.4))
}
theta_of <- function(d) with(truth, exp(beta[1] + beta[2] * d$agec + beta[3] * d$female + beta[4] * d$x))
lat_of <- function(d) with(truth, exp(gamma[1] * d$agec + gamma[2] * d$x))
# the net survival exp(-theta F(t | z)) of every row at time t (years)
net_of <- function(d, t) {
  F0 <- pweibull(t, truth$shape, truth$scale)
  exp(-theta_of(d) * (1 - (1 - F0)^lat_of(d)))
}

# Inverts each row's cumulative expected hazard (piecewise linear between the
# knots of qv_popmort_knots) at e; Inf where e lies beyond the knots' end.
invert_cumhaz <- function(kn, e) {
  n <- length(e)
  ok <- is.finite(kn$start)
  seg <- rowSums(ok & kn$cum <= e)
  i <- cbind(seq_len(n), seg)
  t <- kn$start[i] + (e - kn$cum[i]) / kn$rate[i]
  ifelse(t <= kn$tmax, t, Inf)
}

simulate_registry <- function(n, seed) {
  set.seed(seed)
  d <- covariates(n)
  d$sex <- factor(ifelse(d$female == 1, "female", "male"))
  d$diagnosis <- as.Date("1985-01-01") +
    floor(runif(n) * as.numeric(as.Date("2000-01-01") - as.Date("1985-01-01")))
  cens <- as.numeric(end_of_followup - d$diagnosis) / 365.25
  pm <- Quorvane:::qv_popmort(survexp.us, list(age = d$age * 365.25, sex = d$sex, year = d$diagnosis),
                              d, scale = "years")
  # death from other causes: the expected cumulative hazard reaches an Exp(1) draw
  tpop <- invert_cumhaz(Quorvane:::qv_popmort_knots(pm, cens * 365.25), rexp(n)) / 365.25
  # death from the cancer: S_N(t) = u, none for the cured
  theta <- theta_of(d)
  u <- runif(n)
  p <- -log(u) / theta
  F0 <- 1 - (1 - pmin(p, 1))^(1 / lat_of(d))
  texc <- ifelse(u <= exp(-theta), Inf, qweibull(F0, truth$shape, truth$scale))
  d$time <- pmin(tpop, texc, cens)
  d$status <- as.integer(d$time < cens)
  d$cause <- ifelse(d$status == 0, "alive", ifelse(texc < tpop, "cancer", "other"))
  d$bhazard <- Quorvane:::qv_popmort_hazard(pm, d$time)
  attr(d, "popmort") <- pm
  d
}

# ---- the naive fit: every death an event, no population hazard ----
fit_naive <- function(d, times = c(5, 10, 15)) {
  f <- ptcure(Surv(time, status) ~ agec + female + x, cure = ~ agec + female + x,
              data = d, seed = 1, progress = FALSE)
  list(fit = f,
       cure = predict(f, type = "cure", average = TRUE),
       survival = predict(f, type = "survival", times = times, average = TRUE))
}

# ---- the fit with the population hazard ----
# (QV_RS_CONTROL: further ptcure_control() arguments, e.g. "nseg = 10")
fit_relsurv <- function(d, algorithm = "nuts", ...) {
  extra <- eval(parse(text = sprintf("list(%s)", Sys.getenv("QV_RS_CONTROL", ""))))
  ptcure(Surv(time, status) ~ agec + x, cure = ~ agec + female + x, data = d, seed = 1, progress = FALSE,
         algorithm = algorithm, ratetable = survexp.us,
         rmap = list(age = age * 365.25, sex = sex, year = diagnosis),
         control = do.call(ptcure_control, c(list(timescale = "years"), extra)), ...)
}

# The true values of the quantities checked, on the sample's covariates.
truth_values <- function(d, times = c(5, 10, 15)) {
  c(truth$beta, stats::setNames(truth$gamma, paste0("g.", names(truth$gamma))), cure = mean(exp(-theta_of(d))),
    stats::setNames(sapply(times, function(t) mean(net_of(d, t))), paste0("net", times)))
}

# Posterior mean, sd and 90% interval of every checked quantity of a fit.
fit_values <- function(f, times = c(5, 10, 15)) {
  dm <- posterior::as_draws_matrix(f$draws)
  pick <- function(nm) as.numeric(dm[, nm])
  cols <- list(intercept = pick("beta[(Intercept)]"), agec = pick("beta[agec]"), female = pick("beta[female]"),
               x = pick("beta[x]"), g.agec = pick("gamma[agec]"), g.x = pick("gamma[x]"))
  cu <- predict(f, type = "cure", average = TRUE, summary = FALSE)
  sv <- predict(f, type = "survival", times = times, average = TRUE, summary = FALSE)
  cols$cure <- as.numeric(posterior::draws_of(cu))
  a <- posterior::draws_of(sv)
  for (k in seq_along(times)) cols[[paste0("net", times[k])]] <- as.numeric(a[, 1, k])
  t(vapply(cols, function(v) c(mean = mean(v), sd = sd(v), lower = unname(quantile(v, 0.05)),
                                upper = unname(quantile(v, 0.95))), numeric(4)))
}

if ("--coverage" %in% args) {
  rest <- args[-seq_len(match("--coverage", args))]
  R <- if (length(rest) >= 1) as.integer(rest[1]) else 200L
  ns <- if (length(rest) >= 2) as.integer(strsplit(rest[2], ",")[[1]]) else c(1000L, 5000L)
  cores <- if (length(rest) >= 3) as.integer(rest[3]) else 4L
  alg <- Sys.getenv("QV_RS_ALGORITHM", "laplace")
  naive_alg <- Sys.getenv("QV_RS_NAIVE", "laplace")
  # (QV_RS_ITER = 0: the default run, 4 chains until the diagnostics pass)
  short <- if (alg == "nuts" && Sys.getenv("QV_RS_ITER", "1000") != "0")
    list(iter = as.integer(Sys.getenv("QV_RS_ITER", "1000")), chains = 2) else list()
  # (QV_RS_NAIVE = "none": the fit with the population hazard alone)
  kinds <- if (naive_alg == "none") "relsurv" else c("relsurv", "naive")
  one <- function(seed, n) {
    d <- simulate_registry(n, seed)
    tv <- truth_values(d)
    out <- list()
    for (kind in kinds) {
      t0 <- proc.time()[["elapsed"]]
      # (a run given up, a ptcure_stopped error, still holds its draws)
      f <- tryCatch(suppressWarnings(if (kind == "relsurv") do.call(fit_relsurv, c(list(d, alg), short)) else
        ptcure(Surv(time, status) ~ agec + x, cure = ~ agec + female + x, data = d, seed = 1, progress = FALSE,
               algorithm = naive_alg)), ptcure_stopped = function(e) structure(e$fit, stopped = TRUE),
        error = function(e) NULL)
      if (is.null(f)) next
      fv <- fit_values(f)
      out[[kind]] <- data.frame(kind = kind, n = n, seed = seed, quantity = names(tv), truth = tv, fv,
                                seconds = proc.time()[["elapsed"]] - t0,
                                pareto_k = if (is.null(f$laplace$check$pareto_k)) NA else f$laplace$check$pareto_k,
                                stopped = isTRUE(attr(f, "stopped")), tmax = f$baseline$tmax,
                                tauphi = local({
                                  dm <- posterior::as_draws_matrix(f$draws)
                                  if ("tauphi" %in% colnames(dm)) mean(as.numeric(dm[, "tauphi"])) else NA }),
                                row.names = NULL)
    }
    do.call(rbind, out)
  }
  t0 <- proc.time()[["elapsed"]]
  res <- do.call(rbind, lapply(ns, function(n) {
    out <- parallel::mclapply(seq_len(R), one, n = n, mc.cores = cores, mc.preschedule = FALSE)
    do.call(rbind, out[vapply(out, is.data.frame, TRUE)])
  }))
  res$covered <- res$lower <= res$truth & res$truth <= res$upper
  res$offset <- (res$mean - res$truth) / res$sd
  saveRDS(res, Sys.getenv("QV_RS_OUT", sprintf("relsurv-coverage-%s.rds", alg)))
  # (the median offset beside the mean: a few data sets far off move the mean)
  cat(sprintf("relsurv-sim --coverage: %d data sets at n = %s, algorithm = \"%s\"%s (naive: \"%s\"), %.0f s\n", R,
              paste(ns, collapse = ", "), alg, if (length(short)) sprintf(", iter = %d, 2 chains", short$iter) else "",
              naive_alg, proc.time()[["elapsed"]] - t0))
  cat(sprintf("fits: %s\n", paste(sprintf("%s n = %s: %d (%d stopped before the diagnostics passed)",
                                            rep(c("relsurv", "naive"), length(ns)), rep(ns, each = 2),
                                            sapply(seq_len(2 * length(ns)), function(j) {
                                              k <- c("relsurv", "naive")[(j - 1) %% 2 + 1]; n <- ns[(j + 1) %/% 2]
                                              sum(res$kind == k & res$n == n) / 10 }),
                                            sapply(seq_len(2 * length(ns)), function(j) {
                                              k <- c("relsurv", "naive")[(j - 1) %% 2 + 1]; n <- ns[(j + 1) %/% 2]
                                              sum(res$stopped[res$kind == k & res$n == n]) / 10 })),
                                    collapse = ", ")))
  if (alg == "laplace") {
    k <- tapply(res$pareto_k[res$kind == "relsurv"], res$n[res$kind == "relsurv"], function(v) sum(v > 0.7) / 10)
    cat(sprintf("Laplace check flagged (Pareto k > 0.7): %s\n", paste(sprintf("n = %s: %g of %d", names(k), k, R),
                                                                     collapse = ", ")))
  }
  agg <- aggregate(cbind(covered, offset) ~ quantity + n + kind, data = res, FUN = mean)
  agg$median <- aggregate(offset ~ quantity + n + kind, data = res, FUN = stats::median)$offset
  agg$quantity <- factor(agg$quantity, levels = unique(res$quantity))
  for (kind in kinds) {
    cat(sprintf("\n%s fit: coverage of the 90%% intervals and mean offset (posterior sds)\n",
                if (kind == "relsurv") "relative-survival (ratetable = survexp.us)" else "naive (every death an event)"))
    w <- agg[agg$kind == kind, ]
    wide <- do.call(cbind, lapply(ns, function(n) {
      x <- w[w$n == n, ]
      x <- x[match(levels(agg$quantity), x$quantity), ]
      m <- cbind(x$covered, x$offset, x$median)
      colnames(m) <- paste0(c("coverage", "offset", "median"), " n=", n)
      m
    }))
    rownames(wide) <- levels(agg$quantity)
    print(round(wide, 3))
  }
  cat(sprintf("\nseconds per fit (median): %s\n", paste(sprintf("%s n=%d %.1f", res$kind[!duplicated(paste(res$kind, res$n))],
      res$n[!duplicated(paste(res$kind, res$n))], tapply(res$seconds, paste(res$kind, res$n), median)[
        paste(res$kind, res$n)[!duplicated(paste(res$kind, res$n))]]), collapse = ", ")))
  quit(save = "no")
}

t0 <- proc.time()[["elapsed"]]
d <- simulate_registry(n, seed)
times <- c(5, 10, 15)
big <- covariates(2e5)
cat(sprintf("relsurv-sim: n = %d, seed = %d; %.1f s to simulate\n", n, seed, proc.time()[["elapsed"]] - t0))
cat(sprintf("deaths: %d from the cancer, %d from other causes; %d alive at the end of 2014\n",
            sum(d$cause == "cancer"), sum(d$cause == "other"), sum(d$cause == "alive")))
cat(sprintf("follow-up: %.1f to %.1f years (median %.1f)\n\n", min(d$time[d$status == 0]),
            max(d$time), median(d$time)))

t1 <- proc.time()[["elapsed"]]
pp <- Quorvane:::qv_pohar_perme(d$time, d$status, attr(d, "popmort"), times = times)
tpp <- proc.time()[["elapsed"]] - t1
km <- summary(survfit(Surv(time, status) ~ 1, data = d), times = c(times, 20, 25))
tab <- data.frame(
  measure = c("net cured fraction", sprintf("net survival at %g years", times)),
  `true (sample)` = c(mean(exp(-theta_of(d))), sapply(times, function(t) mean(net_of(d, t)))),
  `true (population)` = c(mean(exp(-theta_of(big))), sapply(times, function(t) mean(net_of(big, t)))),
  `Pohar-Perme` = c(NA, pp$surv), `PP 95% lower` = c(NA, pp$lower), `PP 95% upper` = c(NA, pp$upper),
  `naive Kaplan-Meier` = c(NA, km$surv[1:3]), check.names = FALSE)
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf("\n(Pohar-Perme estimate: %.2f s)\n", tpp))
cat("\nnaive Kaplan-Meier (all deaths as events):\n")
print(data.frame(years = km$time, survival = round(km$surv, 3), n.risk = km$n.risk), row.names = FALSE)

if (fit) {
  cat("\nfit_relsurv(): ptcure() with ratetable = survexp.us\n")
  t2 <- proc.time()[["elapsed"]]
  rf <- fit_relsurv(d)
  cat(sprintf("(%.0f s)\n", proc.time()[["elapsed"]] - t2))
  print(round(cbind(truth = truth_values(d, times), fit_values(rf, times)), 4))
  cat("\nfit_naive(): ptcure() with every death an event\n")
  t2 <- proc.time()[["elapsed"]]
  nf <- fit_naive(d, times)
  cat(sprintf("(%.0f s)\ncured fraction (average over the patients):\n", proc.time()[["elapsed"]] - t2))
  print(nf$cure, row.names = FALSE)
  cat("survival (average over the patients):\n")
  print(nf$survival, row.names = FALSE)
}
