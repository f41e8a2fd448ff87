# A small rate table built by hand: age cells from 0, 50 and 60 years (days),
# calendar years from 1990 and 2000, both sexes; the daily rate of cell
# (age a, sex s, year y) is 1e-5 * (a + 10 s + 100 y), so every cell differs.
hand_ratetable <- function(rates = NULL) {
  r <- array(0, c(3, 2, 2), dimnames = list(age = c("0", "50", "60"),
                                             sex = c("male", "female"),
                                             year = c("1990", "2000")))
  for (a in 1:3) for (s in 1:2) for (y in 1:2) r[a, s, y] <- 1e-5 * (a + 10 * s + 100 * y)
  if (!is.null(rates)) r[] <- rates
  structure(r, type = c(2L, 1L, 3L),
            cutpoints = list(c(0, 50, 60) * 365.25, NULL,
                             as.Date(c("1990-01-01", "2000-01-01"))),
            class = "ratetable")
}

# relsurv's rdata (ages in years as ad, in days of 365.241) and slopop; skips
# the test without relsurv.
relsurv_rdata <- function() {
  testthat::skip_if_not_installed("relsurv")
  rd <- new.env()
  utils::data("rdata", "slopop", package = "relsurv", envir = rd)
  rd$rdata$ad <- rd$rdata$age * 365.241
  list(rdata = rd$rdata, slopop = rd$slopop)
}
