# Net survival on relsurv::rdata with the Slovene life table relsurv::slopop:
# the Pohar-Perme estimate (exact population term; both forms) beside
# relsurv::rs.surv's, at 1, 2, 3, 5, 8 and 10 years.
#
#   R_LIBS=build/rlib Rscript bench/relsurv-rdata.R
#
# rdata: 1040 patients, time in days, age in years (given to the table in days
# of 365.241, as relsurv takes it), sex 1/2, year of diagnosis a date.
# fitted_net_survival() is where the fitted model's net survival (with its
# credible interval) joins the table once the fit takes the population hazard.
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

# ---- the fitted model's net survival: to come with the population hazard ----
fitted_net_survival <- function(years) NULL

tab <- data.frame(years = years, `net survival` = pp$surv, lower = pp$lower, upper = pp$upper,
                  `product form` = prod$surv, `rs.surv, its grid` = rs(years * 365.241),
                  `rs.surv, daily grid` = rs(seq_len(max(r$time))), `at risk` = pp$n.risk,
                  check.names = FALSE)
fit <- fitted_net_survival(years)
if (!is.null(fit)) tab$fitted <- fit
cat(sprintf("Pohar-Perme net survival, relsurv::rdata with slopop (%.2f s)\n", tpp))
print(format(tab, digits = 4), row.names = FALSE)
