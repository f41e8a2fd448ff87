# Net survival on relsurv::rdata with the Slovene life table relsurv::slopop:
# the Pohar-Perme estimate (exact population term; both forms) beside
# relsurv::rs.surv's, at 1, 2, 3, 5, 8 and 10 years.
#
#   R_LIBS=build/rlib Rscript bench/relsurv-rdata.R
#
# rdata: 1040 patients, time in days, age in years (given to the table in days
# of 365.241, as relsurv takes it), sex 1/2, year of diagnosis a date.
# Then the fit with the population hazard (ptcure(ratetable = slopop), NUTS,
# seed 1): its net survival averaged over the patients, with its 95%
# credible interval, beside the estimate, and whether it lies in the
# estimate's 95% interval; the same fit from bhazard (the table looked up by
# hand at each exit) and the largest difference of the two in net survival;
# and the speed of the log posterior's gradient with and without the
# population hazard: NUTS runs of fixed length (QV_RS_ITER, 1000; one chain,
# seeds 1 to 5), the sampling time per leapfrog step (each one gradient), the
# smallest over the seeds (the least disturbed by other work on the machine).
suppressMessages(library(Quorvane))
options(width = 120)
if (!requireNamespace("relsurv", quietly = TRUE)) stop("relsurv-rdata: needs r-cran-relsurv")
rd <- new.env()
utils::data("rdata", "slopop", package = "relsurv", envir = rd)
r <- rd$rdata
r$ad <- r$age * 365.241
years <- c(1, 2, 3, 5, 8, 10)

pm <- Quorvane:::qv_popmort(rd$slopop, list(age = r$ad), r, scale = 365.241)
t0 <- proc.time()[["elapsed"]]
pp <- Quorvane:::qv_pohar_perme(r$time / 365.241, r$cens, pm, times = years)
tpp <- proc.time()[["elapsed"]] - t0
prod <- Quorvane:::qv_pohar_perme(r$time / 365.241, r$cens, pm, times = years, form = "product")
rs <- function(add) {
  f <- suppressWarnings(relsurv::rs.surv(survival::Surv(time, cens) ~ 1, rmap = list(age = ad),
                                         ratetable = rd$slopop, data = r, method = "pohar-perme",
                                         add.times = add))
  summary(f, times = years * 365.241)$surv
}

# ---- the fitted model's net survival ----
t1 <- proc.time()[["elapsed"]]
fit <- ptcure(Surv(time, cens) ~ age + sex, data = r, ratetable = rd$slopop, rmap = list(age = ad),
              seed = 1, progress = FALSE)
tfit <- proc.time()[["elapsed"]] - t1
fitted_net_survival <- function(f, years)
  predict(f, type = "survival", times = years * 365.241, average = TRUE)

tab <- data.frame(years = years, `net survival` = pp$surv, lower = pp$lower, upper = pp$upper,
                  `product form` = prod$surv, `rs.surv, its grid` = rs(years * 365.241),
                  `rs.surv, daily grid` = rs(seq_len(max(r$time))), `at risk` = pp$n.risk,
                  check.names = FALSE)
ns <- fitted_net_survival(fit, years)
tab$fitted <- ns$mean
tab$`fitted lower` <- ns$lower
tab$`fitted upper` <- ns$upper
tab$inside <- ns$mean > pp$lower & ns$mean < pp$upper
cat(sprintf("Pohar-Perme net survival, relsurv::rdata with slopop (%.2f s), and the fit's (NUTS, %.1f s)\n", tpp, tfit))
print(format(tab, digits = 4), row.names = FALSE)
print(fit$followup)

# the same from bhazard: slopop looked up by hand at each exit (attained age
# in the table's age cells, the calendar year of the exit), per day
cuts <- attr(rd$slopop, "cutpoints")
exit_year <- as.numeric(format(as.Date(as.numeric(r$year) - 3653 + r$time, origin = "1970-01-01"), "%Y"))
r$bh <- rd$slopop[cbind(findInterval(r$ad + r$time, cuts[[1L]]),
                        pmax(1L, findInterval(exit_year, as.numeric(dimnames(rd$slopop)$year))), r$sex)]
fb <- ptcure(Surv(time, cens) ~ age + sex, data = r, bhazard = bh, seed = 1, progress = FALSE)
nb <- fitted_net_survival(fb, years)
cat(sprintf("\nbhazard fit: net survival %s; largest difference from the ratetable fit %.4f\n",
            paste(sprintf("%.4f", nb$mean), collapse = " "), max(abs(nb$mean - ns$mean))))

# speed of the gradient with and without the population hazard
iter <- as.integer(Sys.getenv("QV_RS_ITER", "1000"))
per_step <- function(bg, seed) {
  f <- if (bg) ptcure(Surv(time, cens) ~ age + sex, data = r, bhazard = bh, iter = iter, chains = 1,
                      seed = seed, progress = FALSE)
       else ptcure(Surv(time, cens) ~ age + sex, data = r, iter = iter, chains = 1, seed = seed, progress = FALSE)
  np <- bayesplot::nuts_params(f)
  steps <- sum(np$Value[np$Parameter == "n_leapfrog__"])
  c(seconds = sum(f$time$chains[, "sampling"]), steps = steps, us = 1e6 * sum(f$time$chains[, "sampling"]) / steps)
}
sp <- suppressWarnings(sapply(1:5, function(s) c(without = per_step(FALSE, s)[["us"]], with = per_step(TRUE, s)[["us"]])))
cat(sprintf(paste0("\nNUTS, %d iterations, one chain: microseconds per leapfrog step without / with bhazard ",
                   "(seeds 1-5): %s / %s; ratio of the smallest %.2f\n"), iter,
            paste(sprintf("%.1f", sp["without", ]), collapse = " "), paste(sprintf("%.1f", sp["with", ]), collapse = " "),
            min(sp["with", ]) / min(sp["without", ])))
